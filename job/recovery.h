#pragma once
// Recovery: puts the previous release back into the install root for a job that did not reach a final
// phase. It is the whole work of recovery mode and the rollback of a failed install. It only renames whole
// directories, and moves a tree only when it can tell what the tree is: the previous release in
// "old-version" must verify against its signed manifest, and a release found in the install root is taken
// out only when its manifest file is the one recorded for the new release. Anything else stays where it is.

#include "base/failure.h"
#include "job/update_job.h"
#include "release/tree_verification.h"
#include "trust/trust_anchor.h"
#include <QLatin1StringView>

#include <QLatin1StringView>
#include <QString>

#include <variant>

namespace updater {

// The install root or "old-version" is not what the job record says it should be: recovery moves nothing.
extern const QString kTargetChanged;
// The new release in the install root cannot be moved aside, because something still holds its files.
extern const QString kNewVersionInUse;
// The previous release cannot be moved back into the install root; it stays whole in "old-version".
extern const QString kCannotRestore;

// True when the previous release is back in the install root and "rolled-back" is saved, when the record
// was already final ("complete" or "rolled-back") and nothing was done, or when there was no
// "old-version" to put back and "rolled-back" was saved. False with a message otherwise; what had already
// been moved stays moved and the phase is left as it was, so that the next run starts from the same place.
[[nodiscard]] bool recoverJob(const TrustAnchor &anchor, const QString &jobDirectory,
                              QString *message = nullptr);

// Why recovery stopped before putting the previous release back. Four rules share kTargetChanged.
enum class RecoveryRefusal {
    None,
    RecordRefused,      // the job record does not load (loadUpdateJob's sentence)
    PreviousUnverified, // "old-version" does not verify (verifyInstalledTree's sentence)
    // kTargetChanged
    RootNotPlain,        // the install root is a link or no directory
    NoNewReleaseNamed,   // the record names no new release ("newManifestHash" empty)
    RootNotNewRelease,   // the install root holds another manifest than the recorded new release's
    FailedVersionExists, // "failed-version" is taken, so the new release has nowhere to go
    NewVersionInUse,     // kNewVersionInUse
    CannotRestore,       // kCannotRestore
    RecordNotSaved,      // "rolled-back" cannot be saved (the save's sentence)
};

// What a recovery did: nothing refused, or the rule that stopped it with its sentence, the tree or file
// concerned and, for the two renames, the system's error.
struct RecoveryOutcome : Failure<RecoveryRefusal> {
    using Failure::Failure;
    // The rule of the check that refused: the record's for RecordRefused, the tree's for PreviousUnverified.
    std::variant<std::monostate, JobRecordRefusal, TreeRefusal> step;
};

// recoverJob as a value; recoverJob reports its sentence.
RecoveryOutcome recoverJobOutcome(const TrustAnchor &anchor, const QString &jobDirectory);

// The rule's name in logs and tests: "recovery." and the rule in lower case with hyphens.
QLatin1StringView ruleName(RecoveryRefusal rule);

} // namespace updater
