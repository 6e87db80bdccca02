/*
 * Judges what an install job left on disk after a crash or an injected error, and whether logged
 * file calls were flushed in a crash-proof order. takeBaseline() comes first: it runs one
 * undisturbed install and records the trees that the later checks compare against. An interrupted
 * job goes through recoverInterruptedJob() and then checkRecoveredJob(), while a job that met an
 * injected error goes to checkAfterInjectedError(). The flush checks at the end read no files and
 * work from the text of the logged calls. Findings are collected as lines in a list of problems,
 * and an empty list means the outcome is accepted.
 */
#include "tests/crashpoint/crash_outcome.h"

#include "base/message_box.h"
#include "tests/support/helper_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <functional>

#include <fcntl.h>

namespace updater::test {

namespace {

const QString kRecoveryDirectoryName = QStringLiteral("Orvane更新恢复");
const QString kPreviousVersion = QStringLiteral("1.0.0");
const QString kNextVersion = QStringLiteral("1.1.0");

// How many differing paths a report names before it stops.
constexpr int kDifferencesShown = 4;

// Hidden and System entries are included so that dot files, such as the root lock, are seen. A
// directory that does not exist yields an empty list, so loops over it report nothing.
QStringList entriesOf(const QString &directory) {
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name);
}

// The entries of the parent directory, the recovery directory and the job directory that belong to the
// job; anything else there was left by the helper.
QSet<QString> expectedParentEntries() {
    return {QStringLiteral("root"), kRecoveryDirectoryName, QStringLiteral("LocalAppData")};
}

// These names are allowed, not required; a missing tree is caught by expectTree(). The lock file
// update.lock is not among them, so checkRecoveredJob() reports one that is left, while
// layoutSignature() filters it out itself.
QSet<QString> expectedJobEntries() {
    return {QStringLiteral("job.json"),    QStringLiteral("result.json"),    QStringLiteral("ready"),
            QStringLiteral("old-version"), QStringLiteral("failed-version"), QStringLiteral("data-backup"),
            QStringLiteral("helper")};
}

// Linux keeps a named semaphore as a file called sem.<name> in /dev/shm, so a plain file test
// shows whether it still exists.
QString semaphorePath(const InstallJob &job) {
    return QStringLiteral("/dev/shm/sem.OrvaneUpdated-") + job.token();
}

// Compares two snapshots key by key and returns an empty string when they are equal, which callers
// use as the test for equality. Missing and changed entries are collected before extra ones, so a
// shortened report drops the extra ones first.
QString differences(const Snapshot &actual, const Snapshot &expected) {
    QStringList found;
    for (auto entry = expected.begin(); entry != expected.end(); ++entry) {
        if (!actual.contains(entry.key()))
            found << QStringLiteral("missing ") + entry.key();
        else if (actual.value(entry.key()) != entry.value())
            found << QStringLiteral("changed ") + entry.key();
    }
    for (auto entry = actual.begin(); entry != actual.end(); ++entry) {
        if (!expected.contains(entry.key())) found << QStringLiteral("extra ") + entry.key();
    }
    // With 6 differences, more is 2, the list is cut to 4 and "2 more" is added. The count has to
    // be taken before the resize, which would otherwise make it 0.
    if (found.size() > kDifferencesShown) {
        const qsizetype more = found.size() - kDifferencesShown;
        found.resize(kDifferencesShown);
        found << QString::number(more) + QStringLiteral(" more");
    }
    return found.join(QStringLiteral(", "));
}

// A tree that a failed or interrupted copy left: every entry is one of the full tree's, and every file
// holds a leading part of its content (a copy that stopped midway).
bool isPartialCopyOf(const Snapshot &partial, const Snapshot &full) {
    // Entries that are absent from partial are no fault, so an empty tree passes. For a file whose
    // full content is "abc", both "" and "ab" pass, while "abx" fails.
    for (auto entry = partial.begin(); entry != partial.end(); ++entry) {
        if (!full.contains(entry.key())) return false;
        const QByteArray &content = full.value(entry.key());
        // "<dir>" is the value that marks a directory. Without this test, an empty file standing
        // where the full tree has a directory would pass the prefix test below.
        if ((content == "<dir>") != (entry.value() == "<dir>")) return false;
        if (!content.startsWith(entry.value())) return false;
    }
    return true;
}

// Stops after one line when the directory is missing, since a comparison would only list its
// entries as missing too. A plain file at the path counts as missing as well.
void expectTree(const QString &name, const QString &path, const Snapshot &expected, QStringList &problems) {
    if (!QFileInfo(path).isDir()) {
        problems << name + QStringLiteral(" is missing");
        return;
    }
    const QString difference = differences(treeSnapshot(path), expected);
    if (!difference.isEmpty()) problems << name + QStringLiteral(" differs: ") + difference;
}

void expectAbsent(const QString &name, const QString &path, QStringList &problems) {
    if (QFileInfo::exists(path)) problems << name + QStringLiteral(" exists");
}

// Meant for trees that are built by copying, where an interruption may leave anything from nothing
// to the full copy.
void expectAbsentOrPartial(const QString &name, const QString &path, const Snapshot &full,
                           QStringList &problems) {
    if (!QFileInfo::exists(path)) return;
    // differences() compares with the full tree, so the report may also name missing entries,
    // although those alone would not have failed the check.
    if (!isPartialCopyOf(treeSnapshot(path), full))
        problems << name + QStringLiteral(" holds more than a part of its copy: ") +
                        differences(treeSnapshot(path), full);
}

// Accepts no state between absent and complete, unlike expectAbsentOrPartial().
void expectAbsentOrTree(const QString &name, const QString &path, const Snapshot &expected,
                        QStringList &problems) {
    if (QFileInfo::exists(path)) expectTree(name, path, expected, problems);
}

// Reduces a lock file to whether it exists and holds anything. Its content is left out, so that
// two runs with different content still give the same word. The companion is looked up separately,
// so "absent+rmlock" is possible.
QString lockState(const QString &path) {
    const QFileInfo info(path);
    QString state = !info.exists()     ? QStringLiteral("absent")
                    : info.size() == 0 ? QStringLiteral("empty")
                                       : QStringLiteral("recorded");
    if (QFileInfo::exists(path + QStringLiteral(".rmlock"))) state += QStringLiteral("+rmlock");
    return state;
}

// Turns "job.json.a1B2c3" into "job.json.XXXXXX", so that names from different runs compare equal.
// The pattern takes any final extension of exactly six letters or digits, so a name ending in
// ".backup" is masked too.
QString withoutRandomSuffix(const QString &name) {
    static const QRegularExpression suffix(QStringLiteral("\\.[A-Za-z0-9]{6}$"));
    return QString(name).replace(suffix, QStringLiteral(".XXXXXX"));
}

bool isRootLockName(const QString &name) {
    return name.startsWith(QStringLiteral(".orvane-update-"));
}

} // namespace

