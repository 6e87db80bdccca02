#include "app/entry.h"

#include "app/launcher.h"
#include "app/process_guards.h"
#include "app/run_outcome.h"
#include "base/message_box.h"
#include "base/platform.h"
#include "base/root_lock.h"
#include "job/install_transaction.h"
#include "job/job_directory.h"
#include "job/recovery.h"
#include "job/update_job.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace updater {

const QString kJobLocked = QStringLiteral("另一项更新正在执行，请等待完成。");
const QString kNoJobRecord = QStringLiteral("没有找到有效更新记录。");
const QString kRootLocked = QStringLiteral("此目录已有更新正在执行。");

namespace {

const QString kSelfTestArgument = QStringLiteral("--self-test");
const QString kInstallArgument = QStringLiteral("--install");

int exitWith(ExitCode code) {
    return static_cast<int>(code);
}

int warnAndExit(const QString &text, ExitCode code) {
    showMessage(text, platform::MessageKind::Warning);
    return exitWith(code);
}

// One attempt, no waiting, and never a takeover because of age while the recorded owner runs; a crash at
// any point leaves either no lock file or one whose owner record says who held it (see the platform
// layer). The lock file is removed when the returned lock is destroyed.
platform::LockFile tryLockOnce(const QString &path) {
    return platform::tryLockFile(path.toStdString());
}

int warnAndExit(GuardOutcome outcome) {
    return warnAndExit(guardMessage(outcome), guardExitCode(outcome));
}

// The launched-process slot: the new release that an install starts and that confirmed its start. Its
// process object is never destroyed (its destructor would kill the release, which must outlive the
// helper), so the slot lives in static storage and still holds it when the program ends.
QProcess *&launchedProcessSlot() {
    static QProcess *slot = nullptr;
    return slot;
}

// Everything that happens while both locks are held: the guards, the transaction, then the result record,
// the outcome shown to the user and the restart rule.
int runUnderLocks(const TrustAnchor &anchor, const Invocation &invocation, const UpdateJob &job,
                  const QString &installRoot) {
    // Nothing may run from the install root while it changes. The application that started an install
    // must have ended, and in either mode no other process may run from the root. The guards only look
    // and wait; they never stop anything.
    if (invocation.mode == HelperMode::Install) {
        const GuardOutcome parent = guardParentProcess(job.parentPid(), installRoot);
        if (parent != GuardOutcome::Clear) return warnAndExit(parent);
    }
    const GuardOutcome instances = scanForInstances(installRoot);
    if (instances != GuardOutcome::Clear) return warnAndExit(instances);

    // The sentence goes to the user and "result.json"; the rule behind it, which one sentence may stand for
    // several of, goes to the log.
    const auto conclude = [&](const auto &outcome) {
        if (outcome.refused())
            logRefusal(ruleTrail(outcome.rule, outcome.step), outcome.file, outcome.systemError);
        return exitWith(concludeRun(anchor, invocation.mode, invocation.jobDirectory, installRoot,
                                    !outcome.refused(), outcome.sentence));
    };
    if (invocation.mode == HelperMode::Install)
        return conclude(
            runInstallOutcome(anchor, invocation.jobDirectory, makeLaunchCallback(launchedProcessSlot())));
    return conclude(recoverJobOutcome(anchor, invocation.jobDirectory));
}

} // namespace

Invocation chooseInvocation(const QStringList &arguments, const QString &ownDirectory) {
    if (arguments.contains(kSelfTestArgument)) return {HelperMode::SelfTest, {}};
    if (arguments.size() == 3 && arguments.at(1) == kInstallArgument) {
        const QFileInfo job(arguments.at(2));
        if (job.fileName() != kJobRecordFileName) return {HelperMode::Refused, {}};
        return {HelperMode::Install, job.absolutePath()};
    }
    // The recovery helper runs from a direct subdirectory of the job directory.
    return {HelperMode::Recovery, QFileInfo(ownDirectory).absolutePath()};
}

int runHelper(int argc, char **argv, const TrustAnchor &anchor) {
    QCoreApplication application(argc, argv);
    const Invocation invocation =
        chooseInvocation(QCoreApplication::arguments(), QCoreApplication::applicationDirPath());
    if (invocation.mode == HelperMode::SelfTest) return exitWith(ExitCode::Success);
    if (invocation.mode == HelperMode::Refused) return exitWith(ExitCode::BadArguments);

    // The locks are released in reverse order of taking, on every path, by their destructors.
    // The platform layer tells a lock held by another run from a lock file that cannot be written (a full
    // disk, a read-only folder, no access), with the system's error. The caller of the helper knows one
    // answer for both, this exit code with this sentence (and exit code 9 with its own for the root lock),
    // and no result record is written before both locks are held; so both causes end alike here.
    const platform::LockFile jobLock = tryLockOnce(JobDirectory(invocation.jobDirectory).lockFile());
    if (!jobLock.isLocked()) return warnAndExit(kJobLocked, ExitCode::JobLocked);

    // Kept exactly as stored: the record's own validation requires it absolute and clean.
    const UpdateJob job = readUpdateJobRecord(invocation.jobDirectory);
    const QString installRoot = job.root();
    if (installRoot.isEmpty()) return warnAndExit(kNoJobRecord, ExitCode::NoJobRecord);

    const platform::LockFile rootLock = tryLockOnce(rootLockFilePath(installRoot));
    if (!rootLock.isLocked()) return warnAndExit(kRootLocked, ExitCode::RootLocked);

    // A helper killed while it waited for a start confirmation leaves the job's semaphore (POSIX); the
    // job's next run, which now holds both locks, removes it. The job directory is named by the token.
    platform::discardStartEvent(QFileInfo(invocation.jobDirectory).fileName().toStdString());

    return runUnderLocks(anchor, invocation, job, installRoot);
}

} // namespace updater
