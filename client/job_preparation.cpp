/*
 * Builds a job directory that the helper can install from, and starts that helper. The two public
 * prepare functions differ only in the stage callback they pass to the shared prepare, which
 * checks its inputs, locks a new directory, stages the release, copies and proves the helper, and
 * writes the record last. From the lock attempt on, a failure goes through abandon, which releases
 * the lock and removes the directory. startInstallHelper depends on the paths that a successful
 * preparation filled in.
 */
#include "client/job_preparation.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "client/job_lock.h"
#include "client/update_check.h"
#include "client/update_cleanup.h"
#include "job/update_job.h"
#include "package/delta_staging.h"
#include "package/package_staging.h"
#include "release/manifest.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <functional>

namespace updater {
const QString kInstalledHelperInvalid = QStringLiteral("当前安装的更新助手与签名清单不符，无法准备更新。");

namespace {

const QString kRootInvalid = QStringLiteral("安装目录路径无效，无法准备更新。");
const QString kJobNotCreated = QStringLiteral("无法建立更新恢复目录。");
const QString kStagingFailed = QStringLiteral("更新暂存失败。");
const QString kHelperNotStarted = QStringLiteral("无法启动更新助手。");

// Undoes a failed preparation: the job directory goes whole (its lock released first, since a held lock
// file cannot be removed on Windows).
bool abandon(platform::LockFile &lock, const PreparedJob &job, const QString &recovery, QString *message,
             const QString &reason) {
    lock = platform::LockFile();
    (void)removeTree(job.jobDirectory, recovery);
    // The caller gets the original reason even when the removal fails.
    return fail(message, reason);
}

} // namespace

QString newJobToken() {
    // Four 32-bit words are 16 bytes, which toHex turns into 32 lower-case digits, the form
    // isJobToken accepts.
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words.data()), qsizetype(sizeof(words))).toHex());
}

namespace {

// Fills the new staging directory (which does not exist yet) with the release the verified offer names,
// proven against its signed manifest; on failure the sentence is for the user.
using StageRelease =
    std::function<bool(const QString &staging, const UpdateOffer &verified, QString *message)>;

bool prepare(const Installation &installation, const UpdateOffer &offer, const StageRelease &stage,
             qint64 applicationPid, PreparedJob &job, QString *message) {
    // Everything the helper will check that can be known now is checked before anything is created.
    const QString root = installation.installRoot;
    // Comparing with cleanPath refuses forms such as "D:/Apps/../Orvane" and "D:/Orvane/". A bare
    // drive root "D:/" has no file name and is refused as well, since nothing can lie beside it.
    if (!QDir::isAbsolutePath(root) || QDir::cleanPath(root) != root || QFileInfo(root).fileName().isEmpty())
        return fail(message, kRootInvalid);
    UpdateSource source;
    if (!loadUpdateSource(QJsonDocument(installation.source).toJson(), source, message)) return false;
    UpdateOffer verified;
    // The envelope is verified again here, and from now on only verified is used; the other fields
    // of the caller's offer are not relied on.
    if (!verifyOffer(offer.envelope, source.allowedHosts, verified, message)) return false;
    ReleaseManifest installed;
    if (!readInstalledManifest(root, installed, message)) return false;
    // A missing entry in the manifest gives an empty digest, which is refused after the helper has
    // been copied.
    const QByteArray helperDigest =
        installed.value(QLatin1String("runtime")).toObject().value(kUpdaterFileName).toString().toLatin1();

    const QString recovery = recoveryDirectory(installation);
    if (!QDir().mkpath(recovery)) return fail(message, kJobNotCreated);
    // Runs before this attempt's directory exists, so the clean-up cannot take it for an abandoned
    // one.
    removeAbandonedPreparations(recovery);

    PreparedJob prepared;
    prepared.token = newJobToken();
    prepared.jobDirectory = recovery + QLatin1Char('/') + prepared.token;
    prepared.recordPath = prepared.jobDirectory + QLatin1Char('/') + kJobRecordFileName;
    const QString helperDirectory = prepared.jobDirectory + QLatin1Char('/') + kJobHelperDirectoryName;
    prepared.helperPath = helperDirectory + QLatin1Char('/') + kUpdaterFileName;
    // mkdir fails for a directory that already exists, so a repeated token ends the attempt
    // instead of sharing a job. This failure does not go through abandon, as the directory would
    // belong to someone else.
    if (!QDir().mkdir(prepared.jobDirectory)) return fail(message, kJobNotCreated);
    // On success the lock is released when this local goes out of scope, which leaves it free for
    // the helper.
    platform::LockFile lock = takeJobLock(prepared.jobDirectory);
    if (!lock.isLocked()) return abandon(lock, prepared, recovery, message, kJobNotCreated);

    const QString staging = prepared.jobDirectory + QLatin1Char('/') + kStagingDirectoryName;
    // Used when a stage callback fails without setting a sentence of its own.
    QString stagingMessage = kStagingFailed;
    if (!stage(staging, verified, &stagingMessage))
        return abandon(lock, prepared, recovery, message, stagingMessage);
    if (!QDir().rename(staging, prepared.jobDirectory + QLatin1Char('/') + kReadyDirectoryName))
        return abandon(lock, prepared, recovery, message, kStagingFailed);

    if (!QDir().mkdir(helperDirectory) ||
        !platform::copyFileNoOverwrite((root + QLatin1Char('/') + kUpdaterFileName).toStdString(),
                                       prepared.helperPath.toStdString()))
        return abandon(lock, prepared, recovery, message, kJobNotCreated);
    // The copy is hashed and not the installed file, so the proof covers the very file that will
    // run. The empty check comes first because two empty values would compare equal.
    if (helperDigest.isEmpty() || fileSha256Hex(prepared.helperPath) != helperDigest)
        return abandon(lock, prepared, recovery, message, kInstalledHelperInvalid);

    UpdateJob record;
    record.insert(JobKey::Format, kJobFormat);
    record.insert(JobKey::Token, prepared.token);
    record.insert(JobKey::Root, root);
    // JSON numbers are doubles, which hold a process id exactly.
    record.insert(JobKey::ParentPid, double(applicationPid));
    record.insert(JobKey::Phase, JobPhase::Prepared);
    record.insert(JobKey::Data, installation.dataFolder);
    record.insert(JobKey::Source, installation.source);
    // Base64 carries the envelope byte for byte through a JSON string, so it can be verified again
    // from the record.
    record.insert(JobKey::Offer, QString::fromLatin1(verified.envelope.toBase64()));
    QString saveMessage;
    if (!saveFileAtomically(prepared.recordPath, serializeUpdateJob(record), &saveMessage))
        return abandon(lock, prepared, recovery, message, saveMessage);
    // Assigned only on success; a failed call leaves the caller's object unchanged.
    job = prepared;
    return true;
}

} // namespace

