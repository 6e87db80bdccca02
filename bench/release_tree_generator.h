#pragma once
// A deterministic release tree for benchmarks: the same seed and shape give the same files, byte for
// byte, on every machine. A few large files and many small ones, in nested directories, about half of
// the bytes compressible (text-like) and half not (pseudo-random), with a manifest signed by the given
// key. Benchmarks of hashing, copying and packing share it.

#include "publish/signing.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace updater::bench {

struct ReleaseTreeShape {
    int smallFiles = 1994;              // 512 B to smallFileMaxBytes each, log-uniform
    qint64 smallFileMaxBytes = 1 << 19; // 512 KiB
    QList<qint64> largeFileSizes{140'000'000, 140'000'000, 60'000'000, 60'000'000, 25'000'000, 25'000'000};
    std::uint64_t seed = 0x6f7276616e65ULL;

    // A one-line description; a tree on disk is reused only when it was made with the same one.
    QString describe() const;
};

struct GeneratedTree {
    QString root;
    QStringList files; // absolute paths of every listed file, in key order
    qint64 bytes = 0;  // their total size
};

// Where the benchmarks keep the tree of the default shape that they share.
inline const QString kSharedTreeDirectory = QStringLiteral("/tmp/orvane-bench-release-tree");

// A tree of small files (512 B to 16 KiB, about 70 MB), as many as a manifest may list (15,000), where the
// costs per file (opening, examining, the start of each digest) count more than the bytes; and where it
// is kept.
ReleaseTreeShape smallFilesTreeShape();
inline const QString kSmallFilesTreeDirectory = QStringLiteral("/tmp/orvane-bench-small-files-tree");

// The committed test key, the one the benchmark programs are linked with, so that the helper's own checks
// accept the trees it signs.
[[nodiscard]] bool loadTestKey(SigningKey &key, QString *message = nullptr);

// Makes the tree at directory (removing whatever is there first) unless a complete tree of the same
// shape is already there, then lists it. The manifest is signed with key.
[[nodiscard]] bool generateReleaseTree(const QString &directory, const ReleaseTreeShape &shape,
                                       const SigningKey &key, GeneratedTree &tree,
                                       QString *message = nullptr);

} // namespace updater::bench
