#include "client/update_cleanup.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "client/job_lock.h"
#include "client/job_preparation.h"
#include "job/update_job.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace updater {
const QString kCleanupNotConfirmed = QStringLiteral("更新尚未确认成功，未清理任何文件。");

namespace {

const QString kNotRemoved = QStringLiteral("无法删除更新留下的文件：");

const QLatin1StringView kTrashPrefix{".removing-"};

// The record's phase, or empty text when it cannot be read.
QString phaseOf(const QString &jobDirectory) {
    const QByteArray bytes =
        readFileLimited(jobDirectory + QLatin1Char('/') + kJobRecordFileName, kRecordSizeCap);
    return QJsonDocument::fromJson(bytes).object().value(JobKey::Phase).toString();
}

bool isFinalPhase(const QString &phase) {
    return phase == JobPhase::Complete || phase == JobPhase::RolledBack;
}

bool hasRecord(const QString &jobDirectory) {
    return QFileInfo::exists(jobDirectory + QLatin1Char('/') + kJobRecordFileName);
}

} // namespace

bool removeTree(const QString &path, const QString &parentForTrash) {
    QString trash = path;
    if (!QFileInfo(path).fileName().startsWith(kTrashPrefix)) {
        trash = parentForTrash + QLatin1Char('/') + kTrashPrefix + QFileInfo(path).fileName();
        // A trash tree of the same name is an earlier removal of this very entry that was cut short.
        if (QFileInfo::exists(trash) && !QDir(trash).removeRecursively()) return false;
        if (!QDir().rename(path, trash)) return false;
    }
    return QDir(trash).removeRecursively();
}

QStringList removeAbandonedPreparations(const QString &recoveryDirectory) {
    QStringList removed;
    const QStringList names =
        QDir(recoveryDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &name : names) {
        const QString path = recoveryDirectory + QLatin1Char('/') + name;
        const bool trash = name.startsWith(kTrashPrefix);
        const bool abandoned = isJobToken(name) && !hasRecord(path) && !isJobLockHeld(path);
        if ((trash || abandoned) && removeTree(path, recoveryDirectory)) removed.append(path);
    }
    return removed;
}

bool cleanUpAfterUpdate(const Installation &installation, const QString &currentToken, CleanupResult &result,
                        QString *message) {
    const QString recovery = recoveryDirectory(installation);
    const QString current = recovery + QLatin1Char('/') + currentToken;
    if (!isJobToken(currentToken) || isJobLockHeld(current) || phaseOf(current) != JobPhase::Complete)
        return fail(message, kCleanupNotConfirmed);

    QStringList failed;
    const auto remove = [&](const QString &path) {
        if (removeTree(path, recovery))
            result.removed.append(path);
        else
            failed.append(path);
    };

    result.removed.append(removeAbandonedPreparations(recovery));
    for (const QString &name : QStringList{kStagingDirectoryName, kReadyDirectoryName}) {
        const QString path = current + QLatin1Char('/') + name;
        if (QFileInfo::exists(path)) remove(path);
    }
    const QStringList names = QDir(recovery).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = recovery + QLatin1Char('/') + name;
        if (name == currentToken || !isJobToken(name) || !QFileInfo::exists(path)) continue;
        if (isJobLockHeld(path) || !isFinalPhase(phaseOf(path))) {
            result.kept.append(path);
            continue;
        }
        remove(path);
    }

    const QString updates = updatesDirectory(installation);
    const QStringList downloads = QDir(updates).entryList(
        {QStringLiteral("*.package"), QStringLiteral("*.package.partial"), QStringLiteral("*.package.validator")},
        QDir::Files);
    for (const QString &name : downloads) {
        const QString path = updates + QLatin1Char('/') + name;
        if (QFile::remove(path))
            result.removed.append(path);
        else
            failed.append(path);
    }
    if (!failed.isEmpty()) return fail(message, kNotRemoved + QDir::toNativeSeparators(failed.first()));
    return true;
}

} // namespace updater
