#include "package/package_staging.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/release_channel.h"
#include "package/hashing_writer.h"
#include "package/package_format.h"
#include "package/tree_flusher.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QTemporaryFile>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

namespace updater {

namespace {

const QString kPackageMismatch = QStringLiteral("下载包大小或 SHA-256 校验失败。");
const QString kStagingUnavailable = QStringLiteral("更新暂存目录不可用。");
const QString kBadFormat = QStringLiteral("更新包格式错误。");
const QString kBadManifestLength = QStringLiteral("文件清单长度错误。");
const QString kManifestMismatch = QStringLiteral("更新包与已签名清单不匹配。");
const QString kReleaseMismatch = QStringLiteral("更新包版本或分支不匹配。");
const QString kBadPathLength = QStringLiteral("包内路径长度错误。");
const QString kBadEntry = QStringLiteral("包内路径或文件大小无效。");
const QString kTruncated = QStringLiteral("更新包被截断或解压大小无效。");
const QString kUnpackFailed = QStringLiteral("更新文件解压失败或大小超限。");
const QString kFileCheckFailed = QStringLiteral("包内文件校验失败：");
const QString kCountOrTotalMismatch = QStringLiteral("更新包文件数量或解压总量不匹配。");

const QString kManifestFileName = QStringLiteral("release-manifest.json");
const QString kSignatureFileName = QStringLiteral("release-manifest.sig");

// The size of the one input buffer; it, the hashing writer's ring of output buffers, the manifest and
// zlib's window are all the memory staging needs, whatever the package holds.
constexpr qint64 kInputBufferSize = 256 * 1024;

// Reads the package front to back through one fixed buffer. Integers are big-endian. A short read marks
// the reader as past its end, and an integer read short is 0, as with a big-endian data stream.
class PackageReader {
  public:
    PackageReader(QFile &file, char *buffer, qint64 capacity)
        : file_(file), buffer_(buffer), capacity_(capacity) {}

    template <typename Integer> Integer readInteger() {
        unsigned char bytes[sizeof(Integer)];
        if (read(reinterpret_cast<char *>(bytes), sizeof bytes) != qint64(sizeof bytes)) return 0;
        std::make_unsigned_t<Integer> value = 0;
        for (unsigned char byte : bytes)
            value = static_cast<std::make_unsigned_t<Integer>>((value << 8) | byte);
        return static_cast<Integer>(value);
    }

    // Up to count bytes; fewer only at the end of the file (or on a read error), which marks the reader.
    QByteArray readBytes(qint64 count) {
        QByteArray bytes;
        bytes.reserve(qsizetype(std::clamp<qint64>(count, 0, remainingInFile())));
        while (count > 0) {
            const QByteArrayView chunk = nextChunk(count);
            if (chunk.isEmpty()) break;
            bytes.append(chunk);
            count -= chunk.size();
        }
        if (count > 0) pastEnd_ = true;
        return bytes;
    }

    // The next bytes straight from the buffer, at most limit of them, and consumed by this call; empty
    // only at the end of the file or on a read error. The view lasts until the next read.
    QByteArrayView nextChunk(qint64 limit) {
        if (begin_ == end_ && !refill()) return {};
        const qint64 size = std::min(limit, end_ - begin_);
        const QByteArrayView chunk(buffer_ + begin_, size);
        begin_ += size;
        return chunk;
    }

    bool pastEnd() const { return pastEnd_; }

    // Bytes of the file after the read position, by the size the file had when it was checked.
    qint64 remainingInFile() const { return fileSize_ - position(); }

    void setFileSize(qint64 size) { fileSize_ = size; }

  private:
    qint64 read(char *out, qint64 count) {
        qint64 done = 0;
        while (done < count) {
            const QByteArrayView chunk = nextChunk(count - done);
            if (chunk.isEmpty()) break;
            std::memcpy(out + done, chunk.data(), size_t(chunk.size()));
            done += chunk.size();
        }
        if (done < count) pastEnd_ = true;
        return done;
    }

    qint64 position() const { return filePosition_ - (end_ - begin_); }

    bool refill() {
        const qint64 got = file_.read(buffer_, capacity_);
        if (got <= 0) return false;
        begin_ = 0;
        end_ = got;
        filePosition_ += got;
        return true;
    }

