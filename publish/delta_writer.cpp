#include "publish/delta_writer.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "base/worker_pool.h"
#include "package/delta_format.h"
#include "package/delta_staging.h"
#include "publish/binary_diff.h"
#include "publish/difference_encoder.h"
#include "publish/signed_release.h"
#include "release/manifest.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <zstd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace updater {

namespace {

const QString kCannotCompress = QStringLiteral("zstd could not compress a listed file: ");
const QString kCannotWrite = QStringLiteral("The delta cannot be written: ");
const QString kDeltaTooLarge = QStringLiteral(
    "The delta would be larger than an offer may name (%1 bytes, 1 GiB); nothing was written.");

// High enough to make patches small, low enough to pack a release in seconds per changed file.
constexpr int kCompressionLevel = 9;
// A diff's streams are mostly zeros and runs; a high level costs little on them.
constexpr int kDiffStreamLevel = 19;
constexpr int kManifestLevel = 19;
// Patches of files up to this size are also tried at the high level (a few seconds at most each).
constexpr qint64 kHighLevelPatchSize = 4 << 20;
constexpr int kHighPatchLevel = 19;
// Changed files made at once: each holds both contents, and a diff its suffix array (about 14 bytes per
// byte of the old file).
constexpr int kMaxDiffWorkers = 2;

// The whole file, which must have the listed digest.
bool readListedFile(const QString &directory, const QString &key, const QByteArray &digest,
                    QByteArray &content, QString *message) {
    QFile file(directory + QLatin1Char('/') + key);
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly))
        return fail(message, kListedFileUnreadable + key);
    // Checked before readAll, so that an oversized file is never loaded into memory.
    if (file.size() > kMaxEntryExpandedSize) return fail(message, kListedFileTooLarge + key);
    content = file.readAll();
    // readAll reports no error of its own: a short read shows as a size that differs, and a file
    // that grew meanwhile as one not at its end.
    if (content.size() != file.size() || !file.atEnd()) return fail(message, kListedFileUnreadable + key);
    if (sha256Hex(content) != digest) return fail(message, kListedFileDigestMismatch + key);
    return true;
}

