#include "publish/package_reader.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"
#include "package/package_format.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QFile>
#include <QJsonDocument>

namespace updater {

namespace {

const QString kUnreadable = QStringLiteral("The package file cannot be read: %1");
const QString kNoMagic = QStringLiteral("The file is not an update package (it does not start with the "
                                        "package magic \"ORVANEUP1\"): %1");
const QString kBadManifestLength =
    QStringLiteral("The package's manifest length %1 is outside %2 to %3 bytes.");
const QString kPairCutShort = QStringLiteral("The package ends early, inside the manifest pair.");
const QString kTooFewEntries =
    QStringLiteral("The package ends after %1 entries; its manifest lists %2 files.");
const QString kBadPathLength = QStringLiteral("Entry %1 has a path length of %2 bytes, outside %3 to %4.");
const QString kHeaderCutShort = QStringLiteral("The package ends early, inside the header of entry %1.");
const QString kBadPathText = QStringLiteral("Entry %1's path is not valid UTF-8.");
const QString kNotListed = QStringLiteral("The package holds \"%1\", which its manifest does not list.");
const QString kUnsafePath = QStringLiteral("The package holds \"%1\", which is not a safe relative path.");
const QString kRepeated = QStringLiteral("The package holds \"%1\" twice.");
const QString kBadExpandedSize =
    QStringLiteral("\"%1\" has an unpacked size of %2 bytes; the limits are 0 to %3.");
const QString kBadStoredSize =
    QStringLiteral("\"%1\" has a stored size of %2 bytes; the limits are %3 to %4.");
const QString kTotalTooLarge =
    QStringLiteral("The entries up to \"%1\" unpack to more than an offer may state (%2 bytes).");
const QString kDataCutShort = QStringLiteral("The package ends early, inside the stored data of \"%1\".");
const QString kBadLengthPrefix =
    QStringLiteral("The stored data of \"%1\" does not start with its unpacked size (%2 bytes).");
const QString kTrailingBytes = QStringLiteral("The package has %1 bytes after its last entry.");

// What the package reader's refusal of the entry with this number (counted from 1) says, for the
// publisher. The reader is asked whether it ran past the end of the file: a path length read there is the
// end of a package that lacks entries.
QString entryFault(StagingRefusal rule, qsizetype number, const PackageEntryHeader &entry,
                   const PackageReader &reader, qsizetype listed) {
    switch (rule) {
    case StagingRefusal::PathLengthOutOfRange:
        if (reader.pastEnd()) return kTooFewEntries.arg(number - 1).arg(listed);
        return kBadPathLength.arg(number)
            .arg(entry.pathLength)
            .arg(kMinEntryPathLength)
            .arg(kMaxEntryPathLength);
    case StagingRefusal::HeaderPastEndOfFile:
        return kHeaderCutShort.arg(number);
    case StagingRefusal::PathNotUtf8:
        return kBadPathText.arg(number);
    case StagingRefusal::PathNotListed:
        return kNotListed.arg(entry.path);
    case StagingRefusal::PathUnsafe:
        return kUnsafePath.arg(entry.path);
    case StagingRefusal::PathRepeated:
        return kRepeated.arg(entry.path);
    case StagingRefusal::ExpandedSizeOutOfRange:
        return kBadExpandedSize.arg(entry.path).arg(entry.expandedSize).arg(kMaxEntryExpandedSize);
    case StagingRefusal::StoredSizeOutOfRange:
        return kBadStoredSize.arg(entry.path)
            .arg(entry.storedSize)
            .arg(kMinEntryStoredSize)
            .arg(kMaxEntryStoredSize);
    case StagingRefusal::TotalAboveOffer:
        return kTotalTooLarge.arg(entry.path).arg(kMaxExpandedSize);
    case StagingRefusal::StoredDataPastEndOfFile:
        return kDataCutShort.arg(entry.path);
    case StagingRefusal::LengthPrefixMismatch:
        return kBadLengthPrefix.arg(entry.path).arg(entry.expandedSize);
    default:
        return {};
    }
}

const QString kDeltaUnreadable = QStringLiteral("The delta file cannot be read: %1");
const QString kNoDeltaMagic = QStringLiteral("The file is not a delta package (it does not start with the "
                                             "delta magic \"ORVANEDELTA-v3\"): %1");
const QString kDeltaManifestLength =
    QStringLiteral("The delta's manifest length %1 is outside %2 to %3 bytes.");
const QString kDeltaHeadTruncated = QStringLiteral("The delta ends early, inside the manifest pair.");
const QString kDeltaOtherBase = QStringLiteral(
    "The delta applies to the release whose manifest has sha256 %1, and its manifest is a patch against "
    "that one; the release given (%2) has sha256 %3.");
const QString kDeltaManifestDamaged =
    QStringLiteral("The delta's manifest does not unpack to its stated %1 bytes against the release it "
                   "applies to.");
const QString kDeltaEntryFault = QStringLiteral("Delta entry %1 (\"%2\"): %3.");
const QString kDeltaTrailingBytes = QStringLiteral("The delta has %1 bytes after its last entry.");

// What each rule the delta reader applies on its own says, for the publisher.
QString deltaEntryRule(StagingRefusal rule) {
    switch (rule) {
    case StagingRefusal::PathLengthOutOfRange:
        return QStringLiteral("a path length outside %1 to %2 bytes")
            .arg(kMinEntryPathLength)
            .arg(kMaxEntryPathLength);
    case StagingRefusal::HeaderPastEndOfFile:
        return QStringLiteral("the delta ends inside its header");
    case StagingRefusal::PathNotUtf8:
        return QStringLiteral("a path that is not valid UTF-8");
    case StagingRefusal::PathNotListed:
        return QStringLiteral("the new manifest does not list it");
    case StagingRefusal::PathUnsafe:
        return QStringLiteral("not a safe relative path");
    case StagingRefusal::PathRepeated:
        return QStringLiteral("the delta holds it twice");
    case StagingRefusal::UnknownKind:
        return QStringLiteral("its kind is none of take (1), patch (2), full (3) and diff (4)");
    case StagingRefusal::ExpandedSizeOutOfRange:
        return QStringLiteral("an unpacked size outside 0 to %1 bytes").arg(kMaxEntryExpandedSize);
    case StagingRefusal::TotalAboveOffer:
        return QStringLiteral("the release would unpack to more than an offer may state (%1 bytes)")
            .arg(kMaxExpandedSize);
    case StagingRefusal::StoredSizeOutOfRange:
        return QStringLiteral("a data size outside %1 to %2 bytes")
            .arg(kMinDeltaDataSize)
            .arg(kMaxDeltaDataSize);
    case StagingRefusal::StoredDataPastEndOfFile:
        return QStringLiteral("the delta ends inside its data");
    default:
        return QStringLiteral("refused");
    }
}

} // namespace

bool readPackageContents(const QString &path, PackageContents &contents, QString *message) {
    return readPackageContents(path, contents, nullptr, message);
}

bool readPackageContents(const QString &path, PackageContents &contents, StagingRefusal *refusal,
                         QString *message) {
    const auto refuse = [&](StagingRefusal rule, const QString &sentence) {
        if (refusal) *refusal = rule;
        return fail(message, sentence);
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return refuse(StagingRefusal::PackageUnreadable, kUnreadable.arg(path));
    PackageContents read;
    read.sizeBytes = file.size();
    PackageReader reader(file);
    PackageHead head;
    switch (const StagingRefusal refused = reader.readHead(head)) {
    case StagingRefusal::None:
        break;
    case StagingRefusal::BadMagic:
        return refuse(refused, kNoMagic.arg(path));
    case StagingRefusal::ManifestLengthOutOfRange:
        return refuse(
            refused,
            kBadManifestLength.arg(head.manifestLength).arg(kMinManifestLength).arg(kMaxManifestLength));
    default:
        return refuse(refused, kPairCutShort);
    }
    read.manifestBytes = head.manifestBytes;
    read.signature = head.signature;
    read.manifestSha256 = sha256Hex(read.manifestBytes);
    read.manifest = QJsonDocument::fromJson(read.manifestBytes).object();

    // The total is held to the most an offer may state, where staging holds it to what its offer states.
    const ManifestFileList listed = listedFiles(read.manifest);
    const qsizetype listedCount = qsizetype(listed.size());
    for (qsizetype index = 0; index < listedCount; ++index) {
        PackageEntryHeader entry;
        const StagingRefusal refused = reader.readEntry(listed, kMaxExpandedSize - read.expandedBytes, entry);
        if (refused != StagingRefusal::None)
            return refuse(refused, entryFault(refused, index + 1, entry, reader, listedCount));
        read.expandedBytes += entry.expandedSize;
        read.entries.append(std::move(entry));
    }
    const qint64 after = read.sizeBytes - reader.position();
    if (!reader.atEnd()) return refuse(StagingRefusal::BytesAfterLastEntry, kTrailingBytes.arg(after));
    file.close();
    read.sha256 = fileSha256Hex(path);
    if (read.sha256.isEmpty()) return refuse(StagingRefusal::PackageUnreadable, kUnreadable.arg(path));
    if (refusal) *refusal = StagingRefusal::None;
    contents = std::move(read);
    return true;
}

bool looksLikeDelta(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(kDeltaMagic.size()) == kDeltaMagic;
}

bool readDeltaContents(const QString &path, const QString &installedDirectory, DeltaContents &contents,
                       QString *message) {
    const QByteArray installedManifest =
        readFileLimited(installedDirectory + QLatin1Char('/') + kReleaseManifestFileName, kMaxManifestLength);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(message, kDeltaUnreadable.arg(path));
    DeltaContents read;
    read.sizeBytes = file.size();
    DeltaReader reader(file);
    DeltaHead head;
    const StagingRefusal headRefused = reader.readHead(head, installedManifest);
    if (headRefused == StagingRefusal::BadMagic) return fail(message, kNoDeltaMagic.arg(path));
    if (headRefused == StagingRefusal::ManifestLengthOutOfRange)
        return fail(
            message,
            kDeltaManifestLength.arg(head.manifestLength).arg(kMinManifestLength).arg(kMaxManifestLength));
    if (const QByteArray installedSha256 = sha256Hex(installedManifest);
        installedSha256 != head.fromManifestSha256)
        return fail(message, kDeltaOtherBase.arg(QString::fromLatin1(head.fromManifestSha256),
                                                 installedDirectory, QString::fromLatin1(installedSha256)));
    // The signature follows the packed manifest, so a head cut short lacks it.
    if (head.signature.size() != kPackageSignatureLength) return fail(message, kDeltaHeadTruncated);
    if (!head.complete()) return fail(message, kDeltaManifestDamaged.arg(head.manifestLength));
    read.fromManifestSha256 = head.fromManifestSha256;
    read.manifestBytes = head.manifestBytes;
    read.signature = head.signature;
    read.manifestSha256 = sha256Hex(read.manifestBytes);
    read.manifest = QJsonDocument::fromJson(read.manifestBytes).object();

    const ManifestFileList listed = listedFiles(read.manifest);
    const DeltaEntryRules rules{listed};
    for (qsizetype index = 0; !reader.atEnd() && index < qsizetype(listed.size()); ++index) {
        DeltaEntry entry;
        const StagingRefusal refused = reader.readEntry(rules, kMaxExpandedSize - read.expandedBytes, entry);
        if (refused != StagingRefusal::None)
            return fail(message, kDeltaEntryFault.arg(index + 1).arg(entry.path, deltaEntryRule(refused)));
        read.expandedBytes += entry.expandedSize;
        read.dataBytes += entry.dataSize;
        read.entries.append(std::move(entry));
    }
    if (!reader.atEnd()) return fail(message, kDeltaTrailingBytes.arg(read.sizeBytes - file.pos()));
    read.kept = rules.newList.size() - read.entries.size();
    file.close();
    read.sha256 = fileSha256Hex(path);
    if (read.sha256.isEmpty()) return fail(message, kDeltaUnreadable.arg(path));
    contents = std::move(read);
    return true;
}

} // namespace updater
