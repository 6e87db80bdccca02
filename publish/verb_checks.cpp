#include "publish/verb_checks.h"

#include "base/file_io.h"
#include "package/package_format.h"
#include "publish/helper_key.h"
#include "publish/publish_tool.h"
#include "publish/refusal_rules.h"
#include "publish/release_check.h"
#include "release/release_identity.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace updater {

const QString kExistsAlready = QStringLiteral("exists already; the tool never replaces a file");
const QString kHelperNoKey = QStringLiteral(
    "holds no marked public key: it is not a helper built from this code base, so which key it trusts "
    "cannot be known");
const QString kHelperManyKeys =
    QStringLiteral("holds %1 marked public keys (%2); a helper trusts exactly one, so which it trusts "
                   "cannot be known");
const QString kHelperOtherKey = QStringLiteral(
    "the helper trusts key %1, but the next release will be signed with key %2: players of this release "
    "could never update again; ship a helper built with the next release's key (for a key rotation give "
    "that key with --next-public-key)");
const QString kHelperTrusts = QStringLiteral("orvane-updater.exe trusts key %1");
const QString kHelperPredecessor =
    QStringLiteral("orvane-updater.exe takes key %1 for the release it is installed in only (a key rotation)");
const QString kHelperNoPredecessor = QStringLiteral(
    "the helper trusts the next release's key %1 but does not carry the key that signs this release, %2, "
    "as its predecessor: the next release could never install over this one; build the helper with "
    "-DORVANE_PREVIOUS_RELEASE_PUBLIC_KEY=%2");
const QString kUnlisted = QStringLiteral(
    "is in the directory but not listed in the manifest, so it would not ship; remove it, or sign the "
    "directory again (sign-tree --replace)");
const QString kListedMissing = QStringLiteral("listed in the manifest but not a file in the directory");
const QString kOtherKey =
    QStringLiteral("is signed with another key than --key (or its manifest signature is broken)");
const QString kOtherGivenKey = QStringLiteral(
    "its manifest is signed with another key than the one given (or the manifest signature is broken)");
const QString kOfferRefused = QStringLiteral("clients refuse this offer: %1");
const QString kOfferNotProven = QStringLiteral("the offer could not be signed or does not verify: %1");

namespace {

const QString kBuildNotNumber = QStringLiteral("the manifest's \"build\" is not a number");
const QString kVersionNotText = QStringLiteral("the manifest's \"version\" is not text");
const QString kHelperUnreadable = QStringLiteral("cannot be read for the key it trusts: %1");
const QString kNoManifest = QStringLiteral("missing or unreadable; sign the directory with sign-tree first");
const QString kNoSignature =
    QStringLiteral("missing or not 64 bytes; sign the directory with sign-tree first");
const QString kListedTooLarge = QStringLiteral("file is %1 bytes, an entry may hold %2 bytes (256 MiB)");
const QString kTotalTooLarge =
    QStringLiteral("the release unpacks to %1 bytes, an offer may state at most %2 (3 GiB)");
const QString kNothingToUnpack =
    QStringLiteral("every listed file is empty; an offer must unpack to at least one byte");
const QString kPackageTooLarge = QStringLiteral("package is %1 bytes, an offer may name at most %2 (1 GiB)");
const QString kPackageInsideTree = QStringLiteral("lies inside the release directory it would pack");
const QString kIdentityLine = QStringLiteral("release %1, build %2, channel %3, %4 files\n");

QString keyNames(const QList<QByteArray> &keys) {
    return QString::fromLatin1(keys.join(", "));
}

} // namespace

QString resolvedPath(const QString &path) {
    const QFileInfo info(path);
    if (info.exists()) return info.canonicalFilePath();
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    return parent.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : parent + u'/' + info.fileName();
}

bool isInside(const QString &path, const QString &directory) {
    const QString root = resolvedPath(directory);
    return !root.isEmpty() && resolvedPath(path).startsWith(root + u'/');
}

