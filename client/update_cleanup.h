#pragma once
// Removing what updates leave behind. The helper never deletes anything: every update leaves its job
// directory with the previous release ("old-version"), the data backup, maybe a taken-out new release
// ("failed-version"), and the download in the data folder's "updates". This component removes them after
// a confirmed successful update, by this policy:
//
// - Only after a confirmed success: the job of the current token has the phase "complete" (the helper
//   saves it only after the new release confirmed its start) and no helper holds its lock.
// - The current job keeps its record, result, helper copy, "old-version" and "data-backup", the way back
//   should the new release prove bad; only staging left-overs go. They go when a later update succeeds.
// - Every other job directory in the recovery directory whose phase is final ("complete" or
//   "rolled-back") is removed whole; so is one without a record (an interrupted preparation).
// - A job in any other phase is kept: it still needs recovery, and recovery needs its trees.
// - A job whose lock is held is never touched, whatever its phase.
// - Every download in "updates" ("*.package", "*.package.partial") is removed; other files there are not.
// - Nothing outside the recovery directory and "updates" is touched, nor any entry there that is not ours.
//
// After a rollback (reported once at the next start, cleanUpAfterRollback) the failed job is kept for
// diagnosis, with its "failed-version" and "data-backup", until the next attempt (prepareUpdateJob removes
// it) or a success; every other rolled-back job, every complete job but the newest (the way back of the
// release running now), interrupted preparations, and the downloads of the failed release (its package
// and deltas, whole or partial) go. Jobs whose lock is held or whose phase is not final are kept, as above.
//
// So at most one complete job, one rolled-back job, one job being prepared or installed (or one cut-short
// preparation, removed before the next job is made) and the downloads of one release exist at a time. The
// worst-case disk use of the recovery directory plus "updates", reached while a new release is installed,
// is
//     R0 + R1 + R2 + L + 2·B + 2·H + max(P, D)  <=  3·R + L + 2·B + 2·H + max(P, D)
// R1 the installed release's unpacked size (the job being installed moves it to "old-version"), R2 the new
// release's (its "ready", then the new tree), R0 the release before R1 (the kept complete job's
// "old-version"), R the largest of the three; L the carried-over local files (copied into the new tree),
// B the data folder without "updates" (one backup in each of two jobs), H the helper, P the package and D
// the delta (a delta that did not stage goes before the package is downloaded). While the next release
// downloads, the rolled-back job (R2 + L + B + H) stands where the job being installed will; it goes
// before that job is made. Repeated rollbacks add nothing: each leaves only its own job.
//
// A directory is removed by renaming it to a ".removing-" name in the recovery directory first and then
// deleting that, so a removal cut short never leaves a job that looks valid but lacks trees; the next
// clean-up or preparation finishes such left-overs.

#include "client/installation.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace updater {

// The update of the current token is not a confirmed success, so nothing is removed.
extern const QString kCleanupNotConfirmed;

struct CleanupResult {
    QStringList removed; // absolute paths of what was removed
    QStringList kept;    // job directories left because their lock is held or their phase is not final
};

// Applies the policy above for the update of currentToken. False with a sentence when that job is not a
// confirmed success (then nothing is removed) or when something could not be removed (the rest is still
// done and reported in result).
[[nodiscard]] bool cleanUpAfterUpdate(const Installation &installation, const QString &currentToken,
                                      CleanupResult &result, QString *message = nullptr);

// Removes what interrupted preparations and removals left in the recovery directory: job directories
// without a record whose lock is not held, and ".removing-" trees. Returns what it removed.
QStringList removeAbandonedPreparations(const QString &recoveryDirectory);

// The clean-up after the rollback of failedJobDirectory's update (see above). Removes nothing when that job
// is not rolled back or its lock is held. False with a sentence when something could not be removed.
[[nodiscard]] bool cleanUpAfterRollback(const Installation &installation, const QString &failedJobDirectory,
                                        CleanupResult &result, QString *message = nullptr);

// Removes the rolled-back jobs (kept for diagnosis) whose lock is free: a new attempt begins. Returns
// what it removed.
QStringList removeRolledBackJobs(const QString &recoveryDirectory);

// The offer payload a job's record holds (its "offer" envelope, decoded but not verified again: the
// record is our own); empty when there is none.
QJsonObject recordedOfferPayload(const QString &jobDirectory);

// Removes a directory tree by renaming it aside in parentForTrash first (see above). False when the
// rename or the deletion fails; a tree that could be renamed but not deleted is finished later.
[[nodiscard]] bool removeTree(const QString &path, const QString &parentForTrash);

} // namespace updater
