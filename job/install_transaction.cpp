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
#include "trust/version.h"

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
// with both releases on the one accepted channel (offerIsNewer, then the staged release against the
// offer). Checked in this order; the first failure decides.
InstallRule releaseMismatch(const UpdateOffer &offer, const VerifiedManifest &current,
                            const VerifiedManifest &next) {
    const ReleaseIdentity &installed = current.identity();
    const ReleaseIdentity &staged = next.identity();
    if (offer.build <= installed.build) return InstallRule::BuildNotNewer;
    if (compareVersions(offer.version, installed.version) <= 0) return InstallRule::VersionNotNewer;
    if (next.sha256Hex() != offer.manifestSha256) return InstallRule::ManifestNotOffered;
    if (staged.version != offer.version) return InstallRule::StagedVersionDiffers;
    if (staged.build != offer.build) return InstallRule::StagedBuildDiffers;
    if (staged.channel != releaseChannel) return InstallRule::StagedChannelDiffers;
    if (installed.channel != releaseChannel) return InstallRule::InstalledChannelDiffers;
    return InstallRule::None;
}

// The data folder must be the expected one under LOCALAPPDATA (clean forms, letter case ignored), a plain
// directory, and the place for the old release must still be free. Without an absolute LOCALAPPDATA no
// data folder can be the expected one: a bare "Quellbright" or "/Quellbright" is never accepted.
InstallRule dataFolderFault(const QString &dataFolder, const QString &oldVersion) {
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    if (localAppData.isEmpty() || QDir::isRelativePath(cleanSlashedPath(localAppData)))
        return InstallRule::DataFolderNotExpected;
    const QString expected = cleanSlashedPath(localAppData + u'/' + kDataFolderName);
    if (QString::compare(dataFolder, expected, Qt::CaseInsensitive) != 0)
        return InstallRule::DataFolderNotExpected;
    if (!isPlainDirectory(dataFolder)) return InstallRule::DataFolderNotPlain;
    if (pathExists(oldVersion)) return InstallRule::OldVersionExists;
    return InstallRule::None;
}

// A refusal that passes on the sentence, file and error of the check or rollback that refused, with its rule.
template <typename Step>
InstallOutcome passedOn(InstallRule rule, const Failure<Step> &check, const QString &before = {}) {
    InstallOutcome outcome(rule, before + check.sentence, check.file, check.systemError);
    outcome.step = check.rule;
    return outcome;
}

