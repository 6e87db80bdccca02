/*
 * Appends package fields to one growing buffer, each call returning the builder so that calls
 * chain in the order of the layout. Nothing checks that lengths match the bytes that follow.
 */
#include "tests/support/package_bytes.h"

#include "package/package_format.h"

#include <type_traits>

namespace updater::test {

namespace {

// Writes the highest byte first: the int16 value 258 (0x0102) becomes the bytes 01 02.
template <typename Integer> void appendBigEndian(QByteArray &bytes, Integer value) {
    // Shifting is done on the unsigned form, so negative values keep their bit pattern: an int16
    // of -1 gives FF FF.
    auto bits = static_cast<std::make_unsigned_t<Integer>>(value);
    for (int shift = int(sizeof(Integer) - 1) * 8; shift >= 0; shift -= 8)
        bytes.append(char((bits >> shift) & 0xff));
}

} // namespace

QByteArray storedData(const QByteArray &content) {
    return qCompress(content);
}

PackageEntry PackageEntry::of(const QByteArray &path, const QByteArray &content) {
    const QByteArray stored = storedData(content);
    return PackageEntry{path, path.size(), stored.size(), content.size(), stored};
}

PackageBytes &PackageBytes::raw(QByteArrayView bytes) {
    bytes_.append(bytes);
    return *this;
}

PackageBytes &PackageBytes::int16(qint16 value) {
    appendBigEndian(bytes_, value);
    return *this;
}

PackageBytes &PackageBytes::int32(qint32 value) {
    appendBigEndian(bytes_, value);
    return *this;
}

PackageBytes &PackageBytes::int64(qint64 value) {
    appendBigEndian(bytes_, value);
    return *this;
}

PackageBytes &PackageBytes::header(const QByteArray &manifest, const QByteArray &signature) {
    return raw(kPackageMagic).int32(qint32(manifest.size())).raw(manifest).raw(signature);
}

PackageBytes &PackageBytes::entry(const PackageEntry &entry) {
    // The narrowing keeps the low 16 bits, so a pathLength of 65541 is written as 5.
    return int16(qint16(entry.pathLength))
        .raw(entry.path)
        .int64(entry.storedSize)
        .int64(entry.expandedSize)
        .raw(entry.stored);
}

QByteArray incompressibleBytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (char &byte : bytes) {
        // The shifts 13, 17 and 5 must stay in this order to repeat the same bytes for a seed. A
        // state of 0 would stay 0.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state & 0xff);
    }
    return bytes;
}

} // namespace updater::test
