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

#include "base/failure.h"
#include "job/launch_callback.h"
#include "job/recovery.h"
#include "job/update_job.h"
#include "release/tree_verification.h"
#include "trust/offer.h"
#include "trust/trust_anchor.h"
#include "trust/update_source.h"

#include <QLatin1StringView>
#include <QString>

#include <variant>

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

// Which rule stopped an install, stage by stage. Where the install passes on the sentence of a check or of
// a rollback, InstallOutcome::step names that one's own rule too.
enum class InstallRule {
    None,
    // Stage A: nothing on disk changes.
    RecordRefused,        // loadUpdateJob's sentence (step: the record's rule)
    AlreadyStarted,       // kJobAlreadyStarted
    SourceRefused,        // loadUpdateSource's sentence (step: the source's rule)
    OfferRefused,         // verifyOffer's sentence (step: the offer's rule)
    InstalledTreeRefused, // verifyInstalledTree's sentence on the install root (step: the tree's rule)
    NewTreeRefused,       // the same on the staged tree
    // kVersionOrChannelRefused, in the order they are checked:
    BuildNotNewer,        // the offer's build is not above the installed release's
    VersionNotNewer,      // the offer's version is not above the installed release's (compareVersions)
    ManifestNotOffered,   // the staged "release-manifest.json" is not the file whose digest the offer names
    StagedVersionDiffers, // the staged release's version text is not the offer's
    StagedBuildDiffers,   // the staged release's build is not the offer's
    StagedChannelDiffers, // the staged release is not on the one accepted channel
    InstalledChannelDiffers, // the installed release is not on the one accepted channel
    // kDataFolderInvalid:
    DataFolderNotExpected, // not "Quellbright" under an absolute LOCALAPPDATA (LOCALAPPDATA unset included)
    DataFolderNotPlain,    // missing, no directory, or a link
    OldVersionExists,      // "old-version" is taken
    // Stage B: the install root is untouched and the phase is still "prepared".
    CarryOverRefused, // carryOverLocalFiles' sentence
    BackupRefused,    // backupTree's sentence
    // Stage C: the switch.
    MovingOldNotSaved,     // "moving-old" could not be saved (the save's sentence); nothing moved
    RootBusy,              // kRootBusy: the install root could not be moved aside (with the system's error)
    RootMoveNotDurable,    // kInstallNewFailed: it moved, but the move may not last; rolled back
    InstallingNewNotSaved, // kInstallNewFailed: "installing-new" could not be saved; rolled back
    NewTreeNotMovedIn,     // kInstallNewFailed: the staged tree could not be moved in; rolled back
    StartingNewNotSaved,   // "starting-new" could not be saved; rolled back
    // Stage D: the start.
    StartFailed,      // kStartFailedRestored or kStartFailedKept: the launch failed; rolled back
    CompleteNotSaved, // kCompleteNotSaved
};

// What an install did: nothing refused, or the rule that stopped it with the whole sentence for the user,
// the file or tree concerned and, where a system call refused (a rename), the system's error.
struct InstallOutcome : Failure<InstallRule> {
    using Failure::Failure;
    // The rule of the check whose sentence the install passes on (record, source, offer, tree), or of the
    // rollback that followed a failure after the install root moved (RecoveryRefusal::None when the
    // previous release is back).
    std::variant<std::monostate, JobRecordRefusal, SourceRefusal, OfferRefusal, TreeRefusal, RecoveryRefusal>
        step;
};

// The install as a value. Success: the new release is in the install root, has confirmed its start and
// "complete" is saved. The expected data folder is "Quellbright" under the directory named by the
// environment variable LOCALAPPDATA.
InstallOutcome runInstallOutcome(const TrustAnchor &anchor, const QString &jobDirectory,
                                 const LaunchCallback &launch);

// The same as true (message untouched) or false with the sentence for the user.
[[nodiscard]] bool runInstall(const TrustAnchor &anchor, const QString &jobDirectory,
                              const LaunchCallback &launch, QString *message = nullptr);

// The rule's name in logs and tests: "install." and the rule in lower case with hyphens.
QLatin1StringView ruleName(InstallRule rule);

} // namespace updater
