/*
 * Turns a release directory into a manifest and signs it. A scan first judges the tree and returns
 * its files with their sizes; if it finds nothing wrong, each file is hashed and the digests go
 * into the manifest with the identity. The manifest is then serialised once, and those same bytes
 * are signed and saved, since a signature holds for exact bytes only.
 */
#include "publish/manifest_builder.h"

#include "base/digest.h"
#include "base/failure.h"
#include "base/file_io.h"

#include <QDir>
#include <QJsonDocument>

namespace updater {

namespace {

const QString kUnreadable = QStringLiteral("file cannot be read");
const QString kNotSigned = QStringLiteral("The manifest could not be signed.");

} // namespace

bool buildReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                          ReleaseManifest &manifest, QList<ReleaseProblem> &problems,
                          const ProgressCallback &progress) {
    ReleaseScan scan;
    // A bad tree costs no hashing, which is the slow part for a large release.
    if (!scanReleaseTree(directory, identity, scan)) {
        problems = scan.problems;
        return false;
    }
    const QString base = absolutePathAsWritten(directory);
    ManifestFileList files;
    qint64 filesDone = 0;
    qint64 bytesDone = 0;
    QList<ReleaseProblem> unreadable;
    for (auto file = scan.files.cbegin(); file != scan.files.cend(); ++file) {
        const QByteArray digest = fileSha256Hex(base + u'/' + file.key());
        // An empty digest can only mean failure: even an empty file has a digest of 64 hex
        // characters. The loop goes on, to name every unreadable file in one run.
        if (digest.isEmpty()) unreadable.append({file.key(), kUnreadable});
        files.emplace(file.key(), digest);
        bytesDone += file.value();
        // Both numbers are running totals: files of 10 and 5 bytes report (1, 10), then (2, 15).
        if (progress) progress(++filesDone, bytesDone);
    }
    if (!unreadable.isEmpty()) {
        problems = unreadable;
        return false;
    }
    manifest = releaseManifestObject(identity, files);
    return true;
}

bool buildReleaseManifest(const QString &directory, const ReleaseIdentity &identity,
                          ReleaseManifest &manifest, QString *message) {
    QList<ReleaseProblem> problems;
    if (buildReleaseManifest(directory, identity, manifest, problems)) return true;
    QStringList lines;
    for (const ReleaseProblem &problem : problems)
        lines.append(problemLine(problem));
    return fail(message, lines.join(u'\n'));
}

QByteArray releaseManifestText(const ReleaseManifest &manifest) {
    return QJsonDocument(manifest).toJson(QJsonDocument::Indented);
}

bool writeSignedManifest(const QString &directory, const QByteArray &manifestText, const SigningKey &key,
                         QString *message) {
    // Signed before anything is written, so a key that cannot sign leaves an earlier pair
    // untouched.
    const QByteArray signature = key.sign(manifestText);
    if (signature.isEmpty()) return fail(message, kNotSigned);
    const QDir target(directory);
    // The signature is not written when saving the manifest failed.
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
