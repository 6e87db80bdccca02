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
// A directory is removed by renaming it to a ".removing-" name in the recovery directory first and then
// deleting that, so a removal cut short never leaves a job that looks valid but lacks trees; the next
// clean-up or preparation finishes such left-overs.

#include "client/installation.h"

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

// Removes a directory tree by renaming it aside in parentForTrash first (see above). False when the
// rename or the deletion fails; a tree that could be renamed but not deleted is finished later.
[[nodiscard]] bool removeTree(const QString &path, const QString &parentForTrash);

} // namespace updater