struct CompressorDeleter {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// One zstd frame of content at level, with base as its prefix when given, and a window log of at most
// windowLog; empty when zstd fails.
QByteArray compress(ZSTD_CCtx *compressor, QByteArrayView content, const QByteArray *base, int level,
                    int windowLog = kMaxFullWindowLog) {
    if (base) {
        // The window must reach from the end of the output back to the start of the base.
        const quint64 reach = quint64(base->size() + content.size()) | 1024;
        windowLog = std::min(windowLog, int(std::bit_width(reach - 1)));
    }
    QByteArray frame(qsizetype(ZSTD_compressBound(size_t(content.size()))), Qt::Uninitialized);
    if (ZSTD_isError(ZSTD_CCtx_reset(compressor, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(compressor, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(compressor, ZSTD_c_windowLog, windowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(compressor, ZSTD_c_enableLongDistanceMatching, base ? 1 : 0)) ||
        (base && ZSTD_isError(ZSTD_CCtx_refPrefix(compressor, base->constData(), size_t(base->size())))))
        return {};
    const size_t size = ZSTD_compress2(compressor, frame.data(), size_t(frame.size()), content.data(),
                                       size_t(content.size()));
    if (ZSTD_isError(size)) return {};
    frame.truncate(qsizetype(size));
    return frame;
}

// A diff entry's three streams, or nothing when the diff ran past its time or zstd failed.
struct DiffFrames {
    QByteArray control, difference, extra;
    DifferenceCoding differenceCoding = DifferenceCoding::Zstd;
    qint64 size() const { return control.size() + difference.size() + extra.size(); }
};

bool diffFrames(ZSTD_CCtx *compressor, const QByteArray &base, const QByteArray &content,
                std::chrono::steady_clock::time_point deadline, bool mayModel, bool mustModel,
                DiffFrames &frames) {
    BinaryDiff diff;
    if (!makeBinaryDiff(base, content, deadline, diff)) return false;
    frames.control = compress(compressor, diff.control, nullptr, kDiffStreamLevel);
    frames.difference = compress(compressor, diff.difference, nullptr, kDiffStreamLevel);
    frames.extra = compress(compressor, diff.extra, nullptr, kDiffStreamLevel);
    // The modelled coding sees the old bytes, which zstd cannot; the smaller is kept, so that it never
    // costs more than zstd alone.
    if (QByteArray modelled = mayModel ? encodeModelledDifference(base, diff) : QByteArray();
        mayModel && !frames.difference.isEmpty() &&
        (mustModel || modelled.size() < frames.difference.size())) {
        frames.difference = std::move(modelled);
        frames.differenceCoding = DifferenceCoding::Modelled;
    }
    return !frames.control.isEmpty() && !frames.difference.isEmpty() && !frames.extra.isEmpty();
}

const char *kindName(DeltaEntryKind kind) {
    switch (kind) {
    case DeltaEntryKind::Take:
        return "take";
    case DeltaEntryKind::Patch:
        return "patch";
    case DeltaEntryKind::Full:
        return "full";
    case DeltaEntryKind::Diff:
        return "diff";
    }
    return "";
}

// One changed file's entry, chosen and made (the heavy part, run for several files at once).
struct PreparedEntry {
    qint64 size = 0;
    DeltaChoice choice;
    QByteArray frame; // full or patch
    DiffFrames diff;
    QString error; // the sentence when the file could not be read or compressed
};

void prepareEntry(ZSTD_CCtx *compressor, const QString &oldDirectory, const QString &newDirectory,
                  const QString &key, const QByteArray &digest, const ManifestFileList &oldList,
                  const DeltaWriterOptions &options, bool mayModel, PreparedEntry &entry) {
    QByteArray content;
    if (!readListedFile(newDirectory, key, digest, content, &entry.error)) return;
    entry.size = content.size();
    DeltaChoice &choice = entry.choice;
    choice = DeltaChoice{key, DeltaEntryKind::Full, -1, -1, -1, {}};
    QByteArray &frame = entry.frame;
    frame = compress(compressor, content, nullptr, kCompressionLevel);
    if (frame.isEmpty()) {
        entry.error = kCannotCompress + key;
        return;
    }
    choice.fullSize = frame.size();
    QByteArray base;
    DiffFrames &diff = entry.diff;
    const auto oldEntry = oldList.find(key);
    const QString oldDigest = oldEntry == oldList.end() ? QString() : QString::fromLatin1(oldEntry->second);
    const qint64 baseSize = QFileInfo(oldDirectory + QLatin1Char('/') + key).size();
    if (oldDigest.isEmpty()) {
        choice.why = QStringLiteral("no old file at this path");
    } else if (baseSize > kMaxPatchBaseSize) {
        choice.why = QStringLiteral("the old file is too large to patch from");
    } else if (!readListedFile(oldDirectory, key, oldDigest.toUtf8(), base, nullptr)) {
        choice.why = QStringLiteral("the old file does not match its manifest");
    } else {
        QByteArray patch = compress(compressor, content, &base, kCompressionLevel, kMaxDeltaWindowLog);
        // Where a file is small, the highest level costs little and often takes a few per cent more off.
        if (!patch.isEmpty() && content.size() <= kHighLevelPatchSize) {
            const QByteArray higher =
                compress(compressor, content, &base, kHighPatchLevel, kMaxDeltaWindowLog);
            if (!higher.isEmpty() && higher.size() < patch.size()) patch = higher;
        }
        if (!patch.isEmpty()) choice.patchSize = patch.size();
        const bool patchWins = !patch.isEmpty() && patch.size() < frame.size();
        if (!patch.isEmpty() && (patchWins || options.onlyKind == DeltaEntryKind::Patch)) {
            frame = patch;
            choice.kind = DeltaEntryKind::Patch;
        }
        const auto deadline = std::chrono::steady_clock::now() + kDiffTimeBudget;
        if (options.onlyKind == DeltaEntryKind::Patch) {
            choice.why = QStringLiteral("patches only");
        } else if (base.isEmpty()) {
            choice.why = QStringLiteral("the old file is empty");
        } else if (!diffFrames(compressor, base, content, deadline, mayModel,
                               options.onlyCoding == DifferenceCoding::Modelled, diff)) {
            choice.why = QStringLiteral("the diff took longer than its time budget");
            diff = {};
        } else {
            choice.diffSize = diff.size();
            if (diff.size() < frame.size() || options.onlyKind == DeltaEntryKind::Diff) {
                choice.kind = DeltaEntryKind::Diff;
                if (options.onlyKind) choice.why = QStringLiteral("diffs only");
            }
        }
        if (choice.why.isEmpty()) choice.why = QStringLiteral("the smallest");
    }
    if (choice.kind != DeltaEntryKind::Diff) diff = {};
    const qint64 dataSize = choice.kind == DeltaEntryKind::Diff ? diff.size() : frame.size();
    if (dataSize > kMaxDeltaDataSize) entry.error = kListedFileTooLarge + key;
}

} // namespace

QString deltaKindName(DeltaEntryKind kind) {
    return QString::fromLatin1(kindName(kind));
}

bool writeDelta(const QString &oldDirectory, const QString &newDirectory, const QString &deltaPath,
                DeltaSummary &summary, const ProgressCallback &progress, QString *message,
                const DeltaWriterOptions &options) {
    SignedRelease from;
    SignedRelease to;
    if (!readSignedRelease(oldDirectory, from, message) || !readSignedRelease(newDirectory, to, message))
        return false;
    QHash<QByteArray, QString> oldByDigest;
    for (const auto &[path, digest] : from.fileList)
        oldByDigest.insert(digest, path);
    // The old release's digest for a path; none when it lists no such file.
    const auto oldDigestOf = [&](const QString &path) -> std::optional<QByteArray> {
        const auto old = from.fileList.find(path);
        if (old == from.fileList.end()) return std::nullopt;
        return old->second;
    };

    QSaveFile file(deltaPath);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) return fail(message, kCannotWrite + deltaPath);
    QDataStream out(&file);
    const QByteArray fromDigest = sha256Hex(from.manifestBytes);
    out.writeRawData(kDeltaMagic.data(), int(kDeltaMagic.size()));
    out.writeRawData(fromDigest.constData(), int(fromDigest.size()));
    const std::unique_ptr<ZSTD_CCtx, CompressorDeleter> compressor(ZSTD_createCCtx());
    // A patch against the installed manifest: most of a manifest is digests, which nothing but the old
    // manifest holds, and a release changes a few of them. The highest level costs a second at most on
    // the largest (both manifests fit the window: 2 x kMaxManifestLength is 2^kMaxManifestWindowLog).
    const QByteArray packedManifest = compress(compressor.get(), to.manifestBytes, &from.manifestBytes,
                                               kManifestLevel, kMaxManifestWindowLog);
    if (packedManifest.isEmpty() || packedManifest.size() > kMaxPackedManifestLength)
        return fail(message, kCannotCompress + kReleaseManifestFileName);
    out << qint32(to.manifestBytes.size()) << qint32(packedManifest.size());
    out.writeRawData(packedManifest.constData(), int(packedManifest.size()));
    out.writeRawData(to.signature.constData(), int(to.signature.size()));
    const auto writePath = [&](const QString &path) {
        const QByteArray bytes = path.toUtf8();
        out << qint16(bytes.size());
        out.writeRawData(bytes.constData(), int(bytes.size()));
    };

    // The changed files' entries are made first, a few at once, each worker with its own compressor; then
    // everything is written in the manifest's order.
    QStringList changed;
    for (const auto &[path, digest] : to.fileList)
        if (oldDigestOf(path) != digest && !oldByDigest.contains(digest)) changed.append(path);
    std::vector<PreparedEntry> prepared(std::size_t(changed.size()));
    // Which may have their difference modelled, decided before the work is shared out so that the delta's
    // bytes never depend on which worker finishes first.
    std::vector<bool> mayModel(std::size_t(changed.size()));
    for (qint64 at = 0, granted = 0; at < changed.size(); ++at) {
        const qint64 size = QFileInfo(newDirectory + QLatin1Char('/') + changed.at(at)).size();
        mayModel[std::size_t(at)] = options.onlyCoding ? options.onlyCoding == DifferenceCoding::Modelled
                                                       : size <= options.modelledDifferenceBudget - granted;
        if (mayModel[std::size_t(at)]) granted += size;
    }
    std::atomic<qsizetype> claimed{0};
    runOnWorkers(std::min(workerCount(), kMaxDiffWorkers), [&](int) {
        const std::unique_ptr<ZSTD_CCtx, CompressorDeleter> own(ZSTD_createCCtx());
        for (qsizetype at = claimed++; at < changed.size(); at = claimed++) {
            const QString &key = changed.at(at);
            prepareEntry(own.get(), oldDirectory, newDirectory, key, to.fileList.at(key), from.fileList,
                         options, mayModel[std::size_t(at)], prepared[std::size_t(at)]);
        }
    });
    qsizetype next = 0;

    DeltaSummary result;
    result.fromManifestSha256 = fromDigest;
    qint64 done = 0;
    for (const auto &[key, digest] : to.fileList) {
        qint64 size = 0;
        if (oldDigestOf(key) == digest) {
            // Kept: the same bytes at the same path need no entry.
            result.expandedBytes += QFileInfo(newDirectory + QLatin1Char('/') + key).size();
            ++result.kept;
            if (progress) progress(++done, result.expandedBytes);
            continue;
        }
        writePath(key);
        if (oldByDigest.contains(digest)) {
            // The old release has these very bytes; staging proves them against the digest anyway.
            size = QFileInfo(newDirectory + QLatin1Char('/') + key).size();
            out << quint8(DeltaEntryKind::Take) << size;
            const QByteArray raw = QByteArray::fromHex(digest);
            out.writeRawData(raw.constData(), int(raw.size()));
            ++result.takes;
        } else {
            const PreparedEntry &entry = prepared[std::size_t(next++)];
            if (!entry.error.isEmpty()) return fail(message, entry.error);
            const DeltaChoice &choice = entry.choice;
            size = entry.size;
            out << quint8(choice.kind) << size;
            if (choice.kind == DeltaEntryKind::Diff) {
                writePath(key);
                out << quint8(entry.diff.differenceCoding) << qint64(entry.diff.control.size())
                    << qint64(entry.diff.difference.size()) << qint64(entry.diff.extra.size());
                for (const QByteArray *part :
                     {&entry.diff.control, &entry.diff.difference, &entry.diff.extra})
                    out.writeRawData(part->constData(), int(part->size()));
                ++result.diffs;
            } else {
                if (choice.kind == DeltaEntryKind::Patch) {
                    writePath(key);
                    ++result.patches;
                } else {
                    ++result.fullEntries;
                }
                out << qint64(entry.frame.size());
                out.writeRawData(entry.frame.constData(), int(entry.frame.size()));
            }
            result.choices.append(choice);
        }
        result.expandedBytes += size;
        if (file.pos() > kMaxPackageSize) return fail(message, kDeltaTooLarge.arg(kMaxPackageSize));
        if (progress) progress(++done, result.expandedBytes);
    }
    if (out.status() != QDataStream::Ok || !file.flush() || !file.commit())
        return fail(message, kCannotWrite + deltaPath);

    result.sha256 = fileSha256Hex(deltaPath);
    result.sizeBytes = QFileInfo(deltaPath).size();
    if (result.sha256.isEmpty()) return fail(message, kCannotWrite + deltaPath);
    summary = result;
    return true;
}

} // namespace updater
