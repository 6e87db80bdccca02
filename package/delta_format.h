#pragma once
// The delta package file: a cheaper way of producing one signed release from an installed one. It holds
// the new release's manifest pair and, for every file of the new manifest, how to make its bytes from the
// installed tree: take an installed file by its SHA-256 (a file that moved or was renamed included),
// patch an installed file with a binary difference, or unpack a full compressed entry. Nothing in it is
// trusted: every staged file must still match the new manifest's SHA-256 before it takes its name.
//
// All integers are big-endian and the fields follow one another with no gaps:
//
//     delta    = magic "ORVANEDELTA-v1\n" (15 bytes)
//                from digest (64 bytes: lower-case hex SHA-256 of the installed release's
//                                       "release-manifest.json", the only release it applies to)
//                manifest length M (int32, 2..4194304)
//                manifest (M bytes, the new "release-manifest.json" exactly as signed)
//                signature (64 bytes, the new "release-manifest.sig")
//                entry*     (one per member of the new manifest's file list, any order, each once;
//                            the file ends right after the last one)
//     entry    = path length L (int16, 1..880)
//                path (L bytes of UTF-8, the file's key in the new file list)
//                kind (uint8: 1 take, 2 patch, 3 full)
//                unpacked size E (int64, 0..268435456)
//                then by kind:
//       take:    source digest (32 bytes, raw SHA-256 of a file listed in the installed manifest)
//       patch:   base path length B (int16, 1..880), base path (B bytes, a key of the installed file list)
//                data size C (int64, 1..269484032), data (C bytes: one zstd frame, made with the base
//                file's whole content as its prefix, "patch-from"; window log at most 28)
//       full:    data size C (int64, 1..269484032), data (C bytes: one zstd frame, no prefix)
//
// Applying a patch holds the base file (at most kMaxPatchBaseSize) and the frame's window (at most
// 2^kMaxDeltaWindowLog, and never more than the unpacked size) in memory; staging applies one patch at a
// time, so a delta never needs more than about 512 MiB beyond full staging's buffers. A frame that asks
// for a larger window is refused before any of it is decoded.

#include "package/package_format.h"

#include <QByteArrayView>
#include <QtGlobal>

namespace updater {

inline constexpr QByteArrayView kDeltaMagic{"ORVANEDELTA-v1\n"};
inline constexpr qint64 kDeltaFromDigestLength = 64;

enum class DeltaEntryKind : quint8 { Take = 1, Patch = 2, Full = 3 };

inline constexpr qint64 kTakeDigestLength = 32;
inline constexpr qint64 kMinDeltaDataSize = 1;
inline constexpr qint64 kMaxDeltaDataSize = kMaxEntryStoredSize;
inline constexpr qint64 kMaxPatchBaseSize = kMaxEntryExpandedSize;
inline constexpr int kMaxDeltaWindowLog = 28; // 256 MiB

} // namespace updater
