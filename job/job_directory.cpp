/*
 * Turns a path, or an install root and a token, into one normalised path and derives the other
 * locations from it by joining or splitting text. It neither creates the directories nor checks
 * that they exist.
 */
#include "job/job_directory.h"

#include "job/update_job.h"

#include <QDir>
#include <QFileInfo>

namespace updater {

namespace {

constexpr QLatin1StringView kLockFileName{"update.lock"};
constexpr QLatin1StringView kResultRecordName{"result.json"};
constexpr QLatin1StringView kStagingName{".ready-staging"};
constexpr QLatin1StringView kHelperDirectoryName{"helper"};

} // namespace

// An empty path stays empty, so isEmpty can tell it from a real one. Cleaning also drops a
// trailing slash, which token() and recoveryDirectory() rely on to split at the right place.
JobDirectory::JobDirectory(const QString &path)
    : path_(path.isEmpty()
                ? QString()
                : QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath())) {}

JobDirectory JobDirectory::ofToken(const QString &installRoot, const QString &token) {
    return JobDirectory(recoveryDirectoryBeside(installRoot) + u'/' + token);
}

QString JobDirectory::recoveryDirectoryBeside(const QString &installRoot) {
    // Cleaned before the parent is taken: for "/games/Orvane/" the parent would otherwise be
    // "/games/Orvane", and the recovery directory would land inside the install root instead of
    // beside it.
    const QString root =
        QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(installRoot)).absoluteFilePath());
    return QFileInfo(root).absolutePath() + u'/' + kRecoveryDirectoryName.toString();
}

QString JobDirectory::token() const {
    return QFileInfo(path_).fileName();
}

QString JobDirectory::recoveryDirectory() const {
    return QFileInfo(path_).absolutePath();
}

// An empty JobDirectory would give "/job.json" here, so isEmpty has to be asked first.
QString JobDirectory::member(QLatin1StringView name) const {
    return path_ + u'/' + name;
}

QString JobDirectory::record() const {
    return member(kJobRecordFileName);
}
QString JobDirectory::lockFile() const {
    return member(kLockFileName);
}
QString JobDirectory::resultRecord() const {
    return member(kResultRecordName);
}
QString JobDirectory::staging() const {
    return member(kStagingName);
}
QString JobDirectory::ready() const {
    return member(kReadyDirectoryName);
}
QString JobDirectory::helperDirectory() const {
    return member(kHelperDirectoryName);
}
QString JobDirectory::oldVersion() const {
    return member(kOldVersionDirectoryName);
}
QString JobDirectory::failedVersion() const {
    return member(kFailedVersionDirectoryName);
}
QString JobDirectory::dataBackup() const {
    return member(kDataBackupDirectoryName);
}

} // namespace updater
