#pragma once
// The life of one helper run: the command line, the job directory, the two lock files, and the exit code
// from which the caller can tell what happened. app/main.cpp is only a call into runHelper.

#include "trust/trust_anchor.h"

#include <QString>
#include <QStringList>

namespace updater {

// The warnings of a run refused before its transaction, shown with ExitCode::JobLocked, NoJobRecord and
// RootLocked.
extern const QString kJobLocked;
extern const QString kNoJobRecord;
extern const QString kRootLocked;

// Every exit code of the helper.
enum class ExitCode {
    Success = 0,            // "--self-test", or the transaction succeeded
    BadArguments = 2,       // "--install" with a path whose file name is not "job.json"; nothing shown
    JobLocked = 3,          // "update.lock" in the job directory cannot be taken
    NoJobRecord = 4,        // "job.json" missing, unreadable, too large, or without a non-empty string "root"
    ParentMismatch = 5,     // the process named by the record is not the application in the install root
    ParentStillRunning = 6, // that process did not end in time
    OtherInstance = 7,      // another process runs from the install root, or the process list is unavailable
    Failed = 8,             // the transaction failed
    RootLocked = 9,         // the lock file beside the install root cannot be taken
};

enum class HelperMode {
    SelfTest,
    Install,
    Recovery,
    Refused, // "--install" with a path whose file name is not exactly "job.json"
};

struct Invocation {
    HelperMode mode = HelperMode::Recovery;
    QString jobDirectory; // absolute, "/" separators; empty for SelfTest and Refused
};

// Chooses the mode from the whole argument list (the program path first) with exact, case-sensitive
// comparisons. Install mode takes exactly "--install" and a path named "job.json" and works in the
// directory holding it (a relative path is resolved against the current directory); every other command
// line is recovery, which works in the parent of ownDirectory, the directory of the helper's executable.
Invocation chooseInvocation(const QStringList &arguments, const QString &ownDirectory);

// The whole run, from the process's arguments to the exit code.
int runHelper(int argc, char **argv, const TrustAnchor &anchor);

} // namespace updater
