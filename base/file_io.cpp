#include "base/file_io.h"

#include "base/failure.h"

#include <QFile>
#include <QSaveFile>

namespace updater {

namespace {

const QString kCannotSave = QStringLiteral("无法保存文件：");

} // namespace

QByteArray readFileLimited(const QString &path, qint64 cap) {
    QFile file(path);
    if (cap < 0 || !file.open(QIODevice::ReadOnly)) return {};
    if (file.size() > cap) return {};
    // The size can change between the check and the read (and some files report none); reading one byte
    // past the cap is what proves the content fits.
    QByteArray bytes = file.read(cap + 1);
    if (bytes.size() > cap || file.error() != QFileDevice::NoError) return {};
    return bytes;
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
