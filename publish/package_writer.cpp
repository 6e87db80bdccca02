/*
 * Packs a signed release directory into one package: the magic and the manifest pair go out first,
 * then each listed file is streamed through one shared deflate state into a QSaveFile. An error
 * while packing returns before commit(), so the unfinished temporary file is dropped. Entries are
 * written strictly one after another, because each goes back to patch its stored size and must
 * leave the position at the end for the next. The caller's summary is assigned last, from the
 * committed file.
 */
#include "publish/package_writer.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "package/package_format.h"
#include "publish/signed_release.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "trust/offer.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <zlib.h>

#include <memory>

namespace updater {

namespace {

const QString kCannotWrite = QStringLiteral("The package cannot be written: ");
const QString kPackageTooLarge = QStringLiteral(
    "The package would be larger than an offer may name (%1 bytes, 1 GiB); nothing was written.");

constexpr qint64 kChunkSize = 256 * 1024;

// The width of the type decides how many bytes are written, hence the explicit casts at the calls.
// Filling runs from the last byte back: qint16 258 (0x0102) gives 01 02. The shifts work on an
// unsigned copy, so a sign bit is not dragged along.
template <typename Integer> QByteArray bigEndian(Integer value) {
    QByteArray bytes(sizeof(Integer), Qt::Uninitialized);
    auto bits = static_cast<std::make_unsigned_t<Integer>>(value);
    for (qsizetype i = bytes.size() - 1; i >= 0; --i, bits = static_cast<decltype(bits)>(bits >> 8))
        bytes[i] = char(bits & 0xff);
    return bytes;
}

// One zlib state serves all entries, so its tables are allocated once per package. Copying is
// deleted because two copies would free the same state.
class Deflater {
  public:
    Deflater() { initialised_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Deflater() {
        if (initialised_) deflateEnd(&stream_);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // Must be called before each non-empty entry: it drops the state of the previous stream but
    // keeps the allocations. It also reports a failed deflateInit, which the constructor cannot.
    bool start() { return initialised_ && deflateReset(&stream_) == Z_OK; }
    z_stream &stream() { return stream_; }

  private:
    // Zeroed before deflateInit reads it: null allocator fields make zlib use its default ones.
    z_stream stream_{};
    bool initialised_ = false;
};

// Borrows everything it points to; input and output must each hold kChunkSize bytes and outlive
// the writer.
struct EntryWriter {
    QSaveFile &out;
    Deflater &deflater;
    char *input;
    char *output;

    bool write(QByteArrayView bytes) { return out.write(bytes.data(), bytes.size()) == bytes.size(); }

    // Streams the file through deflate into the package: the entry's fields, then its stored data with
    // the stored size patched in once the stream is complete. The file is hashed on the way.
    bool writeEntry(const QString &key, const QString &filePath, const QByteArray &listedDigest,
                    qint64 &expanded, QString *message) {
        QFile file(filePath);
        if (!QFileInfo(filePath).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return fail(message, kListedFileUnreadable + key);
        expanded = file.size();
        if (expanded > kMaxEntryExpandedSize) return fail(message, kListedFileTooLarge + key);

        // The length field counts UTF-8 bytes, not QString characters, so the path is converted
        // before it is measured.
        const QByteArray path = key.toUtf8();
        if (!write(bigEndian(qint16(path.size()))) || !write(path))
            return fail(message, kCannotWrite + out.fileName());
        const qint64 storedSizeAt = out.pos();
        // The first zero only reserves eight bytes for the stored size. The last four bytes
        // already belong to the stored data: they are the big-endian length that qUncompress
        // expects in front of the zlib stream.
        if (!write(bigEndian(qint64(0))) || !write(bigEndian(expanded)) ||
            !write(bigEndian(quint32(expanded))))
            return fail(message, kCannotWrite + out.fileName());

        platform::Sha256 hash;
        // Starts at the prefix length because the prefix is part of the stored data. An empty file
        // skips deflate and ends with just that prefix.
        qint64 storedSize = kStoredSizePrefixLength;
        qint64 readTotal = 0;
        if (expanded > 0) {
            if (!deflater.start()) return fail(message, kCannotWrite + out.fileName());
            z_stream &stream = deflater.stream();
            int flush = Z_NO_FLUSH;
            do {
                const qint64 got = file.read(input, kChunkSize);
                if (got < 0) return fail(message, kListedFileUnreadable + key);
                hash.update(input, size_t(got));
                readTotal += got;
                // The last chunk must carry Z_FINISH so that the stream gets its trailer. A 600
                // KiB file is read as 256, 256 and 88 KiB, and the third read finishes. A read of
                // nothing also finishes, so a file that shrank ends the loop and fails the size
                // check below.
                flush = got == 0 || readTotal >= expanded ? Z_FINISH : Z_NO_FLUSH;
                stream.next_in = reinterpret_cast<Bytef *>(input);
                stream.avail_in = uInt(got);
                int status = Z_OK;
                // A full output buffer may mean that deflate holds more, so it is called again
                // until it leaves room; by then the whole chunk is consumed.
                do {
                    stream.next_out = reinterpret_cast<Bytef *>(output);
                    stream.avail_out = uInt(kChunkSize);
                    status = deflate(&stream, flush);
                    const qint64 have = kChunkSize - qint64(stream.avail_out);
                    // Z_BUF_ERROR is no failure here: it can follow a call that filled the buffer
                    // exactly, and then adds no bytes.
                    if (status == Z_STREAM_ERROR || !write(QByteArrayView(output, have)))
                        return fail(message, kCannotWrite + out.fileName());
                    storedSize += have;
                } while (stream.avail_out == 0);
            } while (flush != Z_FINISH);
        }
        // One more read proves the file ended where its size said; a file that changed is refused.
        if (readTotal != expanded || file.read(input, 1) != 0)
            return fail(message, kListedFileUnreadable + key);
        const auto digest = hash.finish();
        const QByteArray digestHex =
            QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size()))
                .toHex();
        if (digestHex != listedDigest) return fail(message, kListedFileDigestMismatch + key);
        // Deflate can make incompressible data larger than its input, so the limit is checked on
        // the bytes really produced.
        if (storedSize > kMaxEntryStoredSize) return fail(message, kListedFileTooLarge + key);

        // The position must return to the end, or the next entry would overwrite this one's data.
        const qint64 end = out.pos();
        if (!out.seek(storedSizeAt) || !write(bigEndian(storedSize)) || !out.seek(end))
            return fail(message, kCannotWrite + out.fileName());
        return true;
    }
};

} // namespace

bool writePackage(const QString &releaseDirectory, const QString &packagePath, PackageSummary &summary,
                  QString *message) {
    return writePackage(releaseDirectory, packagePath, summary, {}, message);
}

bool writePackage(const QString &releaseDirectory, const QString &packagePath, PackageSummary &summary,
                  const ProgressCallback &progress, QString *message) {
    SignedRelease release;
    if (!readSignedRelease(releaseDirectory, release, message)) return false;
    const QByteArray &manifestBytes = release.manifestBytes;
    const QByteArray &signature = release.signature;
    const QJsonObject &fileList = release.fileList;

    QSaveFile out(packagePath);
    // Without a temporary file the open fails instead of writing straight into the target, which
    // could not be undone.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        out.write(kPackageMagic.data(), kPackageMagic.size()) != kPackageMagic.size() ||
        out.write(bigEndian(qint32(manifestBytes.size()))) != 4 ||
        out.write(manifestBytes) != manifestBytes.size() || out.write(signature) != signature.size())
        return fail(message, kCannotWrite + packagePath);

