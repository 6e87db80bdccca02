#include "package/package_reader.h"

#include "release/path_rules.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace updater {

namespace {

// The headers are small and the data between them is skipped: a small buffer reads little of that data in
// passing.
constexpr qint64 kBufferSize = 8 * 1024;

} // namespace

PackageReader::PackageReader(QFile &file)
    : file_(file), buffer_(new char[kBufferSize]), fileSize_(file.size()) {}

PackageReader::~PackageReader() = default;

// Integers are big-endian; one read short is 0 and marks the reader, as with a big-endian data stream.
template <typename Integer> Integer PackageReader::readInteger() {
    unsigned char bytes[sizeof(Integer)];
    if (readInto(reinterpret_cast<char *>(bytes), sizeof bytes) != qint64(sizeof bytes)) return 0;
    std::make_unsigned_t<Integer> value = 0;
    for (unsigned char byte : bytes)
        value = static_cast<std::make_unsigned_t<Integer>>((value << 8) | byte);
    return static_cast<Integer>(value);
}

// Up to count bytes; fewer only at the end of the file (or on a read error), which marks the reader. Never
// more memory than the file holds, whatever count says.
QByteArray PackageReader::readBytes(qint64 count) {
    QByteArray bytes;
    bytes.reserve(qsizetype(std::clamp<qint64>(count, 0, remainingInFile())));
    while (count > 0) {
        const char *data = nullptr;
        const qint64 size = nextChunk(count, data);
        if (size == 0) break;
        bytes.append(data, qsizetype(size));
        count -= size;
    }
    if (count > 0) pastEnd_ = true;
    return bytes;
}

qint64 PackageReader::readInto(char *out, qint64 count) {
    qint64 done = 0;
    while (done < count) {
        const char *data = nullptr;
        const qint64 size = nextChunk(count - done, data);
        if (size == 0) break;
        std::memcpy(out + done, data, size_t(size));
        done += size;
    }
    if (done < count) pastEnd_ = true;
    return done;
}

// The next bytes straight from the buffer, at most limit of them, consumed by this call; none only at the
// end of the file or on a read error. They last until the next read.
qint64 PackageReader::nextChunk(qint64 limit, const char *&data) {
    if (begin_ == end_ && !refill()) return 0;
    const qint64 size = std::min(limit, end_ - begin_);
    data = buffer_.get() + begin_;
    begin_ += size;
    return size;
}

// Moves on by count bytes without reading them; the caller has made sure that they lie within the file.
void PackageReader::skip(qint64 count) {
    const qint64 buffered = std::min(count, end_ - begin_);
    begin_ += buffered;
    if (count == buffered) return;
    filePosition_ += count - buffered;
    if (!file_.seek(filePosition_)) pastEnd_ = true;
}

bool PackageReader::refill() {
    const qint64 got = file_.read(buffer_.get(), kBufferSize);
    if (got <= 0) return false;
    begin_ = 0;
    end_ = got;
    filePosition_ += got;
    return true;
}

qint64 PackageReader::position() const {
    return filePosition_ - (end_ - begin_);
}

StagingRefusal PackageReader::readHead(PackageHead &head) {
    if (readBytes(kPackageMagic.size()) != kPackageMagic) return StagingRefusal::BadMagic;
    head.manifestLength = readInteger<qint32>();
    if (head.manifestLength < kMinManifestLength || head.manifestLength > kMaxManifestLength)
        return StagingRefusal::ManifestLengthOutOfRange;
    head.manifestBytes = readBytes(head.manifestLength);
    head.signature = readBytes(kPackageSignatureLength);
    // A pair cut short never verifies (its signature lacks bytes), whatever the offer names.
    if (pastEnd_) return StagingRefusal::ManifestPairCutShort;
    return StagingRefusal::None;
}

StagingRefusal PackageReader::readEntry(const ManifestFileList &fileList, qint64 roomLeft,
                                        PackageEntryHeader &entry) {
    entry.pathLength = readInteger<qint16>();
    if (entry.pathLength < kMinEntryPathLength || entry.pathLength > kMaxEntryPathLength)
        return StagingRefusal::PathLengthOutOfRange;

    const QByteArray pathBytes = readBytes(entry.pathLength);
    entry.path = QString::fromUtf8(pathBytes);
    entry.storedSize = readInteger<qint64>();
    entry.expandedSize = readInteger<qint64>();
    if (pastEnd_) return StagingRefusal::HeaderPastEndOfFile;
    if (entry.path.toUtf8() != pathBytes) return StagingRefusal::PathNotUtf8;
    if (!fileList.contains(entry.path)) return StagingRefusal::PathNotListed;
    if (!isSafeRelativePath(entry.path)) return StagingRefusal::PathUnsafe;
    if (seen_.contains(entry.path)) return StagingRefusal::PathRepeated;
    if (entry.expandedSize < 0 || entry.expandedSize > kMaxEntryExpandedSize)
        return StagingRefusal::ExpandedSizeOutOfRange;
    if (entry.storedSize < kMinEntryStoredSize || entry.storedSize > kMaxEntryStoredSize)
        return StagingRefusal::StoredSizeOutOfRange;
    if (entry.expandedSize > roomLeft) return StagingRefusal::TotalAboveOffer;
    seen_.insert(entry.path);

    if (entry.storedSize > remainingInFile()) return StagingRefusal::StoredDataPastEndOfFile;
    if (readInteger<quint32>() != quint64(entry.expandedSize)) return StagingRefusal::LengthPrefixMismatch;
    entry.streamOffset = position();
    skip(entry.storedSize - kStoredSizePrefixLength);
    return StagingRefusal::None;
}

bool PackageReader::atEnd() {
    const char *data = nullptr;
    return nextChunk(1, data) == 0;
}

} // namespace updater
