#pragma once
// What a signed update offer states about the delta packages it lists beside the full package: one object
// per delta in the payload's "deltas" member. The offer's own check (verifyOffer) ignores the member, so an
// offer with deltas is exactly as valid for the helper as the same offer without; only the application's
// side reads it, and a delta it cannot use only means the full package is downloaded instead.
//
//     "deltas": [{"fromManifestSha256": <64 hex>, "url": <https address>, "sizeBytes": <n>,
//                 "sha256": <64 hex>, "expandedBytes": <n>}, ...]

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QList>
#include <QUrl>

namespace updater {

inline constexpr QLatin1StringView kOfferDeltasMember{"deltas"};

struct DeltaOffer {
    QByteArray fromManifestSha256; // SHA-256 of the installed "release-manifest.json" it applies to
    QUrl url;
    qint64 sizeBytes = 0;     // exact size of the delta file
    QByteArray sha256;        // the delta file
    qint64 expandedBytes = 0; // total size of the files it produces (the whole new release)
};

QJsonObject deltaOfferJson(const DeltaOffer &delta);

// The deltas of a verified offer's payload that are well formed (both digests 64 lower-case hex digits,
// sizes within the offer's bounds, the address a string); others are left out.
QList<DeltaOffer> offeredDeltas(const QJsonObject &payload);

} // namespace updater
