/*
 * Compares the free bytes of a volume with what an update step is about to write plus a margin,
 * and words a shortfall as a message. checkFreeSpace makes the comparison; checkDownloadSpace
 * feeds it the bytes still to fetch, while handOverCopyBytes just measures and leaves the check to
 * its caller. Nothing is reserved on the volume, so an answer describes the moment of the call.
 */
#include "client/disk_space.h"

#include "base/failure.h"
#include "base/platform.h"
#include "client/package_download.h"
#include "release/manifest.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>

#include <cmath>

namespace updater {
const QString kDownloadSpaceShort = QStringLiteral("磁盘空间不足，无法下载更新：需要 %1，可用 %2。");
const QString kStagingSpaceShort = QStringLiteral("磁盘空间不足，无法暂存更新：需要 %1，可用 %2。");
const QString kHandOverSpaceShort =
    QStringLiteral("磁盘空间不足，无法备份用户数据和保留本地文件：需要 %1，可用 %2。");

namespace {

// Megabytes (10^6 bytes) with one decimal, rounded up for a need and down for what is free, so that the
// sentence never shows a need that looks as if it fitted.
QString megabytes(qint64 bytes, bool roundUp) {
    // A tenth of a megabyte is 100000 bytes, so the rounding works on whole tenths. For 88080384
    // bytes, 880.8 tenths become 88.1 MB as a need and 88.0 MB as free space.
    const double tenths = double(bytes) / 100000.0;
    return QString::number((roundUp ? std::ceil(tenths) : std::floor(tenths)) / 10.0, 'f', 1) +
           QStringLiteral(" MB");
}

// Bytes of the regular files below directory, not following links; paths below skipped are left out.
qint64 treeBytes(const QString &directory, const QString &skipped = {}) {
    qint64 total = 0;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The added slash keeps a sibling such as "updates-old" in the count when "updates" is
        // skipped. Path text is compared, so skipped must be spelled from the same base as
        // directory.
        if (!skipped.isEmpty() && it.filePath().startsWith(skipped + QLatin1Char('/'), Qt::CaseInsensitive))
            continue;
        total += it.fileInfo().size();
    }
    return total;
}

} // namespace

qint64 freeSpaceMargin(qint64 neededBytes) {
    // Both sides are equal at a need of 1280 MiB; a need of 2560 MiB asks for 128 MiB.
    return std::max(kMinimumFreeSpaceMargin, neededBytes / 20);
}

qint64 availableBytesAt(const QString &path) {
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).absolutePath();
        // A root is its own parent, so the climb must stop here or it would loop forever.
        if (parent == existing) return -1;
        existing = parent;
    }
    return qint64(platform::availableDiskBytes(existing.toStdString()));
}

bool checkFreeSpace(const QString &path, qint64 neededBytes, SpaceNeed what, QString *message) {
    const qint64 available = availableBytesAt(path);
    const qint64 needed = std::max<qint64>(neededBytes, 0) + freeSpaceMargin(neededBytes);
    if (available < 0 || available >= needed) return true;
    const QString &sentence = what == SpaceNeed::Download  ? kDownloadSpaceShort
                              : what == SpaceNeed::Staging ? kStagingSpaceShort
                                                           : kHandOverSpaceShort;
    return fail(message, sentence.arg(megabytes(needed, true), megabytes(available, false)));
}

bool checkDownloadSpace(const QString &updatesDirectory, const DownloadTarget &target, QString *message) {
    const QFileInfo partial(partialDownloadPath(updatesDirectory, target));
    // A partial larger than the target counts as nothing held, which also keeps the need from
    // going negative. With 10 of 30 MB held, 20 MB are asked for.
    const qint64 have = partial.isFile() && partial.size() <= target.sizeBytes ? partial.size() : 0;
    return checkFreeSpace(updatesDirectory, target.sizeBytes - have, SpaceNeed::Download, message);
}

qint64 handOverCopyBytes(const Installation &installation, const VerifiedManifest &installedManifest) {
    const qint64 data = treeBytes(installation.dataFolder, updatesDirectory(installation));
    const ManifestFileList &listed = installedManifest.files();
    const QString root = installation.installRoot;
    qint64 local = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Relies on installRoot having no trailing slash: the one character after it is dropped to
        // get the path as the manifest lists it.
        const QString relative = it.filePath().mid(root.size() + 1);
        if (relative != kReleaseManifestFileName && relative != kReleaseSignatureFileName &&
            !listed.contains(relative))
            local += it.fileInfo().size();
    }
    return data + local;
}

} // namespace updater
