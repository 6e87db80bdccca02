#pragma once
// The publisher's side of the "diff" entries of a delta package (package/delta_format.h): how the new
// content is made from an old one by suffix-array matching. The new file is covered by approximate matches
// against the old one (long runs where most bytes agree, as in code whose addresses shifted); each match
// contributes its byte-wise difference, which is mostly zeros and compresses well, and whatever no match
// covers goes to the extra bytes as it is.

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>

namespace updater {

struct BinaryDiff {
    QByteArray control;    // instructions: (copy, extra, seek) as big-endian int64 each
    QByteArray difference; // the sum of every copy: new minus old, byte by byte
    QByteArray extra;      // the sum of every extra
};

// False when the deadline passes first (diff is then unspecified). The old content is at most
// 2^31 - 2 bytes.
[[nodiscard]] bool makeBinaryDiff(QByteArrayView old, QByteArrayView next,
                                  std::chrono::steady_clock::time_point deadline, BinaryDiff &diff);

// Applies a diff in memory (the publisher's check and the tests' reference; staging streams instead).
// False when an instruction reaches outside old, the streams or the size.
[[nodiscard]] bool applyBinaryDiff(QByteArrayView old, const BinaryDiff &diff, qint64 size, QByteArray &made);

} // namespace updater
