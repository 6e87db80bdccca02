#pragma once
// Runs the real helper on an install job with the file-system interposer preloaded
// (tests/crashpoint/fs_interposer.c): to count the calls by which one run changes the file system, to
// kill the run just before or just after one of them, or to make one of them fail with an error number.
//
// Every run gets the job's LOCALAPPDATA and a stand-in application that confirms its start and ends at
// once (so that nothing runs from the install root after a run), and a time limit: a run that does not end
// within it is killed and reported as hung.

#include "tests/support/helper_process.h"
#include "tests/support/install_job.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace updater::test {

// What the interposer does during one run.
struct FsControl {
    enum class Kind { None, Count, KillBefore, KillAfter, Fail };
    Kind kind = Kind::None;
    long call = 0;        // the call number for KillBefore, KillAfter and Fail (1 is the first)
    QByteArray errnoName; // for Fail: "EIO", "ENOSPC" or "EACCES"

    static FsControl none() { return {}; }
    static FsControl count() { return {Kind::Count, 0, {}}; }
    static FsControl killBefore(long call) { return {Kind::KillBefore, call, {}}; }
    static FsControl killAfter(long call) { return {Kind::KillAfter, call, {}}; }
    static FsControl fail(long call, const QByteArray &errnoName) { return {Kind::Fail, call, errnoName}; }

    // "before 12", "after 12", "EIO at 12", "count".
    QString describe() const;
};

// One counted call as the interposer logged it: "<number> <call> <arguments> <outcome>".
struct FsCall {
    long number = 0;
    QString text;    // call name and arguments
    QString outcome; // "= 0", "= -1 errno 2", "KILL-BEFORE", "KILL-AFTER = 0", "FAIL 5"
    QString name() const { return text.section(QLatin1Char(' '), 0, 0); }
};

struct HelperRun {
    ProgramResult program;
    QList<FsCall> calls; // what the interposer logged (empty without a control)
    bool hung() const { return !program.finished; }
    bool killed() const { return program.finished && program.crashed; }
    // One line for a report: "exit 8: <standard error>", "killed", "hung".
    QString summary() const;
};

// The shared object to preload, as built.
QString fsInterposerLibrary();

// How long one helper run may take before it counts as hung.
inline constexpr int kHelperRunLimitMs = 60000;

// Any program of the project under the control, with the given environment (the interposer's variables are
// added), within kHelperRunLimitMs: the application's side (orvane-app-driver) as much as the helper.
// serving: wait with this thread's event loop turning instead of blocking it, so that an HTTPS test
// server living on this thread (tests/support/https_test_server.h) answers the program meanwhile; needs a
// core application object.
HelperRun runUnderInterposer(const QString &program, const QStringList &arguments,
                             QProcessEnvironment environment, const FsControl &control, bool serving = false);

// The helper in install mode on the job, under the control.
HelperRun runInstallMode(const InstallJob &job, const FsControl &control);

// The helper in recovery mode for the job: its copy in the job directory's "helper" subdirectory (made on
// first use, a hard link to the built program where the file system allows), started without arguments.
HelperRun runRecoveryMode(const InstallJob &job, const FsControl &control = FsControl::none());

// Waits until no process runs from an executable below the directory (a release that a run started and
// that is still on its way out); false when one still runs after the time limit.
bool waitUntilNothingRunsFrom(const QString &directory, int limitMs = 20000);

// The text of a call with the parts that differ between two jobs replaced: the temporary parent directory
// by "P", the token by "T", and the random six characters of a temporary file name by "XXXXXX". Two runs of
// the same kind make the same calls in the same order, so their normalised texts are equal.
QString normalisedCall(const InstallJob &job, const QString &text);

} // namespace updater::test
