/*
 * Deletes what updates leave on disk: finished job directories, preparations that never became
 * jobs, half-removed trees and downloaded packages. After a confirmed update the current job stays
 * and the other finished jobs go, along with the downloads; after a rollback the failed job and
 * the newest complete one stay, and only the failed offer's downloads go. A job whose lock is held
 * or whose phase is not final is left alone and listed as kept. Trees are renamed before they are
 * deleted, so a removal that was cut short can be recognised and finished by a later call.
 */
#include "client/update_cleanup.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "client/job_lock.h"
#include "client/job_preparation.h"
#include "client/package_download.h"
#include "job/job_directory.h"
#include "job/update_job.h"
#include "package/delta_offer.h"
#include "trust/offer.h"

#include <QDateTime>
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
    return readUpdateJobRecord(jobDirectory).phase();
}

// An unreadable record gives an empty phase, which is neither of these, so the cleanups keep such
// a job instead of deleting it.
bool isFinalPhase(const QString &phase) {
    return phase == JobPhase::Complete || phase == JobPhase::RolledBack;
}

bool hasRecord(const QString &jobDirectory) {
    return QFileInfo::exists(JobDirectory(jobDirectory).record());
}

// The record's modification time, the job's age.
QDateTime recordTime(const QString &jobDirectory) {
    return QFileInfo(JobDirectory(jobDirectory).record()).lastModified();
}

// Removes both download files (client/package_download.h) of a file with this SHA-256.
void removeDownloadsOf(const QString &updates, const QByteArray &sha256, CleanupResult &result,
                       QStringList &failed) {
    // A SHA-256 in hexadecimal has 64 characters. A payload that could not be read gives empty
    // text, and stopping here keeps a file name from being built out of it.
    if (sha256.size() != 64) return;
    DownloadTarget named;
    named.sha256 = sha256;
    for (const QString &file : {downloadedPackagePath(updates, named), partialDownloadPath(updates, named)}) {
        // A file that is already gone is no failure, so the cleanup can be repeated.
        if (!QFileInfo::exists(file)) continue;
        if (QFile::remove(file))
            result.removed.append(file);
        else
            failed.append(file);
    }
}

} // namespace

QJsonObject recordedOfferPayload(const QString &jobDirectory) {
    // Two layers are undone: the record holds the envelope in Base64, and the envelope's "payload"
    // is Base64 once more. Text that is not JSON gives an empty object at either layer, so callers
    // see missing values and not an error.
    const QJsonObject envelope =
        QJsonDocument::fromJson(decodeStrictBase64(readUpdateJobRecord(jobDirectory).offerBase64())).object();
    return QJsonDocument::fromJson(
               decodeStrictBase64(envelope.value(QLatin1String("payload")).toString().toLatin1()))
        .object();
}

QStringList removeRolledBackJobs(const QString &recoveryDirectory) {
    QStringList removed;
    for (const QString &name : QDir(recoveryDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = recoveryDirectory + QLatin1Char('/') + name;
        // The order matters: removeTree comes last and runs only for a rolled-back job that nobody
        // holds. A removal that fails is simply not listed.
        if (isJobToken(name) && phaseOf(path) == JobPhase::RolledBack && !isJobLockHeld(path) &&
            removeTree(path, recoveryDirectory))
            removed.append(path);
    }
    return removed;
}

bool cleanUpAfterRollback(const Installation &installation, const QString &failedJobDirectory,
                          CleanupResult &result, QString *message) {
    const QString recovery = recoveryDirectory(installation);
    // The loop below compares this path as text with paths it builds itself. A trailing slash left
    // in place would make the failed job look like another one, and it would be removed.
    const QString failedJob = QDir::cleanPath(failedJobDirectory);
    // A job that is still held or was not rolled back leaves nothing to do here, and that counts
    // as success; cleanUpAfterUpdate refuses in the like case.
    if (phaseOf(failedJob) != JobPhase::RolledBack || isJobLockHeld(failedJob)) return true;

    QStringList failed;
    result.removed.append(removeAbandonedPreparations(recovery));
    // The newest complete job is the way back of the release running now; every other final job goes.
    QString newestComplete;
    QStringList finals;
    for (const QString &name : QDir(recovery).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = recovery + QLatin1Char('/') + name;
        if (!isJobToken(name) || path == failedJob) continue;
        const QString phase = phaseOf(path);
        if (isJobLockHeld(path) || !isFinalPhase(phase)) {
            result.kept.append(path);
            continue;
        }
        // Only collected for now, because which complete job is the newest is known only after the
        // whole directory has been seen.
        finals.append(path);
        if (phase == JobPhase::Complete &&
            (newestComplete.isEmpty() || recordTime(path) > recordTime(newestComplete)))
            newestComplete = path;
    }
    // With complete jobs recorded at 10:00 and 12:00 and a rolled-back one at 13:00, the 12:00 job
    // stays and the other two go.
    for (const QString &path : finals) {
        if (path == newestComplete) continue;
        if (removeTree(path, recovery))
            result.removed.append(path);
        else
            failed.append(path);
    }

    // The failed job's own record names the files to delete: the full package's digest first, then
    // each delta's. Downloads that belong to another offer are not touched.
    const QJsonObject payload = recordedOfferPayload(failedJob);
    const QString updates = updatesDirectory(installation);
    removeDownloadsOf(updates, payload.value(QLatin1String("sha256")).toString().toLatin1(), result, failed);
    for (const DeltaOffer &delta : offeredDeltas(payload))
        removeDownloadsOf(updates, delta.sha256, result, failed);
    // Reported only after everything has been tried, so one stubborn file does not stop the rest;
    // the message names the first failure.
    if (!failed.isEmpty()) return fail(message, kNotRemoved + QDir::toNativeSeparators(failed.first()));
    return true;
}

bool removeTree(const QString &path, const QString &parentForTrash) {
    QString trash = path;
    // An entry that already has the prefix was renamed by an earlier call, so only the deletion is
    // left to finish.
    if (!QFileInfo(path).fileName().startsWith(kTrashPrefix)) {
        trash = parentForTrash + QLatin1Char('/') + kTrashPrefix + QFileInfo(path).fileName();
        // A trash tree of the same name is an earlier removal of this very entry that was cut short.
        if (QFileInfo::exists(trash) && !QDir(trash).removeRecursively()) return false;
        // Durable before the first removal inside: a power loss must not keep removals while losing the
        // rename, which would leave a half-removed job under its own name (and so still a job).
        if (platform::renameDurably(path.toStdString(), trash.toStdString()) != platform::RenameResult::Moved)
            return false;
    }
    // If this fails or is interrupted, what remains keeps the trash prefix, and
    // removeAbandonedPreparations takes it up again.
    return QDir(trash).removeRecursively();
}

QStringList removeAbandonedPreparations(const QString &recoveryDirectory) {
    QStringList removed;
    // The trash prefix starts with a dot, which hides the entry on Unix systems, so the listing
    // has to ask for hidden ones.
    const QStringList names =
        QDir(recoveryDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &name : names) {
        const QString path = recoveryDirectory + QLatin1Char('/') + name;
        const bool trash = name.startsWith(kTrashPrefix);
        // A job directory without a record was never fully prepared, or is being prepared right
        // now; the lock tells the two apart.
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
    // Only these two trees leave the current job. Its record must stay, since a repeated call
    // needs it to find the phase complete.
    for (const QString &path : {JobDirectory(current).staging(), JobDirectory(current).ready()}) {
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
    // Chosen by file name and not by digest, so downloads of every offer go, unlike after a
    // rollback.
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
