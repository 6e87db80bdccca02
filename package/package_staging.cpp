#include "package/package_staging.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/release_channel.h"
#include "base/worker_pool.h"
#include "package/hashing_writer.h"
#include "package/package_format.h"
#include "package/staging_steps.h"
#include "package/tree_flusher.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QFile>
#include <QJsonObject>
#include <QJsonValue>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace updater {

namespace {

// The data of the entries is read by the unpackers, each through its own buffer of kUnpackInputSize.
// Those, the hashing writers' rings of output buffers, the reader's buffer of the headers, the manifest,
// the list of entries and zlib's windows are all the memory staging needs, whatever the package holds.
constexpr qint64 kUnpackInputSize = 64 * 1024;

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

// An entry whose header has passed, handed to an unpacker.
struct EntryJob {
    qsizetype index = 0;
    QString path;
    QByteArray digest;       // the file list's value for the path, as stored
    qint64 streamOffset = 0; // where the zlib stream starts in the package, after the length prefix
    qint64 storedSize = 0;
    qint64 expandedSize = 0;
};

// The stream's last four bytes, its Adler-32 trailer, kept as the stored data goes by.
struct Trailer {
    std::array<unsigned char, 4> bytes{};

    void keep(QByteArrayView data) {
        for (const char byte : data.last(std::min<qsizetype>(data.size(), 4))) {
            std::rotate(bytes.begin(), bytes.begin() + 1, bytes.end());
            bytes.back() = static_cast<unsigned char>(byte);
        }
    }
    quint32 value() const {
        return quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | quint32(bytes[3]);
    }
};

// Unpacks, proves and commits entries one at a time, on the thread that owns it; each unpacker reads the
// package through its own handle and buffer and stages through its own StagedFileWriter.
class EntryUnpacker {
  public:
    EntryUnpacker(const QString &packagePath, const QString &stagingDirectory, TreeFlusher &flusher)
        : package_(packagePath), input_(new char[kUnpackInputSize]),
          file_(stagingDirectory, flusher, HashingWriter::Sums::Sha256AndAdler32) {
        // A package that cannot be opened again reads as cut short at the first entry that needs data.
        (void)package_.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    // Unpacks the entry through the staged-file step (package/staging_steps.h). detail is set for the
    // refusals whose sentence names a path.
    StagingRefusal stage(const EntryJob &job, QString &detail) {
        file_.begin(job.path, job.expandedSize, job.digest);
        Trailer trailer;
        const bool streamed = job.storedSize != kStoredSizePrefixLength || job.expandedSize != 0;
        if (streamed) {
            const StagingRefusal refused = inflateEntry(job, trailer);
            if (refused != StagingRefusal::None) return refused;
        }
        const quint32 adler32 = file_.finish();
        if (streamed && adler32 != trailer.value()) return StagingRefusal::ChecksumMismatch;
        return file_.commit(detail);
    }

  private:
    // Exactly what a whole-buffer uncompress2 accepts: the stream must end within an output of E bytes (1
    // when E is 0) and the C - 4 bytes after the prefix, then it must have produced E bytes and consumed
    // every one of those input bytes, and its trailer must be the output's Adler-32 (checked by the caller
    // once the writer has it).
    StagingRefusal inflateEntry(const EntryJob &job, Trailer &trailer) {
        if (!inflater_.start()) return StagingRefusal::StreamDamaged;
        if (!package_.seek(job.streamOffset)) return StagingRefusal::StoredDataPastEndOfFile;
        z_stream &stream = inflater_.stream();
        qint64 inputLeft = job.storedSize - kStoredSizePrefixLength;
        const qint64 outputLimit = std::max<qint64>(job.expandedSize, 1);
        for (;;) {
            if (stream.avail_in == 0 && inputLeft > 0) {
                const qint64 got = package_.read(input_.get(), std::min(kUnpackInputSize, inputLeft));
                if (got <= 0) // the file shrank or failed to read after its size was checked
                    return StagingRefusal::StoredDataPastEndOfFile;
                stream.next_in = reinterpret_cast<Bytef *>(input_.get());
                stream.avail_in = uInt(got);
                inputLeft -= got;
                trailer.keep(QByteArrayView(input_.get(), got));
            }
            char *const output = file_.nextBuffer();
            const qint64 room = std::min(HashingWriter::kChunkSize, outputLimit - file_.produced());
            stream.next_out = reinterpret_cast<Bytef *>(output);
            stream.avail_out = uInt(room);
            const int status = inflate(&stream, Z_NO_FLUSH);
            file_.submit(output, room - qint64(stream.avail_out));
            if (status == Z_STREAM_END) break;
            if (status != Z_OK) // Z_BUF_ERROR with the output full: the stream goes on past E bytes
                return room == 0 ? StagingRefusal::StreamSizeMismatch : StagingRefusal::StreamDamaged;
        }
        if (file_.produced() != job.expandedSize) return StagingRefusal::StreamSizeMismatch;
        if (stream.avail_in != 0 || inputLeft != 0) return StagingRefusal::BytesAfterStream;
        return StagingRefusal::None;
    }

    QFile package_;
    const std::unique_ptr<char[]> input_;
    Inflater inflater_;
    StagedFileWriter file_; // hashes and writes one chunk while the next is unpacked
};

} // namespace

bool stagePackage(const TrustAnchor &anchor, const QString &packagePath, const QString &stagingDirectory,
                  const UpdateOffer &offer, QString *message) {
    return stagePackage(anchor, packagePath, stagingDirectory, offer, nullptr, message);
}

bool stagePackage(const TrustAnchor &anchor, const QString &packagePath, const QString &stagingDirectory,
                  const UpdateOffer &offer, StagingRefusal *refusal, QString *message) {
    const auto refuse = [&](StagingRefusal rule, const QString &detail = {}) {
        if (refusal) *refusal = rule;
        return fail(message, stagingSentence(StagedFrom::Package, rule, detail));
    };
    if (refusal) *refusal = StagingRefusal::None;

    QFile file(packagePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return refuse(StagingRefusal::PackageUnreadable);
    if (file.size() != offer.sizeBytes) return refuse(StagingRefusal::PackageSizeMismatch);
    if (fileSha256Hex(packagePath) != offer.sha256) return refuse(StagingRefusal::PackageDigestMismatch);

    PackageReader reader(file);
    PackageHead head;
    if (const StagingRefusal refused = reader.readHead(head); refused != StagingRefusal::None)
        return refuse(refused);
    const QByteArray &manifestBytes = head.manifestBytes;
    const QByteArray &signature = head.signature;
    VerifiedManifest manifest;
    if (sha256Hex(manifestBytes) != offer.manifestSha256)
        return refuse(StagingRefusal::ManifestDigestMismatch);
    if (!loadReleaseManifest(anchor, ReleasePurpose::New, manifestBytes, signature, manifest))
        return refuse(StagingRefusal::ManifestNotVerified);

    if (const StagingRefusal refused = checkReleaseIdentity(manifest, offer); refused != StagingRefusal::None)
        return refuse(refused);

    // Every header is read and judged first, in package order, up to the first that is refused; their data
    // is skipped. Then the entries are unpacked on a pool, the largest first, so that a large entry is not
    // left to end the staging alone. The flusher makes the staged files durable in batches alongside (one
    // journal commit per file would cost several times the unpacking itself), and all of them are on disk
    // before the manifest pair marks the tree complete.
    const ManifestFileList &fileList = manifest.files();
    FirstRefusal first;
    std::vector<EntryJob> jobs;
    jobs.reserve(fileList.size());
    qint64 total = 0;
    for (qsizetype index = 0; index < qsizetype(fileList.size()); ++index) {
        PackageEntryHeader header;
        const StagingRefusal refused = reader.readEntry(fileList, offer.expandedBytes - total, header);
        if (refused != StagingRefusal::None) {
            first.record(FirstRefusal::headerPlace(index), refused);
            break;
        }
        jobs.push_back({index, header.path, fileList.at(header.path), header.streamOffset, header.storedSize,
                        header.expandedSize});
        total += header.expandedSize;
    }

    // The staging directory comes once every header is judged, before any data is read. A refused header
    // stands before it: with no entry before it nothing is made, and with entries before it (their data
    // is checked first in package order) a directory that cannot be made leaves the header's refusal as
    // the first one known.
    if (jobs.empty() && first.rule() != StagingRefusal::None) return refuse(first.rule());
    StagingDirectory directory(stagingDirectory);
    if (const StagingRefusal refused = directory.make(); refused != StagingRefusal::None)
        return refuse(first.rule() != StagingRefusal::None ? first.rule() : refused);

    std::vector<std::size_t> largestFirst(jobs.size());
    std::iota(largestFirst.begin(), largestFirst.end(), std::size_t(0));
    std::stable_sort(largestFirst.begin(), largestFirst.end(), [&](std::size_t a, std::size_t b) {
        return jobs[a].expandedSize > jobs[b].expandedSize;
    });
    TreeFlusher flusher;
    std::atomic<std::size_t> next{0};
    runOnWorkers(int(std::min<std::size_t>(std::size_t(workerCount()), jobs.size())), [&](int) {
        EntryUnpacker unpacker(packagePath, stagingDirectory, flusher);
        for (std::size_t at = next++; at < jobs.size(); at = next++) {
            const EntryJob &job = jobs[largestFirst[at]];
            const qint64 place = FirstRefusal::dataPlace(job.index);
            if (first.isBefore(place)) continue; // a refusal before it is known: it would never be reported
            QString detail;
            const StagingRefusal refused = unpacker.stage(job, detail);
            if (refused != StagingRefusal::None) first.record(place, refused, std::move(detail));
        }
    });
    if (first.rule() != StagingRefusal::None) return refuse(first.rule(), first.detail());

    if (!reader.atEnd()) return refuse(StagingRefusal::BytesAfterLastEntry);
    if (total != offer.expandedBytes) return refuse(StagingRefusal::TotalBelowOffer);

    QString detail;
    if (const StagingRefusal refused =
            completeStagedRelease(directory, flusher, manifestBytes, signature, detail);
        refused != StagingRefusal::None)
        return refuse(refused, detail);
    return true;
}

} // namespace updater