    Deflater deflater;
    const std::unique_ptr<char[]> input(new char[kChunkSize]);
    const std::unique_ptr<char[]> output(new char[kChunkSize]);
    EntryWriter writer{out, deflater, input.get(), output.get()};
    qint64 expandedTotal = 0;
    qint64 entriesDone = 0;
    for (auto it = fileList.begin(); it != fileList.end(); ++it) {
        qint64 expanded = 0;
        if (!writer.writeEntry(it.key(), releaseDirectory + QLatin1Char('/') + it.key(),
                               it.value().toString().toUtf8(), expanded, message))
            return false;
        expandedTotal += expanded;
        // The offer's bound on the package's size is known before the package is: stop as soon as it is
        // passed instead of writing a package no client takes.
        if (out.pos() > kMaxPackageSize) return fail(message, kPackageTooLarge.arg(kMaxPackageSize));
        if (progress) progress(++entriesDone, expandedTotal);
    }
    // The flush writes the last buffered bytes while a failure can still cancel the file: the commit alone
    // would not notice that writing them failed.
    if (!out.flush() || !out.commit()) return fail(message, kCannotWrite + packagePath);

    // Hashed and measured under the final name, which holds the new package only after the commit.
    const QByteArray packageDigest = fileSha256Hex(packagePath);
    const qint64 packageSize = QFileInfo(packagePath).size();
    if (packageDigest.isEmpty()) return fail(message, kCannotWrite + packagePath);
    summary = PackageSummary{packageSize, packageDigest, expandedTotal};
    return true;
}

} // namespace updater
