#include "client/package_download.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "client/disk_space.h"
#include "package/delta_offer.h"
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
// A validator longer than this is not kept: resumes from such a server go without "If-Range".
constexpr qsizetype kMaxValidatorBytes = 1024;

// Gives 64 lowercase hex digits, the form compared directly with offer.sha256.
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
        // A read of 0 bytes before the expected size also counts as failure; without that the loop
        // would never end. A file of 2.5 MiB takes three reads: 1, 1 and 0.5 MiB.
        if (got <= 0) return false;
        hasher.update(block.constData(), std::size_t(got));
        done += got;
    }
    return true;
}

// The validator that a resume may send as "If-Range" for the bytes of this response: a strong ETag, else
// Last-Modified; empty when the server gave neither (a weak ETag may not be sent in "If-Range"), or one
// too long to keep.
QByteArray validatorOf(const HttpsResponse &response) {
    const QByteArray &tag = response.entityTag;
    if (tag.startsWith('"') && tag.size() <= kMaxValidatorBytes) return tag;
    if (!response.lastModified.isEmpty() && response.lastModified.size() <= kMaxValidatorBytes)
        return response.lastModified;
    return {};
}

} // namespace

DownloadTarget DownloadTarget::package(const UpdateOffer &offer) {
    return {offer.downloadUrl, offer.mirrorUrls, offer.sizeBytes, offer.sha256};
}

DownloadTarget DownloadTarget::delta(const DeltaOffer &delta) {
    return {delta.url, {}, delta.sizeBytes, delta.sha256};
}

QString downloadedPackagePath(const QString &updatesDirectory, const DownloadTarget &target) {
    return updatesDirectory + QLatin1Char('/') + QString::fromLatin1(target.sha256) +
           QLatin1String(".package");
}

QString partialDownloadPath(const QString &updatesDirectory, const DownloadTarget &target) {
    return downloadedPackagePath(updatesDirectory, target) + QLatin1String(".partial");
}

QString downloadValidatorPath(const QString &updatesDirectory, const DownloadTarget &target) {
    return downloadedPackagePath(updatesDirectory, target) + QLatin1String(".validator");
}

QLatin1StringView failureCodeName(DownloadFailure failure) {
    switch (failure) {
    case DownloadFailure::Cancelled: return QLatin1StringView("cancelled");
    case DownloadFailure::Incomplete: return QLatin1StringView("incomplete");
    case DownloadFailure::TooLarge: return QLatin1StringView("too-large");
    case DownloadFailure::Damaged: return QLatin1StringView("damaged");
    case DownloadFailure::ResumeMismatch: return QLatin1StringView("resume-mismatch");
    case DownloadFailure::CannotWrite: return QLatin1StringView("cannot-write");
    case DownloadFailure::DiskFull: return QLatin1StringView("disk-full");
    default: return failureCodeName(FetchFailure(int(failure)));
    }
}

bool downloadPackage(const DownloadTarget &target, const QStringList &allowedHosts,
                     const QString &updatesDirectory, const HttpsOptions &options,
                     const DownloadControl &control, QString &packagePath, QString *message) {
    return downloadPackage(target, allowedHosts, updatesDirectory, options, control, packagePath, nullptr,
                           message);
}

