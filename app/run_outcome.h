#pragma once
// What a run does once its transaction has returned, in both modes: it leaves the result record in the job
// directory, tells the user the outcome, restarts the application where that is safe, and chooses the exit
// code. The caller still holds both locks throughout, so no other helper can touch the job or the install
// root until the user has closed the box and the application has been started.

#include "app/entry.h"

#include <QString>

namespace updater {

extern const QString kRecoveryChecked; // a recovery that succeeded, shown as information
extern const QString kRecordsFooter;   // after a failure's message, before the job directory

// Saves "result.json" in the job directory through an atomic save. A failed save is not reported: the
// outcome of the run is decided by the transaction alone.
void writeResultRecord(const QString &jobDirectory, bool success, const QString &message);

// Starts "orvane.exe" in the install root as a detached process, with no arguments and the install root as
// its working directory. Whether it started is not looked at.
void startApplication(const QString &installRoot);

// After a failed transaction: starts the application again only when the record on disk now says
// "rolled-back" or "prepared" (the previous release is, or never stopped being, in the install root) and
// the install root holds exactly its signed release. The install root is the one the run locked.
void restartAfterFailure(const TrustAnchor &anchor, const QString &jobDirectory, const QString &installRoot);

// The line a failed transaction leaves in the helper's log, its standard output, before anything is shown:
// the rule that stopped it (ruleTrail), the file or tree concerned and the system's error, each when known:
//
//     rule=install.new-tree-refused/tree.not-plain-file file=data/new-level.dat
//     rule=install.root-busy file=/games/orvane error=16
//
// The user is told the sentence; the rule says which of the causes behind one sentence it was.
QString refusalLogLine(const QString &ruleTrail, const QString &file, int systemError);
void logRefusal(const QString &ruleTrail, const QString &file, int systemError);

// Result record, message box and restart for a transaction that returned `success` with `message`:
// - install, success: nothing shown, nothing started (the new release runs already);
// - recovery, success: kRecoveryChecked as information, then the application is started;
// - failure: the message, kRecordsFooter and the job directory as a warning, then the restart rule.
// Returns Success or Failed.
ExitCode concludeRun(const TrustAnchor &anchor, HelperMode mode, const QString &jobDirectory,
                     const QString &installRoot, bool success, const QString &message);

} // namespace updater