// Fills trees and calls for the later checks, and returns false with the reason in problem if the
// install cannot serve as a reference. The previous and data snapshots must be taken before the
// helper runs, because the install replaces the root.
bool takeBaseline(InstallTrees &trees, QList<FsCall> &calls, QString &problem) {
    InstallJob job;
    if (!job.isValid() || !job.write()) {
        problem = QStringLiteral("the install job could not be built");
        return false;
    }
    trees.previous = treeSnapshot(job.root());
    trees.data = treeSnapshot(job.dataFolder());
    // The backup is expected to hold the user data without its "updates" directory. The slash in
    // the prefix keeps the match exact: "updates" and "updates/a" are left out, but "updates.txt"
    // stays in.
    for (auto entry = trees.data.begin(); entry != trees.data.end(); ++entry) {
        if (entry.key() != QStringLiteral("updates") && !entry.key().startsWith(QStringLiteral("updates/")))
            trees.dataBackup.insert(entry.key(), entry.value());
    }
    const HelperRun run = runInstallMode(job, FsControl::count());
    calls = run.calls;
    // Rewrites the calls in place. The flush checks compare against fixed paths such as "P/root",
    // which the paths of an actual job would not match.
    for (FsCall &call : calls)
        call.text = normalisedCall(job, call.text);
    // The exit code and the saved phase must both report success. Otherwise it returns at once,
    // because a root taken from a failed install would spoil the later comparisons.
    if (run.hung() || run.killed() || run.program.exitCode != 0 ||
        job.savedPhase() != QStringLiteral("complete")) {
        problem = QStringLiteral("the uninterrupted install did not succeed: ") + run.summary();
        return false;
    }
    // This snapshot becomes the definition of a correct new release, so the version and the
    // carried-over settings file are checked on their own below. A missing settings.ini gives an
    // empty value and is reported as well.
    trees.next = treeSnapshot(job.root());
    QStringList problems;
    if (releaseVersionOf(job.root()) != kNextVersion) problems << QStringLiteral("the root is not 1.1.0");
    if (trees.next.value(QStringLiteral("settings.ini")) != "volume=7\n")
        problems << QStringLiteral("the local file was not carried over");
    expectTree(QStringLiteral("old-version"), job.oldVersion(), trees.previous, problems);
    expectTree(QStringLiteral("data-backup"), job.dataBackup(), trees.dataBackup, problems);
    // An empty log would let the flush checks pass without having looked at anything.
    if (calls.isEmpty()) problems << QStringLiteral("the interposer saw no call");
    if (!waitUntilNothingRunsFrom(job.parent())) problems << QStringLiteral("the new release did not end");
    problem = problems.join(QStringLiteral("; "));
    return problems.isEmpty();
}

