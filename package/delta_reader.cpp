/*
 * Turns the bytes of a delta file into a head and then one entry header per call, stopping at the
 * first field that breaks a rule. Integers and raw bytes go through a QDataStream whose status
 * stays bad after a short read, so one check covers a run of fields. The stream and the file share
 * one position: sizes and offsets are taken from the file, fields from the stream. The head must
 * be read before the entries, and the entries one after another, since each call starts where the
 * last one stopped.
 */
#include "package/delta_reader.h"

#include "release/path_rules.h"

#include <QFile>

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace updater {

DeltaReader::DeltaReader(QFile &file) : file_(file), in_(&file) {}

// Reads the next field; a short read leaves the stream's status past its end and the bytes that were there.
QByteArray DeltaReader::readRaw(qint64 count) {
    // The count becomes an int below, so callers pass only fixed lengths or lengths already
    // checked against a limit.
    QByteArray bytes(qsizetype(count), Qt::Uninitialized);
    const int got = in_.readRawData(bytes.data(), int(count));
    if (got != count) {
        // readRawData tells of a short read only by its result, so the status is set here for
        // callers that check nothing else. A failed read gives -1, which counts as no bytes.
        in_.setStatus(QDataStream::ReadPastEnd);
        bytes.truncate(std::max(got, 0));
    }
    return bytes;
}

QString DeltaReader::readPath(StagingRefusal &refused) {
    qint16 length = 0;
    in_ >> length;
    if (in_.status() != QDataStream::Ok) {
        refused = StagingRefusal::HeaderPastEndOfFile;
        return {};
    }
    // The length is signed, so a stored 0xFFFF reads as -1 and is refused here, before it can size
    // a buffer.
    if (length < kMinEntryPathLength || length > kMaxEntryPathLength) {
        refused = StagingRefusal::PathLengthOutOfRange;
        return {};
    }
    const QByteArray bytes = readRaw(length);
    if (in_.status() != QDataStream::Ok) {
        refused = StagingRefusal::HeaderPastEndOfFile;
        return {};
    }
    const QString path = QString::fromUtf8(bytes);
    // Decoding replaces malformed bytes, so only valid text encodes back to the same bytes: a lone
    // 0xFF becomes U+FFFD, which encodes as three bytes. The path is still returned, so callers
    // must look at refused.
    if (path.toUtf8() != bytes) refused = StagingRefusal::PathNotUtf8;
    return path;
}

namespace {

struct DecoderDeleter {
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

} // namespace

QByteArray unpackDeltaManifest(QByteArrayView packed, qint32 length, QByteArrayView installedManifest) {
    const std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder(ZSTD_createDCtx());
    // The prefix is referenced, not copied, so installedManifest must stay unchanged until
    // decoding ends. The window limit has to be set before the first decompress call.
    if (!decoder || length < 0 || installedManifest.size() > kMaxManifestLength ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, kMaxManifestWindowLog)) ||
        ZSTD_isError(
            ZSTD_DCtx_refPrefix(decoder.get(), installedManifest.data(), size_t(installedManifest.size()))))
        return {};
    QByteArray manifest(length + 1, Qt::Uninitialized); // one byte more tells a longer content
    ZSTD_outBuffer out{manifest.data(), size_t(manifest.size()), 0};
    ZSTD_inBuffer in{packed.data(), size_t(packed.size()), 0};
    size_t status = 1;
    while (status != 0 && out.pos < out.size) {
        const size_t before = in.pos + out.pos;
        status = ZSTD_decompressStream(decoder.get(), &out, &in);
        // A call that neither reads nor writes while the frame is unfinished means the input ran
        // out; without this test the loop would never end.
        if (ZSTD_isError(status) || (status != 0 && in.pos + out.pos == before)) return {};
    }
    // For a length of 1000 the buffer has 1001 bytes: a longer content reaches position 1001 and
    // fails here, a shorter one stops below 1000. Input left over after the frame fails too.
    if (status != 0 || in.pos != in.size || out.pos != size_t(length)) return {};
    manifest.truncate(length);
    return manifest;
}

StagingRefusal DeltaReader::readHead(DeltaHead &head, QByteArrayView installedManifest) {
    if (readRaw(kDeltaMagic.size()) != kDeltaMagic) return StagingRefusal::BadMagic;
    head.fromManifestSha256 = readRaw(kDeltaFromDigestLength);
    in_ >> head.manifestLength >> head.packedManifestLength;
    // An integer the file ends within reads as 0, below the minimum, so a cut header is refused
    // here without a status check.
    if (head.manifestLength < kMinManifestLength || head.manifestLength > kMaxManifestLength ||
        head.packedManifestLength < kMinPackedManifestLength ||
        head.packedManifestLength > kMaxPackedManifestLength)
        return StagingRefusal::ManifestLengthOutOfRange;
    // Never more than the file holds, whatever the length says.
    const auto available = [&](qint64 wanted) { return std::min(wanted, file_.size() - file_.pos()); };
    const QByteArray packed = readRaw(available(head.packedManifestLength));
    // A cut or damaged manifest is not refused here: manifestBytes stays empty and the caller's
    // digest comparison turns it down.
    if (packed.size() == head.packedManifestLength)
        head.manifestBytes = unpackDeltaManifest(packed, head.manifestLength, installedManifest);
    head.signature = readRaw(available(kPackageSignatureLength));
    return StagingRefusal::None;
}

