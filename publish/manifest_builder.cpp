#include "publish/manifest_builder.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "base/platform.h"
#include "release/path_rules.h"
#include "release/tree_verification.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>

namespace updater {

namespace {

const QString kDirectoryUnusable = QStringLiteral("The release directory is missing or lies below a link.");
const QString kContainsLink = QStringLiteral("The release directory contains a link: ");
const QString kNotFileOrDirectory =
    QStringLiteral("The release directory contains something that is neither a file nor a directory: ");
const QString kUnsafeName = QStringLiteral("The helper does not accept this file name in a release: ");
const QString kUnreadable = QStringLiteral("A file of the release cannot be read: ");
const QString kRefusedByHelper = QStringLiteral("The helper would refuse this manifest: ");
const QString kNotSigned = QStringLiteral("The manifest could not be signed.");

} // namespace

bool buildReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                          ReleaseManifest &manifest, QString *message) {
    if (!isPlainDirectory(directory)) return fail(message, kDirectoryUnusable);
    const QString base = absolutePathAsWritten(directory);
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';

    QJsonObject files;
    // Links are not followed: each one is refused where it is met.
    QDirIterator entries(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QString key = path.mid(prefix.size());
        if (platform::isReparsePoint(path.toStdString())) return fail(message, kContainsLink + key);
        const QFileInfo info = entries.fileInfo();
        if (info.isDir()) continue;
        if (!info.isFile()) return fail(message, kNotFileOrDirectory + key);
        if (key == kReleaseManifestFileName || key == kReleaseSignatureFileName) continue;
        if (!isSafeRelativePath(key)) return fail(message, kUnsafeName + key);
        const QByteArray digest = fileSha256Hex(path);
        if (digest.isEmpty()) return fail(message, kUnreadable + key);
        files.insert(key, QString::fromLatin1(digest));
    }

    ReleaseManifest built;
    built.insert(QLatin1StringView("format"), kReleaseFormat);
    built.insert(QLatin1StringView("edition"), kPlayerEdition);
    built.insert(QLatin1StringView("version"), identity.version);
    built.insert(QLatin1StringView("build"), identity.build);
    built.insert(QLatin1StringView("channel"), identity.channel);
    built.insert(QLatin1StringView("runtime"), files);
    QString refusal;
    if (!checkReleaseManifest(built, &refusal)) return fail(message, kRefusedByHelper + refusal);
    manifest = built;
    return true;
}

QByteArray releaseManifestText(const ReleaseManifest &manifest) {
    return QJsonDocument(manifest).toJson(QJsonDocument::Indented);
}

bool writeSignedManifest(const QString &directory, const QByteArray &manifestText, const SigningKey &key,
                         QString *message) {
    const QByteArray signature = key.sign(manifestText);
    if (signature.isEmpty()) return fail(message, kNotSigned);
    const QDir target(directory);
    return saveFileAtomically(target.filePath(kReleaseManifestFileName), manifestText, message) &&
           saveFileAtomically(target.filePath(kReleaseSignatureFileName), signature, message);
}

bool publishReleaseManifest(const QString &directory, const ReleaseIdentity &identity, const SigningKey &key,
                            QString *message) {
    ReleaseManifest manifest;
    return buildReleaseManifest(directory, identity, manifest, message) &&
           writeSignedManifest(directory, releaseManifestText(manifest), key, message);
}

} // namespace updater