bool downloadPackage(const DownloadTarget &target, const QStringList &allowedHosts,
                     const QString &updatesDirectory, const HttpsOptions &options,
                     const DownloadControl &control, QString &packagePath, DownloadFailure *failure,
                     QString *message) {
    const auto refuse = [&](DownloadFailure why, const QString &sentence) {
        if (failure) *failure = why;
        return fail(message, sentence);
    };
    const QString finalPath = downloadedPackagePath(updatesDirectory, target);
    const QString partPath = partialDownloadPath(updatesDirectory, target);
    const QString validatorPath = downloadValidatorPath(updatesDirectory, target);
    const QFileInfo finished(finalPath);
    if (finished.isFile() && finished.size() == target.sizeBytes &&
        fileSha256Hex(finalPath) == target.sha256) {
        packagePath = finalPath;
        return true;
    }
    if (!checkDownloadSpace(updatesDirectory, target, message)) {
        if (failure) *failure = DownloadFailure::DiskFull;
        return false;
    }
    if (finished.exists() && !QFile::remove(finalPath))
        return refuse(DownloadFailure::CannotWrite, kCannotWrite + finalPath);
    if (!QDir().mkpath(updatesDirectory)) return refuse(DownloadFailure::CannotWrite, kCannotWrite + partPath);

    QFile partial(partPath);
    if (partial.exists() && partial.size() > target.sizeBytes) partial.remove();
    if (!partial.open(QIODevice::ReadWrite)) return refuse(DownloadFailure::CannotWrite, kCannotWrite + partPath);
    qint64 written = partial.size();
    // What no later call may build on goes with its reason: the partial file and its validator.
    const auto discard = [&](DownloadFailure why, const QString &sentence) {
        partial.close();
        partial.remove();
        QFile::remove(validatorPath);
        return refuse(why, sentence);
    };
    // What the next call resumes stays; a partial file without a byte is not worth keeping.
    const auto interrupt = [&](DownloadFailure why, const QString &sentence) {
        return written == 0 ? discard(why, sentence) : refuse(why, sentence);
    };
    auto hasher = std::make_unique<platform::Sha256>();
    if (!hashExisting(partial, *hasher) || !partial.seek(written))
        return discard(DownloadFailure::CannotWrite, kCannotWrite + partPath);
    // Bytes kept from an earlier call belong to the response its validator describes.
    QByteArray validator = written > 0 ? readFileLimited(validatorPath, kMaxValidatorBytes) : QByteArray();

    QList<QUrl> addresses{target.address};
    addresses += target.mirrors;
    DownloadFailure lastFailure = DownloadFailure::Incomplete;
    QString lastMessage = kIncomplete;
    qint64 transferred = 0; // by this call, for the rate
    QElapsedTimer clock;
    clock.start();
    for (const QUrl &address : addresses) {
        if (written >= target.sizeBytes) break;
        bool tooLarge = false, otherFile = false, resumeMismatch = false, writeFailed = false, cancelled = false;
        HttpsHooks hooks;
        hooks.onResponse = [&](const HttpsResponse &response) {
            if (response.statusCode == 200) {
                // The whole file: the first response, or a server whose file changed since the partial
                // file's bytes (If-Range did not match) or that ignores ranges. The file starts over, and
                // its new validator is on disk before its first byte is.
                if (written > 0 && (!partial.resize(0) || !partial.seek(0))) return !(writeFailed = true);
                hasher = std::make_unique<platform::Sha256>();
                written = 0;
                validator = validatorOf(response);
                if (validator.isEmpty() ? QFile::exists(validatorPath) && !QFile::remove(validatorPath)
                                        : !saveFileAtomically(validatorPath, validator))
                    return !(writeFailed = true);
            }
            if (response.statusCode == 206 &&
                (response.rangeStart != written ||
                 (response.completeLength >= 0 && response.completeLength != target.sizeBytes) ||
                 (validator.startsWith('"') && !response.entityTag.isEmpty() &&
                  response.entityTag != validator)))
                return !(resumeMismatch = true);
            if (response.contentLength >= 0 && written + response.contentLength > target.sizeBytes)
                return !(tooLarge = true);
            // A whole file of another length is another file: resuming it later would never end.
            if (response.statusCode == 200 && response.contentLength >= 0 &&
                response.contentLength != target.sizeBytes)
                return !(otherFile = true);
            return true;
        };
        hooks.onData = [&](QByteArrayView chunk) {
            if (written + chunk.size() > target.sizeBytes) return !(tooLarge = true);
            if (partial.write(chunk.data(), chunk.size()) != chunk.size()) return !(writeFailed = true);
            hasher->update(chunk.data(), std::size_t(chunk.size()));
            written += chunk.size();
            transferred += chunk.size();
            const qint64 rate = transferred * 1000 / std::max<qint64>(clock.elapsed(), 1);
            if (control.progress) control.progress(written, target.sizeBytes, rate);
            if (control.status) control.status({target.sha256, address, written, target.sizeBytes, rate});
            return true;
        };
        hooks.keepGoing = [&] { return !(cancelled = control.cancelled && control.cancelled()); };
        HttpsRequest request;
        request.url = address;
        request.rangeStart = written;
        request.ifRange = validator;
        // The whole size: a server whose file changed answers a resume with all of it.
        request.expectedBytes = target.sizeBytes;
        FetchFailure fetchFailure = FetchFailure::Unreachable;
        QString fetchMessage;
        const bool fetched = fetchHttps(request, allowedHosts, options, hooks, &fetchFailure, &fetchMessage);
        if (tooLarge) return discard(DownloadFailure::TooLarge, kDownloadTooLarge);
        if (otherFile) return discard(DownloadFailure::Damaged, kDownloadDamaged);
        if (resumeMismatch) return discard(DownloadFailure::ResumeMismatch, kResumeMismatch);
        if (writeFailed) return discard(DownloadFailure::CannotWrite, kCannotWrite + partPath);
        if (cancelled) return interrupt(DownloadFailure::Cancelled, kDownloadCancelled);
        // The server's file is shorter than the bytes kept: they are not of this file.
        if (!fetched && fetchFailure == FetchFailure::RangeNotSatisfiable)
            return discard(DownloadFailure::ResumeMismatch, kResumeMismatch);
        // Any other end leaves the partial file as it is for the next address.
        lastFailure = fetched ? DownloadFailure::Incomplete : DownloadFailure(int(fetchFailure));
        lastMessage = fetched ? kIncomplete : fetchMessage;
    }
    if (written < target.sizeBytes) return interrupt(lastFailure, lastMessage);

    if (hexOf(hasher->finish()) != target.sha256) return discard(DownloadFailure::Damaged, kDownloadDamaged);
    if (!partial.flush()) return discard(DownloadFailure::CannotWrite, kCannotWrite + partPath);
    partial.close();
    // The finished name promises a whole file, so its content is on disk before it takes that name.
    if (!platform::flushFilesToDisk({partPath.toStdString()}) ||
        platform::renameDurably(partPath.toStdString(), finalPath.toStdString()) !=
            platform::RenameResult::Moved)
        return refuse(DownloadFailure::CannotWrite, kCannotWrite + finalPath);
    // Without its partial file the validator describes nothing; one left behind is never read, as a
    // partial file of no bytes sends no range.
    QFile::remove(validatorPath);
    packagePath = finalPath;
    return true;
}

} // namespace updater
