#include "package/delta_staging.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "base/worker_pool.h"
#include "package/delta_format.h"
#include "package/delta_reader.h"
#include "package/diff_application.h"
#include "package/hashing_writer.h"
#include "package/staging_steps.h"
#include "package/tree_flusher.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryFile>

// For ZSTD_createDCtx_advanced: a decoder whose memory comes from the allocator below. It belongs to zstd's
// advanced API, which Debian's shared library exports and the cross build links statically.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace updater {

namespace {

constexpr qint64 kInputSize = 128 * 1024;

// At most this many takes are copied from one read of an installed file, so that the files held open stay
// few however many new paths share one content; any further takes of it are copied on their own, as
// patches and full entries are made.
constexpr qsizetype kMaxCopiesPerRead = 16;

struct DecoderDeleter {
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// A decoder's memory. Its window (as large as the patched file, up to 2^kMaxDeltaWindowLog) is filled once
// per patch, so it comes from the platform's large buffers, which the system can back with large pages: a
// 140 MB window then costs a few dozen page faults instead of tens of thousands. Each block starts with its
// total size, so that it goes back the way it came.
constexpr std::size_t kLargeAllocation = std::size_t(2) << 20;
constexpr std::size_t kBlockHeader = 16; // keeps the 16-byte alignment of malloc

void *allocateForDecoder(void *, std::size_t size) {
    const std::size_t total = size + kBlockHeader;
    void *const block = total >= kLargeAllocation ? platform::allocateLargeBuffer(total) : std::malloc(total);
    if (!block) return nullptr;
    std::memcpy(block, &total, sizeof total);
    return static_cast<char *>(block) + kBlockHeader;
}

void releaseForDecoder(void *, void *address) {
    if (!address) return;
    void *const block = static_cast<char *>(address) - kBlockHeader;
    std::size_t total = 0;
    std::memcpy(&total, block, sizeof total);
    if (total >= kLargeAllocation)
        platform::releaseLargeBuffer(block, total);
    else
        std::free(block);
}

constexpr ZSTD_customMem kDecoderMemory{allocateForDecoder, releaseForDecoder, nullptr};

// Produces entries one at a time on the thread that owns it, each through its own delta handle, buffer,
// decoder and StagedFileWriter.
class EntryBuilder {
  public:
    EntryBuilder(const QString &deltaPath, const QString &installRoot, const QString &stagingDirectory,
                 TreeFlusher &flusher, std::mutex &patchTurn)
        : delta_(deltaPath), installRoot_(installRoot), patchTurn_(patchTurn), input_(new char[kInputSize]),
          decoder_(ZSTD_createDCtx_advanced(kDecoderMemory)),
          file_(stagingDirectory, flusher, HashingWriter::Sums::Sha256) {
        // A delta that cannot be opened again reads as cut short at the first entry with data.
        (void)delta_.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    // Makes the entry through the staged-file step (package/staging_steps.h).
    StagingRefusal build(const DeltaEntry &entry, QString &detail) {
        file_.begin(entry.path, entry.expandedSize, entry.digest);
        StagingRefusal refused = StagingRefusal::None;
        if (entry.kind == DeltaEntryKind::Take) {
            refused = copyInstalled(entry);
        } else if (entry.kind == DeltaEntryKind::Full) {
            refused = decode(entry, nullptr, 0, kMaxFullWindowLog);
        } else {
            const std::lock_guard turn(patchTurn_);
            QFile base(installRoot_ + QLatin1Char('/') + entry.source);
            if (!base.open(QIODevice::ReadOnly)) {
                refused = StagingRefusal::SourceUnreadable;
            } else if (base.size() > kMaxPatchBaseSize) {
                refused = StagingRefusal::BaseTooLarge;
            } else {
                const qint64 size = base.size();
                uchar *mapped = size > 0 ? base.map(0, size) : nullptr;
                // The whole base is read, mostly in order: its pages are mapped at once, not one fault each.
                if (mapped) platform::prefetchMappedView(mapped, std::size_t(size));
                if (size > 0 && !mapped)
                    refused = StagingRefusal::SourceUnreadable;
                else if (entry.kind == DeltaEntryKind::Diff)
                    refused = applyDiffEntry(entry, mapped, size);
                else
                    refused = decode(entry, mapped, size, kMaxDeltaWindowLog);
                if (mapped) base.unmap(mapped);
            }
        }
        (void)file_.finish();
        if (refused != StagingRefusal::None) return refused;
        return file_.commit(detail);
    }

  private:
    // The installed file, copied as it is read; it is proven by its digest like every other file.
    StagingRefusal copyInstalled(const DeltaEntry &entry) {
        QFile source(installRoot_ + QLatin1Char('/') + entry.source);
        if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return StagingRefusal::SourceUnreadable;
        for (;;) {
            char *const output = file_.nextBuffer();
            const qint64 room =
                std::min(HashingWriter::kChunkSize, entry.expandedSize + 1 - file_.produced());
            const qint64 got = source.read(output, room);
            if (got < 0) return StagingRefusal::SourceUnreadable;
            file_.submit(output, got);
            if (got == 0 || file_.produced() > entry.expandedSize) return StagingRefusal::None;
        }
    }

    StagingRefusal applyDiffEntry(const DeltaEntry &entry, const uchar *base, qint64 baseSize) {
        if (!diffStreams_) diffStreams_ = std::make_unique<DiffStreams>();
        const DiffOutput output{HashingWriter::kChunkSize, [this] { return file_.nextBuffer(); },
                                [this](const char *chunk, qint64 size) { file_.submit(chunk, size); }};
        return applyDiff(delta_, entry, base, baseSize, kMaxFullWindowLog, *diffStreams_, output);
    }

    // Decodes the entry's one zstd frame (with prefix as its dictionary when given) into the writer. The
    // frame must end exactly at the end of the entry's data and produce no more than its unpacked size.
    StagingRefusal decode(const DeltaEntry &entry, const void *prefix, qint64 prefixSize, int windowLog) {
        ZSTD_DCtx *const decoder = decoder_.get();
        if (!decoder || ZSTD_isError(ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters)) ||
            ZSTD_isError(ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, windowLog)) ||
            (prefix && ZSTD_isError(ZSTD_DCtx_refPrefix(decoder, prefix, size_t(prefixSize)))))
            return StagingRefusal::FrameDamaged;
        if (!delta_.seek(entry.dataOffset)) return StagingRefusal::StoredDataPastEndOfFile;
        qint64 inputLeft = entry.dataSize;
        ZSTD_inBuffer in{input_.get(), 0, 0};
        for (;;) {
            if (in.pos == in.size && inputLeft > 0) {
                const qint64 got = delta_.read(input_.get(), std::min(kInputSize, inputLeft));
                if (got <= 0)
                    return StagingRefusal::StoredDataPastEndOfFile; // the file shrank since it was checked
                in = ZSTD_inBuffer{input_.get(), size_t(got), 0};
                inputLeft -= got;
            }
            char *const output = file_.nextBuffer();
            const qint64 room =
                std::min(HashingWriter::kChunkSize, entry.expandedSize + 1 - file_.produced());
            ZSTD_outBuffer out{output, size_t(room), 0};
            const size_t status = ZSTD_decompressStream(decoder, &out, &in);
            file_.submit(output, qint64(out.pos));
            if (ZSTD_isError(status))
                return ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge
                           ? StagingRefusal::WindowTooLarge
                           : StagingRefusal::FrameDamaged;
            if (file_.produced() > entry.expandedSize) return StagingRefusal::FrameSizeMismatch;
            if (status == 0) break; // the frame is complete
            if (in.pos == in.size && inputLeft == 0 && out.pos < out.size)
                return StagingRefusal::FrameDamaged; // the frame needs input that is not there
        }
        if (in.pos != in.size || inputLeft != 0) return StagingRefusal::BytesAfterFrame;
        if (file_.produced() != entry.expandedSize) return StagingRefusal::FrameSizeMismatch;
        return StagingRefusal::None;
    }

