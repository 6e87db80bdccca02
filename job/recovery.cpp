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
const QString kTargetChanged =
    QStringLiteral("目标目录已被其他操作修改，已保留备份，请从 old-version 手动恢复。");
const QString kNewVersionInUse = QStringLiteral("新版文件仍被占用，关闭其他 Orvane 后重新运行更新助手。");
const QString kCannotRestore = QStringLiteral("无法恢复原目录，完整旧版已保留在 old-version。");

bool recoverJob(const QString &jobDirectory, QString *message) {
    return recoverJob(jobDirectory, nullptr, message);
}

bool recoverJob(const QString &jobDirectory, RecoveryRefusal *refusal, QString *message) {
    // Rules whose sentence the called check has already given.
    const auto stopped = [&](RecoveryRefusal rule) {
        if (refusal) *refusal = rule;
        return false;
    };
    const auto refuse = [&](RecoveryRefusal rule, const QString &sentence) {
        stopped(rule);
        return fail(message, sentence);
    };
    if (refusal) *refusal = RecoveryRefusal::None;
    UpdateJob job;
    if (!loadUpdateJob(jobDirectory, job, message)) return stopped(RecoveryRefusal::RecordRefused);

    const QString phase = job.phase();
    const QString root = job.root();
    const JobDirectory members(jobDirectory);
    const QString oldVersion = members.oldVersion();
    const QString failedVersion = members.failedVersion();

    const auto saveRolledBack = [&] {
        if (writeJobPhase(members.path(), job, JobPhase::RolledBack, message)) return true;
        return stopped(RecoveryRefusal::RecordNotSaved);
    };

    if (phase == JobPhase::Complete || phase == JobPhase::RolledBack) return true;

    // The install never got as far as moving the previous release aside: the install root is untouched.
    if (!pathExists(oldVersion)) return saveRolledBack();

    ReleaseManifest previous;
    // The release that was installed before: it may be signed with the key before the helper's own.
    if (!verifyInstalledTree(oldVersion, previous, message, ReleasePurpose::Installed))
        return stopped(RecoveryRefusal::PreviousUnverified);

    if (pathExists(root)) {
        // Only the new release, recognised by the digest of its manifest file, may be taken out of the
        // install root; whatever else is there now was put there by someone else and stays.
        const QByteArray recordedHash = job.newManifestHash();
        if (!isPlainDirectory(root)) return refuse(RecoveryRefusal::RootNotPlain, kTargetChanged);
        if (recordedHash.isEmpty()) return refuse(RecoveryRefusal::NoNewReleaseNamed, kTargetChanged);
        if (fileSha256Hex(root + u'/' + kReleaseManifestFileName) != recordedHash)
            return refuse(RecoveryRefusal::RootNotNewRelease, kTargetChanged);
        if (pathExists(failedVersion)) return refuse(RecoveryRefusal::FailedVersionExists, kTargetChanged);
        // A move that may not survive a power loss counts as not done: nothing after it is recorded.
        if (platform::renameDurably(root.toStdString(), failedVersion.toStdString()) !=
            platform::RenameResult::Moved)
            return refuse(RecoveryRefusal::NewVersionInUse, kNewVersionInUse);
    }

    if (platform::renameDurably(oldVersion.toStdString(), root.toStdString()) !=
        platform::RenameResult::Moved)
        return refuse(RecoveryRefusal::CannotRestore, kCannotRestore);
    return saveRolledBack();
}

} // namespace updater
