#include "publish/offer_writer.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/release_channel.h"
#include "package/delta_staging.h"
#include "package/package_staging.h"
#include "publish/refusal_rules.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <functional>

namespace updater {

const QString kStagingRefused = QStringLiteral("staging refuses it: %1");

namespace {

const QString kOfferNotSigned =
    QStringLiteral("The offer cannot be signed: the signing key is missing or unusable.");
const QString kCannotStage = QStringLiteral("no temporary directory for a trial staging");

QString utcStamp(const QDateTime &stamp) {
    return stamp.toUTC().toString(Qt::ISODate);
}

} // namespace

UpdateOffer heldOffer(const OfferRelease &release) {
    UpdateOffer offer;
    offer.version = release.version;
    offer.build = release.build;
    offer.sizeBytes = release.sizeBytes;
    offer.expandedBytes = release.expandedBytes;
    offer.sha256 = release.sha256;
    offer.manifestSha256 = release.manifestSha256;
    return offer;
}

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

QDateTime offerIssueTime() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return now.addMSecs(-now.time().msec());
}

bool checkOffer(const TrustAnchor &anchor, const QByteArray &envelope, const QStringList &allowedHosts,
                UpdateOffer &offer, QString *rule) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const UtcClock clock = [now] { return now; };
    const OfferCheck check = checkOfferEnvelope(anchor, envelope, allowedHosts, clock, offer);
    if (!check.refused()) return true;
    *rule = offerRefusalRule(check.rule, unverifiedOfferPayload(envelope), now);
    return false;
}

bool signCheckedOffer(const QJsonObject &payload, const SigningKey &key, const QStringList &allowedHosts,
                      QByteArray &envelope, UpdateOffer &verified, QString *message) {
    return signOffer(payload, key, envelope, message) &&
           checkOffer({key.publicKeyBlob(), {}}, envelope, allowedHosts, verified, message);
}

namespace {

// Stages into a temporary directory (stage, given the directory to make, says why it refuses, in
// English), verifies the staged tree, then removes it.
bool stageOnTrial(const TrustAnchor &anchor,
                  const std::function<bool(const QString &staging, QString *rule)> &stage,
                  qint64 *filesStaged, QString *message) {
    QTemporaryDir scratch;
    if (!scratch.isValid()) return fail(message, kCannotStage);
    const QString staging = scratch.filePath(QStringLiteral("release"));
    QString rule;
    if (!stage(staging, &rule)) return fail(message, kStagingRefused.arg(rule));
    VerifiedManifest manifest;
    if (const TreeCheck check = checkInstalledTree(anchor, ReleasePurpose::New, staging, manifest);
        check.refused())
        return fail(message, kStagingRefused.arg(treeRefusalRule(check.rule, check.sentence)));
    if (filesStaged) *filesStaged = qint64(manifest.files().size());
    return true;
}

} // namespace

bool stagePackageOnTrial(const TrustAnchor &anchor, const QString &packagePath, const UpdateOffer &offer,
                         qint64 *filesStaged, QString *message) {
    return stageOnTrial(
        anchor,
        [&](const QString &staging, QString *rule) {
            StagingRefusal refusal = StagingRefusal::None;
            QString sentence;
            if (stagePackage(anchor, packagePath, staging, offer, &refusal, &sentence)) return true;
            *rule = stagingRefusalRule(refusal, sentence);
            return false;
        },
        filesStaged, message);
}

bool stageDeltaOnTrial(const TrustAnchor &anchor, const QString &deltaPath, const QString &base,
                       const UpdateOffer &offer, const DeltaOffer &delta, qint64 *filesStaged,
                       QString *message) {
    return stageOnTrial(
        anchor,
        [&](const QString &staging, QString *rule) {
            StagingRefusal refusal = StagingRefusal::None;
            QString sentence;
            if (stageDelta(anchor, deltaPath, base, staging, offer, delta, &refusal, &sentence)) return true;
            *rule = deltaRefusalRule(refusal, sentence, delta.fromManifestSha256,
                                     fileSha256Hex(QDir(base).filePath(kReleaseManifestFileName)));
            return false;
        },
        filesStaged, message);
}

} // namespace updater