StagingRefusal DeltaReader::readEntry(const DeltaEntryRules &rules, qint64 roomLeft, DeltaEntry &entry) {
    StagingRefusal refused = StagingRefusal::None;
    entry.path = readPath(refused);
    if (refused != StagingRefusal::None) return refused;
    quint8 kind = 0;
    in_ >> kind >> entry.expandedSize;
    if (in_.status() != QDataStream::Ok) return StagingRefusal::HeaderPastEndOfFile;
    if (!rules.newList.contains(entry.path)) return StagingRefusal::PathNotListed;
    if (!isSafeRelativePath(entry.path)) return StagingRefusal::PathUnsafe;
    if (seen_.contains(entry.path)) return StagingRefusal::PathRepeated;
    // Recorded before the remaining checks, so hasEntry is also true for an entry refused further
    // down.
    seen_.insert(entry.path);
    entry.digest = rules.newList.at(entry.path);
    if (kind < quint8(DeltaEntryKind::Take) || kind > quint8(DeltaEntryKind::Diff))
        return StagingRefusal::UnknownKind;
    entry.kind = DeltaEntryKind(kind);
    if (entry.expandedSize < 0 || entry.expandedSize > kMaxEntryExpandedSize)
        return StagingRefusal::ExpandedSizeOutOfRange;
    // With 1000 bytes offered and 700 used by earlier entries, 300 are left and an entry of 301 is
    // refused. The caller's running total therefore never passes the offer.
    if (entry.expandedSize > roomLeft) return StagingRefusal::TotalAboveOffer;

    if (entry.kind == DeltaEntryKind::Take) {
        entry.takeSha256 = readRaw(kTakeDigestLength).toHex();
        if (in_.status() != QDataStream::Ok) return StagingRefusal::HeaderPastEndOfFile;
        if (rules.installedByDigest) {
            // A digest that is not installed gives an empty path. Without the index, source stays
            // empty and the take passes unresolved.
            entry.source = rules.installedByDigest->value(entry.takeSha256);
            if (entry.source.isEmpty()) return StagingRefusal::TakeNotInstalled;
        }
        return StagingRefusal::None;
    }
    if (entry.kind == DeltaEntryKind::Patch || entry.kind == DeltaEntryKind::Diff) {
        entry.source = readPath(refused);
        if (refused != StagingRefusal::None) return refused;
        if (rules.installedList && !rules.installedList->contains(entry.source))
            return StagingRefusal::BaseNotInstalled;
    }
    const auto inRange = [](qint64 size) { return size >= kMinDeltaDataSize && size <= kMaxDeltaDataSize; };
    if (entry.kind == DeltaEntryKind::Diff) {
        quint8 coding = 0;
        qint64 extraSize = 0;
        in_ >> coding >> entry.controlSize >> entry.differenceSize >> extraSize;
        if (in_.status() != QDataStream::Ok) return StagingRefusal::HeaderPastEndOfFile;
        if (coding != quint8(DifferenceCoding::Zstd) && coding != quint8(DifferenceCoding::Modelled))
            return StagingRefusal::UnknownKind;
        entry.differenceCoding = DifferenceCoding(coding);
        // Each within the limit first, so that the sum cannot overflow.
        if (!inRange(entry.controlSize) || !inRange(entry.differenceSize) || !inRange(extraSize))
            return StagingRefusal::StoredSizeOutOfRange;
        // The extra size is not kept, but follows from the others: 100 + 2000 + 50 gives 2150, and
        // 2150 - 100 - 2000 gives back 50. The sum can still exceed the limit its parts keep, so
        // it is judged again below.
        entry.dataSize = entry.controlSize + entry.differenceSize + extraSize;
    } else {
        in_ >> entry.dataSize;
        if (in_.status() != QDataStream::Ok) return StagingRefusal::HeaderPastEndOfFile;
    }
    if (!inRange(entry.dataSize)) return StagingRefusal::StoredSizeOutOfRange;
    entry.dataOffset = file_.pos();
    if (entry.dataSize > file_.size() - entry.dataOffset) return StagingRefusal::StoredDataPastEndOfFile;
    // Leaves the position at the next entry's header, or at the end of the file, which atEnd then
    // reports.
    if (in_.skipRawData(int(entry.dataSize)) != entry.dataSize)
        return StagingRefusal::StoredDataPastEndOfFile;
    return StagingRefusal::None;
}

bool DeltaReader::atEnd() const {
    return file_.atEnd();
}

} // namespace updater
