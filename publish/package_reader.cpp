#include "publish/package_reader.h"

#include "base/digest.h"
#include "base/failure.h"
#include "package/package_format.h"
#include "release/tree_verification.h"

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

} // namespace updater
