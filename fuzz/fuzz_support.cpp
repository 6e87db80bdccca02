/*
 * Supplies the fuzz targets with failure reporting, message checks and disk helpers. The key and
 * the scratch directory are function-local statics, built on first use and then shared by every
 * later run in the process. State on disk therefore carries over between runs unless a target
 * empties it. Snapshots are plain maps, so a target can compare two with == to prove that a tree
 * did not change.
 */
#include "fuzz/fuzz_support.h"

#include "base/file_io.h"
#include "package/package_staging.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace updater::fuzz {

void violated(const char *what, const QString &detail) {
    std::fprintf(stderr, "\n*** fuzz invariant violated: %s\n", what);
    if (!detail.isEmpty()) std::fprintf(stderr, "    %s\n", detail.toUtf8().constData());
    std::fflush(stderr);
    // abort() runs no destructors, so the scratch directory stays on disk after a violation.
    std::abort();
}

QString untouchedMessage() {
    return QStringLiteral("(untouched)");
}

bool isSentence(const QString &message) {
    // The placeholder is ruled out first, so a refusal that never wrote its message fails the
    // check.
    if (message.isEmpty() || message == untouchedMessage()) return false;
    return message.endsWith(u'。') || message.startsWith(kStagedFileCheckFailed) ||
           message.startsWith(kCannotSave);
}

bool isLowerHex64(const QString &text) {
    if (text.size() != 64) return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
}

// Loaded once, because reading the key file on every run would slow the fuzzing; callers share the
// one object by reference.
const SigningKey &testKey() {
    static const SigningKey key = [] {
        SigningKey loaded;
        QString message;
        if (!SigningKey::load(QStringLiteral(ORVANE_SOURCE_DIR "/tests/keys/test-only-release-key.pem"),
                              loaded, &message))
            violated("the test key cannot be loaded", message);
        return loaded;
    }();
    return key;
}

QString scratchDirectory() {
    // The static pointer keeps the directory alive between runs; destroying it at normal exit
    // removes the directory.
    static const std::unique_ptr<QTemporaryDir> directory = [] {
        QString base = qEnvironmentVariable("ORVANE_FUZZ_SCRATCH");
        if (base.isEmpty()) {
            const QFileInfo shm(QStringLiteral("/dev/shm"));
            base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
        }
        auto made = std::make_unique<QTemporaryDir>(base + QStringLiteral("/orvane-fuzz-XXXXXX"));
        if (!made->isValid()) violated("no scratch directory", base);
        return made;
    }();
    return directory->path();
}

void emptyDirectory(const QString &directory) {
    QDir dir(directory);
    // Hidden and System bring in dot files and broken links, which would otherwise survive into
    // the next run.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // isDir() follows links, so without the second test a link to a directory would have its
        // target's contents deleted instead of the link itself.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

QMap<QString, QByteArray> treeSnapshot(const QString &directory) {
    QMap<QString, QByteArray> snapshot;
    const QDir root(directory);
    // Links are listed but not entered, so a link cycle cannot make the walk endless.
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = root.relativeFilePath(info.filePath());
        // Tested before isDir(), which would report a link to a directory as a directory.
        if (info.isSymLink()) {
            snapshot.insert(relative, "<link>");
        } else if (info.isDir()) {
            // Directories are recorded as well, so an empty one left behind shows up as a
            // difference.
            snapshot.insert(relative, "<dir>");
        } else {
            QFile file(info.filePath());
            snapshot.insert(relative, file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>");
        }
    }
    return snapshot;
}

// Given in UTC, so time checks come out the same on every machine and in every time zone.
QDateTime fuzzNow() {
    return QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
}

} // namespace updater::fuzz