bool prepareUpdateJob(const Installation &installation, const UpdateOffer &offer, const QString &packagePath,
                      qint64 applicationPid, PreparedJob &job, QString *message) {
    // The captures by reference are sound because prepare calls the callback before it returns and
    // does not keep it.
    const auto stage = [&](const QString &staging, const UpdateOffer &verified, QString *stagingMessage) {
        return stagePackage(packagePath, staging, verified, stagingMessage);
    };
    return prepare(installation, offer, stage, applicationPid, job, message);
}

bool prepareUpdateJobFromDelta(const Installation &installation, const UpdateOffer &offer,
                               const DeltaOffer &delta, const QString &deltaPath, qint64 applicationPid,
                               PreparedJob &job, QString *message) {
    const auto stage = [&](const QString &staging, const UpdateOffer &verified, QString *stagingMessage) {
        // Only a delta that the verified offer itself lists is used.
        const QList<DeltaOffer> listed = offeredDeltas(verified.payload);
        // All four values must match the same listed entry: a delta with the right digest but
        // another expandedBytes is refused before its file is opened.
        const bool offered = std::any_of(listed.begin(), listed.end(), [&](const DeltaOffer &candidate) {
            return candidate.fromManifestSha256 == delta.fromManifestSha256 &&
                   candidate.sha256 == delta.sha256 && candidate.sizeBytes == delta.sizeBytes &&
                   candidate.expandedBytes == delta.expandedBytes;
        });
        if (!offered) return fail(stagingMessage, kStagingFailed);
        return stageDelta(deltaPath, installation.installRoot, staging, verified, delta, nullptr,
                          stagingMessage);
    };
    return prepare(installation, offer, stage, applicationPid, job, message);
}

bool startInstallHelper(const PreparedJob &job, qint64 *helperPid, QString *message) {
    // The helper must outlive the application, so it is started detached. Windows does not let a
    // process's working directory be renamed, so the helper starts in the job directory and not in
    // an inherited one that might be the install root.
    if (!QProcess::startDetached(job.helperPath, {QStringLiteral("--install"), job.recordPath},
                                 job.jobDirectory, helperPid))
        return fail(message, kHelperNotStarted);
    return true;
}

} // namespace updater
