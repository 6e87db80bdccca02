#include "client/package_download.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/platform.h"
#include "client/disk_space.h"
#include "trust/offer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace updater {
const QString kDownloadTooLarge = QStringLiteral("下载内容超过更新清单声明的大小，已丢弃。");
const QString kDownloadDamaged = QStringLiteral("下载包大小或 SHA-256 校验失败，已丢弃。");
const QString kDownloadCancelled = QStringLiteral("下载已取消，稍后可继续。");

namespace {

const QString kResumeMismatch = QStringLiteral("更新服务器续传的位置不一致，已丢弃下载的部分。");
const QString kIncomplete = QStringLiteral("下载未完成，稍后可继续。");
const QString kCannotWrite = QStringLiteral("无法写入下载文件：");

constexpr qint64 kReadBlockSize = 1024 * 1024;

QByteArray hexOf(const std::array<std::uint8_t, 32> &digest) {
    return QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size())).toHex();
}

// Feeds the bytes already in the file to the hasher; false when the file cannot be read to its end.
bool hashExisting(QFile &file, platform::Sha256 &hasher) {
    QByteArray block(kReadBlockSize, Qt::Uninitialized);
    qint64 done = 0;
    const qint64 size = file.size();
    while (done < size) {
        const qint64 got = file.read(block.data(), std::min(kReadBlockSize, size - done));
        if (got <= 0) return false;
        hasher.update(block.constData(), std::size_t(got));
        done += got;
    }
    return true;
}

// Removes what a download left that no later call may resume, and reports why.
bool discard(QFile &partial, QString *message, const QString &reason) {
    partial.close();
    partial.remove();
    return fail(message, reason);
}

} // namespace

QString downloadedPackagePath(const QString &updatesDirectory, const UpdateOffer &offer) {
    return updatesDirectory + QLatin1Char('/') + QString::fromLatin1(offer.sha256) +
           QLatin1String(".package");
}

QString partialDownloadPath(const QString &updatesDirectory, const UpdateOffer &offer) {
    return downloadedPackagePath(updatesDirectory, offer) + QLatin1String(".partial");
}

bool downloadPackage(const UpdateOffer &offer, const QStringList &allowedHosts,
                     const QString &updatesDirectory, const HttpsOptions &options,
                     const DownloadControl &control, QString &packagePath, QString *message) {
    const QString finalPath = downloadedPackagePath(updatesDirectory, offer);
    const QString partPath = partialDownloadPath(updatesDirectory, offer);
    const QFileInfo finished(finalPath);
    if (finished.isFile() && finished.size() == offer.sizeBytes && fileSha256Hex(finalPath) == offer.sha256) {
        packagePath = finalPath;
        return true;
    }
    if (!checkDownloadSpace(updatesDirectory, offer, message)) return false;
    if (finished.exists() && !QFile::remove(finalPath)) return fail(message, kCannotWrite + finalPath);
    if (!QDir().mkpath(updatesDirectory)) return fail(message, kCannotWrite + partPath);

    QFile partial(partPath);
    if (partial.exists() && partial.size() > offer.sizeBytes) partial.remove();
    if (!partial.open(QIODevice::ReadWrite)) return fail(message, kCannotWrite + partPath);
    auto hasher = std::make_unique<platform::Sha256>();
    if (!hashExisting(partial, *hasher) || !partial.seek(partial.size()))
        return discard(partial, message, kCannotWrite + partPath);
    qint64 written = partial.size();

    if (written < offer.sizeBytes) {
        bool tooLarge = false, resumeMismatch = false, writeFailed = false, cancelled = false;
        const qint64 resumedFrom = written;
        QElapsedTimer clock;
        clock.start();
        HttpsHooks hooks;
        hooks.onResponse = [&](const HttpsResponse &response) {
            if (response.statusCode == 200 && written > 0) {
                // The server ignored the range and sends the whole file: start the file over.
                if (!partial.resize(0) || !partial.seek(0)) return !(writeFailed = true);
                hasher = std::make_unique<platform::Sha256>();
                written = 0;
            }
            if (response.statusCode == 206 && response.rangeStart != written) return !(resumeMismatch = true);
            if (response.contentLength >= 0 && written + response.contentLength > offer.sizeBytes)
                return !(tooLarge = true);
            return true;
        };
        hooks.onData = [&](QByteArrayView chunk) {
            if (written + chunk.size() > offer.sizeBytes) return !(tooLarge = true);
            if (partial.write(chunk.data(), chunk.size()) != chunk.size()) return !(writeFailed = true);
            hasher->update(chunk.data(), std::size_t(chunk.size()));
            written += chunk.size();
            if (control.progress) {
                const qint64 elapsedMs = std::max<qint64>(clock.elapsed(), 1);
                control.progress(written, offer.sizeBytes, (written - resumedFrom) * 1000 / elapsedMs);
            }
            return true;
        };
        hooks.keepGoing = [&] { return !(cancelled = control.cancelled && control.cancelled()); };
        QString fetchMessage;
        const bool fetched =
            fetchHttps(offer.downloadUrl, allowedHosts, options, written, hooks, &fetchMessage);
        if (tooLarge) return discard(partial, message, kDownloadTooLarge);
        if (resumeMismatch) return discard(partial, message, kResumeMismatch);
        if (writeFailed) return discard(partial, message, kCannotWrite + partPath);
        if (cancelled) return fail(message, kDownloadCancelled);
        if (!fetched) return fail(message, fetchMessage);
        if (written < offer.sizeBytes) return fail(message, kIncomplete);
    }

    if (hexOf(hasher->finish()) != offer.sha256) return discard(partial, message, kDownloadDamaged);
    if (!partial.flush()) return discard(partial, message, kCannotWrite + partPath);
    partial.close();
    // The finished name promises a whole file, so its content is on disk before it takes that name.
    if (!platform::flushFilesToDisk({partPath.toStdString()}) || !QFile::rename(partPath, finalPath))
        return fail(message, kCannotWrite + finalPath);
    packagePath = finalPath;
    return true;
}

} // namespace updater
