#pragma once
// Assembles update package bytes (package/package_format.h) field by field, so that a test can put any
// value into any field: a length that lies, a prefix that differs from the unpacked size, a damaged
// stream, bytes after the end. Integers are written big-endian.
//
//     const QByteArray package = PackageBytes()
//                                    .header(release.manifest, release.signature)
//                                    .entry(PackageEntry::of("orvane.exe", content))
//                                    .bytes();

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

namespace updater::test {

// The stored data of content in the package layout, made by Qt's own qCompress: E as a big-endian uint32,
// then one zlib stream; for empty content the four zero bytes alone.
QByteArray storedData(const QByteArray &content);

// Deterministic bytes that do not compress (an xorshift sequence from a seed other than 0): they make an
// entry span several input buffers, or a patch small only because it found its base.
QByteArray incompressibleBytes(qsizetype size, quint32 seed);

// One entry's fields. of() fills them as a correct writer would; a test then changes any of them.
struct PackageEntry {
    QByteArray path;
    qint64 pathLength = 0; // written as int16 (truncated when out of range: a test's own choice)
    qint64 storedSize = 0;
    qint64 expandedSize = 0;
    QByteArray stored; // the bytes written after the sizes, whatever storedSize says

    static PackageEntry of(const QByteArray &path, const QByteArray &content);
};

class PackageBytes {
  public:
    PackageBytes &raw(QByteArrayView bytes);
    PackageBytes &int16(qint16 value);
    PackageBytes &int32(qint32 value);
    PackageBytes &int64(qint64 value);

    // Magic, manifest length, manifest and signature.
    PackageBytes &header(const QByteArray &manifest, const QByteArray &signature);
    PackageBytes &entry(const PackageEntry &entry);

    const QByteArray &bytes() const { return bytes_; }

  private:
    QByteArray bytes_;
};

} // namespace updater::test