// Allows recovery two attempts. A first run that ends with an error is accepted if the second
// succeeds, but a run that hangs or is killed is reported at once. It does not look at the
// resulting files; checkRecoveredJob() does.
void recoverInterruptedJob(const InstallJob &job, QStringList &problems) {
    // A process still running from the job could change files while recovery works on them, so
    // recovery is not started in that case.
    if (!waitUntilNothingRunsFrom(job.parent())) {
        problems << QStringLiteral("a process still runs from the job before recovery");
        return;
    }
    const HelperRun first = runRecoveryMode(job);
    if (first.hung() || first.killed()) {
        problems << QStringLiteral("recovery ") + first.summary();
        return;
    }
    // A nonzero exit is not yet a problem here: the job gets one more run, as after a user's
    // second try.
    if (first.program.exitCode == 0) return;
    if (!waitUntilNothingRunsFrom(job.parent())) {
        problems << QStringLiteral("a process still runs from the job after recovery");
        return;
    }
    const HelperRun second = runRecoveryMode(job);
    if (second.hung() || second.killed() || second.program.exitCode != 0)
        problems << QStringLiteral("recovery failed twice: ") + first.summary() + QStringLiteral(" | then ") +
                        second.summary();
}

// Expects a job on which recovery has already finished. It is not a pure reader, since its last
// part runs recovery once more; the checks on the trees must therefore come before that part.
void checkRecoveredJob(const InstallJob &job, const InstallTrees &trees, QStringList &problems) {
    if (!waitUntilNothingRunsFrom(job.parent()))
        problems << QStringLiteral("a process still runs from the job");

    const QSet<QString> parentExpected = expectedParentEntries();
    for (const QString &name : entriesOf(job.parent())) {
        if (!parentExpected.contains(name))
            problems << QStringLiteral("left beside the install root: ") + name;
    }
    // The job's own directory, named by its token, is the one entry accepted here.
    for (const QString &name : entriesOf(job.parent() + QLatin1Char('/') + kRecoveryDirectoryName)) {
        if (name != job.token()) problems << QStringLiteral("left in the recovery directory: ") + name;
    }
    const QSet<QString> jobExpected = expectedJobEntries();
    for (const QString &name : entriesOf(job.jobDirectory())) {
        if (!jobExpected.contains(name)) problems << QStringLiteral("left in the job directory: ") + name;
    }
    // A named semaphore outlives the processes that used it until it is unlinked, so a killed run
    // can leave one behind.
    if (QFileInfo::exists(semaphorePath(job)))
        problems << QStringLiteral("the start-confirmation semaphore is left");

    const QString phase = job.savedPhase();
    // "complete" and "rolled-back" are the two phases in which recovery may end, and each fixes
    // which release must be in the root.
    if (phase == QStringLiteral("complete")) {
        expectTree(QStringLiteral("install root (new release)"), job.root(), trees.next, problems);
        expectTree(QStringLiteral("old-version"), job.oldVersion(), trees.previous, problems);
        expectTree(QStringLiteral("data-backup"), job.dataBackup(), trees.dataBackup, problems);
        expectAbsent(QStringLiteral("ready"), job.ready(), problems);
        expectAbsent(QStringLiteral("failed-version"), job.failedVersion(), problems);
    } else if (phase == QStringLiteral("rolled-back")) {
        expectTree(QStringLiteral("install root (previous release)"), job.root(), trees.previous, problems);
        expectAbsent(QStringLiteral("old-version"), job.oldVersion(), problems);
        // The failed release is moved aside by a rename, so it is either absent or whole. The two
        // trees below are made by copying and may have been cut short.
        expectAbsentOrTree(QStringLiteral("failed-version"), job.failedVersion(), trees.next, problems);
        expectAbsentOrPartial(QStringLiteral("ready"), job.ready(), trees.next, problems);
        expectAbsentOrPartial(QStringLiteral("data-backup"), job.dataBackup(), trees.dataBackup, problems);
    } else {
        // Recovery stopped in some other phase. No tree is compared, because the phase does not
        // say which release to expect, so the report names the release found instead.
        problems << QStringLiteral("phase \"") + phase + QStringLiteral("\" after recovery; install root ") +
                        (QFileInfo::exists(job.root()) ? releaseVersionOf(job.root())
                                                       : QStringLiteral("absent"));
    }
    // The user data must match the snapshot from before the baseline install, whichever release
    // won, and this includes the "updates" directory that the backup leaves out.
    const QString dataDifference = differences(treeSnapshot(job.dataFolder()), trees.data);
    if (!dataDifference.isEmpty()) problems << QStringLiteral("the user data changed: ") + dataDifference;

    // A finished job must stay as it is when recovery runs again. The snapshot covers the whole
    // parent directory, so a changed job record or a new stray file shows up too.
    const Snapshot before = treeSnapshot(job.parent());
    const HelperRun further = runRecoveryMode(job);
    if (further.hung() || further.killed() || further.program.exitCode != 0)
        problems << QStringLiteral("a further recovery run failed: ") + further.summary();
    if (!waitUntilNothingRunsFrom(job.parent()))
        problems << QStringLiteral("a process still runs from the job after a further recovery run");
    const QString change = differences(treeSnapshot(job.parent()), before);
    if (!change.isEmpty()) problems << QStringLiteral("a further recovery run changed: ") + change;
}