    QFile delta_;
    const QString installRoot_;
    std::mutex &patchTurn_;
    const std::unique_ptr<char[]> input_;
    const std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder_;
    std::unique_ptr<DiffStreams> diffStreams_; // made at the first diff entry
    StagedFileWriter file_;
};

// Makes take entries from the read of the installed tree's verification: each block of an installed file
// is written to the temporary file of every take of it as soon as it is hashed, and a take gets its final
// name only when the read ends intact (the content has the installed manifest's digest) and that digest
// and the number of bytes are the new manifest's entry. A take's file never holds more than its size and
// one byte. Each source file is read by one verification worker, which alone touches its copies.
class TakeCopier final : public ListedFileReader {
  public:
    TakeCopier(const QString &stagingDirectory, const QList<DeltaEntry> &entries, TreeFlusher &flusher,
               FirstRefusal &first)
        : stagingDirectory_(stagingDirectory), entries_(entries), flusher_(flusher), first_(first) {
        for (qsizetype index = 0; index < entries.size(); ++index) {
            const DeltaEntry &entry = entries.at(index);
            if (entry.kind != DeltaEntryKind::Take) continue;
            if (!sourceIndex_.contains(entry.source)) {
                sourceIndex_.insert(entry.source, qsizetype(sources_.size()));
                sources_.emplace_back();
            }
            Source &source = sources_[std::size_t(sourceIndex_.value(entry.source))];
            if (qsizetype(source.copies.size()) == kMaxCopiesPerRead) continue;
            source.copies.push_back({index, nullptr, 0, false});
            copied_.insert(index);
        }
    }

