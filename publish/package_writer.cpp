#include "publish/package_writer.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/worker_pool.h"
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

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace updater {

namespace {

const QString kCannotWrite = QStringLiteral("The package cannot be written: ");
const QString kPackageTooLarge = QStringLiteral(
    "The package would be larger than an offer may name (%1 bytes, 1 GiB); nothing was written.");

constexpr qint64 kChunkSize = 256 * 1024;

template <typename Integer> QByteArray bigEndian(Integer value) {
    QByteArray bytes(sizeof(Integer), Qt::Uninitialized);
    auto bits = static_cast<std::make_unsigned_t<Integer>>(value);
    for (qsizetype i = bytes.size() - 1; i >= 0; --i, bits = static_cast<decltype(bits)>(bits >> 8))
        bytes[i] = char(bits & 0xff);
    return bytes;
}

class Deflater {
  public:
    Deflater() { initialised_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Deflater() {
        if (initialised_) deflateEnd(&stream_);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    bool start() { return initialised_ && deflateReset(&stream_) == Z_OK; }
    z_stream &stream() { return stream_; }

  private:
    z_stream stream_{};
    bool initialised_ = false;
};

// What a compressor found wrong with an entry's file; the writer turns it into the sentence.
enum class EntryFault { None, Unreadable, TooLarge, DigestMismatch, CannotCompress };

// One entry to pack, made on the calling thread before any compressor starts and only read after that.
struct EntryJob {
    QString key;
    QString filePath;
    QByteArray listedDigest;
};

// One entry between its compressor and the writer.
struct EntrySlot {
    bool started = false;  // expandedSize is known: the writer may write the entry's fields
    bool finished = false; // no more chunks come; fault and storedSize are final
    qint64 expandedSize = 0;
    qint64 storedSize = 0; // the length prefix and the zlib stream
    EntryFault fault = EntryFault::None;
    std::vector<std::vector<char>> chunks; // the stream's bytes, in order
    std::size_t taken = 0;                 // chunks the writer has taken
};

// What the compressors and the writer share, all of it under one lock. Entries are handed out in order;
// the writer (the calling thread) takes each entry's chunks in order as they come and writes them. A
// compressor waits before it adds a chunk that would pass the bound on the bytes waiting to be written,
// unless its entry is the one being written and the writer has taken every chunk of it so far: then the
// writer needs exactly this chunk next. So the writer never waits for a compressor that waits for it.
class Pipeline {
  public:
    Pipeline(std::size_t entries, qint64 maxBytesInFlight) : slots_(entries), maxInFlight_(maxBytesInFlight) {}

    // The next entry to compress, or the number of entries once all are handed out or the writing stopped.
    std::size_t claim() {
        const std::lock_guard lock(mutex_);
        return stopped_ ? slots_.size() : std::min(next_++, slots_.size());
    }

    void start(std::size_t entry, qint64 expandedSize) {
        const std::lock_guard lock(mutex_);
        slots_[entry].expandedSize = expandedSize;
        slots_[entry].started = true;
        writerWake_.notify_one();
    }

    // Adds a chunk of the entry's stream once there is room; false when the writing stopped.
    bool add(std::size_t entry, std::vector<char> chunk) {
        std::unique_lock lock(mutex_);
        EntrySlot &slot = slots_[entry];
        const qint64 size = qint64(chunk.size());
        compressorsWake_.wait(lock, [&] {
            return stopped_ || inFlight_ + size <= maxInFlight_ ||
                   (entry == writing_ && slot.taken == slot.chunks.size());
        });
        if (stopped_) return false;
        inFlight_ += size;
        mostInFlight_ = std::max(mostInFlight_, inFlight_);
        slot.chunks.push_back(std::move(chunk));
        writerWake_.notify_one();
        return true;
    }

    void finish(std::size_t entry, EntryFault fault, qint64 storedSize) {
        const std::lock_guard lock(mutex_);
        slots_[entry].fault = fault;
        slots_[entry].storedSize = storedSize;
        slots_[entry].finished = true;
        writerWake_.notify_one();
    }

    // A buffer of a whole chunk, from those the writer has written, or a new one.
    std::vector<char> spareChunk() {
        {
            const std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                std::vector<char> chunk = std::move(spare_.back());
                spare_.pop_back();
                return chunk;
            }
        }
        return std::vector<char>(std::size_t(kChunkSize));
    }

    // The writer's side. Makes entry the one being written and waits until its unpacked size is known,
    // which it returns; none when the entry finished without starting (its file was refused).
    std::optional<qint64> beginWriting(std::size_t entry) {
        std::unique_lock lock(mutex_);
        writing_ = entry;
        compressorsWake_.notify_all();
        const EntrySlot &slot = slots_[entry];
        writerWake_.wait(lock, [&] { return slot.started || slot.finished; });
        return slot.started ? std::optional(slot.expandedSize) : std::nullopt;
    }

    // The entry's next chunk, waiting for it; false once the entry is finished and every chunk taken.
    bool takeChunk(std::size_t entry, std::vector<char> &chunk) {
        std::unique_lock lock(mutex_);
        EntrySlot &slot = slots_[entry];
        writerWake_.wait(lock, [&] { return slot.taken < slot.chunks.size() || slot.finished; });
        if (slot.taken == slot.chunks.size()) return false;
        chunk = std::move(slot.chunks[slot.taken++]);
        return true;
    }

    // A chunk taken has been written: its bytes leave the bound, and its buffer may serve again.
    void written(std::vector<char> chunk) {
        const std::lock_guard lock(mutex_);
        inFlight_ -= qint64(chunk.size());
        if (chunk.size() == std::size_t(kChunkSize)) spare_.push_back(std::move(chunk));
        compressorsWake_.notify_all();
    }

    // Once the entry is finished and written: its fault and stored size, and its memory released.
    EntrySlot release(std::size_t entry) {
        const std::lock_guard lock(mutex_);
        return std::exchange(slots_[entry], EntrySlot{});
    }

    // The writing ends early: compressors stop at their next chunk and take no further entry.
    void stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        compressorsWake_.notify_all();
    }

    // Once every thread has ended: the most bytes that waited at once.
    qint64 mostInFlight() const { return mostInFlight_; }

  private:
    std::mutex mutex_;
    std::condition_variable writerWake_;
    std::condition_variable compressorsWake_;
    std::vector<EntrySlot> slots_;
    std::vector<std::vector<char>> spare_;
    std::size_t next_ = 0;
    std::size_t writing_ = 0;
    const qint64 maxInFlight_;
    qint64 inFlight_ = 0;
    qint64 mostInFlight_ = 0;
    bool stopped_ = false;
};

// Compresses entries one after another on the thread that owns it, into the pipeline's chunks. Each entry
// is one zlib stream from a reset state, the file read in chunks of kChunkSize, so its bytes depend on
// the file alone. The file is hashed on the way.
class EntryCompressor {
  public:
    explicit EntryCompressor(Pipeline &pipeline)
        : pipeline_(pipeline), input_(new char[kChunkSize]), output_(pipeline.spareChunk()) {}

    void compress(std::size_t index, const EntryJob &job) {
        qint64 storedSize = kStoredSizePrefixLength;
        const EntryFault fault = compressInto(index, job, storedSize);
        pipeline_.finish(index, fault, storedSize);
    }

  private:
    EntryFault compressInto(std::size_t index, const EntryJob &job, qint64 &storedSize) {
        QFile file(job.filePath);
        if (!QFileInfo(job.filePath).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return EntryFault::Unreadable;
        const qint64 expanded = file.size();
        if (expanded > kMaxEntryExpandedSize) return EntryFault::TooLarge;
        pipeline_.start(index, expanded);

        platform::Sha256 hash;
        qint64 readTotal = 0;
        if (expanded > 0) {
            if (!deflater_.start()) return EntryFault::CannotCompress;
            z_stream &stream = deflater_.stream();
            qint64 used = 0; // bytes of output_ filled
            int flush = Z_NO_FLUSH;
            do {
                const qint64 got = file.read(input_.get(), kChunkSize);
                if (got < 0) return EntryFault::Unreadable;
                hash.update(input_.get(), size_t(got));
                readTotal += got;
                flush = got == 0 || readTotal >= expanded ? Z_FINISH : Z_NO_FLUSH;
                stream.next_in = reinterpret_cast<Bytef *>(input_.get());
                stream.avail_in = uInt(got);
                do {
                    stream.next_out = reinterpret_cast<Bytef *>(output_.data() + used);
                    stream.avail_out = uInt(kChunkSize - used);
                    if (deflate(&stream, flush) == Z_STREAM_ERROR) return EntryFault::CannotCompress;
                    used = kChunkSize - qint64(stream.avail_out);
                    if (used == kChunkSize) {
                        storedSize += used;
                        if (!pipeline_.add(index, std::exchange(output_, pipeline_.spareChunk())))
                            return EntryFault::CannotCompress; // the writing stopped: never reported
                        used = 0;
                    }
                } while (stream.avail_out == 0);
            } while (flush != Z_FINISH);
            if (used > 0) {
                // The stream's last bytes in a buffer of their size; the whole one serves the next entry.
                storedSize += used;
                if (!pipeline_.add(index, std::vector<char>(output_.begin(), output_.begin() + used)))
                    return EntryFault::CannotCompress;
            }
        }
        // One more read proves the file ended where its size said; a file that changed is refused.
        if (readTotal != expanded || file.read(input_.get(), 1) != 0) return EntryFault::Unreadable;
        const auto digest = hash.finish();
        const QByteArray digestHex =
            QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size()))
                .toHex();
        if (digestHex != job.listedDigest) return EntryFault::DigestMismatch;
        if (storedSize > kMaxEntryStoredSize) return EntryFault::TooLarge;
        return EntryFault::None;
    }

    Pipeline &pipeline_;
    const std::unique_ptr<char[]> input_;
    std::vector<char> output_;
    Deflater deflater_;
};

// Writes the entries in order as their compressors deliver them, on the calling thread: each entry's
// fields, its length prefix and stream, then the stored size patched in once the stream is complete.
class EntryWriter {
  public:
    EntryWriter(QSaveFile &out, Pipeline &pipeline) : out_(out), pipeline_(pipeline) {}

    bool writeEntry(std::size_t index, const EntryJob &job, qint64 &expanded, QString *message) {
        if (const std::optional<qint64> expandedSize = pipeline_.beginWriting(index)) {
            expanded = *expandedSize;
            const QByteArray path = job.key.toUtf8();
            storedSizeAt_ = 0;
            if (!write(bigEndian(qint16(path.size()))) || !write(path))
                return fail(message, kCannotWrite + out_.fileName());
            storedSizeAt_ = out_.pos();
            if (!write(bigEndian(qint64(0))) || !write(bigEndian(expanded)) ||
                !write(bigEndian(quint32(expanded))))
                return fail(message, kCannotWrite + out_.fileName());
            std::vector<char> chunk;
            while (pipeline_.takeChunk(index, chunk)) {
                const bool wrote = write(QByteArrayView(chunk.data(), qsizetype(chunk.size())));
                pipeline_.written(std::move(chunk));
                if (!wrote) return fail(message, kCannotWrite + out_.fileName());
            }
        }
        const EntrySlot done = pipeline_.release(index);
        switch (done.fault) {
        case EntryFault::None:
            break;
        case EntryFault::Unreadable:
            return fail(message, kListedFileUnreadable + job.key);
        case EntryFault::TooLarge:
            return fail(message, kListedFileTooLarge + job.key);
        case EntryFault::DigestMismatch:
            return fail(message, kListedFileDigestMismatch + job.key);
        case EntryFault::CannotCompress:
            return fail(message, kCannotWrite + out_.fileName());
        }
        const qint64 end = out_.pos();
        if (!out_.seek(storedSizeAt_) || !write(bigEndian(done.storedSize)) || !out_.seek(end))
            return fail(message, kCannotWrite + out_.fileName());
        return true;
    }

  private:
    bool write(QByteArrayView bytes) { return out_.write(bytes.data(), bytes.size()) == bytes.size(); }

    QSaveFile &out_;
    Pipeline &pipeline_;
    qint64 storedSizeAt_ = 0;
};

} // namespace

