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
#include <deque>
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

// The zlib header that deflate writes at the default level with a 32 KiB window.
constexpr char kZlibHeader[2] = {char(0x78), char(0x9c)};
// Each segment is compressed with the 32 KiB before it as its dictionary, all the window deflate may look
// back into, so the segments find the matches one stream would find across their boundaries.
constexpr qint64 kDictionarySize = 32 * 1024;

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

// A raw deflate state (no zlib header or trailer: the writer adds those around the segments).
class Deflater {
  public:
    Deflater() {
        initialised_ =
            deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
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

// What was found wrong with an entry's file; the writer turns it into the sentence.
enum class EntryFault { None, Unreadable, TooLarge, DigestMismatch, CannotCompress };

// One entry to pack, made on the calling thread before any other starts and only read after that.
struct EntryJob {
    QString key;
    QString filePath;
    QByteArray listedDigest;
};

// What the reader found of one entry.
struct EntryState {
    bool started = false;  // expandedSize is known: the writer may write the entry's fields
    bool finished = false; // every segment of the entry is queued; fault and adler32 are final
    qint64 expandedSize = 0;
    quint32 adler32 = 1;
    EntryFault fault = EntryFault::None;
};

// One segment of an entry's content and, once compressed, its deflate blocks: byte-aligned and not final
// (a sync flush ends them) but for the entry's last segment, which ends the stream.
struct Segment {
    std::size_t entry = 0;
    bool last = false;
    std::vector<char> input; // the dictionary (the bytes before the segment, up to 32 KiB), then the segment
    qint64 dictionarySize = 0;
    std::vector<char> output;
    qint64 bytes = 0; // what it holds against the bound: its input and the output's room
    bool done = false;
    bool failed = false;
};

// What the reader, the compressors and the writer share, all under one lock. The reader (a thread of its
// own) reads each entry's file in order, hashes it and queues its segments; the compressors take segments
// in queue order; the writer (the calling thread) writes them in queue order as they are done. The reader
// waits while queued segments hold more than the bound (one is always let through), the compressors wait
// only for segments and the writer only for the oldest one, which a compressor has or will take: so
// every wait ends.
class Pipeline {
  public:
    Pipeline(std::size_t entries, qint64 maxBytesInFlight)
        : entries_(entries), maxInFlight_(maxBytesInFlight) {}

    // The reader's side.
    void startEntry(std::size_t entry, qint64 expandedSize) {
        const std::lock_guard lock(mutex_);
        entries_[entry].expandedSize = expandedSize;
        entries_[entry].started = true;
        writerWake_.notify_one();
    }

    // False when the writing stopped.
    bool queue(Segment segment) {
        std::unique_lock lock(mutex_);
        readerWake_.wait(
            lock, [&] { return stopped_ || segments_.empty() || inFlight_ + segment.bytes <= maxInFlight_; });
        if (stopped_) return false;
        inFlight_ += segment.bytes;
        mostInFlight_ = std::max(mostInFlight_, inFlight_);
        segments_.push_back(std::move(segment));
        compressorsWake_.notify_one();
        return true;
    }

    void finishEntry(std::size_t entry, EntryFault fault, quint32 adler32) {
        const std::lock_guard lock(mutex_);
        entries_[entry].fault = fault;
        entries_[entry].adler32 = adler32;
        entries_[entry].finished = true;
        writerWake_.notify_one();
    }

    void readerDone() {
        const std::lock_guard lock(mutex_);
        readerDone_ = true;
        compressorsWake_.notify_all();
    }

    // The compressors' side: the next segment to compress, which stays in place until it is written; null
    // once no more come.
    Segment *nextToCompress() {
        std::unique_lock lock(mutex_);
        compressorsWake_.wait(
            lock, [&] { return stopped_ || readerDone_ || toCompress_ < written_ + segments_.size(); });
        if (stopped_ || toCompress_ == written_ + segments_.size()) return nullptr;
        return &segments_[toCompress_++ - written_];
    }

    void compressed(Segment &segment) {
        const std::lock_guard lock(mutex_);
        segment.done = true;
        writerWake_.notify_one();
    }

    // The writer's side. Waits until the entry's unpacked size is known, and returns it; none when the
    // entry finished without starting (its file was refused).
    std::optional<qint64> beginEntry(std::size_t entry) {
        std::unique_lock lock(mutex_);
        const EntryState &state = entries_[entry];
        writerWake_.wait(lock, [&] { return state.started || state.finished; });
        return state.started ? std::optional(state.expandedSize) : std::nullopt;
    }

    // The entry's next compressed segment, waiting for it; null once the entry has no more.
    const Segment *nextToWrite(std::size_t entry) {
        std::unique_lock lock(mutex_);
        const auto ofEntry = [&] { return !segments_.empty() && segments_.front().entry == entry; };
        writerWake_.wait(lock, [&] {
            return (ofEntry() && segments_.front().done) || (entries_[entry].finished && !ofEntry());
        });
        return ofEntry() ? &segments_.front() : nullptr;
    }

    // The segment nextToWrite gave is written: it leaves the queue and the bound.
    void written() {
        const std::lock_guard lock(mutex_);
        inFlight_ -= segments_.front().bytes;
        segments_.pop_front();
        ++written_;
        readerWake_.notify_one();
    }

    // Once nextToWrite has given null.
    EntryState entryState(std::size_t entry) {
        const std::lock_guard lock(mutex_);
        return entries_[entry];
    }

    // The writing ends: the reader and the compressors stop at their next step.
    void stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        readerWake_.notify_all();
        compressorsWake_.notify_all();
    }

    // Once every thread has ended: the most bytes the queue held at once.
    qint64 mostInFlight() const { return mostInFlight_; }

  private:
    std::mutex mutex_;
    std::condition_variable readerWake_;
    std::condition_variable compressorsWake_;
    std::condition_variable writerWake_;
    std::vector<EntryState> entries_;
    std::deque<Segment> segments_; // queued and not yet written; references stay valid while queued
    std::size_t written_ = 0;      // segments written (and so gone from the front of the queue)
    std::size_t toCompress_ = 0;   // the next segment a compressor takes, counted like written_
    const qint64 maxInFlight_;
    qint64 inFlight_ = 0;
    qint64 mostInFlight_ = 0;
    bool readerDone_ = false;
    bool stopped_ = false;
};

// Reads every listed file in entry order, once, hashing it (SHA-256 for the listed digest, Adler-32 for the
// stream's trailer) and cutting it into segments of kPackingSegmentSize. It stops at the first entry with
// a fault, which the writer reports when it gets there.
void readEntries(const std::vector<EntryJob> &jobs, Pipeline &pipeline) {
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        const EntryJob &job = jobs[index];
        quint32 adler = 1;
        EntryFault fault = EntryFault::None;
        QFile file(job.filePath);
        if (!QFileInfo(job.filePath).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            fault = EntryFault::Unreadable;
        } else if (const qint64 expanded = file.size(); expanded > kMaxEntryExpandedSize) {
            fault = EntryFault::TooLarge;
        } else {
            pipeline.startEntry(index, expanded);
            platform::Sha256 hash;
            std::vector<char> dictionary;
            qint64 readTotal = 0;
            while (fault == EntryFault::None && readTotal < expanded) {
                const qint64 size = std::min(kPackingSegmentSize, expanded - readTotal);
                Segment segment;
                segment.entry = index;
                segment.last = readTotal + size == expanded;
                segment.dictionarySize = qint64(dictionary.size());
                segment.input = std::move(dictionary);
                segment.input.resize(std::size_t(segment.dictionarySize + size));
                char *const data = segment.input.data() + segment.dictionarySize;
                qint64 got = 0;
                while (got < size) {
                    const qint64 part = file.read(data + got, size - got);
                    if (part <= 0) break;
                    got += part;
                }
                if (got != size) {
                    fault = EntryFault::Unreadable; // the file shrank or failed to read
                    break;
                }
                hash.update(data, size_t(size));
                adler = quint32(adler32_z(adler, reinterpret_cast<const Bytef *>(data), size_t(size)));
                readTotal += size;
                const qint64 kept = std::min(kDictionarySize, qint64(segment.input.size()));
                dictionary.assign(segment.input.end() - kept, segment.input.end());
                segment.bytes = qint64(segment.input.size()) + qint64(compressBound(uLong(size))) + 16;
                if (!pipeline.queue(std::move(segment))) return;
            }
            // One more read proves the file ended where its size said; a file that changed is refused.
            char extra = 0;
            if (fault == EntryFault::None && file.read(&extra, 1) != 0) fault = EntryFault::Unreadable;
            if (fault == EntryFault::None) {
                const auto digest = hash.finish();
                if (QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()),
                                            qsizetype(digest.size()))
                        .toHex() != job.listedDigest)
                    fault = EntryFault::DigestMismatch;
            }
        }
        pipeline.finishEntry(index, fault, adler);
        if (fault != EntryFault::None) break;
    }
    pipeline.readerDone();
}

