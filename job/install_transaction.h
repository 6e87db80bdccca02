#pragma once
// The install transaction: carries a prepared job (phase "prepared", the new release staged in "ready")
// through to a running, confirmed new release, or back to the old one.
//
// Stage A proves, without changing anything, that the offer is genuine and comes from the job's update
// source, that both trees hold exactly their signed releases, that the offer is newer than what is
// installed and describes exactly the staged tree on the one accepted channel, and that the user data
// folder is the expected one. Stage B copies the installation's own files into the new tree and backs up
// the data folder. Stage C swaps the trees with two whole-directory renames, each journalled in the job
// record before it is taken. Stage D starts the new release through the launch callback and records
// "complete" once it has confirmed its start.
//
// Every failure after the install root has been moved aside is rolled back by recoverJob, which works from
// the record on disk, never from the copy held here. Nothing is ever deleted.

#include "job/launch_callback.h"

#include <QString>

namespace updater {

// What runInstall tells the user. A rollback's own sentence follows kInstallNewFailed, and the launch's
// sentence, then the rollback's, follow kStartFailedRestored and kStartFailedKept.
extern const QString kJobAlreadyStarted;       // the record's phase is not "prepared"
extern const QString kVersionOrChannelRefused; // the offer does not match both releases and the channel
extern const QString kDataFolderInvalid;       // the user data folder is not the expected one
extern const QString kRootBusy;                // the install root could not be moved aside; nothing changed
extern const QString kInstallNewFailed;        // the new release could not be moved in; rolled back
extern const QString kStartFailedRestored;     // the new release did not start; the old one is back
extern const QString kStartFailedKept;         // as above, but the old one stays in "old-version"
extern const QString kCompleteNotSaved;        // the new release runs, but "complete" was not saved

// True when the new release is in the install root, has confirmed its start and "complete" is saved; the
// message is then untouched. False with the sentence for the user otherwise. The expected data folder is
// "Quellbright" under the directory named by the environment variable LOCALAPPDATA.
[[nodiscard]] bool runInstall(const QString &jobDirectory, const LaunchCallback &launch,
                              QString *message = nullptr);

} // namespace updater