bool writePackage(const QString &releaseDirectory, const QString &packagePath, PackageSummary &summary,
                  QString *message) {
    return writePackage(releaseDirectory, packagePath, summary, PackageWriting{}, message);
}

bool writePackage(const QString &releaseDirectory, const QString &packagePath, PackageSummary &summary,
                  const ProgressCallback &progress, QString *message) {
    return writePackage(releaseDirectory, packagePath, summary, PackageWriting{progress}, message);
}

bool writePackage(const QString &releaseDirectory, const QString &packagePath, PackageSummary &summary,
                  const PackageWriting &how, QString *message) {
    SignedRelease release;
    if (!readSignedRelease(releaseDirectory, release, message)) return false;
    const QByteArray &manifestBytes = release.manifestBytes;
    const QByteArray &signature = release.signature;

    std::vector<EntryJob> jobs;
    jobs.reserve(std::size_t(release.fileList.size()));
    for (auto it = release.fileList.begin(); it != release.fileList.end(); ++it)
        jobs.push_back({it.key(), releaseDirectory + QLatin1Char('/') + it.key(), it.value().toString().toUtf8()});

    QSaveFile out(packagePath);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        out.write(kPackageMagic.data(), kPackageMagic.size()) != kPackageMagic.size() ||
        out.write(bigEndian(qint32(manifestBytes.size()))) != 4 ||
        out.write(manifestBytes) != manifestBytes.size() || out.write(signature) != signature.size())
        return fail(message, kCannotWrite + packagePath);

    // The calling thread writes (worker 0); the others compress.
    const int compressors = how.compressors > 0 ? how.compressors : workerCount();
    Pipeline pipeline(jobs.size(), how.maxBytesInFlight);
    bool written = true;
    qint64 expandedTotal = 0;
    runOnWorkers(compressors + 1, [&](int worker) {
        if (worker > 0) {
            EntryCompressor compressor(pipeline);
            for (std::size_t index = pipeline.claim(); index < jobs.size(); index = pipeline.claim())
                compressor.compress(index, jobs[index]);
            return;
        }
        EntryWriter writer(out, pipeline);
        for (std::size_t index = 0; written && index < jobs.size(); ++index) {
            qint64 expanded = 0;
            written = writer.writeEntry(index, jobs[index], expanded, message);
            expandedTotal += expanded;
            // The offer's bound on the package's size is known before the package is: stop as soon as it
            // is passed instead of writing a package no client takes.
            if (written && out.pos() > kMaxPackageSize)
                written = fail(message, kPackageTooLarge.arg(kMaxPackageSize));
            if (written && how.progress) how.progress(qint64(index) + 1, expandedTotal);
        }
        pipeline.stop();
    });
    if (how.mostBytesInFlight) *how.mostBytesInFlight = pipeline.mostInFlight();
    if (!written) return false;
    // The flush writes the last buffered bytes while a failure can still cancel the file: the commit alone
    // would not notice that writing them failed.
    if (!out.flush() || !out.commit()) return fail(message, kCannotWrite + packagePath);

    const QByteArray packageDigest = fileSha256Hex(packagePath);
    const qint64 packageSize = QFileInfo(packagePath).size();
    if (packageDigest.isEmpty()) return fail(message, kCannotWrite + packagePath);
    summary = PackageSummary{packageSize, packageDigest, expandedTotal};
    return true;
}

} // namespace updater
