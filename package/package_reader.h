#pragma once
// Reads an update package (package/package_format.h) field by field in file order, for staging and for the
// publisher's tool alike. Each read judges what the format alone decides (the magic, every length and size
// against its limit, the manifest pair within the file, paths in UTF-8, listed once and safe, the stored
// data within the file and its length prefix) and what an entry means for the release at hand (its path a
// member of the file list, its size within the total an offer leaves), in one fixed order, so that every
// reader of a package names the same first fault. Nothing read here is trusted: the manifest's signature
// and the stored streams are proven by staging.
//
// The headers are read through one small buffer and the stored data between them is skipped, so reading
// every header of a package costs a seek per entry, not a read of the package.

#include "package/package_format.h"
#include "package/staging_refusal.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <memory>

class QFile;

namespace updater {

// The fields before the entries. A field the file ends within holds what the file holds of it.
struct PackageHead {
    qint32 manifestLength = 0;
    QByteArray manifestBytes;
    QByteArray signature;
};

// One entry's header as read; the fields after a fault are left as they were.
struct PackageEntryHeader {
    qint16 pathLength = 0;
    QString path;
    qint64 storedSize = 0;
    qint64 expandedSize = 0;
    qint64 streamOffset = 0; // where the zlib stream starts, after the length prefix
};

class PackageReader {
  public:
    // The file is open for reading (unbuffered is best: the reader buffers) and positioned at its start;
    // it must outlive the reader, and its size is taken as it is now.
    explicit PackageReader(QFile &file);
    ~PackageReader();
    PackageReader(const PackageReader &) = delete;
    PackageReader &operator=(const PackageReader &) = delete;

    // BadMagic, ManifestLengthOutOfRange or ManifestPairCutShort (the fields read before the fault are
    // filled), else None with the manifest and its signature read whole.
    StagingRefusal readHead(PackageHead &head);

    // The next entry's header, judged against the manifest's file list and roomLeft, what the allowed
    // total leaves for this entry; on None the reader has moved past its stored data, which lies within
    // the file, and the stored data's length prefix is the unpacked size.
    StagingRefusal readEntry(const ManifestFileList &fileList, qint64 roomLeft, PackageEntryHeader &entry);

    // Whether the file ends here (after the last entry, it must). Reads one byte to find out.
    bool atEnd();

    // Where the next byte comes from, and whether a read has run past the end of the file.
    qint64 position() const;
    bool pastEnd() const { return pastEnd_; }

  private:
    template <typename Integer> Integer readInteger();
    QByteArray readBytes(qint64 count);
    qint64 readInto(char *out, qint64 count);
    qint64 nextChunk(qint64 limit, const char *&data);
    void skip(qint64 count);
    bool refill();
    qint64 remainingInFile() const { return fileSize_ - position(); }

    QFile &file_;
    const std::unique_ptr<char[]> buffer_;
    qint64 begin_ = 0;
    qint64 end_ = 0;
    qint64 filePosition_ = 0;
    const qint64 fileSize_;
    bool pastEnd_ = false;
    QSet<QString> seen_;
};

} // namespace updater
