#include "release/tree_verification.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "release/path_rules.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

namespace updater {

namespace {

const QString kRootNotPlain = QString::fromUtf8("安装目录含链接或不可读取。");
const QString kFileCheckFailed = QString::fromUtf8("文件校验失败：");

// Large enough that a read costs little next to hashing, small enough to stay in the processor's cache.
constexpr qint64 kReadBlockSize = 256 * 1024;

QString joined(const QString &directory, const QString &name) {
    return directory.endsWith(u'/') ? directory + name : directory + u'/' + name;
}

// The directory that holds the file at an absolute path ("/" for a file at the volume root).
QString directoryOf(const QString &absoluteFile) {
    const qsizetype separator = absoluteFile.lastIndexOf(u'/');
    return absoluteFile.left(separator > 0 && absoluteFile.at(separator - 1) != u':' ? separator
                                                                                     : separator + 1);
}

// The digest of one file, read through the caller's buffer so that a tree walk reuses one block.
QByteArray fileSha256Hex(const QString &path, char *buffer) {
    QFile file(path);
    // Unbuffered: the blocks go straight from the system into our buffer, with no second copy.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return {};
    platform::Sha256 hash;
    for (;;) {
        const qint64 got = file.read(buffer, kReadBlockSize);
        if (got < 0) return {};
        if (got == 0) break;
        hash.update(buffer, static_cast<std::size_t>(got));
    }
    const auto digest = hash.finish();
    return QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size()))
        .toHex();
}

} // namespace

QByteArray fileSha256Hex(const QString &path) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kReadBlockSize);
    return fileSha256Hex(path, buffer.get());
}

bool verifyInstalledTree(const QString &root, ReleaseManifest &manifest, QString *message) {
    if (!isPlainDirectory(root)) return fail(message, kRootNotPlain);

    // A missing, unreadable or oversized file reads as empty and fails the signature check.
    const QByteArray signature = readFileLimited(joined(root, kReleaseSignatureFileName), kRecordSizeCap);
    const QByteArray text = readFileLimited(joined(root, kReleaseManifestFileName), kRecordSizeCap);
    if (!loadReleaseManifest(text, signature, manifest, message)) return false;

    const auto buffer = std::make_unique_for_overwrite<char[]>(kReadBlockSize);
    const QJsonObject files = manifest.value(QLatin1StringView("runtime")).toObject();
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
        const QString key = entry.key();
        const QString path = joined(root, key);
        // isFile follows a link to a file; the query that follows refuses the link itself.
        if (!QFileInfo(path).isFile()) return fail(message, kFileCheckFailed + key);
        const QString absolute = absolutePathAsWritten(path);
        if (platform::isReparsePoint(absolute.toStdString())) return fail(message, kFileCheckFailed + key);
        if (!isPlainDirectory(directoryOf(absolute))) return fail(message, kFileCheckFailed + key);
        // An unreadable file has an empty digest, which differs from every listed one.
        if (fileSha256Hex(absolute, buffer.get()) != entry.value().toString().toLatin1())
            return fail(message, kFileCheckFailed + key);
    }
    return true;
}

} // namespace updater