// Judges the state directly after the failed run, before any recovery. Phases that would be wrong
// after recovery, such as "prepared", can therefore be right here.
void checkAfterInjectedError(const InstallJob &job, const InstallTrees &trees, const HelperRun &run,
                             QStringList &problems) {
    if (run.hung() || run.killed()) {
        problems << QStringLiteral("the run ") + run.summary();
        return;
    }
    // A failure must tell the user something: the error output has to begin with the message box
    // title and its warning mark.
    if (run.program.exitCode != 0 &&
        !run.program.errorText().startsWith(kMessageBoxTitle + QStringLiteral(" [warning]")))
        problems << QStringLiteral("failed without a message: ") + run.summary();
    const QString phase = job.savedPhase();
    const bool rootPresent = QFileInfo::exists(job.root());
    const QString held = rootPresent ? releaseVersionOf(job.root()) : QStringLiteral("absent");
    // In both phases the previous release must be in place, so an exit code of 0 would announce an
    // install that did not happen.
    if (phase == QStringLiteral("prepared") || phase == QStringLiteral("rolled-back")) {
        if (run.program.exitCode == 0) problems << QStringLiteral("success reported in phase ") + phase;
        expectTree(QStringLiteral("install root (previous release)"), job.root(), trees.previous, problems);
    } else if (phase == QStringLiteral("complete")) {
        // The exit code is not tested in this phase; a nonzero one passes as long as the message
        // check above was met.
        expectTree(QStringLiteral("install root (new release)"), job.root(), trees.next, problems);
    } else if (phase == QStringLiteral("starting-new") && run.program.exitCode == 8) {
        // The new release confirmed its start but "complete" could not be saved: it stays installed.
        expectTree(QStringLiteral("install root (new release)"), job.root(), trees.next, problems);
    } else {
        // Reached by any other phase, and by "starting-new" with an exit code other than 8.
        problems << QStringLiteral("left in phase \"") + phase + QStringLiteral("\" with the install root ") +
                        held + QStringLiteral(" (") + run.summary() + QLatin1Char(')');
    }
}

