#pragma once
// The input form of the entries target: a short script from which the target builds a release manifest
// (signed inside the target with the test key), a package and its offer. Byte-oriented, read from the
// front, so that the seed generator can write scripts and every mutation is another script:
//
//     script = flags (1 byte) count (1 byte, entries beyond the two executables, modulo 8) entry*
//     entry  = mode (1 byte) pathLength (1 byte, modulo 64) path (UTF-8 bytes)
//              contentLength (1 byte) content repeat (1 byte: the content is written 1 + repeat times)
//
// The two executables come first with fixed contents unless a flag leaves them to the script. A read
// past the end of the input gives zero bytes, so every input is a script.

#include <QByteArray>
#include <QList>

#include <cstdint>

namespace updater::fuzz {

namespace ScriptFlag {
inline constexpr std::uint8_t TrailingByte = 0x01;  // one stray byte after the last entry
inline constexpr std::uint8_t ExpandedOver = 0x02;  // the offer states one unpacked byte more
inline constexpr std::uint8_t ExpandedUnder = 0x04; // and one less
inline constexpr std::uint8_t NoExecutables = 0x08; // the script names the executables itself
inline constexpr std::uint8_t OtherVersion = 0x10;  // the manifest names another version than the offer
inline constexpr std::uint8_t Uncompressed = 0x20;  // zlib level 0 for every entry
} // namespace ScriptFlag

namespace EntryMode {
inline constexpr std::uint8_t ManifestOnly = 0x01;  // listed, but left out of the package
inline constexpr std::uint8_t PackageOnly = 0x02;   // packed, but not listed
inline constexpr std::uint8_t WrongDigest = 0x04;   // listed with the digest of other content
inline constexpr std::uint8_t RawStored = 0x08;     // the content itself is the stored data
inline constexpr std::uint8_t ExpandedLies = 0x10;  // the entry states one unpacked byte more
inline constexpr std::uint8_t StoredLies = 0x20;    // the entry states one stored byte more
inline constexpr std::uint8_t Twice = 0x40;         // packed twice
inline constexpr std::uint8_t UpperCasePath = 0x80; // packed under its path in upper case
} // namespace EntryMode

struct ScriptEntry {
    std::uint8_t mode = 0;
    QByteArray path;
    QByteArray content;
    std::uint8_t repeat = 0;
};

struct PackageScript {
    std::uint8_t flags = 0;
    QList<ScriptEntry> entries; // beyond the executables, at most 7
};

PackageScript readScript(const std::uint8_t *data, std::size_t size);
QByteArray writeScript(const PackageScript &script);

} // namespace updater::fuzz