// A refusal with a sentence that a step below gave as text only.
InstallOutcome refusedWith(InstallRule rule, const QString &sentence, const QString &file = {}) {
    return {rule, sentence, file};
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
InstallOutcome checkPreparedJob(const TrustAnchor &anchor, const QString &jobDirectory, CheckedJob &job) {
    const JobDirectory members(jobDirectory);
    JobRecordRefusal recordRule = JobRecordRefusal::None;
    if (QString sentence; !loadUpdateJob(jobDirectory, job.record, &recordRule, &sentence))
        return passedOn(InstallRule::RecordRefused,
                        Failure<JobRecordRefusal>(recordRule, sentence, members.record()));

    job.root = job.record.root();
    job.dataFolder = cleanSlashedPath(job.record.dataFolder());
    job.newTree = members.ready();
    job.oldVersion = members.oldVersion();
    job.dataBackup = members.dataBackup();

    if (job.record.phase() != JobPhase::Prepared)
        return refusedWith(InstallRule::AlreadyStarted, kJobAlreadyStarted, members.record());

    UpdateSource source;
    SourceRefusal sourceRule = SourceRefusal::None;
    if (QString sentence; !loadUpdateSource(job.record.source(), source, &sourceRule, &sentence))
        return passedOn(InstallRule::SourceRefused, Failure<SourceRefusal>(sourceRule, sentence));

    // The record's Base64 is decoded leniently: characters outside the alphabet (line breaks an editor may
    // have added) are skipped. The envelope inside is then held to its own strict rules.
    const QByteArray envelope = QByteArray::fromBase64(job.record.offerBase64());
    if (const OfferCheck offer = checkOfferEnvelope(anchor, envelope, source.allowedHosts, job.offer);
        offer.refused())
        return passedOn(InstallRule::OfferRefused, offer);

    VerifiedManifest currentManifest;
    VerifiedManifest newManifest;
    // The installed release may still be signed with the key before the helper's own (a key rotation); the
    // new one never.
    if (const TreeCheck tree =
            checkInstalledTree(anchor, ReleasePurpose::Installed, job.root, currentManifest);
        tree.refused())
        return passedOn(InstallRule::InstalledTreeRefused, tree);
    if (const TreeCheck tree = checkInstalledTree(anchor, ReleasePurpose::New, job.newTree, newManifest);
        tree.refused())
        return passedOn(InstallRule::NewTreeRefused, tree);

    const QString newManifestPath = job.newTree + u'/' + kReleaseManifestFileName;
    if (const InstallRule rule = releaseMismatch(job.offer, currentManifest, newManifest);
        rule != InstallRule::None) {
        // The file concerned is the manifest of the release the failing rule is about.
        const bool aboutInstalled = rule == InstallRule::BuildNotNewer ||
                                    rule == InstallRule::VersionNotNewer ||
                                    rule == InstallRule::InstalledChannelDiffers;
        return refusedWith(rule, kVersionOrChannelRefused,
                           aboutInstalled ? job.root + u'/' + kReleaseManifestFileName : newManifestPath);
    }

    if (const InstallRule rule = dataFolderFault(job.dataFolder, job.oldVersion); rule != InstallRule::None)
        return refusedWith(rule, kDataFolderInvalid,
                           rule == InstallRule::OldVersionExists ? job.oldVersion : job.dataFolder);
    return {};
}

// Stage B: copies into the new tree and the backup; the install root is untouched and the phase is still
// "prepared", so a failure here needs no rollback (partial copies stay, nothing is deleted).
InstallOutcome copyLocalFilesAndData(const TrustAnchor &anchor, const CheckedJob &job) {
    // The file concerned is the entry the copy stopped at, in the tree it was copying from.
    const auto stoppedCopy = [](InstallRule rule, const QString &sentence, const QString &from,
                                const CopyFault &fault) {
        InstallOutcome outcome = refusedWith(
            rule, sentence, fault.relativePath.isEmpty() ? from : from + u'/' + fault.relativePath);
        outcome.systemError = fault.systemError;
        return outcome;
    };
    CopyFault fault;
    if (QString sentence; !carryOverLocalFiles(anchor, job.root, job.newTree, &sentence, &fault))
        return stoppedCopy(InstallRule::CarryOverRefused, sentence, job.root, fault);
    if (QString sentence; !backupTree(job.dataFolder, job.dataBackup, kBackupExclusions, &sentence, &fault))
        return stoppedCopy(InstallRule::BackupRefused, sentence, job.dataFolder, fault);
    return {};
}

// Rolls back through the record on disk, never the copy held here, and reports rule with sentence, then
// the recovery's own sentence (empty when the previous release is back), and the recovery's rule.
InstallOutcome rolledBack(const TrustAnchor &anchor, const QString &jobDirectory, InstallRule rule,
                          const QString &sentence, const QString &file = {}, int systemError = 0) {
    InstallOutcome outcome = passedOn(rule, recoverJobOutcome(anchor, jobDirectory), sentence);
    if (!file.isEmpty()) outcome.file = file;
    if (systemError != 0) outcome.systemError = systemError;
    return outcome;
}

// Stage C: the journalled switch. The hash that identifies the new release is saved with the phase that
// precedes the first rename, so that any rollback can recognise the new release in the root.
InstallOutcome switchTrees(const TrustAnchor &anchor, const QString &jobDirectory, CheckedJob &job) {
    const QString recordPath = JobDirectory(jobDirectory).record();
    job.record.setNewManifestHash(job.offer.manifestSha256);
    if (QString sentence; !writeJobPhase(jobDirectory, job.record, JobPhase::MovingOld, &sentence)) {
        // A save that fails at its last directory flush has already put "moving-old" in place, though not
        // durably: the record would announce a rename that is not going to happen. Nothing has moved, so
        // the record goes back to "prepared", as when the rename itself is refused.
        (void)writeJobPhase(jobDirectory, job.record, JobPhase::Prepared);
        return refusedWith(InstallRule::MovingOldNotSaved, sentence, recordPath);
    }

    // Each rename is on disk (both parent directories flushed) before the next phase is saved, and each
    // phase save is on disk before the rename it announces: after a power loss the journal never runs
    // ahead of the trees or behind them by more than the one step it names.
    int systemError = 0;
    switch (platform::renameDurably(job.root.toStdString(), job.oldVersion.toStdString(), &systemError)) {
    case platform::RenameResult::NotMoved:
        // Nothing moved: the record goes back to "prepared", which tells the restart rule and any later
        // recovery that the old release never left the install root.
        (void)writeJobPhase(jobDirectory, job.record, JobPhase::Prepared);
        return {InstallRule::RootBusy, kRootBusy, job.root, systemError};
    case platform::RenameResult::MovedNotFlushed:
        // The root has moved but the move may not last: no later phase may be saved on top of it.
        return rolledBack(anchor, jobDirectory, InstallRule::RootMoveNotDurable, kInstallNewFailed, job.root,
                          systemError);
    case platform::RenameResult::Moved:
        break;
    }

    if (!writeJobPhase(jobDirectory, job.record, JobPhase::InstallingNew))
        return rolledBack(anchor, jobDirectory, InstallRule::InstallingNewNotSaved, kInstallNewFailed,
                          recordPath);
    if (platform::renameDurably(job.newTree.toStdString(), job.root.toStdString(), &systemError) !=
        platform::RenameResult::Moved)
        return rolledBack(anchor, jobDirectory, InstallRule::NewTreeNotMovedIn, kInstallNewFailed,
                          job.newTree, systemError);

    if (!writeJobPhase(jobDirectory, job.record, JobPhase::StartingNew))
        return rolledBack(anchor, jobDirectory, InstallRule::StartingNewNotSaved, kRecordNotSaved,
                          recordPath);
    return {};
}

// Stage D: start and confirmation.
InstallOutcome startNewRelease(const TrustAnchor &anchor, const QString &jobDirectory, CheckedJob &job,
                               const LaunchCallback &launch) {
    QString launchMessage;
    if (!launch(job.root, job.record.token(), &launchMessage)) {
        const RecoveryOutcome recovery = recoverJobOutcome(anchor, jobDirectory);
        return passedOn(InstallRule::StartFailed, recovery,
                        (recovery.refused() ? kStartFailedKept : kStartFailedRestored) + launchMessage);
    }

    // The new release runs; a failed save leaves it running, and the phase "starting-new" on disk lets a
    // later recovery take it out once it has ended.
    if (!writeJobPhase(jobDirectory, job.record, JobPhase::Complete))
        return refusedWith(InstallRule::CompleteNotSaved, kCompleteNotSaved,
                           JobDirectory(jobDirectory).record());
    return {};
}

} // namespace

