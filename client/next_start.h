#pragma once
// The application's side of an update when it starts: confirming a start that the helper asked for, and
// learning what became of earlier updates.
//
// confirmUpdatedStart belongs at the very beginning of the application's start: when the helper started
// it with "--update-token" and a token, it sets that token's start-confirmation event, without which the
// helper stops this release again and rolls back (within about 120 seconds).
//
// inspectUpdateJobs then looks at the job directories beside the install root:
//   1. the job of the confirmed token: once its helper has ended (its lock is free; waited for up to
//      helperWaitMs), "complete" is reported as Updated;
//   2. any job in a non-final phase whose lock is free (an update or a preparation cut short: the helper
//      was killed, the machine lost power, the application never handed over) is recovered: its own
//      recovery helper ("helper/orvane-updater.exe" in the job) is started and RecoveryStarted returned.
//      The recovery helper refuses to run while a program runs from the install root, so the application
//      must end right away, without waiting for anything;
//   3. otherwise a final job not reported before is reported once (Updated, or RolledBack with the
//      sentence from its "result.json", or kNewReleaseTakenOut / kNeverInstalled when the helper gave
//      none), newest first, and marked with a "reported" file.
// Reporting a rollback also teaches the policy (client/failed_releases.h): a release that was installed
// and taken out again (its job holds "failed-version") is recorded as failed and not delivered again by
// itself; any other rollback (never handed over, or undone before the switch) counts as a failed hand-over
// of that release, which backs off. Then the clean-up after a rollback runs (client/update_cleanup.h).
// Reporting a success ends the count of failed attempts.
// A job whose lock is held is left alone: a helper works on it now.

#include "client/installation.h"

#include <QLatin1StringView>
#include <QString>
#include <QStringList>

namespace updater {

enum class UpdateOutcome {
    None,            // nothing to report
    Updated,         // the update completed: the new release runs
    RolledBack,      // the update failed and the previous release is back; message says why
    RecoveryStarted, // an interrupted update is being recovered by its helper: end the application now
    InProgress,      // the helper of the confirmed token still runs after helperWaitMs
};
// The outcome's stable lower-kebab-case name: "none", "updated", "rolled-back", "recovery-started",
// "in-progress".
QLatin1StringView outcomeName(UpdateOutcome outcome);

struct UpdateReport {
    UpdateOutcome outcome = UpdateOutcome::None;
    QString jobDirectory; // the job reported on; empty for None
    QString message;      // the helper's sentence from "result.json" ("" when it gave none)
};

struct NextStartOptions {
    int helperWaitMs = 30000; // how long to wait for the helper of the confirmed token to end
    int pollIntervalMs = 100;
};

extern const QString kCannotConfirmStart;
// The sentence of a rollback whose helper gave none: the new release was installed and taken out again
// (recovery finished an update cut short while the new release started) ...
extern const QString kNewReleaseTakenOut;
// ... or it was never installed (a job prepared but never handed over, or an install undone before the
// switch).
extern const QString kNeverInstalled;

// The token after "--update-token" in the arguments (the program first), or empty text.
QString updateTokenArgument(const QStringList &arguments);

// Sets the start-confirmation event of the token when one was given; true when there was none to set.
// False with kCannotConfirmStart when the token is malformed or the event could not be set.
[[nodiscard]] bool confirmUpdatedStart(const QStringList &arguments, QString *message = nullptr);

// See above. False with a sentence when a recovery was needed but its helper could not be started.
[[nodiscard]] bool inspectUpdateJobs(const Installation &installation, const QString &confirmedToken,
                                     const NextStartOptions &options, UpdateReport &report,
                                     QString *message = nullptr);

} // namespace updater