// Compresses one segment into its deflate blocks: with its dictionary, ending in a sync flush (aligned to
// a byte, not final) or, for the entry's last segment, ending the stream.
bool compressSegment(Deflater &deflater, Segment &segment) {
    if (!deflater.start()) return false;
    z_stream &stream = deflater.stream();
    if (segment.dictionarySize > 0 &&
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(segment.input.data()),
                             uInt(segment.dictionarySize)) != Z_OK)
        return false;
    const qint64 size = qint64(segment.input.size()) - segment.dictionarySize;
    segment.output.resize(std::size_t(compressBound(uLong(size)) + 16));
    stream.next_in = reinterpret_cast<Bytef *>(segment.input.data() + segment.dictionarySize);
    stream.avail_in = uInt(size);
    const int flush = segment.last ? Z_FINISH : Z_SYNC_FLUSH;
    qint64 produced = 0;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef *>(segment.output.data() + produced);
        stream.avail_out = uInt(qint64(segment.output.size()) - produced);
        const int status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR) return false;
        produced = qint64(segment.output.size()) - qint64(stream.avail_out);
        const bool complete = segment.last ? status == Z_STREAM_END : stream.avail_out != 0;
        if (complete) break;
        segment.output.resize(segment.output.size() + std::size_t(kDictionarySize)); // never expected
    }
    segment.output.resize(std::size_t(produced));
    segment.input = {}; // its room is no longer needed, though it stays counted until written
    return true;
}

