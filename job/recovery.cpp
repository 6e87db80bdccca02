/*
 * Brings an unfinished install back to the previous release, judging by the saved phase and by
 * which directories exist. It verifies "old-version", moves the new release from the root to
 * "failed-version", moves the old one back and only then saves the phase. A refusal returns before
 * the next step, so the old release stays in "old-version" until the last rename. An interrupted
 * run can be repeated: it finds the root or "old-version" already gone and continues from there.
 */
#include "job/recovery.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "job/job_directory.h"
#include "job/update_job.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"

#include <QDir>
#include <QFileInfo>

namespace updater {
// Four refusals in recoverJobOutcome share this sentence; only the rule and the file tell them
// apart.
const QString kTargetChanged =
    QStringLiteral("目标目录已被其他操作修改，已保留备份，请从 old-version 手动恢复。");
const QString kNewVersionInUse = QStringLiteral("新版文件仍被占用，关闭其他 Orvane 后重新运行更新助手。");
const QString kCannotRestore = QStringLiteral("无法恢复原目录，完整旧版已保留在 old-version。");

bool recoverJob(const TrustAnchor &anchor, const QString &jobDirectory, QString *message) {
    return recoverJobOutcome(anchor, jobDirectory).report(message);
}

RecoveryOutcome recoverJobOutcome(const TrustAnchor &anchor, const QString &jobDirectory) {
    UpdateJob job;
    JobRecordRefusal recordRule = JobRecordRefusal::None;
    // Without a valid record neither the phase nor the root is known, so recovery ends before
    // touching a tree. The step keeps the record's own rule.
    if (QString sentence; !loadUpdateJob(jobDirectory, job, &recordRule, &sentence)) {
        RecoveryOutcome refused(RecoveryRefusal::RecordRefused, sentence,
                                JobDirectory(jobDirectory).record());
        refused.step = recordRule;
        return refused;
    }

    const QString phase = job.phase();
    const QString root = job.root();
    const JobDirectory members(jobDirectory);
    const QString oldVersion = members.oldVersion();
    const QString failedVersion = members.failedVersion();

    // Called only when no rename is left to do. If the save fails, a repeated run finds no
    // "old-version" and comes straight back to this save.
    const auto saveRolledBack = [&]() -> RecoveryOutcome {
        if (QString sentence; !writeJobPhase(members.path(), job, JobPhase::RolledBack, &sentence))
            return {RecoveryRefusal::RecordNotSaved, sentence, members.record()};
        return {};
    };

    // Has to come before the look at "old-version": a completed install keeps that directory, and
    // recovery would otherwise take the working new release out of the root.
    if (phase == JobPhase::Complete || phase == JobPhase::RolledBack) return {};

    // The install never got as far as moving the previous release aside: the install root is untouched.
    if (!pathExists(oldVersion)) return saveRolledBack();

    // Filled by the check but not read afterwards; the verdict alone matters here. Checking before
    // any rename keeps a damaged old tree from replacing what is in the root.
    VerifiedManifest previous;
    // The release that was installed before: it may be signed with the key before the helper's own.
    if (const TreeCheck tree = checkInstalledTree(anchor, ReleasePurpose::Installed, oldVersion, previous);
        tree.refused()) {
        RecoveryOutcome refused(RecoveryRefusal::PreviousUnverified, tree.sentence, tree.file,
                                tree.systemError);
        refused.step = tree.rule;
        return refused;
    }

    int systemError = 0;
    // The root is missing when the install stopped between its two renames, or when an earlier
    // recovery had already moved the new release out. Then only the second rename remains.
    if (pathExists(root)) {
        // Only the new release, recognised by the digest of its manifest file, may be taken out of the
        // install root; whatever else is there now was put there by someone else and stays.
        const QByteArray recordedHash = job.newManifestHash();
        if (!isPlainDirectory(root)) return {RecoveryRefusal::RootNotPlain, kTargetChanged, root};
        // An empty digest names no release, so nothing in the root could be recognised by it; it
        // is refused before the comparison.
        if (recordedHash.isEmpty()) return {RecoveryRefusal::NoNewReleaseNamed, kTargetChanged, root};
        if (fileSha256Hex(root + u'/' + kReleaseManifestFileName) != recordedHash)
            return {RecoveryRefusal::RootNotNewRelease, kTargetChanged, root};
        if (pathExists(failedVersion))
            return {RecoveryRefusal::FailedVersionExists, kTargetChanged, failedVersion};
        // A move that may not survive a power loss counts as not done: nothing after it is recorded.
        if (platform::renameDurably(root.toStdString(), failedVersion.toStdString(), &systemError) !=
            platform::RenameResult::Moved)
            return {RecoveryRefusal::NewVersionInUse, kNewVersionInUse, root, systemError};
    }

    // The root's name is free by now, being either absent from the start or just moved away. If
    // this rename fails, the phase is not saved, so a later run tries it again.
    if (platform::renameDurably(oldVersion.toStdString(), root.toStdString(), &systemError) !=
        platform::RenameResult::Moved)
        return {RecoveryRefusal::CannotRestore, kCannotRestore, oldVersion, systemError};
    return saveRolledBack();
}

// The names carry their own prefix because a trail joins them to the caller's rule, as in
// "install.start-failed/recovery.none". The tests compare this text.
QLatin1StringView ruleName(RecoveryRefusal rule) {
    switch (rule) {
    case RecoveryRefusal::None:
        return QLatin1StringView("recovery.none");
    case RecoveryRefusal::RecordRefused:
        return QLatin1StringView("recovery.record-refused");
    case RecoveryRefusal::PreviousUnverified:
        return QLatin1StringView("recovery.previous-unverified");
    case RecoveryRefusal::RootNotPlain:
        return QLatin1StringView("recovery.root-not-plain");
    case RecoveryRefusal::NoNewReleaseNamed:
        return QLatin1StringView("recovery.no-new-release-named");
    case RecoveryRefusal::RootNotNewRelease:
        return QLatin1StringView("recovery.root-not-new-release");
    case RecoveryRefusal::FailedVersionExists:
        return QLatin1StringView("recovery.failed-version-exists");
    case RecoveryRefusal::NewVersionInUse:
        return QLatin1StringView("recovery.new-version-in-use");
    case RecoveryRefusal::CannotRestore:
        return QLatin1StringView("recovery.cannot-restore");
    case RecoveryRefusal::RecordNotSaved:
        return QLatin1StringView("recovery.record-not-saved");
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // when a new rule has no case.
    return QLatin1StringView("recovery.unknown");
}

} // namespace updater
