#pragma once
// The job lock "update.lock" seen from the application's side. A helper holds it for its whole run, and the
// library holds it while it prepares a job, so a held lock means "someone works on this job right now":
// the library then neither recovers nor removes anything of that job.
//
// Every question about the lock goes through this component, so that the lock mechanism can change in one
// place. A lock file left behind by a process that has ended is not held (the helper takes it over too).

#include "base/platform.h"

#include <QString>

namespace updater {

// The path of the job lock file in jobDirectory.
QString jobLockPath(const QString &jobDirectory);

// True while a live process holds the job lock. A lock that cannot be examined counts as held, so that
// doubt never leads to touching a job. Asking takes the free lock for an instant and releases it.
bool isJobLockHeld(const QString &jobDirectory);

// Takes the job lock with one attempt that does not wait, exactly as the helper does; not locked when it is
// held (or cannot be created). Released when the returned object is destroyed.
platform::LockFile takeJobLock(const QString &jobDirectory);

} // namespace updater
