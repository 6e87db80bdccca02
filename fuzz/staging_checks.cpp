/*
 * Stages fuzzed package bytes with stagePackage and compares what the call reports with what it
 * left on disk. The manifest pair is also cut straight out of the raw bytes and loaded under the
 * embedded key, and its file list becomes the reference for a snapshot of the work directory. The
 * loop over that snapshot runs for both outcomes; the refused and the staged branch then add their
 * own checks.
 */
#include "fuzz/staging_checks.h"

#include "base/digest.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/path_reading.h"
#include "package/package_format.h"
#include "package/package_staging.h"
#include "release/manifest.h"
#include "release/tree_verification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

namespace updater::fuzz {
namespace {

const QString kStagingPrefix = QStringLiteral("out/ready/");

// The caller must have checked that at + width stays within bytes.
qint64 bigEndian(const QByteArray &bytes, qsizetype at, int width) {
    quint64 value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | quint8(bytes.at(at + i));
    // Four bytes are read as a signed number, so a set top bit gives a negative length: FF FF FF
    // FE becomes -2.
    return width == 4 ? qint64(qint32(quint32(value))) : qint64(value);
}

// The manifest pair as the package carries it, read without any check.
struct CarriedManifest {
    QByteArray manifest;
    QByteArray signature;
};

CarriedManifest carriedManifest(const QByteArray &package) {
    if (package.size() < 14) return {};
    const qint64 length = bigEndian(package, 10, 4);
    // With 20 bytes and a length of 7, only 6 bytes follow the header, so those 6 become the
    // manifest and the signature stays empty.
    if (length < 0 || length > package.size() - 14) return {package.sliced(14), {}};
    // mid clips at the end of the package, so a truncated signature comes back short; sliced needs
    // the range proved above.
    return {package.sliced(14, length), package.mid(14 + length, kPackageSignatureLength)};
}

} // namespace

bool stageAndCheck(const QByteArray &package, const UpdateOffer &offer) {
    const QString work = scratchDirectory() + QStringLiteral("/stage");
    QDir().mkpath(work);
    // Leftovers of an earlier input would appear in the snapshot and be blamed on this one.
    emptyDirectory(work);
    const QString packagePath = work + QStringLiteral("/package.bin");
    {
        // The inner scope closes the file, so buffered bytes are written out before stagePackage
        // reads it.
        QFile file(packagePath);
        if (!file.open(QIODevice::WriteOnly) || file.write(package) != package.size())
            violated("the package cannot be written");
    }
    const QString staging = work + u'/' + kStagingPrefix.chopped(1);

    QString message = untouchedMessage();
    const bool staged = stagePackage(embeddedTrustAnchor(), packagePath, staging, offer, &message);

    // What staging may prove against: the carried manifest, when it loads under the embedded key.
    const CarriedManifest carried = carriedManifest(package);
    VerifiedManifest manifest;
    const bool signedList = loadReleaseManifest(embeddedTrustAnchor(), ReleasePurpose::New, carried.manifest,
                                                carried.signature, manifest);
    const ManifestFileList &files = manifest.files(); // empty unless it loaded

    QSet<QString> stagedFiles;
    const QMap<QString, QByteArray> snapshot = treeSnapshot(work);
    for (auto entry = snapshot.begin(); entry != snapshot.end(); ++entry) {
        const QString &path = entry.key();
        if (path == QStringLiteral("package.bin")) {
            require(entry.value() == package, "staging changed the package file");
            continue;
        }
        // These two names lack the prefix's trailing slash, so the prefix check below would refuse
        // them.
        if (path == QStringLiteral("out") || path == kStagingPrefix.chopped(1)) {
            require(entry.value() == "<dir>", "the staging directory is no directory", path);
            continue;
        }
        require(path.startsWith(kStagingPrefix), "staging left something outside the staging directory",
                path);
        require(entry.value() != "<link>", "staging left a link", path);
        if (entry.value() == "<dir>") continue;
        // "out/ready/bin/a" becomes "bin/a", the form in which the manifest lists its files.
        const QString key = path.sliced(kStagingPrefix.size());
        stagedFiles.insert(key);
        if (key == kReleaseManifestFileName || key == kReleaseSignatureFileName) {
            require(staged, "a failed staging left the manifest pair", key);
            continue;
        }
        // If the manifest did not load, files is empty and any staged file besides the pair fails
        // here. Passing also proves that the key exists for files.at below.
        require(files.contains(key), "staging left a file under a name the signed list does not hold", key);
        require(rulesAcceptPath(key), "staging left a file under a path the rules refuse", key);
        require(sha256Hex(entry.value()) == files.at(key), "staging left an unproven file under a final name",
                key);
    }

    if (!staged) {
        require(isSentence(message), "a refused package carries no sentence", message);
        // exists follows links and is false for a dangling one, so isSymLink is asked as well.
        require(!QFileInfo::exists(staging) && !QFileInfo(staging).isSymLink(),
                "a refused package left its staging directory");
        return false;
    }
    require(message == untouchedMessage(), "a staged package touched the message", message);
    require(signedList, "a package was staged whose manifest does not load");
    QSet<QString> expected{kReleaseManifestFileName, kReleaseSignatureFileName};
    for (const auto &[key, digest] : files)
        expected.insert(key);
    // Comparing whole sets catches a missing file as well as an extra one; the contents were
    // already compared in the loop.
    require(stagedFiles == expected, "the staged tree is not exactly the manifest's files");
    require(snapshot.value(kStagingPrefix + kReleaseManifestFileName) == carried.manifest &&
                snapshot.value(kStagingPrefix + kReleaseSignatureFileName) == carried.signature,
            "the staged manifest pair is not the package's");
    VerifiedManifest verified;
    QString treeMessage;
    require(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, staging, verified, &treeMessage),
            "tree verification refuses a staged tree", treeMessage);
    return true;
}

} // namespace updater::fuzz