void checkNewArtefact(const QString &path, const QStringList &directories, VerbReport &report) {
    if (pathExists(path)) {
        report.problem(path, kExistsAlready);
        return;
    }
    for (const QString &directory : directories)
        if (isInside(path, directory)) {
            report.problem(path, kPackageInsideTree);
            return;
        }
}

bool writeNewFile(const QString &path, const QByteArray &bytes, QString *message) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (message) *message = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        if (message) *message = file.errorString();
        file.remove();
        return false;
    }
    return true;
}

ReleaseIdentity manifestIdentity(const ReleaseManifest &manifest, VerbReport &report, const QString &where) {
    if (!manifest.value(QLatin1StringView("version")).isString()) report.problem(where, kVersionNotText);
    if (!manifest.value(QLatin1StringView("build")).isDouble()) report.problem(where, kBuildNotNumber);
    return readReleaseIdentity(manifest);
}

void checkManifest(const ReleaseManifest &manifest, VerbReport &report, const QString &where) {
    for (const ManifestFault &fault : releaseManifestFaults(manifest))
        report.problem(fault.key.isEmpty() ? where : fault.key, manifestFaultRule(fault));
    for (const ReleaseProblem &problem : identityProblems(manifestIdentity(manifest, report, where)))
        report.problem(where, problem.rule);
}

QString helperKeyLines(const QByteArray &key, const QByteArray &predecessor) {
    return kHelperTrusts.arg(QString::fromLatin1(key)) + u'\n' +
           (predecessor.isEmpty() ? QString() : kHelperPredecessor.arg(QString::fromLatin1(predecessor)) + u'\n');
}

QByteArray checkHelperKey(const QString &directory, const QByteArray &nextKey, const QByteArray &signingKey,
                          VerbReport &report, QByteArray *predecessor) {
    const QString helper = kUpdaterFileName;
    const QString helperPath = QDir(directory).filePath(helper);
    QList<QByteArray> keys;
    QString message;
    if (!findMarkedPublicKeys(helperPath, keys, &message)) {
        report.problem(helper, kHelperUnreadable.arg(message));
        return {};
    }
    if (keys.isEmpty()) {
        report.problem(helper, kHelperNoKey);
        return {};
    }
    if (keys.size() > 1) {
        report.problem(helper, kHelperManyKeys.arg(keys.size()).arg(keyNames(keys)));
        return {};
    }
    if (!nextKey.isEmpty() && keys.first() != nextKey)
        report.problem(helper,
                       kHelperOtherKey.arg(QString::fromLatin1(keys.first()), QString::fromLatin1(nextKey)));
    QList<QByteArray> before;
    if (!findMarkedPublicKeys(helperPath, before, &message, MarkedKey::Predecessor)) {
        report.problem(helper, kHelperUnreadable.arg(message));
        return {};
    }
    if (before.size() > 1) {
        report.problem(helper, kHelperManyKeys.arg(before.size()).arg(keyNames(before)));
        return {};
    }
    if (predecessor) *predecessor = before.value(0);
    if (keys.first() == nextKey && nextKey != signingKey && before.value(0) != signingKey)
        report.problem(helper,
                       kHelperNoPredecessor.arg(QString::fromLatin1(nextKey), QString::fromLatin1(signingKey)));
    return keys.first();
}

QJsonObject identityJson(const ReleaseManifest &manifest) {
    return {{QStringLiteral("version"), manifest.value(QLatin1StringView("version"))},
            {QStringLiteral("build"), manifest.value(QLatin1StringView("build"))},
            {QStringLiteral("channel"), manifest.value(QLatin1StringView("channel"))},
            {QStringLiteral("files"), qint64(listedFiles(manifest).size())}};
}

QJsonObject artefactJson(const ReleaseManifest &manifest, qint64 sizeBytes, const QByteArray &sha256,
                         qint64 expandedBytes) {
    QJsonObject json = identityJson(manifest);
    json.insert(QStringLiteral("sizeBytes"), sizeBytes);
    json.insert(QStringLiteral("sha256"), QString::fromLatin1(sha256));
    json.insert(QStringLiteral("expandedBytes"), expandedBytes);
    return json;
}

