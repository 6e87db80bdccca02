#include "client/job_preparation.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "client/disk_space.h"
#include "client/job_lock.h"
#include "client/update_check.h"
#include "client/update_cleanup.h"
#include "job/job_directory.h"
#include "job/update_job.h"
#include "package/delta_staging.h"
#include "package/package_staging.h"
#include "release/manifest.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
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
const QString kJobRecordUnreadable = QStringLiteral("无法读取更新记录，更新未交给更新助手。");

// Reports a failure with its code and sentence.
template <typename Failure>
bool failWith(Failure *failure, Failure code, QString *message, const QString &reason) {
    if (failure) *failure = code;
    return fail(message, reason);
}

// Undoes a failed preparation: the job directory goes whole (its lock released first, since a held lock
// file cannot be removed on Windows).
bool abandon(platform::LockFile &lock, const PreparedJob &job, const QString &recovery,
             PreparationFailure *failure, PreparationFailure code, QString *message, const QString &reason) {
    lock = platform::LockFile();
    (void)removeTree(job.jobDirectory, recovery);
    return failWith(failure, code, message, reason);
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

bool prepare(const TrustAnchor &anchor, const Installation &installation, const UpdateOffer &offer,
             const StageRelease &stage, qint64 applicationPid, PreparedJob &job, PreparationFailure *failure,
             QString *message) {
    using F = PreparationFailure;
    // Everything the helper will check that can be known now is checked before anything is created.
    const QString root = installation.installRoot;
    if (!QDir::isAbsolutePath(root) || QDir::cleanPath(root) != root || QFileInfo(root).fileName().isEmpty())
        return failWith(failure, F::InstallationInvalid, message, kRootInvalid);
    UpdateSource source;
    QString reason;
    if (!loadUpdateSource(installation.source, source, &reason))
        return failWith(failure, F::InstallationInvalid, message, reason);
    UpdateOffer verified;
    if (!verifyOffer(anchor, offer.envelope, source.allowedHosts, verified, &reason))
        return failWith(failure, F::OfferInvalid, message, reason);
    VerifiedManifest installed;
    if (!readInstalledManifest(root, installed, &reason))
        return failWith(failure, F::InstallationInvalid, message, reason);
    // Every verified manifest lists the helper.
    const QByteArray helperDigest = installed.files().at(kUpdaterFileName);

    // Every name the record relies on is flushed before the record is saved, so that a power loss can
    // never keep "job.json" while losing the job directory, "ready" or the helper copy: a record without
    // them would be handed to a helper (or its recovery) that can do nothing with it, at every start.
    const QString recovery = recoveryDirectory(installation);
    // A new attempt: what earlier ones left goes first, so that its space counts as free.
    removeAbandonedPreparations(recovery);
    removeRolledBackJobs(recovery);
    if (!checkFreeSpace(recovery, verified.expandedBytes, SpaceNeed::Staging, &reason))
        return failWith(failure, F::DiskFull, message, reason);
    if (!QDir().mkpath(recovery) ||
        !platform::flushDirectory(QFileInfo(recovery).absolutePath().toStdString()))
        return failWith(failure, F::JobNotCreated, message, kJobNotCreated);

    PreparedJob prepared;
    prepared.token = newJobToken();
    prepared.jobDirectory = recovery + QLatin1Char('/') + prepared.token;
    const JobDirectory members(prepared.jobDirectory);
    prepared.recordPath = members.record();
    const QString helperDirectory = members.helperDirectory();
    prepared.helperPath = helperDirectory + QLatin1Char('/') + kUpdaterFileName;
    if (!QDir().mkdir(prepared.jobDirectory))
        return failWith(failure, F::JobNotCreated, message, kJobNotCreated);
    if (!platform::flushDirectory(recovery.toStdString())) {
        (void)removeTree(prepared.jobDirectory, recovery);
        return failWith(failure, F::JobNotCreated, message, kJobNotCreated);
    }
    platform::LockFile lock = takeJobLock(prepared.jobDirectory);
    if (!lock.isLocked())
        return abandon(lock, prepared, recovery, failure, F::JobNotCreated, message, kJobNotCreated);

    const QString staging = members.staging();
    QString stagingMessage = kStagingFailed;
    if (!stage(staging, verified, &stagingMessage))
        return abandon(lock, prepared, recovery, failure, F::StagingFailed, message, stagingMessage);
    // The staged files are durable (the staging flushes them); the rename retries a passing hold on
    // Windows (a virus scanner opening the files just written) and flushes the job directory.
    if (platform::renameDurably(staging.toStdString(), members.ready().toStdString()) !=
        platform::RenameResult::Moved)
        return abandon(lock, prepared, recovery, failure, F::JobNotCreated, message, kStagingFailed);

    if (!QDir().mkdir(helperDirectory) ||
        !platform::copyFileNoOverwrite((root + QLatin1Char('/') + kUpdaterFileName).toStdString(),
                                       prepared.helperPath.toStdString()) ||
        !platform::flushFilesToDisk({prepared.helperPath.toStdString()}) ||
        !platform::flushDirectory(helperDirectory.toStdString()) ||
        !platform::flushDirectory(prepared.jobDirectory.toStdString()))
        return abandon(lock, prepared, recovery, failure, F::JobNotCreated, message, kJobNotCreated);
    if (helperDigest.isEmpty() || fileSha256Hex(prepared.helperPath) != helperDigest)
        return abandon(lock, prepared, recovery, failure, F::HelperInvalid, message, kInstalledHelperInvalid);

    const UpdateJob record =
        UpdateJob::prepared(prepared.token, root, applicationPid, installation.dataFolder,
                            installation.source, verified.envelope);
    QString saveMessage;
    if (!saveFileAtomically(prepared.recordPath, serializeUpdateJob(record), &saveMessage))
        return abandon(lock, prepared, recovery, failure, F::JobNotCreated, message, saveMessage);
    job = prepared;
    return true;
}

} // namespace