    QFile &file_;
    char *buffer_;
    qint64 capacity_;
    qint64 begin_ = 0;
    qint64 end_ = 0;
    qint64 filePosition_ = 0;
    qint64 fileSize_ = 0;
    bool pastEnd_ = false;
};

// One zlib inflate state for the whole package, reset between entries so that its window is allocated
// once. It checks the stream's header and structure but leaves the Adler-32 of the output to the hashing
// writer, which computes it on its own thread beside the SHA-256; the caller compares it with the
// stream's trailer, so that together they accept exactly what uncompress2 accepts.
class Inflater {
  public:
    Inflater() = default;
    ~Inflater() {
        if (initialised_) inflateEnd(&stream_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // A fresh stream state with no input left over from the previous entry; false only when zlib cannot
    // allocate it.
    bool start() {
        if (initialised_) {
            stream_.next_in = nullptr;
            stream_.avail_in = 0;
            return inflateReset(&stream_) == Z_OK && inflateValidate(&stream_, 0) == Z_OK;
        }
        stream_ = z_stream{};
        initialised_ = inflateInit(&stream_) == Z_OK;
        return initialised_ && inflateValidate(&stream_, 0) == Z_OK;
    }

    z_stream &stream() { return stream_; }

  private:
    z_stream stream_{};
    bool initialised_ = false;
};

// Whether content that starts with these bytes is a program on POSIX: an ELF image or a script with an
// interpreter line.
bool looksLikeProgram(QByteArrayView head) {
    return head.startsWith(QByteArrayView("\x7f"
                                          "ELF")) ||
           head.startsWith(QByteArrayView("#!"));
}

// "build" read as a number (0 when it is not one), truncated toward zero to a signed 64-bit integer.
// A value outside that range cannot equal any offered build, so it reads as 0 as well.
qint64 readBuild(const QJsonValue &value) {
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::fabs(number) >= 9223372036854775808.0) return 0;
    return static_cast<qint64>(number);
}

} // namespace

bool stagePackage(const QString &packagePath, const QString &stagingDirectory, const UpdateOffer &offer,
                  QString *message) {
    QFile file(packagePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || file.size() != offer.sizeBytes)
        return fail(message, kPackageMismatch);
    if (fileSha256Hex(packagePath) != offer.sha256) return fail(message, kPackageMismatch);

    // The last component is made with a plain mkdir, which refuses an existing directory, so a directory
    // that appears after the existence check is refused as well.
    const QFileInfo staging(QDir::cleanPath(stagingDirectory));
    if (staging.exists() || staging.isSymLink()) return fail(message, kStagingUnavailable);
    if (!QDir().mkpath(staging.absolutePath()) || !QDir().mkdir(staging.filePath()) ||
        !isPlainDirectory(stagingDirectory))
        return fail(message, kStagingUnavailable);

    const std::unique_ptr<char[]> input(new char[kInputBufferSize]);
    PackageReader reader(file, input.get(), kInputBufferSize);
    reader.setFileSize(file.size());

    if (reader.readBytes(kPackageMagic.size()) != kPackageMagic) return fail(message, kBadFormat);

    const qint32 manifestLength = reader.readInteger<qint32>();
    if (manifestLength < kMinManifestLength || manifestLength > kMaxManifestLength)
        return fail(message, kBadManifestLength);

    const QByteArray manifestBytes = reader.readBytes(manifestLength);
    const QByteArray signature = reader.readBytes(kPackageSignatureLength);
    ReleaseManifest manifest;
    if (sha256Hex(manifestBytes) != offer.manifestSha256 ||
        !loadReleaseManifest(manifestBytes, signature, manifest))
        return fail(message, kManifestMismatch);

    if (manifest.value(QLatin1StringView("version")).toString() != offer.version ||
        manifest.value(QLatin1StringView("channel")).toString() != releaseChannel ||
        readBuild(manifest.value(QLatin1StringView("build"))) != offer.build)
        return fail(message, kReleaseMismatch);

    const QJsonObject fileList = manifest.value(QLatin1StringView("runtime")).toObject();
    QSet<QString> seenPaths;
    qint64 total = 0;
    Inflater inflater;
    HashingWriter writer; // hashes and writes one chunk while the next is unpacked
    TreeFlusher flusher;  // makes the staged files durable while the next ones are unpacked
    for (qsizetype member = 0; member < fileList.size(); ++member) {
        const qint16 pathLength = reader.readInteger<qint16>();
        if (pathLength < kMinEntryPathLength || pathLength > kMaxEntryPathLength)
            return fail(message, kBadPathLength);

        const QByteArray pathBytes = reader.readBytes(pathLength);
        const QString path = QString::fromUtf8(pathBytes);
        const qint64 storedSize = reader.readInteger<qint64>();
        const qint64 expandedSize = reader.readInteger<qint64>();

        // Everything about the entry is judged before any of its data is read, so no entry can make
        // staging read, allocate or write beyond the fixed limits and the offered total.
        if (reader.pastEnd() || path.toUtf8() != pathBytes || !fileList.contains(path) ||
            !isSafeRelativePath(path) || seenPaths.contains(path) || expandedSize < 0 ||
            expandedSize > kMaxEntryExpandedSize || storedSize < kMinEntryStoredSize ||
            storedSize > kMaxEntryStoredSize || expandedSize > offer.expandedBytes - total)
            return fail(message, kBadEntry);
        seenPaths.insert(path);

        if (storedSize > reader.remainingInFile() || reader.readInteger<quint32>() != quint64(expandedSize))
            return fail(message, kTruncated);

        // The content streams into a temporary file beside its target as it is unpacked, and takes the
        // target's name only once it has been proven; a file that fails is removed with its temporary
        // file. Anything that goes wrong with the save is held back until the content has been proven, so
        // that the first failing check is the one reported whatever the file system does. Nothing is
        // flushed per file (one journal commit per file would cost several times the unpacking itself):
        // the flusher makes the staged files durable in batches alongside the unpacking, and all of them
        // are on disk before the manifest pair marks the tree complete.
        const QString target = stagingDirectory + QLatin1Char('/') + path;
        auto stagedFile = std::make_unique<QTemporaryFile>(target + QStringLiteral(".XXXXXX"));
        const bool opened = QDir().mkpath(QFileInfo(target).path()) && stagedFile->open();
        writer.begin(opened ? std::move(stagedFile) : nullptr, expandedSize);

        char head[4];
        qint64 headSize = 0;
        qint64 produced = 0;
        // The stream's last four bytes, its Adler-32 trailer once the stream has been found to end
        // exactly at the end of the stored data.
        std::array<unsigned char, 4> tail{};
        const bool streamed = storedSize != kStoredSizePrefixLength || expandedSize != 0;

        if (streamed) {
            // Exactly what a whole-buffer uncompress2 accepts: the stream must end within an output of
            // E bytes (1 when E is 0) and the C - 4 bytes after the prefix, then it must have produced E
            // bytes and consumed every one of those input bytes, and its trailer must be the output's
            // Adler-32 (checked once the writer has it).
            if (!inflater.start()) return fail(message, kUnpackFailed);
            z_stream &stream = inflater.stream();
            qint64 inputLeft = storedSize - kStoredSizePrefixLength;
            const qint64 outputLimit = std::max<qint64>(expandedSize, 1);
            for (;;) {
                if (stream.avail_in == 0 && inputLeft > 0) {
                    const QByteArrayView chunk = reader.nextChunk(inputLeft);
                    if (chunk.isEmpty()) // the file shrank or failed to read after its size was checked
                        return fail(message, kTruncated);
                    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(chunk.data()));
                    stream.avail_in = uInt(chunk.size());
                    inputLeft -= chunk.size();
                    for (const char byte : chunk.last(std::min<qsizetype>(chunk.size(), tail.size()))) {
                        std::rotate(tail.begin(), tail.begin() + 1, tail.end());
                        tail.back() = static_cast<unsigned char>(byte);
                    }
                }
                char *const output = writer.nextBuffer();
                const qint64 room = std::min(HashingWriter::kChunkSize, outputLimit - produced);
                stream.next_out = reinterpret_cast<Bytef *>(output);
                stream.avail_out = uInt(room);
                const int status = inflate(&stream, Z_NO_FLUSH);
                const qint64 size = room - qint64(stream.avail_out);
                const qint64 headPart = std::min(size, qint64(sizeof head) - headSize);
                std::memcpy(head + headSize, output, size_t(headPart));
                headSize += headPart;
                writer.submit(size);
                produced += size;
                if (status == Z_STREAM_END) break;
                if (status != Z_OK) return fail(message, kUnpackFailed);
            }
            if (produced != expandedSize || stream.avail_in != 0 || inputLeft != 0)
                return fail(message, kUnpackFailed);
        }

        const HashingWriter::Result content = writer.finish();
        if (streamed && content.adler32 != (quint32(tail[0]) << 24 | quint32(tail[1]) << 16 |
                                            quint32(tail[2]) << 8 | quint32(tail[3])))
            return fail(message, kUnpackFailed);
        const QByteArray digestHex =
            QByteArray::fromRawData(reinterpret_cast<const char *>(content.sha256.data()),
                                    qsizetype(content.sha256.size()))
                .toHex();
        if (produced != expandedSize || digestHex != fileList.value(path).toString().toUtf8())
            return fail(message, kFileCheckFailed + path);

        // The rename never replaces an existing file; it closes the file first and fails when the last
        // buffered write does.
        auto *const staged = static_cast<QTemporaryFile *>(content.file.get());
        if (!content.written ||
            !platform::setReleaseFileMode(staged->handle(),
                                          looksLikeProgram(QByteArrayView(head, headSize))) ||
            !staged->rename(target))
            return fail(message, saveFailureMessage(target));
        staged->setAutoRemove(false); // it now carries the target's name
        flusher.add(target.toStdString(), expandedSize);
        total += expandedSize;
    }

    if (!reader.nextChunk(1).isEmpty() || total != offer.expandedBytes)
        return fail(message, kCountOrTotalMismatch);

    // The release is on disk before the manifest pair says that it is complete.
    if (!flusher.finish()) return fail(message, saveFailureMessage(stagingDirectory));

    if (!saveFileAtomically(stagingDirectory + QLatin1Char('/') + kManifestFileName, manifestBytes,
                            message) ||
        !saveFileAtomically(stagingDirectory + QLatin1Char('/') + kSignatureFileName, signature, message))
        return false;
    return true;
}

} // namespace updater
