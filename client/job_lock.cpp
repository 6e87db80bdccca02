/*
 * Every lock attempt goes through one path lookup, and the held check is itself such an attempt.
 */
#include "client/job_lock.h"

#include "job/job_directory.h"
#include <QFileInfo>

namespace updater {

QString jobLockPath(const QString &jobDirectory) {
    return JobDirectory(jobDirectory).lockFile();
}

platform::LockFile takeJobLock(const QString &jobDirectory) {
    return platform::tryLockFile(jobLockPath(jobDirectory).toStdString());
}

bool isJobLockHeld(const QString &jobDirectory) {
    // Without this exit, merely asking could create the lock file.
    if (!QFileInfo::exists(jobLockPath(jobDirectory))) return false;
    // The temporary lock object dies with this statement, freeing a lock it won.
    return !takeJobLock(jobDirectory).isLocked();
}

} // namespace updater
