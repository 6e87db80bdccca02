#pragma once
// Recovery: puts the previous release back into the install root for a job that did not reach a final
// phase. It is the whole work of recovery mode and the rollback of a failed install. It only renames whole
// directories, and moves a tree only when it can tell what the tree is: the previous release in
// "old-version" must verify against its signed manifest, and a release found in the install root is taken
// out only when its manifest file is the one recorded for the new release. Anything else stays where it is.

#include <QString>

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
[[nodiscard]] bool recoverJob(const QString &jobDirectory, QString *message = nullptr);

} // namespace updater