    // Whether the entry is made here; the others are the entry builders'.
    bool copies(qsizetype index) const { return copied_.contains(index); }

    bool begin(const QString &key) override {
        Source *const source = find(key);
        if (!source) return false;
        for (TakeCopy &copy : source->copies) {
            copy.file = openStagedFile(stagingDirectory_ + QLatin1Char('/') + entries_.at(copy.entry).path);
            copy.saved = copy.file != nullptr;
        }
        return true;
    }

    void block(const QString &key, const char *data, qint64 size) override {
        Source &source = *find(key);
        if (source.head.size() < 4) source.head.append(data, std::min<qint64>(size, 4 - source.head.size()));
        for (TakeCopy &copy : source.copies) {
            // One byte past the size is enough to know the content is too long.
            const qint64 room = entries_.at(copy.entry).expandedSize + 1 - copy.written;
            const qint64 part = std::min(size, room);
            if (part <= 0) continue;
            if (copy.saved) copy.saved = copy.file->write(data, part) == part && copy.file->flush();
            copy.written += part;
        }
    }

    void end(const QString &key, bool intact, const QByteArray &sha256Hex) override {
        Source &source = *find(key);
        source.ended = true;
        for (TakeCopy &copy : source.copies) {
            std::unique_ptr<QTemporaryFile> file = std::move(copy.file); // removed unless committed
            // Content that is not the installed manifest's fails the installed tree, which decides.
            if (!intact) continue;
            const DeltaEntry &entry = entries_.at(copy.entry);
            // The bytes written are the source's (no more than the entry's size and one byte), whose
            // SHA-256 the verification has just computed.
            const StagedContent content{entry.path,   entry.expandedSize, entry.digest,
                                        copy.written, sha256Hex,          source.head};
            QString detail;
            if (const StagingRefusal refused = commitStagedFile(std::move(file), copy.saved,
                                                                stagingDirectory_, content, flusher_, detail);
                refused != StagingRefusal::None)
                first_.record(FirstRefusal::dataPlace(copy.entry), refused, std::move(detail));
        }
    }

    // After a verification that succeeded every source has been read; a take whose source was not read
    // (which would be a fault of this program) is refused rather than left unmade.
    void refuseUnread() {
        for (const Source &source : sources_)
            for (const TakeCopy &copy : source.copies)
                if (!source.ended)
                    first_.record(FirstRefusal::dataPlace(copy.entry), StagingRefusal::SourceUnreadable, {});
    }

  private:
    struct TakeCopy {
        qsizetype entry = 0;
        std::unique_ptr<QTemporaryFile> file; // open from begin to end, unless it could not be made
        qint64 written = 0;                   // content handed over, at most the entry's size and one byte
        bool saved = false;                   // the file was made and every write reached it
    };
    struct Source {
        std::vector<TakeCopy> copies;
        QByteArray head; // the content's first bytes, to tell programs
        bool ended = false;
    };

