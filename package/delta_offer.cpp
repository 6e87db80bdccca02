/*
 * Converts delta descriptions to and from the JSON objects carried in an offer's payload. The
 * writing side checks nothing, while the reading side filters item by item, so one malformed delta
 * does not cost the others. Both directions spell the same five member names, which must change
 * together.
 */
#include "package/delta_offer.h"

#include "trust/offer.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>

namespace updater {

namespace {

bool isDigestHex(const QString &text) {
    // The pattern ends in \z because $ would also accept 64 digits followed by a line feed.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return pattern.match(text).hasMatch();
}

} // namespace

QJsonObject deltaOfferJson(const DeltaOffer &delta) {
    return {{QStringLiteral("fromManifestSha256"), QString::fromLatin1(delta.fromManifestSha256)},
            {QStringLiteral("url"), delta.url.toString(QUrl::FullyEncoded)},
            {QStringLiteral("sizeBytes"), delta.sizeBytes},
            {QStringLiteral("sha256"), QString::fromLatin1(delta.sha256)},
            {QStringLiteral("expandedBytes"), delta.expandedBytes}};
}

QList<DeltaOffer> offeredDeltas(const QJsonObject &payload) {
    QList<DeltaOffer> deltas;
    // A missing or non-array member reads as an empty array, and an item that is no object becomes
    // an empty one, which fails the digest check.
    for (const QJsonValue &value : payload.value(kOfferDeltasMember).toArray()) {
        const QJsonObject object = value.toObject();
        const QString from = object.value(QLatin1StringView("fromManifestSha256")).toString();
        const QString sha256 = object.value(QLatin1StringView("sha256")).toString();
        const QJsonValue url = object.value(QLatin1StringView("url"));
        const QJsonValue size = object.value(QLatin1StringView("sizeBytes"));
        const QJsonValue expanded = object.value(QLatin1StringView("expandedBytes"));
        if (!isDigestHex(from) || !isDigestHex(sha256) || !url.isString() ||
            !isIntegerInRange(size, kMaxPackageSize) || !isIntegerInRange(expanded, kMaxExpandedSize))
            continue;
        // An address that strict parsing rejects is still listed, with an invalid QUrl.
        deltas.append({from.toLatin1(), QUrl(url.toString(), QUrl::StrictMode), qint64(size.toDouble()),
                       sha256.toLatin1(), qint64(expanded.toDouble())});
    }
    return deltas;
}

} // namespace updater
