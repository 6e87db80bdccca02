#pragma once
// The helper's single trust anchor: a text is trusted only when its signature verifies under the one
// compiled-in public key (trust/public_key.h). Every signed text is prefixed with the release prefix
// before it is digested, so a signature made for anything else never verifies here. The helper only
// verifies; the publisher signs (publish/signing.h).

#include <QByteArray>
#include <QByteArrayView>

namespace updater {

// The 18 bytes put in front of every signed payload: the text and one line feed, no terminating zero.
inline constexpr QByteArrayView kReleaseSignaturePrefix{"orvane-release-v1\n"};

// The largest payload that is verified; anything longer is refused before any work.
inline constexpr qsizetype kMaxSignedPayloadSize = 4194304;

// Raw ECDSA P-256 signature: r then s, 32 bytes each, big-endian.
inline constexpr qsizetype kSignatureSize = 64;

// True only when signature is the raw r||s signature, under the embedded key, of the SHA-256 of the
// release prefix followed by payload. An empty payload, one above kMaxSignedPayloadSize and a signature
// of any other length are refused at once. Stateless: the key is decoded afresh on every call.
[[nodiscard]] bool verifySignature(const QByteArray &payload, const QByteArray &signature);

// The same check under the given 72-byte key blob instead of the embedded key: the publisher's tool proves
// with it that a text was signed by the key it holds. verifySignature is this with publicKeyBlob().
[[nodiscard]] bool verifySignatureWithKey(const QByteArray &keyBlob, const QByteArray &payload,
                                          const QByteArray &signature);

// The embedded key as the 72-byte "ECCPUBLICBLOB" (the Base64 decoding of the compiled-in constant).
QByteArray publicKeyBlob();

} // namespace updater
