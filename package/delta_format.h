#pragma once
// The delta package file: a cheaper way of producing one signed release from an installed one. It holds
// the new release's manifest pair and, for every file of the new manifest, how to make its bytes from the
// installed tree: take an installed file by its SHA-256 (a file that moved or was renamed included),
// patch an installed file with a binary difference (a zstd frame over the old file, or a suffix-array
// difference), or unpack a full compressed entry. Nothing in it is
// trusted: every staged file must still match the new manifest's SHA-256 before it takes its name.
//
// All integers are big-endian and the fields follow one another with no gaps:
//
//     delta    = magic "ORVANEDELTA-v3\n" (15 bytes)
//                from digest (64 bytes: lower-case hex SHA-256 of the installed release's
//                                       "release-manifest.json", the only release it applies to)
//                manifest length M (int32, 2..4194304)
//                packed manifest length P (int32, 1..4194304)
//                packed manifest (P bytes: one zstd frame, window log at most 23, of the new
//                                 "release-manifest.json" exactly as signed, M bytes, made with the
//                                 installed "release-manifest.json" (the bytes of the from digest) as its
//                                 prefix, "patch-from": a patch against the installed manifest)
//                signature (64 bytes, the new "release-manifest.sig")
//                entry*     (at most one per member of the new manifest's file list, any order, each
//                            once; the file ends right after the last one)
//
// A member of the new file list with no entry is kept: the installed file list must hold the same path
// with the same digest, and that installed file is taken as it is. A release update thus carries entries
// only for what changed. (This grammar replaced two before any delta was published, which nothing reads:
// "-v1", with the manifest unpacked and an entry for every file, and "-v2", with the manifest packed on
// its own. A new manifest differs from the installed one in a few lines, so as a patch it is a few
// kilobytes where packed on its own it was most of a small delta.) The packed manifest is proven only as
// what it unpacks to: the digest the offer names and the signature beside it are checked on the result,
// so a patch that is damaged, or meant for other installed bytes, is refused as a manifest mismatch.
//     entry    = path length L (int16, 1..880)
//                path (L bytes of UTF-8, the file's key in the new file list)
//                kind (uint8: 1 take, 2 patch, 3 full, 4 diff)
//                unpacked size E (int64, 0..268435456)
//                then by kind:
//       take:    source digest (32 bytes, raw SHA-256 of a file listed in the installed manifest)
//       patch:   base path length B (int16, 1..880), base path (B bytes, a key of the installed file list)
//                data size C (int64, 1..269484032), data (C bytes: one zstd frame, made with the base
//                file's whole content as its prefix, "patch-from"; window log at most 28)
//       full:    data size C (int64, 1..269484032), data (C bytes: one zstd frame, no prefix)
//       diff:    base path length B (int16, 1..880), base path (B bytes, a key of the installed file list)
//                difference coding (uint8: 1 zstd, 2 modelled)
//                control size K, difference size D, extra size X (int64 each, 1..269484032, and
//                K + D + X at most 269484032)
//                control (K bytes), difference (D bytes), extra (X bytes): one zstd frame each, no
//                prefix, window log at most 23; but for coding 2 the difference is a modelled stream
//
// A modelled stream (package/difference_model.h) is the output of a binary range coder: a zero byte, then
// the coder's bytes, each decision coded with the probability of a one that the context model gives
// (12 bits, 1..4095), the model being fed the base byte at each difference byte's place; the stream ends
// exactly where the decoder's reading of it does. The publisher writes whichever coding of the difference
// is smaller.
//
// A diff's control stream is a run of instructions of 24 bytes each: copy length, extra length, seek
// (int64 each). An instruction appends copy bytes, each the sum (modulo 256) of the next byte of the
// difference stream and the base byte at the current base position, which then moves on by copy; then
// extra bytes taken as they are from the extra stream; then moves the base position by seek (signed). The
// base position starts at 0 and must stay within 0..base size, every copy within the base, the output
// within the unpacked size, and the three streams must be used up exactly, with nothing after any frame.
//
// Applying a patch holds the base file (at most kMaxPatchBaseSize) and the frame's window (at most
// 2^kMaxDeltaWindowLog, and never more than the unpacked size) in memory; staging applies one patch at a
// time, so a delta never needs more than about 512 MiB beyond full staging's buffers. A frame that asks
// for a larger window is refused before any of it is decoded. Applying a diff holds the base file's mapping
// and three decoders of at most 2^kMaxFullWindowLog of window each (a modelled difference: its model's
// fixed tables, 3 x 2^kModelTableBits x 2 bytes, instead), and streams its output.

#include "package/package_format.h"

#include <QByteArrayView>
#include <QtGlobal>

namespace updater {

inline constexpr QByteArrayView kDeltaMagic{"ORVANEDELTA-v3\n"};
inline constexpr qint64 kDeltaFromDigestLength = 64;
inline constexpr qint32 kMinPackedManifestLength = 1;
inline constexpr qint32 kMaxPackedManifestLength = 4194304;
inline constexpr int kMaxManifestWindowLog = 23;

enum class DeltaEntryKind : quint8 { Take = 1, Patch = 2, Full = 3, Diff = 4 };
enum class DifferenceCoding : quint8 { Zstd = 1, Modelled = 2 };

inline constexpr qint64 kTakeDigestLength = 32;
inline constexpr qint64 kMinDeltaDataSize = 1;
inline constexpr qint64 kMaxDeltaDataSize = kMaxEntryStoredSize;
inline constexpr qint64 kMaxPatchBaseSize = kMaxEntryExpandedSize;
inline constexpr int kMaxDeltaWindowLog = 28; // 256 MiB
inline constexpr qint64 kDiffInstructionSize = 24;

} // namespace updater
