#pragma once
// Reads an update package (package/package_format.h) or a delta package (package/delta_format.h) the way
// the publisher looks at one: its manifest pair and the header of every entry, skipping the stored data,
// through the readers staging uses (package/package_reader.h, package/delta_reader.h), so that the tool
// names the first fault a client meets, in the client's order, in English. A file that passes is laid out
// as staging expects; whether the content unpacks to the signed files is staging's proof (stagePackage,
// stageDelta), not this reader's.

#include "package/delta_reader.h"
#include "package/package_reader.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace updater {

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

// False, with an English sentence naming the entry and the rule, at the first fault of the package
// reader's rules: the magic, the manifest length, the manifest pair within the file, then for each member
// of the manifest's file list one entry whose path length, path (UTF-8, listed, safe, not repeated), sizes,
// stored data (within the file, its length prefix the unpacked size) pass, the entries' total within what
// an offer may state; then no byte after the last entry. The signature is not checked (no key is at hand).
// When refusal is given it names the rule that refused: StagingRefusal::None on success,
// PackageUnreadable when the file cannot be read, else one of the rules isPackageReaderRule names.
[[nodiscard]] bool readPackageContents(const QString &path, PackageContents &contents,
                                       StagingRefusal *refusal, QString *message);
[[nodiscard]] bool readPackageContents(const QString &path, PackageContents &contents,
                                       QString *message = nullptr);

struct DeltaContents {
    qint64 sizeBytes = 0;          // the delta file's size
    QByteArray sha256;             // the delta file's SHA-256, 64 lower-case hex digits
    QByteArray fromManifestSha256; // the installed "release-manifest.json" it applies to
    QByteArray manifestBytes;      // the new "release-manifest.json" as stored
    QByteArray signature;          // the new "release-manifest.sig" as stored
    QByteArray manifestSha256;     // of manifestBytes
    ReleaseManifest manifest;      // manifestBytes parsed, not verified
    QList<DeltaEntry> entries;     // takes name no installed file (DeltaEntry::source is empty)
    qint64 expandedBytes = 0;      // sum of the entries' unpacked sizes (kept files have none here)
    qint64 kept = 0;               // files of the new list with no entry (the installed file as it is)
    qint64 dataBytes = 0;          // sum of the patches' and full entries' data sizes
};

// The same for a delta, through the reader staging uses. The delta's manifest is a patch against the
// manifest of the release it applies to, so that release's signed directory is given (installedDirectory:
// only its "release-manifest.json" is read, which must have the delta's from digest); the takes and bases
// are left to staging. False, with an English sentence, on the first fault.
[[nodiscard]] bool readDeltaContents(const QString &path, const QString &installedDirectory,
                                     DeltaContents &contents, QString *message = nullptr);

// Whether the file starts with the delta magic.
[[nodiscard]] bool looksLikeDelta(const QString &path);

} // namespace updater
