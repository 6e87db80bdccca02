#pragma once
// The keys a release signature is proven with. A helper trusts one key; a helper built for a key rotation
// also carries the key before it (its predecessor), and takes that one only for the signature of a release
// that is already installed: the tree it was itself installed in, or the release a rollback restores, both
// signed before the rotation. Nothing that is new to the machine (an offer, a feed, a package's or a
// delta's manifest, a staged release) is ever taken under the predecessor, so the old key, lost or stolen,
// can bring nothing in.

#include <QByteArray>

namespace updater {

// What a release signature is proven for.
enum class ReleasePurpose {
    New,       // a release being brought in: staged, "ready", or carried by a package or a delta
    Installed, // a release already on the machine: the install root, or the old release a rollback restores
};

struct TrustAnchor {
    QByteArray trusted;     // the 72-byte key blob every signature may be made with
    QByteArray predecessor; // the key blob before it, or empty: for ReleasePurpose::Installed only
};

// The compiled-in keys (trust/public_key.h), decoded.
TrustAnchor embeddedTrustAnchor();

// verifySignatureWithKey under the trusted key; for an installed release under the predecessor too.
[[nodiscard]] bool verifyReleaseSignature(const TrustAnchor &anchor, ReleasePurpose release,
                                          const QByteArray &payload, const QByteArray &signature);

} // namespace updater
