#include "job/install_transaction.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/release_channel.h"
#include "job/job_directory.h"
#include "job/recovery.h"
#include "job/tree_copy.h"
#include "job/update_job.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/release_identity.h"
#include "release/tree_verification.h"
#include "trust/offer.h"
#include "trust/update_source.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

namespace updater {

const QString kJobAlreadyStarted = QStringLiteral("此更新已经开始或结束，请使用恢复功能。");
const QString kVersionOrChannelRefused = QStringLiteral("版本或分支验证失败，未更改软件。");
const QString kDataFolderInvalid = QStringLiteral("用户配置备份路径校验失败。");
const QString kRootBusy = QStringLiteral("软件目录被占用或不可写。旧版未改动，请关闭同目录其他实例后重试。");
const QString kInstallNewFailed = QStringLiteral("新版安装失败，已尝试恢复旧版。");
const QString kStartFailedRestored = QStringLiteral("新版启动失败，已恢复旧版。");
const QString kStartFailedKept = QStringLiteral("新版启动失败，原版保存在 old-version。");
const QString kCompleteNotSaved = QStringLiteral("新版已启动，但未能写入完成记录。请保留更新恢复目录。");

namespace {

const QString kRecordNotSaved = QStringLiteral("无法保存安装记录。");

// The user data folder lives here under LOCALAPPDATA; its "updates" subtree is never backed up.
const QString kDataFolderName = QStringLiteral("Quellbright");
const QStringList kBackupExclusions{QStringLiteral("updates")};

// A path in clean form with "/" separators whatever separator style it was written in, so that a data
// folder written with backslashes compares equal to the same folder written with slashes.
QString cleanSlashedPath(const QString &path) {
    return QDir::cleanPath(QString(path).replace(u'\\', u'/'));
}

// The offer names a release newer than the installed one, and the staged tree is exactly that release,
// with both releases on the one accepted channel. Checked in this order; the first failure decides.
bool releasesMatchOffer(const UpdateOffer &offer, const ReleaseManifest &current, const ReleaseManifest &next,
                        const QString &newManifestPath) {
    const ReleaseIdentity installed = readReleaseIdentity(current);
    return offerIsNewer(offer, installed) && fileSha256Hex(newManifestPath) == offer.manifestSha256 &&
           offerMismatch(readReleaseIdentity(next), offer) == OfferMismatch::None &&
           installed.channel == releaseChannel;
}

// The data folder must be the expected one under LOCALAPPDATA (clean forms, letter case ignored), a plain
// directory, and the place for the old release must still be free. Without an absolute LOCALAPPDATA no
// data folder can be the expected one: a bare "Quellbright" or "/Quellbright" is never accepted.
bool dataFolderUsable(const QString &dataFolder, const QString &oldVersion) {
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    if (localAppData.isEmpty() || QDir::isRelativePath(cleanSlashedPath(localAppData))) return false;
    const QString expected = cleanSlashedPath(localAppData + u'/' + kDataFolderName);
    if (QString::compare(dataFolder, expected, Qt::CaseInsensitive) != 0) return false;
    if (!isPlainDirectory(dataFolder)) return false;
    return !pathExists(oldVersion);
}

// Rolls back through the record on disk, never the copy held here. True when the previous release is back;
// otherwise the recovery's sentence is in message, for the caller to append to its own.
[[nodiscard]] bool rollBack(const QString &jobDirectory, QString *message) {
    return recoverJob(jobDirectory, message);
}

// What stage A has proved about a prepared job, and the paths the later stages work on.
struct CheckedJob {
    UpdateJob record;
    QString root;
    QString dataFolder;
    QString newTree;
    QString oldVersion;
    QString dataBackup;
    UpdateOffer offer;
};

// Stage A: checks only; nothing on disk changes.
bool checkPreparedJob(const QString &jobDirectory, CheckedJob &job, QString *message) {
    if (!loadUpdateJob(jobDirectory, job.record, message)) return false;

    job.root = job.record.root();
    job.dataFolder = cleanSlashedPath(job.record.dataFolder());
    const JobDirectory members(jobDirectory);
    job.newTree = members.ready();
    job.oldVersion = members.oldVersion();
    job.dataBackup = members.dataBackup();

    if (job.record.phase() != JobPhase::Prepared) return fail(message, kJobAlreadyStarted);

    UpdateSource source;
    if (!loadUpdateSource(job.record.source(), source, message)) return false;

    // The record's Base64 is decoded leniently: characters outside the alphabet (line breaks an editor may
    // have added) are skipped. The envelope inside is then held to its own strict rules.
    const QByteArray envelope = QByteArray::fromBase64(job.record.offerBase64());
    if (!verifyOffer(envelope, source.allowedHosts, job.offer, message)) return false;

    ReleaseManifest currentManifest;
    ReleaseManifest newManifest;
    // The installed release may still be signed with the key before the helper's own (a key rotation); the
    // new one never.
    if (!verifyInstalledTree(job.root, currentManifest, message, ReleasePurpose::Installed)) return false;
    if (!verifyInstalledTree(job.newTree, newManifest, message, ReleasePurpose::New)) return false;

    if (!releasesMatchOffer(job.offer, currentManifest, newManifest,
                            job.newTree + u'/' + kReleaseManifestFileName))
        return fail(message, kVersionOrChannelRefused);

    if (!dataFolderUsable(job.dataFolder, job.oldVersion)) return fail(message, kDataFolderInvalid);
    return true;
}

// Stage B: copies into the new tree and the backup; the install root is untouched and the phase is still
// "prepared", so a failure here needs no rollback (partial copies stay, nothing is deleted).
bool copyLocalFilesAndData(const CheckedJob &job, QString *message) {
    if (!carryOverLocalFiles(job.root, job.newTree, message)) return false;
    return backupTree(job.dataFolder, job.dataBackup, kBackupExclusions, message);
}

// Stage C: the journalled switch. The hash that identifies the new release is saved with the phase that
// precedes the first rename, so that any rollback can recognise the new release in the root.
bool switchTrees(const QString &jobDirectory, CheckedJob &job, QString *message) {
    job.record.setNewManifestHash(job.offer.manifestSha256);
    if (!writeJobPhase(jobDirectory, job.record, JobPhase::MovingOld, message)) {
        // A save that fails at its last directory flush has already put "moving-old" in place, though not
        // durably: the record would announce a rename that is not going to happen. Nothing has moved, so
        // the record goes back to "prepared", as when the rename itself is refused.
        (void)writeJobPhase(jobDirectory, job.record, JobPhase::Prepared);
        return false;
    }

    // Each rename is on disk (both parent directories flushed) before the next phase is saved, and each
    // phase save is on disk before the rename it announces: after a power loss the journal never runs
    // ahead of the trees or behind them by more than the one step it names.
    // The recovery's sentence stays empty when a rollback succeeds.
    QString recoveryMessage;
    switch (platform::renameDurably(job.root.toStdString(), job.oldVersion.toStdString())) {
    case platform::RenameResult::NotMoved:
        // Nothing moved: the record goes back to "prepared", which tells the restart rule and any later
        // recovery that the old release never left the install root.
        (void)writeJobPhase(jobDirectory, job.record, JobPhase::Prepared);
        return fail(message, kRootBusy);
    case platform::RenameResult::MovedNotFlushed:
        // The root has moved but the move may not last: no later phase may be saved on top of it.
        (void)rollBack(jobDirectory, &recoveryMessage);
        return fail(message, kInstallNewFailed + recoveryMessage);
    case platform::RenameResult::Moved:
        break;
    }

    if (!writeJobPhase(jobDirectory, job.record, JobPhase::InstallingNew) ||
        platform::renameDurably(job.newTree.toStdString(), job.root.toStdString()) !=
            platform::RenameResult::Moved) {
        (void)rollBack(jobDirectory, &recoveryMessage);
        return fail(message, kInstallNewFailed + recoveryMessage);
    }

    if (!writeJobPhase(jobDirectory, job.record, JobPhase::StartingNew)) {
        (void)rollBack(jobDirectory, &recoveryMessage);
        return fail(message, kRecordNotSaved + recoveryMessage);
    }
    return true;
}

// Stage D: start and confirmation.
bool startNewRelease(const QString &jobDirectory, CheckedJob &job, const LaunchCallback &launch,
                     QString *message) {
    QString launchMessage;
    if (!launch(job.root, job.record.token(), &launchMessage)) {
        QString recoveryMessage;
        const bool restored = rollBack(jobDirectory, &recoveryMessage);
        return fail(message,
                    (restored ? kStartFailedRestored : kStartFailedKept) + launchMessage + recoveryMessage);
    }

    // The new release runs; a failed save leaves it running, and the phase "starting-new" on disk lets a
    // later recovery take it out once it has ended.
    if (!writeJobPhase(jobDirectory, job.record, JobPhase::Complete)) return fail(message, kCompleteNotSaved);
    return true;
}

} // namespace

bool runInstall(const QString &jobDirectory, const LaunchCallback &launch, QString *message) {
    CheckedJob job;
    return checkPreparedJob(jobDirectory, job, message) && copyLocalFilesAndData(job, message) &&
           switchTrees(jobDirectory, job, message) && startNewRelease(jobDirectory, job, launch, message);
}

} // namespace updater
