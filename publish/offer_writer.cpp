#include "publish/offer_writer.h"

#include "base/failure.h"
#include "base/release_channel.h"
#include "trust/offer.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace updater {

namespace {

const QString kOfferNotSigned =
    QStringLiteral("The offer cannot be signed: the signing key is missing or unusable.");

QString utcStamp(const QDateTime &stamp) {
    return stamp.toUTC().toString(Qt::ISODate);
}

} // namespace

QJsonObject rolloutJson(const OfferRollout &rollout) {
    QJsonObject object{{QStringLiteral("percent"), rollout.percent}};
    if (rollout.startsAt.isValid()) {
        object.insert(QStringLiteral("startsAt"), utcStamp(rollout.startsAt));
        object.insert(QStringLiteral("fullAfterHours"), rollout.fullAfterHours);
    }
    return object;
}

QJsonObject offerPayload(const OfferRelease &release) {
    QJsonObject payload{
        {QStringLiteral("product"), kOfferProduct},
        {QStringLiteral("channel"), releaseChannel},
        {QStringLiteral("platform"), kOfferPlatform},
        {QStringLiteral("protocol"), kOfferProtocol},
        {QStringLiteral("version"), release.version},
        {QStringLiteral("build"), release.build},
        {QStringLiteral("sizeBytes"), release.sizeBytes},
        {QStringLiteral("expandedBytes"), release.expandedBytes},
        {QStringLiteral("issuedAt"), utcStamp(release.issuedAt)},
        {QStringLiteral("expiresAt"), utcStamp(release.expiresAt)},
        {QStringLiteral("downloadUrl"), release.downloadUrl},
        {QStringLiteral("sha256"), QString::fromLatin1(release.sha256)},
        {QStringLiteral("manifestSha256"), QString::fromLatin1(release.manifestSha256)},
    };
    if (!release.releaseNotes.isEmpty()) payload.insert(QStringLiteral("releaseNotes"), release.releaseNotes);
    if (!release.mirrorUrls.isEmpty())
        payload.insert(QStringLiteral("mirrorUrls"), QJsonArray::fromStringList(release.mirrorUrls));
    if (release.rollout.staged) payload.insert(QStringLiteral("rollout"), rolloutJson(release.rollout));
    if (release.critical) payload.insert(QStringLiteral("critical"), true);
    if (!release.minimumVersion.isEmpty())
        payload.insert(QStringLiteral("minimumVersion"), release.minimumVersion);
    if (!release.deltas.isEmpty()) {
        QJsonArray deltas;
        for (const DeltaOffer &delta : release.deltas)
            deltas.append(deltaOfferJson(delta));
        payload.insert(kOfferDeltasMember, deltas);
    }
    return payload;
}

QByteArray offerPayloadBytes(const QJsonObject &payload) {
    return QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

QByteArray offerEnvelope(const QByteArray &payloadBytes, const QByteArray &signature) {
    const QJsonObject envelope{
        {QStringLiteral("format"), kUpdateEnvelopeFormat},
        {QStringLiteral("payload"), QString::fromLatin1(payloadBytes.toBase64())},
        {QStringLiteral("signature"), QString::fromLatin1(signature.toBase64())},
    };
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}

bool signOfferPayload(const QByteArray &payloadBytes, const SigningKey &key, QByteArray &envelope,
                      QString *message) {
    const QByteArray signature = key.sign(kUpdateFeedPrefix.toByteArray() + payloadBytes);
    if (signature.isEmpty()) return fail(message, kOfferNotSigned);
    envelope = offerEnvelope(payloadBytes, signature);
    return true;
}

bool signOffer(const QJsonObject &payload, const SigningKey &key, QByteArray &envelope, QString *message) {
    return signOfferPayload(offerPayloadBytes(payload), key, envelope, message);
}

QString offerRecordText(const QByteArray &envelope) {
    return QString::fromLatin1(envelope.toBase64());
}

} // namespace updater