// Describes the job's state in one line, for example "phase=complete root=1.1.0 old-version
// jobLock=absent rootLock=absent". The token and random name endings are kept out, so that jobs in
// the same state give equal text.
QString layoutSignature(const InstallJob &job) {
    QStringList parts;
    parts << QStringLiteral("phase=") + job.savedPhase();
    parts << QStringLiteral("root=") +
                 (QFileInfo::exists(job.root()) ? releaseVersionOf(job.root()) : QStringLiteral("absent"));
    // The order is fixed, which keeps the text comparable. The presence of "data-backup" is not
    // recorded, nor is it listed as an extra entry below.
    for (const QString &tree :
         {QStringLiteral("ready"), QStringLiteral("old-version"), QStringLiteral("failed-version")}) {
        if (QFileInfo::exists(job.jobDirectory() + QLatin1Char('/') + tree)) parts << tree;
    }
    parts << QStringLiteral("jobLock=") + lockState(job.jobDirectory() + QStringLiteral("/update.lock"));
    QString rootLock = QStringLiteral("absent");
    const QSet<QString> parentExpected = expectedParentEntries();
    for (const QString &name : entriesOf(job.parent())) {
        // The full name of the root lock is not written out, only its state. Its ".rmlock"
        // companion is kept from the extra entries, because lockState() already mentions it for a
        // lock that is present.
        if (isRootLockName(name) && name.endsWith(QStringLiteral(".lock")))
            rootLock = lockState(job.parent() + QLatin1Char('/') + name);
        else if (!parentExpected.contains(name) &&
                 !(isRootLockName(name) && name.endsWith(QStringLiteral(".rmlock"))))
            parts << QStringLiteral("extra=") + withoutRandomSuffix(name);
    }
    parts << QStringLiteral("rootLock=") + rootLock;
    const QSet<QString> jobExpected = expectedJobEntries();
    for (const QString &name : entriesOf(job.jobDirectory())) {
        // Both lock names are skipped here because the jobLock part has covered them.
        if (!jobExpected.contains(name) && name != QStringLiteral("update.lock") &&
            name != QStringLiteral("update.lock.rmlock"))
            parts << QStringLiteral("extra=") + withoutRandomSuffix(name);
    }
    if (QFileInfo::exists(semaphorePath(job))) parts << QStringLiteral("semaphore");
    return parts.join(QLatin1Char(' '));
}

} // namespace updater::test