// Writes the entries in order as their segments are compressed, on the calling thread: each entry's
// fields, the length prefix, the zlib header, the segments, the Adler-32 trailer, then the stored size
// patched in.
class EntryWriter {
  public:
    EntryWriter(QSaveFile &out, Pipeline &pipeline) : out_(out), pipeline_(pipeline) {}

    bool writeEntry(std::size_t index, const EntryJob &job, qint64 &expanded, QString *message) {
        const std::optional<qint64> expandedSize = pipeline_.beginEntry(index);
        if (!expandedSize) return faultSentence(pipeline_.entryState(index).fault, job, message);
        expanded = *expandedSize;
        const QByteArray path = job.key.toUtf8();
        if (!write(bigEndian(qint16(path.size()))) || !write(path))
            return fail(message, kCannotWrite + out_.fileName());
        const qint64 storedSizeAt = out_.pos();
        if (!write(bigEndian(qint64(0))) || !write(bigEndian(expanded)) ||
            !write(bigEndian(quint32(expanded))))
            return fail(message, kCannotWrite + out_.fileName());
        qint64 storedSize = kStoredSizePrefixLength;
        if (expanded > 0) {
            if (!write(QByteArrayView(kZlibHeader, 2))) return fail(message, kCannotWrite + out_.fileName());
            storedSize += 2;
        }
        while (const Segment *segment = pipeline_.nextToWrite(index)) {
            if (segment->failed ||
                !write(QByteArrayView(segment->output.data(), qsizetype(segment->output.size()))))
                return fail(message, kCannotWrite + out_.fileName());
            storedSize += qint64(segment->output.size());
            pipeline_.written();
        }
        const EntryState state = pipeline_.entryState(index);
        if (state.fault != EntryFault::None) return faultSentence(state.fault, job, message);
        if (expanded > 0) {
            if (!write(bigEndian(state.adler32))) return fail(message, kCannotWrite + out_.fileName());
            storedSize += 4;
        }
        if (storedSize > kMaxEntryStoredSize) return faultSentence(EntryFault::TooLarge, job, message);
        const qint64 end = out_.pos();
        if (!out_.seek(storedSizeAt) || !write(bigEndian(storedSize)) || !out_.seek(end))
            return fail(message, kCannotWrite + out_.fileName());
        return true;
    }

  private:
    bool write(QByteArrayView bytes) { return out_.write(bytes.data(), bytes.size()) == bytes.size(); }

    bool faultSentence(EntryFault fault, const EntryJob &job, QString *message) const {
        switch (fault) {
        case EntryFault::TooLarge:
            return fail(message, kListedFileTooLarge + job.key);
        case EntryFault::DigestMismatch:
            return fail(message, kListedFileDigestMismatch + job.key);
        case EntryFault::CannotCompress:
            return fail(message, kCannotWrite + out_.fileName());
        case EntryFault::None:
        case EntryFault::Unreadable:
            break;
        }
        return fail(message, kListedFileUnreadable + job.key);
    }

    QSaveFile &out_;
    Pipeline &pipeline_;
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
    for (const auto &[path, digest] : release.fileList)
        jobs.push_back({path, releaseDirectory + QLatin1Char('/') + path, digest});

    QSaveFile out(packagePath);
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        out.write(kPackageMagic.data(), kPackageMagic.size()) != kPackageMagic.size() ||
        out.write(bigEndian(qint32(manifestBytes.size()))) != 4 ||
        out.write(manifestBytes) != manifestBytes.size() || out.write(signature) != signature.size())
        return fail(message, kCannotWrite + packagePath);

    // The calling thread writes (worker 0), worker 1 reads, the others compress.
    const int compressors = how.compressors > 0 ? how.compressors : workerCount();
    const qint64 bound =
        how.maxBytesInFlight > 0
            ? how.maxBytesInFlight
            : std::min(kMaxPackingBytesInFlight, compressors * kPackingBytesInFlightPerCompressor);
    Pipeline pipeline(jobs.size(), bound);
    bool written = true;
    qint64 expandedTotal = 0;
    runOnWorkers(compressors + 2, [&](int worker) {
        if (worker == 1) return readEntries(jobs, pipeline);
        if (worker > 1) {
            Deflater deflater;
            while (Segment *segment = pipeline.nextToCompress()) {
                segment->failed = !compressSegment(deflater, *segment);
                pipeline.compressed(*segment);
            }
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
