#include "publish/package_reader.h"

#include "base/digest.h"
#include "base/failure.h"
#include "package/package_format.h"
#include "release/tree_verification.h"
#include "trust/offer.h"

#include <QDataStream>
#include <QFile>
#include <QJsonDocument>
#include <QSet>

namespace updater {

namespace {

const QString kUnreadable = QStringLiteral("The package file cannot be read: %1");
const QString kNoMagic = QStringLiteral("The file is not an update package (it does not start with the "
                                        "package magic \"ORVANEUP1\"): %1");
const QString kBadManifestLength =
    QStringLiteral("The package's manifest length %1 is outside %2 to %3 bytes.");
const QString kTruncated = QStringLiteral("The package ends early, inside %1.");
const QString kBadPathLength = QStringLiteral("Entry %1 has a path length of %2 bytes, outside %3 to %4.");
const QString kBadPathText = QStringLiteral("Entry %1's path is not valid UTF-8.");
const QString kNotListed = QStringLiteral("The package holds \"%1\", which its manifest does not list.");
const QString kRepeated = QStringLiteral("The package holds \"%1\" twice.");
const QString kBadSizes = QStringLiteral("\"%1\" has a stored size of %2 and an unpacked size of %3 bytes; "
                                         "the limits are %4 to %5 and 0 to %6.");
const QString kTrailingBytes = QStringLiteral("The package has %1 bytes after its last entry.");
const QString kEntryCount = QStringLiteral("The package holds %1 entries, its manifest lists %2 files.");

const QString kDeltaUnreadable = QStringLiteral("The delta file cannot be read: %1");
const QString kNoDeltaMagic = QStringLiteral("The file is not a delta package (it does not start with the "
                                             "delta magic \"ORVANEDELTA-v2\"): %1");
const QString kDeltaManifestLength =
    QStringLiteral("The delta's manifest length %1 is outside %2 to %3 bytes.");
const QString kDeltaHeadTruncated = QStringLiteral("The delta ends early, inside the manifest pair.");
const QString kDeltaEntryFault = QStringLiteral("Delta entry %1 (\"%2\"): %3.");
const QString kDeltaTrailingBytes = QStringLiteral("The delta has %1 bytes after its last entry.");

// What each rule the delta reader applies on its own says, for the publisher.
QString deltaEntryRule(DeltaRefusal rule) {
    switch (rule) {
    case DeltaRefusal::PathLengthOutOfRange:
        return QStringLiteral("a path length outside %1 to %2 bytes")
            .arg(kMinEntryPathLength)
            .arg(kMaxEntryPathLength);
    case DeltaRefusal::HeaderPastEndOfFile:
        return QStringLiteral("the delta ends inside its header");
    case DeltaRefusal::PathNotUtf8:
        return QStringLiteral("a path that is not valid UTF-8");
    case DeltaRefusal::PathNotListed:
        return QStringLiteral("the new manifest does not list it");
    case DeltaRefusal::PathUnsafe:
        return QStringLiteral("not a safe relative path");
    case DeltaRefusal::PathRepeated:
        return QStringLiteral("the delta holds it twice");
    case DeltaRefusal::UnknownKind:
        return QStringLiteral("its kind is none of take (1), patch (2), full (3) and diff (4)");
    case DeltaRefusal::ExpandedSizeOutOfRange:
        return QStringLiteral("an unpacked size outside 0 to %1 bytes").arg(kMaxEntryExpandedSize);
    case DeltaRefusal::TotalAboveOffer:
        return QStringLiteral("the release would unpack to more than an offer may state (%1 bytes)")
            .arg(kMaxExpandedSize);
    case DeltaRefusal::DataSizeOutOfRange:
        return QStringLiteral("a data size outside %1 to %2 bytes")
            .arg(kMinDeltaDataSize)
            .arg(kMaxDeltaDataSize);
    case DeltaRefusal::DataPastEndOfFile:
        return QStringLiteral("the delta ends inside its data");
    default:
        return QStringLiteral("refused");
    }
}

} // namespace

bool readPackageContents(const QString &path, PackageContents &contents, QString *message) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(message, kUnreadable.arg(path));
    PackageContents read;
    read.sizeBytes = file.size();
    QDataStream in(&file);
    in.setByteOrder(QDataStream::BigEndian);

