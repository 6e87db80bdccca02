#pragma once
// The publisher's side of the update package (package/package_format.h): packs a signed release directory
// into one package file and reports what the offer for it must state.
//
// The package holds the directory's "release-manifest.json" and "release-manifest.sig" unchanged and one
// entry per member of the manifest's file list, in the list's key order. Each entry is compressed as a
// stream, in segments, so no file is ever held in memory whole; its stored data has the layout of Qt's
// qCompress. Every file is hashed while it is packed and must match its listed SHA-256, so a package that
// this writes is one that staging accepts for the same offer.

#include "publish/progress.h"

#include <QByteArray>
#include <QString>

namespace updater {

// What the offer of a package states about it.
struct PackageSummary {
    qint64 sizeBytes = 0;     // the package file's exact size
    QByteArray sha256;        // the package file's SHA-256, 64 lower-case hex digits
    qint64 expandedBytes = 0; // the sum of the unpacked sizes of all entries
};

inline constexpr qint64 kPackingSegmentSize = 1024 * 1024;
// The default bound on what waits to be written: a few segments for each compressor to take while the
// writer waits for the oldest, and never more than kMaxPackingBytesInFlight.
inline constexpr qint64 kPackingBytesInFlightPerCompressor = 8 * kPackingSegmentSize;
inline constexpr qint64 kMaxPackingBytesInFlight = 64 * 1024 * 1024;

// How a package is written.
struct PackageWriting {
    ProgressCallback progress; // told after each entry, on the calling thread, in entry order
    int compressors = 0;       // threads that compress entries; 0 (or less) is workerCount()
    // The bound on the bytes of the segments queued and not yet written (0 or less:
    // kPackingBytesInFlightPerCompressor for each compressor, at most kMaxPackingBytesInFlight), and where
    // the most they held at once is told when given (for tests and benchmarks).
    qint64 maxBytesInFlight = 0;
    qint64 *mostBytesInFlight = nullptr;
};

// Writes the package atomically to packagePath. The manifest is read as stored; its signature is not
// checked here (the publisher may sign with a key this build does not embed). False, with a sentence,
// when the manifest pair is missing or malformed, a listed path is unsafe, a listed file is missing, too
// large for an entry, changes while it is read or differs from its listed digest, the package would be
// larger than an offer may name, or the package cannot be saved; the target is then unchanged. The first
// such fault in entry order is the one reported.
//
// Every core compresses: each entry's content is one zlib stream made of segments of kPackingSegmentSize,
// each compressed on its own with the 32 KiB before it as its dictionary, and ended by a sync flush but
// the last (a parallel deflate). One thread reads and hashes the files in entry order, the compressors take
// the segments as they come, and the calling thread writes them in order; so the package's bytes depend on
// the release alone, never on the number of compressors. The segments queued and not yet written hold at
// most maxBytesInFlight (or one segment's input and output, about 2 MiB, when that is more): the reader
// waits while they would hold more.
[[nodiscard]] bool writePackage(const QString &releaseDirectory, const QString &packagePath,
                                PackageSummary &summary, const PackageWriting &how,
                                QString *message = nullptr);

[[nodiscard]] bool writePackage(const QString &releaseDirectory, const QString &packagePath,
                                PackageSummary &summary, QString *message = nullptr);

// The same, telling progress after each entry.
[[nodiscard]] bool writePackage(const QString &releaseDirectory, const QString &packagePath,
                                PackageSummary &summary, const ProgressCallback &progress,
                                QString *message = nullptr);

} // namespace updater
