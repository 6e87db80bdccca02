#include "client/job_lock.h"

#include <QFileInfo>

namespace updater {

QString jobLockPath(const QString &jobDirectory) {
    return jobDirectory + QLatin1String("/update.lock");
}

std::unique_ptr<QLockFile> takeJobLock(const QString &jobDirectory) {
    auto lock = std::make_unique<QLockFile>(jobLockPath(jobDirectory));
    // As the helper does: never stale by age, only when its owner has ended.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) return nullptr;
    return lock;
}

bool isJobLockHeld(const QString &jobDirectory) {
    if (!QFileInfo::exists(jobLockPath(jobDirectory))) return false;
    return takeJobLock(jobDirectory) == nullptr;
}

} // namespace updater
