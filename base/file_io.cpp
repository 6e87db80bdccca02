#include "base/file_io.h"

#include "base/failure.h"
#include "base/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace updater {

const QString kCannotSave = QStringLiteral("无法保存文件：");

namespace {

// What a read asks for beyond the size a file reports (files under /proc report none).
constexpr qint64 kReadChunk = 65536;

} // namespace

QByteArray readFileLimited(const QString &path, qint64 cap) {
    QFile file(path);
    if (cap < 0 || !file.open(QIODevice::ReadOnly)) return {};
    const qint64 reported = file.size();
    if (reported > cap) return {};
    // The size can change between the check and the read (and some files report none): the content fits
    // only once a read finds its end within cap bytes. Each read asks for what the size still promises (at
    // least a chunk) plus one byte, never more than one byte past the cap, so that the buffer grows with
    // the content rather than with the cap (the largest qint64 included).
    QByteArray bytes;
    for (;;) {
        const qint64 room = cap - bytes.size();
        const qint64 promised = std::max(reported - qint64(bytes.size()), kReadChunk);
        const QByteArray chunk = file.read(std::min(room, promised) + 1);
        if (file.error() != QFileDevice::NoError) return {};
        if (chunk.isEmpty()) return bytes;
        bytes += chunk;
        if (bytes.size() > cap) return {};
    }
}

bool saveFileAtomically(const QString &path, const QByteArray &bytes, QString *message) {
    QSaveFile file(path);
    // No direct-write fallback: a target whose directory refuses the temporary file stays as it is.
    file.setDirectWriteFallback(false);
    // A small write only fills the write buffer, and the save file's commit does not notice when writing
    // that buffer out fails (a full disk, an I/O error): it would rename a short or empty file into place.
    // The explicit flush writes the buffer while a failure can still cancel the save. The commit then
    // flushes the content to disk before it renames; the directory flush after it makes the new name
    // durable, so that nothing a caller does after a successful save can reach the disk before the save.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
        !file.commit() || !platform::flushDirectory(QFileInfo(path).absolutePath().toStdString()))
        return fail(message, saveFailureMessage(path));
    return true;
}

bool isLeftOverSaveFile(const QString &targetName, const QString &candidateName) {
    // The atomic save file names its temporary file after the target: the name, a dot and six random
    // letters or digits. Every such name counts (a random part can be any six of them, "backup" as well):
    // the files beside the helper's records are the helper's own.
    constexpr qsizetype kRandomPart = 6;
    if (candidateName.size() != targetName.size() + 1 + kRandomPart ||
        !candidateName.startsWith(targetName) || candidateName.at(targetName.size()) != u'.')
        return false;
    for (qsizetype i = targetName.size() + 1; i < candidateName.size(); ++i) {
        const char16_t c = candidateName.at(i).unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))) return false;
    }
    return true;
}

void removeLeftOverSaveFiles(const QString &path) {
    const QFileInfo target(path);
    const QDir directory = target.absoluteDir();
    const QStringList names =
        directory.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &name : names) {
        if (isLeftOverSaveFile(target.fileName(), name)) QFile::remove(directory.filePath(name));
    }
}

bool pathExists(const QString &path) {
    return QFileInfo::exists(path) || platform::isReparsePoint(path.toStdString());
}

QString saveFailureMessage(const QString &path) {
    return kCannotSave + path;
}

} // namespace updater