bool prepareUpdateJob(const Installation &installation, const UpdateOffer &offer, const QString &packagePath,
                      qint64 applicationPid, PreparedJob &job, PreparationFailure *failure,
                      QString *message) {
    // The library's boundary: the application's own compiled-in keys are what the helper it ships trusts.
    const TrustAnchor anchor = embeddedTrustAnchor();
    const auto stage = [&](const QString &staging, const UpdateOffer &verified, QString *stagingMessage) {
        return stagePackage(anchor, packagePath, staging, verified, stagingMessage);
    };
    return prepare(anchor, installation, offer, stage, applicationPid, job, failure, message);
}

bool prepareUpdateJobFromDelta(const Installation &installation, const UpdateOffer &offer,
                               const DeltaOffer &delta, const QString &deltaPath, qint64 applicationPid,
                               PreparedJob &job, PreparationFailure *failure, QString *message) {
    const TrustAnchor anchor = embeddedTrustAnchor(); // the library's boundary, as above
    const auto stage = [&](const QString &staging, const UpdateOffer &verified, QString *stagingMessage) {
        // Only a delta that the verified offer itself lists is used.
        const QList<DeltaOffer> listed = offeredDeltas(verified.payload);
        const bool offered = std::any_of(listed.begin(), listed.end(), [&](const DeltaOffer &candidate) {
            return candidate.fromManifestSha256 == delta.fromManifestSha256 &&
                   candidate.sha256 == delta.sha256 && candidate.sizeBytes == delta.sizeBytes &&
                   candidate.expandedBytes == delta.expandedBytes;
        });
        if (!offered) return fail(stagingMessage, kStagingFailed);
        return stageDelta(anchor, deltaPath, installation.installRoot, staging, verified, delta, nullptr,
                          stagingMessage);
    };
    return prepare(anchor, installation, offer, stage, applicationPid, job, failure, message);
}

bool startInstallHelper(const PreparedJob &job, qint64 *helperPid, HandOverFailure *failure,
                        QString *message) {
    const UpdateJob record(QJsonDocument::fromJson(readFileLimited(job.recordPath, kRecordSizeCap)).object());
    const Installation installation{record.root(), record.dataFolder(), record.source()};
    VerifiedManifest installed;
    QString reason;
    if (installation.installRoot.isEmpty() ||
        !readInstalledManifest(installation.installRoot, installed, &reason))
        return failWith(failure, HandOverFailure::JobInvalid, message,
                        reason.isEmpty() ? kJobRecordUnreadable : reason);
    if (!checkFreeSpace(job.jobDirectory, handOverCopyBytes(installation, installed), SpaceNeed::HandOver,
                        &reason)) {
        // Never handed over: the job would only be recovered (to nothing) at the next start.
        (void)removeTree(job.jobDirectory, QFileInfo(job.jobDirectory).absolutePath());
        return failWith(failure, HandOverFailure::DiskFull, message, reason);
    }
    if (!QProcess::startDetached(job.helperPath, {QStringLiteral("--install"), job.recordPath},
                                 job.jobDirectory, helperPid))
        return failWith(failure, HandOverFailure::HelperNotStarted, message, kHelperNotStarted);
    return true;
}

QLatin1StringView failureCodeName(PreparationFailure failure) {
    switch (failure) {
    case PreparationFailure::InstallationInvalid:
        return QLatin1StringView("installation-invalid");
    case PreparationFailure::OfferInvalid:
        return QLatin1StringView("offer-invalid");
    case PreparationFailure::HelperInvalid:
        return QLatin1StringView("helper-invalid");
    case PreparationFailure::DiskFull:
        return QLatin1StringView("disk-full");
    case PreparationFailure::JobNotCreated:
        return QLatin1StringView("job-not-created");
    case PreparationFailure::StagingFailed:
        return QLatin1StringView("staging-failed");
    }
    return QLatin1StringView("unknown");
}

QLatin1StringView failureCodeName(HandOverFailure failure) {
    switch (failure) {
    case HandOverFailure::DiskFull:
        return QLatin1StringView("disk-full");
    case HandOverFailure::JobInvalid:
        return QLatin1StringView("job-invalid");
    case HandOverFailure::HelperNotStarted:
        return QLatin1StringView("helper-not-started");
    }
    return QLatin1StringView("unknown");
}

} // namespace updater