    Source *find(const QString &key) {
        const auto at = sourceIndex_.constFind(key); // never detaches: workers look up at once
        return at == sourceIndex_.constEnd() ? nullptr : &sources_[std::size_t(at.value())];
    }
    const QString stagingDirectory_;
    const QList<DeltaEntry> &entries_;
    TreeFlusher &flusher_;
    FirstRefusal &first_;
    // Filled before the read and never resized during it, so that workers only look things up.
    QHash<QString, qsizetype> sourceIndex_;
    std::vector<Source> sources_;
    QSet<qsizetype> copied_;
};

bool stageDeltaInto(const TrustAnchor &anchor, const QString &deltaPath, const QString &installRoot,
                    const QString &stagingDirectory, const UpdateOffer &offer, const DeltaOffer &delta,
                    StagingRefusal &rule, QString &detail) {
    const auto refuse = [&](StagingRefusal why, const QString &what = {}) {
        rule = why;
        detail = what;
        return false;
    };
    QFile file(deltaPath);
    if (!file.open(QIODevice::ReadOnly)) return refuse(StagingRefusal::PackageUnreadable);
    if (file.size() != delta.sizeBytes) return refuse(StagingRefusal::PackageSizeMismatch);
    if (fileSha256Hex(deltaPath) != delta.sha256) return refuse(StagingRefusal::PackageDigestMismatch);

    VerifiedManifest installed;
    // The delta's base is the release already installed; what the delta carries is proven as new, below.
    if (QString treeMessage; !loadInstalledManifest(anchor, ReleasePurpose::Installed, installRoot, installed,
                                                    nullptr, &treeMessage))
        return refuse(StagingRefusal::InstalledTreeInvalid, treeMessage);
    // The installed files are proven by the same read that copies the takes, below. Until then a refusal
    // stands only once they are proven: a damaged installed tree decides over anything the delta breaks.
    const auto refuseUnlessTreeFails = [&](StagingRefusal why, const QString &what = {}) {
        if (QString treeMessage; !verifyListedFiles(installRoot, installed, nullptr, nullptr, &treeMessage))
            return refuse(StagingRefusal::InstalledTreeInvalid, treeMessage);
        return refuse(why, what);
    };
    // The new manifest travels as a patch against the installed manifest's verified bytes; their digest is
    // the delta's from digest.
    const QByteArray &installedManifestBytes = installed.bytes();
    const QByteArray &installedDigest = installed.sha256Hex();
    if (installedDigest != delta.fromManifestSha256)
        return refuseUnlessTreeFails(StagingRefusal::InstalledNotBase);

    DeltaReader reader(file);
    DeltaHead head;
    const StagingRefusal headRefused = reader.readHead(head, installedManifestBytes);
    if (headRefused == StagingRefusal::BadMagic) return refuseUnlessTreeFails(headRefused);
    if (head.fromManifestSha256 != installedDigest)
        return refuseUnlessTreeFails(StagingRefusal::InstalledNotBase);
    if (headRefused != StagingRefusal::None) return refuseUnlessTreeFails(headRefused);
    const QByteArray &manifestBytes = head.manifestBytes;
    const QByteArray &signature = head.signature;
    if (sha256Hex(manifestBytes) != offer.manifestSha256)
        return refuseUnlessTreeFails(StagingRefusal::ManifestDigestMismatch);
    VerifiedManifest manifest;
    if (!loadReleaseManifest(anchor, ReleasePurpose::New, manifestBytes, signature, manifest))
        return refuseUnlessTreeFails(StagingRefusal::ManifestNotVerified);
    if (const StagingRefusal refused = checkReleaseIdentity(manifest, offer); refused != StagingRefusal::None)
        return refuseUnlessTreeFails(refused);

    // Every header is judged before any file is made.
    const ManifestFileList &installedList = installed.files();
    QHash<QByteArray, QString> installedByDigest;
    for (const auto &[path, digest] : installedList)
        installedByDigest.insert(digest, path);
    const DeltaEntryRules rules{manifest.files(), &installedList, &installedByDigest};
    QList<DeltaEntry> entries;
    entries.reserve(rules.newList.size());
    qint64 total = 0;
    while (!reader.atEnd()) {
        if (std::size_t(entries.size()) == rules.newList.size())
            return refuseUnlessTreeFails(StagingRefusal::BytesAfterLastEntry);
        DeltaEntry entry;
        const StagingRefusal refused = reader.readEntry(rules, delta.expandedBytes - total, entry);
        if (refused != StagingRefusal::None) return refuseUnlessTreeFails(refused);
        total += entry.expandedSize;
        entries.append(std::move(entry));
    }
    // The files with no entry, in the file list's order, after the entries: each is the installed file
    // at the same path, which must have the new list's digest. Its size is the installed file's (the
    // read below proves its content).
    for (const auto &[path, digest] : rules.newList) {
        if (reader.hasEntry(path)) continue;
        if (const auto installedFile = installedList.find(path);
            installedFile == installedList.end() || installedFile->second != digest)
            return refuseUnlessTreeFails(StagingRefusal::KeptNotInstalled);
        DeltaEntry kept;
        kept.path = path;
        kept.kind = DeltaEntryKind::Take;
        kept.digest = digest;
        kept.takeSha256 = kept.digest;
        kept.source = path;
        kept.expandedSize = QFileInfo(installRoot + QLatin1Char('/') + path).size();
        if (kept.expandedSize > delta.expandedBytes - total)
            return refuseUnlessTreeFails(StagingRefusal::TotalAboveOffer);
        total += kept.expandedSize;
        entries.append(std::move(kept));
    }
    if (total != delta.expandedBytes) return refuseUnlessTreeFails(StagingRefusal::TotalBelowOffer);

    StagingDirectory directory(stagingDirectory);
    if (const StagingRefusal refused = directory.make(); refused != StagingRefusal::None)
        return refuseUnlessTreeFails(refused);

    // One pass over the installed tree proves it and copies the takes; alongside it the entry builders
    // make the patches, the full entries and any takes beyond what one read copies, the largest first, so
    // that a large patch runs beside the read instead of ending the staging alone. An entry after a known
    // refusal is skipped: it could never be the one reported.
    TreeFlusher flusher;
    std::mutex patchTurn;
    FirstRefusal first;
    TakeCopier copier(stagingDirectory, entries, flusher, first);
    QList<qsizetype> built;
    for (qsizetype index = 0; index < entries.size(); ++index)
        if (!copier.copies(index)) built.append(index);
    std::stable_sort(built.begin(), built.end(), [&](qsizetype a, qsizetype b) {
        return entries.at(a).expandedSize > entries.at(b).expandedSize;
    });
    bool treeIntact = false;
    QString treeMessage;
    runOnWorkers(2, [&](int task) {
        if (task == 0) {
            treeIntact = verifyListedFiles(installRoot, installed, &copier, nullptr, &treeMessage);
            return;
        }
        std::atomic<qsizetype> next{0};
        runOnWorkers(workerCount(), [&](int) {
            EntryBuilder builder(deltaPath, installRoot, stagingDirectory, flusher, patchTurn);
            for (qsizetype at = next++; at < built.size(); at = next++) {
                const qsizetype index = built.at(at);
                const qint64 place = FirstRefusal::dataPlace(index);
                if (first.isBefore(place)) continue;
                QString what;
                const StagingRefusal refused = builder.build(entries.at(index), what);
                if (refused != StagingRefusal::None) first.record(place, refused, std::move(what));
            }
        });
    });
    if (!treeIntact) return refuse(StagingRefusal::InstalledTreeInvalid, treeMessage);
    copier.refuseUnread();
    if (first.rule() != StagingRefusal::None) return refuse(first.rule(), first.detail());

    QString what;
    if (const StagingRefusal refused =
            completeStagedRelease(directory, flusher, manifestBytes, signature, what);
        refused != StagingRefusal::None)
        return refuse(refused, what);
    return true;
}

} // namespace

bool stageDelta(const TrustAnchor &anchor, const QString &deltaPath, const QString &installRoot,
                const QString &stagingDirectory, const UpdateOffer &offer, const DeltaOffer &delta,
                StagingRefusal *refusal, QString *message) {
    if (refusal) *refusal = StagingRefusal::None;
    StagingRefusal rule = StagingRefusal::None;
    QString detail;
    if (stageDeltaInto(anchor, deltaPath, installRoot, stagingDirectory, offer, delta, rule, detail))
        return true;
    if (refusal) *refusal = rule;
    return fail(message, stagingSentence(StagedFrom::Delta, rule, detail));
}

} // namespace updater