    if (file.read(kPackageMagic.size()) != kPackageMagic) return fail(message, kNoMagic.arg(path));
    qint32 manifestLength = 0;
    in >> manifestLength;
    if (manifestLength < kMinManifestLength || manifestLength > kMaxManifestLength)
        return fail(message,
                    kBadManifestLength.arg(manifestLength).arg(kMinManifestLength).arg(kMaxManifestLength));
    read.manifestBytes = file.read(manifestLength);
    read.signature = file.read(kPackageSignatureLength);
    if (read.manifestBytes.size() != manifestLength || read.signature.size() != kPackageSignatureLength)
        return fail(message, kTruncated.arg(QStringLiteral("the manifest pair")));
    read.manifestSha256 = sha256Hex(read.manifestBytes);
    read.manifest = QJsonDocument::fromJson(read.manifestBytes).object();
    const QJsonObject listed = read.manifest.value(QLatin1StringView("runtime")).toObject();

    QSet<QString> seen;
    while (!file.atEnd() && read.entries.size() < listed.size()) {
        const qsizetype number = read.entries.size() + 1;
        qint16 pathLength = 0;
        in >> pathLength;
        if (in.status() != QDataStream::Ok)
            return fail(message, kTruncated.arg(QStringLiteral("entry %1").arg(number)));
        if (pathLength < kMinEntryPathLength || pathLength > kMaxEntryPathLength)
            return fail(
                message,
                kBadPathLength.arg(number).arg(pathLength).arg(kMinEntryPathLength).arg(kMaxEntryPathLength));
        const QByteArray pathBytes = file.read(pathLength);
        PackageEntryHeader entry;
        in >> entry.storedSize >> entry.expandedSize;
        if (pathBytes.size() != pathLength || in.status() != QDataStream::Ok)
            return fail(message, kTruncated.arg(QStringLiteral("entry %1").arg(number)));
        entry.path = QString::fromUtf8(pathBytes);
        if (entry.path.toUtf8() != pathBytes) return fail(message, kBadPathText.arg(number));
        if (!listed.contains(entry.path)) return fail(message, kNotListed.arg(entry.path));
        if (seen.contains(entry.path)) return fail(message, kRepeated.arg(entry.path));
        seen.insert(entry.path);
        if (entry.storedSize < kMinEntryStoredSize || entry.storedSize > kMaxEntryStoredSize ||
            entry.expandedSize < 0 || entry.expandedSize > kMaxEntryExpandedSize)
            return fail(message, kBadSizes.arg(entry.path)
                                     .arg(entry.storedSize)
                                     .arg(entry.expandedSize)
                                     .arg(kMinEntryStoredSize)
                                     .arg(kMaxEntryStoredSize)
                                     .arg(kMaxEntryExpandedSize));
        if (file.pos() + entry.storedSize > read.sizeBytes || !file.seek(file.pos() + entry.storedSize))
            return fail(message, kTruncated.arg(QStringLiteral("\"%1\"").arg(entry.path)));
        read.expandedBytes += entry.expandedSize;
        read.entries.append(std::move(entry));
    }
    if (!file.atEnd()) return fail(message, kTrailingBytes.arg(read.sizeBytes - file.pos()));
    if (read.entries.size() != listed.size())
        return fail(message, kEntryCount.arg(read.entries.size()).arg(listed.size()));
    file.close();
    read.sha256 = fileSha256Hex(path);
    if (read.sha256.isEmpty()) return fail(message, kUnreadable.arg(path));
    contents = std::move(read);
    return true;
}

bool looksLikeDelta(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(kDeltaMagic.size()) == kDeltaMagic;
}

bool readDeltaContents(const QString &path, DeltaContents &contents, QString *message) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(message, kDeltaUnreadable.arg(path));
    DeltaContents read;
    read.sizeBytes = file.size();
    DeltaReader reader(file);
    DeltaHead head;
    const DeltaRefusal headRefused = reader.readHead(head);
    if (headRefused == DeltaRefusal::BadMagic) return fail(message, kNoDeltaMagic.arg(path));
    if (headRefused == DeltaRefusal::ManifestLengthOutOfRange)
        return fail(
            message,
            kDeltaManifestLength.arg(head.manifestLength).arg(kMinManifestLength).arg(kMaxManifestLength));
    if (!head.complete()) return fail(message, kDeltaHeadTruncated);
    read.fromManifestSha256 = head.fromManifestSha256;
    read.manifestBytes = head.manifestBytes;
    read.signature = head.signature;
    read.manifestSha256 = sha256Hex(read.manifestBytes);
    read.manifest = QJsonDocument::fromJson(read.manifestBytes).object();

    const DeltaEntryRules rules{read.manifest.value(QLatin1StringView("runtime")).toObject()};
    for (qsizetype index = 0; !reader.atEnd() && index < rules.newList.size(); ++index) {
        DeltaEntry entry;
        const DeltaRefusal refused = reader.readEntry(rules, kMaxExpandedSize - read.expandedBytes, entry);
        if (refused != DeltaRefusal::None)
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
