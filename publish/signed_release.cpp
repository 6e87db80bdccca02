/*
 * Loads the manifest and signature of a release directory and accepts them by shape alone: their
 * lengths, a file list that is not empty, and listed paths that an entry can carry. The bytes are
 * kept as read, beside the list parsed from them, so a caller can pass on exactly what was signed.
 */
#include "publish/signed_release.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "package/package_format.h"
#include "release/manifest.h"
#include "release/path_rules.h"

#include <QJsonDocument>

namespace updater {

const QString kListedFileUnreadable = QStringLiteral("A listed file cannot be read whole: ");
const QString kListedFileTooLarge = QStringLiteral("A listed file is larger than a package entry allows: ");
const QString kListedFileDigestMismatch =
    QStringLiteral("A listed file does not match its SHA-256 in the manifest: ");

const QString kBadManifestPair =
    QStringLiteral("The release directory has no valid release-manifest.json and "
                   "64-byte release-manifest.sig: ");

namespace {

const QString kBadListedPath = QStringLiteral("The manifest lists an invalid path: ");

} // namespace

bool readSignedRelease(const QString &directory, SignedRelease &release, QString *message) {
    // release is filled before anything is checked, so after a false return its contents must not
    // be used.
    release.manifestBytes =
        readFileLimited(directory + QLatin1Char('/') + kReleaseManifestFileName, kMaxManifestLength);
    release.signature =
        readFileLimited(directory + QLatin1Char('/') + kReleaseSignatureFileName, kRecordSizeCap);
    release.fileList = listedFiles(QJsonDocument::fromJson(release.manifestBytes).object());
    if (release.manifestBytes.size() < kMinManifestLength ||
        release.signature.size() != kPackageSignatureLength || release.fileList.empty())
        return fail(message, kBadManifestPair + directory);
    // The limit counts UTF-8 bytes, not characters: "ü" is one QChar but takes two bytes.
    for (const auto &[path, digest] : release.fileList)
        if (!isSafeRelativePath(path) || path.toUtf8().size() > kMaxEntryPathLength)
            return fail(message, kBadListedPath + path);
    return true;
}

} // namespace updater
