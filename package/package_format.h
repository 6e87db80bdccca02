#pragma once
// The update package file: one signed release in a single file, as the publisher writes it and the
// application's side unpacks it. All integers are big-endian and the fields follow one another with no
// gaps:
//
//     package  = magic "ORVANEUP1\n" (10 bytes)
//                manifest length M (int32, 2..4194304)
//                manifest (M bytes, "release-manifest.json" exactly as signed)
//                signature (64 bytes, "release-manifest.sig")
//                entry*     (one per member of the manifest's file list, any order, each once;
//                            the file ends right after the last one)
//     entry    = path length L (int16, 1..880)
//                path (L bytes of UTF-8, the file's key in the file list)
//                stored size C (int64, 4..269484032)
//                unpacked size E (int64, 0..268435456)
//                stored data (C bytes): E as uint32, then C - 4 bytes of one zlib stream (RFC 1950) that
//                unpacks to exactly E bytes; an empty file is just the four zero bytes (C = 4, E = 0)
//
// The stored data is exactly what Qt's qCompress produces for the file's content.

#include <QByteArrayView>
#include <QtGlobal>

namespace updater {

inline constexpr QByteArrayView kPackageMagic{"ORVANEUP1\n"};

inline constexpr qint32 kMinManifestLength = 2;
inline constexpr qint32 kMaxManifestLength = 4194304;
inline constexpr qint64 kPackageSignatureLength = 64;

inline constexpr qint16 kMinEntryPathLength = 1;
inline constexpr qint16 kMaxEntryPathLength = 880;

// The length prefix at the front of every entry's stored data.
inline constexpr qint64 kStoredSizePrefixLength = 4;
inline constexpr qint64 kMinEntryStoredSize = kStoredSizePrefixLength;
inline constexpr qint64 kMaxEntryStoredSize = 269484032;   // 257 MiB
inline constexpr qint64 kMaxEntryExpandedSize = 268435456; // 256 MiB

} // namespace updater