QString identityText(const ReleaseManifest &manifest) {
    return kIdentityLine.arg(manifest.value(QLatin1StringView("version")).toString())
        .arg(manifest.value(QLatin1StringView("build")).toDouble(), 0, 'f', 0)
        .arg(manifest.value(QLatin1StringView("channel")).toString())
        .arg(qint64(listedFiles(manifest).size()));
}

void checkOfferedSize(qint64 sizeBytes, const QString &where, VerbReport &report) {
    if (sizeBytes > kMaxPackageSize) report.problem(where, kPackageTooLarge.arg(sizeBytes).arg(kMaxPackageSize));
}

bool checkPackage(const QString &path, const QString &where, VerbReport &report, PackageContents &contents) {
    QString message;
    // The reader refuses entries whose total exceeds what an offer may state, so only the package's own
    // size and an empty release are left to judge here.
    if (!readPackageContents(path, contents, &message)) {
        report.problem(where, message);
        return false;
    }
    checkManifest(contents.manifest, report, where);
    checkOfferedSize(contents.sizeBytes, where, report);
    if (contents.expandedBytes < 1) report.problem(where, kNothingToUnpack);
    return report.problems.isEmpty();
}

void unlistedFiles(const QString &directory, const ReleaseManifest &manifest, const QString &prefix,
                   VerbReport &report) {
    ReleaseScan scan;
    scanReleaseTree(directory, readReleaseIdentity(manifest), scan);
    const ManifestFileList files = listedFiles(manifest);
    for (auto file = scan.files.cbegin(); file != scan.files.cend(); ++file)
        if (!files.contains(file.key())) report.problem(prefix + file.key(), kUnlisted);
}

bool readManifestPair(const QString &directory, const QString &prefix, VerbReport &report,
                      QByteArray &manifestBytes, QByteArray &signature) {
    const qsizetype before = report.problems.size();
    const QDir tree(directory);
    manifestBytes = readFileLimited(tree.filePath(kReleaseManifestFileName), kMaxManifestLength);
    signature = readFileLimited(tree.filePath(kReleaseSignatureFileName), kRecordSizeCap);
    if (manifestBytes.isEmpty()) report.problem(prefix + kReleaseManifestFileName, kNoManifest);
    if (signature.size() != kPackageSignatureLength)
        report.problem(prefix + kReleaseSignatureFileName, kNoSignature);
    return report.problems.size() == before;
}

bool checkSignedDirectory(const QString &directory, const QString &prefix, VerbReport &report,
                          ReleaseManifest &manifest, qint64 &total) {
    const qsizetype problemsBefore = report.problems.size();
    QByteArray manifestBytes;
    QByteArray signature;
    if (!readManifestPair(directory, prefix, report, manifestBytes, signature)) return false;

    manifest = QJsonDocument::fromJson(manifestBytes).object();
    checkManifest(manifest, report, prefix + kReleaseManifestFileName);
    unlistedFiles(directory, manifest, prefix, report);
    const QDir tree(directory);
    const ManifestFileList files = listedFiles(manifest);
    total = 0;
    for (const auto &[path, digest] : files) {
        const QFileInfo info(tree.filePath(path));
        if (!info.isFile())
            report.problem(prefix + path, kListedMissing);
        else if (info.size() > kMaxEntryExpandedSize)
            report.problem(prefix + path, kListedTooLarge.arg(info.size()).arg(kMaxEntryExpandedSize));
        total += info.size();
    }
    if (total > kMaxExpandedSize) report.problem(prefix, kTotalTooLarge.arg(total).arg(kMaxExpandedSize));
    if (total < 1 && !files.empty()) report.problem(prefix, kNothingToUnpack);
    return report.problems.size() == problemsBefore;
}

} // namespace updater