namespace updater::test {

namespace {

// Mirrors the real layout of parent directory, recovery directory and token, with P and T in place
// of the values of one run. The middle part must stay equal to kRecoveryDirectoryName.
const QString kJobDirectory = QStringLiteral("P/Orvane更新恢复/T");
const QString kJobRecord = kJobDirectory + QStringLiteral("/job.json");
const QString kResultRecord = kJobDirectory + QStringLiteral("/result.json");

// The first word is the name of the call and its arguments follow, so the path helpers rely on
// paths without spaces.
QStringList callWords(const FsCall &call) {
    return call.text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// "= 0" and "= 3" count as success and "= -1" does not. An outcome without the leading "= " is not
// a success either.
bool succeeded(const FsCall &call) {
    return call.outcome.startsWith(QStringLiteral("= ")) && !call.outcome.startsWith(QStringLiteral("= -"));
}

bool isFlush(const FsCall &call) {
    const QString name = call.name();
    return name == QStringLiteral("fsync") || name == QStringLiteral("fdatasync") ||
           name == QStringLiteral("syncfs");
}

// The path a flush covers ("" for the whole file system).
QString flushedPath(const FsCall &call) {
    if (call.name() == QStringLiteral("syncfs")) return {};
    return call.text.section(QLatin1Char(' '), 1);
}

// The last path argument of a rename or link: where the name now points.
QString renameTarget(const FsCall &call) {
    // Searching from the end passes over words that follow the path, such as flags. Index 0 is
    // left out because it holds the name of the call.
    const QStringList words = callWords(call);
    for (qsizetype i = words.size() - 1; i > 0; --i) {
        if (words.at(i).startsWith(QStringLiteral("P"))) return words.at(i);
    }
    return {};
}

// Takes the first path, where renameTarget() takes the last. A /proc/ path is accepted because
// Linux can link an open, still unnamed file through its entry there.
QString renameSource(const FsCall &call) {
    const QStringList words = callWords(call);
    for (qsizetype i = 1; i < words.size(); ++i) {
        if (words.at(i).startsWith(QStringLiteral("P")) || words.at(i).startsWith(QStringLiteral("/proc/")))
            return words.at(i);
    }
    return {};
}

// The prefixes also cover variants such as renameat, renameat2 and linkat, but not unlink.
bool isRenameOrLink(const FsCall &call) {
    const QString name = call.name();
    return name.startsWith(QStringLiteral("rename")) || name.startsWith(QStringLiteral("link"));
}

// A record counts as saved at the moment its final name appears, not when its content is written.
bool isSaveOf(const FsCall &call, const QString &record) {
    return isRenameOrLink(call) && succeeded(call) && renameTarget(call) == record;
}

// A rename of a whole release tree: the install root, "ready", "old-version" or "failed-version".
bool isTreeRename(const FsCall &call) {
    // A rename counts when either end is exactly "P/root". Files inside the root do not match, and
    // neither does a move such as ".ready-staging" to "ready".
    if (!call.name().startsWith(QStringLiteral("rename")) || !succeeded(call)) return false;
    for (const QString &path : {renameSource(call), renameTarget(call)}) {
        if (path == QStringLiteral("P/root")) return true;
    }
    return false;
}

QString parentOf(const QString &path) {
    return path.section(QLatin1Char('/'), 0, -2);
}

// Whether a flush of path (or of the whole file system) lies among calls[from, to).
bool flushedBetween(const QList<FsCall> &calls, qsizetype from, qsizetype to, const QString &path) {
    // The range excludes to, and failed flushes do not count. An empty path stands for syncfs and
    // covers everything; otherwise the path must be equal, so flushing a directory does not vouch
    // for a file in it, nor the reverse.
    for (qsizetype i = from; i < to && i < calls.size(); ++i) {
        if (!isFlush(calls.at(i)) || !succeeded(calls.at(i))) continue;
        const QString flushed = flushedPath(calls.at(i));
        if (flushed.isEmpty() || flushed == path) return true;
    }
    return false;
}

// The first call at or after from for which isStep holds, or calls.size().
qsizetype nextStep(const QList<FsCall> &calls, qsizetype from,
                   const std::function<bool(const FsCall &)> &isStep) {
    // The value returned when nothing matches also works as the end of a range, so callers can
    // pass it to flushedBetween() to search the rest of the log.
    for (qsizetype i = from; i < calls.size(); ++i) {
        if (isStep(calls.at(i))) return i;
    }
    return calls.size();
}

// The flags of a logged open ("flags=0…", octal).
int openFlags(const FsCall &call) {
    // mid(6) cuts off "flags=". On Linux "flags=0101" gives 65, which is O_CREAT (64) plus
    // O_WRONLY (1). A call without the word gives 0 and so never looks like one that creates a
    // file.
    for (const QString &word : callWords(call)) {
        if (word.startsWith(QStringLiteral("flags="))) return word.mid(6).toInt(nullptr, 8);
    }
    return 0;
}

QString describeCall(const FsCall &call) {
    return QString::number(call.number) + QLatin1Char(' ') + call.text;
}

} // namespace

// Walks the log of an install and, for each call that changes what must survive a power loss,
// looks ahead for the flush that makes it durable in time. If a record reached the disk before the
// files it announces, recovery would trust a tree that is not there.
QStringList flushOrderProblems(const QList<FsCall> &calls) {
    QStringList problems;
    const auto startsSave = [](const FsCall &call) { return isSaveOf(call, kJobRecord); };
    // These steps rely on the saved phase: after a crash, recovery must not find a moved tree or a
    // started release under an older record.
    const auto isStepAfterSave = [](const FsCall &call) {
        return isTreeRename(call) || call.name() == QStringLiteral("sem_open") ||
               isSaveOf(call, kJobRecord) || isSaveOf(call, kResultRecord);
    };
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const FsCall &call = calls.at(i);
        // Files and directories created by a copy: flushed with their directory before the next save.
        const bool createsFile = call.name().startsWith(QStringLiteral("open")) && succeeded(call) &&
                                 (openFlags(call) & O_CREAT) != 0 &&
                                 (call.text.contains(kJobDirectory + QStringLiteral("/ready/")) ||
                                  call.text.contains(kJobDirectory + QStringLiteral("/data-backup/")));
        // Unlike files, directories count wherever they are made. Only the parent is required to
        // be flushed, since that is what holds the new name.
        const bool createsDirectory = call.name().startsWith(QStringLiteral("mkdir")) && succeeded(call);
        if (createsFile || createsDirectory) {
            // "open . <path> flags=…", "mkdir <path>", "mkdirat <directory> <path>".
            const QString path = callWords(call).value(call.name() == QStringLiteral("mkdir") ? 1 : 2);
            const qsizetype save = nextStep(calls, i + 1, startsSave);
            if (save == calls.size()) continue; // no save follows: nothing announces it
            // The file and its directory are checked separately, because flushing a file on Linux
            // does not ensure that its directory entry is on disk.
            if (createsFile && !flushedBetween(calls, i + 1, save, path))
                problems << describeCall(call) +
                                QStringLiteral(": the file is not flushed before the save at ") +
                                QString::number(calls.at(save).number);
            if (!flushedBetween(calls, i + 1, save, parentOf(path)))
                problems << describeCall(call) +
                                QStringLiteral(": its directory is not flushed before the save at ") +
                                QString::number(calls.at(save).number);
        }
        // If no dependent step follows, step is calls.size() and a flush anywhere in the rest of
        // the log is enough.
        if (isSaveOf(call, kJobRecord)) {
            const qsizetype step = nextStep(calls, i + 1, isStepAfterSave);
            if (!flushedBetween(calls, i + 1, step, kJobDirectory))
                problems << describeCall(call) +
                                QStringLiteral(": the job directory is not flushed before ") +
                                (step < calls.size() ? describeCall(calls.at(step))
                                                     : QStringLiteral("the end"));
        }
        if (isTreeRename(call)) {
            // A rename changes two directories. Moving "P/root" to "old-version" in the job
            // directory needs a flush of both "P" and the job directory. Unlike for created files,
            // this is required even when no save follows.
            const qsizetype save = nextStep(calls, i + 1, startsSave);
            for (const QString &path : {renameSource(call), renameTarget(call)}) {
                if (!flushedBetween(calls, i + 1, save, parentOf(path)))
                    problems << describeCall(call) + QStringLiteral(": ") + parentOf(path) +
                                    QStringLiteral(" is not flushed before ") +
                                    (save < calls.size() ? describeCall(calls.at(save))
                                                         : QStringLiteral("the end"));
            }
        }
        if (isSaveOf(call, kResultRecord) && !flushedBetween(calls, i + 1, calls.size(), kJobDirectory))
            problems << describeCall(call) +
                            QStringLiteral(": the job directory is not flushed before the run ends");
    }
    return problems;
}

// Makes the same kind of check on the log of the preparation, where the new release is built in
// ".ready-staging" and then renamed to "ready", and the helper is copied.
QStringList preparationFlushProblems(const QList<FsCall> &calls) {
    QStringList problems;
    const auto startsSave = [](const FsCall &call) { return isSaveOf(call, kJobRecord); };
    const QString staging = kJobDirectory + QStringLiteral("/.ready-staging");
    const QString ready = kJobDirectory + QStringLiteral("/ready");
    const QString helper = kJobDirectory + QStringLiteral("/helper");
    // One line when path is not flushed between call i and the save of the record that follows it.
    const auto requireBeforeSave = [&](qsizetype i, const QString &path, const QString &what) {
        const qsizetype save = nextStep(calls, i + 1, startsSave);
        if (save == calls.size()) return; // no record follows: nothing announces it
        if (!flushedBetween(calls, i + 1, save, path))
            problems << describeCall(calls.at(i)) + QStringLiteral(": ") + what +
                            QStringLiteral(" is not flushed before the save at ") +
                            QString::number(calls.at(save).number);
    };
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const FsCall &call = calls.at(i);
        // Failed calls changed nothing that needs a flush, so the tests below need not ask for
        // success again.
        if (!succeeded(call)) continue;
        if (call.name().startsWith(QStringLiteral("open")) && (openFlags(call) & O_CREAT) != 0) {
            const QString path = callWords(call).value(2);
            // The added slash keeps out sibling names that merely begin the same way, such as
            // "helper-old".
            if (path.startsWith(staging + u'/') || path.startsWith(helper + u'/')) {
                // Paths are compared as logged, so a staged file must be flushed under its staging
                // path; a flush logged under "ready" after the rename does not count.
                requireBeforeSave(i, path, QStringLiteral("the file"));
                requireBeforeSave(i, parentOf(path), QStringLiteral("its directory"));
            }
        }
        if (call.name().startsWith(QStringLiteral("mkdir"))) {
            const QString path = callWords(call).value(call.name() == QStringLiteral("mkdir") ? 1 : 2);
            requireBeforeSave(i, parentOf(path), QStringLiteral("the directory that holds it"));
        }
        // Both names lie in the job directory, so one flush of it covers the whole rename.
        if (call.name().startsWith(QStringLiteral("rename")) && renameSource(call) == staging &&
            renameTarget(call) == ready)
            requireBeforeSave(i, kJobDirectory, QStringLiteral("the job directory"));
        // No dependent step is looked for here, so the flush may come at any point before the log
        // ends.
        if (isSaveOf(call, kJobRecord) && !flushedBetween(calls, i + 1, calls.size(), kJobDirectory))
            problems << describeCall(call) +
                            QStringLiteral(": the job directory is not flushed before the preparation ends");
    }
    return problems;
}

} // namespace updater::test
