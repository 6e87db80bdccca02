#pragma once
// Reads a delta package (package/delta_format.h) field by field in file order, for staging and for the
// publisher's tool alike. Each read judges what the format alone decides (the magic, every length and size
// against its limit, paths in UTF-8, the kinds, data within the file) and, through DeltaEntryRules, what
// an entry means for the releases at hand (its path listed in the new manifest, once and safe, its take or
// base in the installed release, its size within the offered total), in one fixed order, so that every
// reader of a delta names the same first fault. Nothing read here is trusted: the data of patches and
// full entries is skipped, and the files they make are proven by staging.

#include "package/delta_format.h"
#include "package/staging_refusal.h"
#include "release/manifest.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QSet>
#include <QString>

class QFile;

namespace updater {

// The fields before the entries. Fields the file ends within are as long as the file holds; a packed
// manifest that is cut short or does not unpack to exactly its length against the installed manifest
// leaves manifestBytes empty.
struct DeltaHead {
    QByteArray fromManifestSha256; // lower-case hex, as stored
    qint32 manifestLength = 0;
    qint32 packedManifestLength = 0;
    QByteArray manifestBytes; // unpacked
    QByteArray signature;

    bool complete() const {
        return manifestBytes.size() == manifestLength && signature.size() == kPackageSignatureLength;
    }
};

// One entry whose header has passed.
struct DeltaEntry {
    QString path;
    DeltaEntryKind kind = DeltaEntryKind::Full;
    qint64 expandedSize = 0;
    QByteArray digest;     // the new file list's value for the path
    QByteArray takeSha256; // take: the source digest, lower-case hex
    QString source;        // take: an installed file with that digest, when installed files are known;
                           // patch and diff: the base file
    qint64 dataOffset = 0; // patch and full: where the frame starts in the delta; diff: the control's
    qint64 dataSize = 0;   // patch and full; diff: its three streams together
    qint64 controlSize = 0;    // diff: its control frame, which the difference frame follows
    qint64 differenceSize = 0; // diff: its difference stream, which the extra frame follows
    DifferenceCoding differenceCoding = DifferenceCoding::Zstd; // diff: how its difference is coded
};

// What entries are judged against besides the format.
struct DeltaEntryRules {
    const ManifestFileList &newList; // the new manifest's file list
    // The installed manifest's file list and its paths by digest; without them (the publisher's view of a
    // delta alone) takes and bases are not looked up.
    const ManifestFileList *installedList = nullptr;
    const QHash<QByteArray, QString> *installedByDigest = nullptr;
};

// The new manifest from its packed form: exactly length bytes from one zstd frame, made with
// installedManifest as its prefix, that ends with packed; empty when the frame is damaged, asks for a
// larger window, or makes more or fewer bytes.
QByteArray unpackDeltaManifest(QByteArrayView packed, qint32 length, QByteArrayView installedManifest);

class DeltaReader {
  public:
    // The file is open for reading and positioned at its start; it must outlive the reader.
    explicit DeltaReader(QFile &file);

    // BadMagic or ManifestLengthOutOfRange (the fields read before the fault are filled), else None with
    // every field read as far as the file holds it. installedManifest is the "release-manifest.json" the
    // packed manifest is a patch against: the installed release's, whose digest the caller has checked
    // against the head's from digest (a patch against other bytes makes other bytes, or none).
    StagingRefusal readHead(DeltaHead &head, QByteArrayView installedManifest);

    // The next entry's header, judged; for patches and full entries the reader moves past the data.
    // roomLeft is what the offered total leaves for this entry.
    StagingRefusal readEntry(const DeltaEntryRules &rules, qint64 roomLeft, DeltaEntry &entry);

    // Whether the file ends here (after the last entry, it must).
    bool atEnd() const;

    // Whether an entry for the path has been read.
    bool hasEntry(const QString &path) const { return seen_.contains(path); }

  private:
    QByteArray readRaw(qint64 count);
    QString readPath(StagingRefusal &refused);

    QFile &file_;
    QDataStream in_;
    QSet<QString> seen_;
};

} // namespace updater
