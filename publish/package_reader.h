#pragma once
// Reads an update package (package/package_format.h) the way the publisher looks at one: its manifest
// pair and the header of every entry (path, stored and unpacked size), skipping the stored data. Every
// field is held to the format's limits, so a file that passes is laid out as staging expects; whether the
// content unpacks to the signed files is staging's proof (stagePackage), not this reader's.

#include "release/manifest.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace updater {

struct PackageEntryHeader {
    QString path;
    qint64 storedSize = 0;
    qint64 expandedSize = 0;
};

struct PackageContents {
    qint64 sizeBytes = 0;      // the package file's size
    QByteArray sha256;         // the package file's SHA-256, 64 lower-case hex digits
    QByteArray manifestBytes;  // "release-manifest.json" as stored
    QByteArray signature;      // "release-manifest.sig" as stored
    QByteArray manifestSha256; // of manifestBytes
    ReleaseManifest manifest;  // manifestBytes parsed, not verified
    QList<PackageEntryHeader> entries;
    qint64 expandedBytes = 0; // sum of the entries' unpacked sizes
};

// False, with an English sentence, when the file cannot be read or breaks the layout: magic, manifest
// length, entry path lengths, UTF-8, paths listed once each in the manifest, sizes within their limits,
// no bytes after the last entry, one entry per listed file.
[[nodiscard]] bool readPackageContents(const QString &path, PackageContents &contents,
                                       QString *message = nullptr);

} // namespace updater