InstallOutcome runInstallOutcome(const TrustAnchor &anchor, const QString &jobDirectory,
                                 const LaunchCallback &launch) {
    CheckedJob job;
    InstallOutcome outcome = checkPreparedJob(anchor, jobDirectory, job);
    if (!outcome.refused()) outcome = copyLocalFilesAndData(anchor, job);
    if (!outcome.refused()) outcome = switchTrees(anchor, jobDirectory, job);
    if (!outcome.refused()) outcome = startNewRelease(anchor, jobDirectory, job, launch);
    return outcome;
}

bool runInstall(const TrustAnchor &anchor, const QString &jobDirectory, const LaunchCallback &launch,
                QString *message) {
    return runInstallOutcome(anchor, jobDirectory, launch).report(message);
}

QLatin1StringView ruleName(InstallRule rule) {
    switch (rule) {
    case InstallRule::None:
        return QLatin1StringView("install.none");
    case InstallRule::RecordRefused:
        return QLatin1StringView("install.record-refused");
    case InstallRule::AlreadyStarted:
        return QLatin1StringView("install.already-started");
    case InstallRule::SourceRefused:
        return QLatin1StringView("install.source-refused");
    case InstallRule::OfferRefused:
        return QLatin1StringView("install.offer-refused");
    case InstallRule::InstalledTreeRefused:
        return QLatin1StringView("install.installed-tree-refused");
    case InstallRule::NewTreeRefused:
        return QLatin1StringView("install.new-tree-refused");
    case InstallRule::BuildNotNewer:
        return QLatin1StringView("install.build-not-newer");
    case InstallRule::VersionNotNewer:
        return QLatin1StringView("install.version-not-newer");
    case InstallRule::ManifestNotOffered:
        return QLatin1StringView("install.manifest-not-offered");
    case InstallRule::StagedVersionDiffers:
        return QLatin1StringView("install.staged-version-differs");
    case InstallRule::StagedBuildDiffers:
        return QLatin1StringView("install.staged-build-differs");
    case InstallRule::StagedChannelDiffers:
        return QLatin1StringView("install.staged-channel-differs");
    case InstallRule::InstalledChannelDiffers:
        return QLatin1StringView("install.installed-channel-differs");
    case InstallRule::DataFolderNotExpected:
        return QLatin1StringView("install.data-folder-not-expected");
    case InstallRule::DataFolderNotPlain:
        return QLatin1StringView("install.data-folder-not-plain");
    case InstallRule::OldVersionExists:
        return QLatin1StringView("install.old-version-exists");
    case InstallRule::CarryOverRefused:
        return QLatin1StringView("install.carry-over-refused");
    case InstallRule::BackupRefused:
        return QLatin1StringView("install.backup-refused");
    case InstallRule::MovingOldNotSaved:
        return QLatin1StringView("install.moving-old-not-saved");
    case InstallRule::RootBusy:
        return QLatin1StringView("install.root-busy");
    case InstallRule::RootMoveNotDurable:
        return QLatin1StringView("install.root-move-not-durable");
    case InstallRule::InstallingNewNotSaved:
        return QLatin1StringView("install.installing-new-not-saved");
    case InstallRule::NewTreeNotMovedIn:
        return QLatin1StringView("install.new-tree-not-moved-in");
    case InstallRule::StartingNewNotSaved:
        return QLatin1StringView("install.starting-new-not-saved");
    case InstallRule::StartFailed:
        return QLatin1StringView("install.start-failed");
    case InstallRule::CompleteNotSaved:
        return QLatin1StringView("install.complete-not-saved");
    }
    return QLatin1StringView("install.unknown");
}

} // namespace updater
