#include "base/file_io.h"

#include "base/failure.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace updater {

namespace {

const QString kCannotSave = QStringLiteral("无法保存文件：");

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
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return fail(message, saveFailureMessage(path));
    return true;
}

QString saveFailureMessage(const QString &path) { return kCannotSave + path; }

} // namespace updater
