#include "publish/publish_tool.h"

#include "base/digest.h"
#include "base/file_io.h"
#include "package/delta_staging.h"
#include "package/package_format.h"
#include "package/package_staging.h"
#include "publish/delta_writer.h"
#include "publish/feed_release.h"
#include "publish/helper_key.h"
#include "publish/manifest_builder.h"
#include "publish/offer_writer.h"
#include "publish/package_reader.h"
#include "publish/package_writer.h"
#include "publish/progress.h"
#include "publish/refusal_rules.h"
#include "publish/release_check.h"
#include "publish/secret_check.h"
#include "publish/signing.h"
#include "publish/verification_key.h"
#include "release/tree_verification.h"
#include "trust/offer.h"
#include "trust/signature.h"
#include "trust/update_source.h"
#include "trust/version.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

namespace updater {

const QString kExistsAlready = QStringLiteral("exists already; the tool never replaces a file");
const QString kOptionMissing = QStringLiteral("%1: option --%2 is missing");
const QString kWrongArguments = QStringLiteral("%1: expects %2, got %3 argument(s)");

const QString kUnknownVerb = QStringLiteral("unknown verb \"%1\"");
const QString kBadDays = QStringLiteral("must be a whole number from 1 to %1");
const QString kNotesTooLong = QStringLiteral("release notes are %1 UTF-16 units, clients accept at most %2");
const QString kTreeRefused = QStringLiteral("the helper refuses this tree: %1");
const QString kStagingRefused = QStringLiteral("staging refuses it: %1");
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
const QString kListedChanged =
    QStringLiteral("differs from what the manifest lists (sha256 %1 listed, %2 found)");
const QString kListedMissing = QStringLiteral("listed in the manifest but not a file in the directory");

const QString kKeyNotTrusted =
    QStringLiteral("this program verifies only with its embedded key, which is another");

namespace {

const QString kGeneralUsage = QStringLiteral(
    "usage: orvane-publish <verb> [options] [arguments]\n"
    "verbs: keygen, public-key, sign-tree, package, delta, offer, release, rollout, verify-tree, "
    "verify-package, verify-delta, verify-offer, inspect\n"
    "'orvane-publish <verb> --help' describes a verb. Exit codes: 0 done, 1 refused (with every reason), "
    "2 command line not understood.\n");
const QString kSeeHelp = QStringLiteral("see 'orvane-publish %1 --help'");

const QString kKeyNotGenerated = QStringLiteral("no key pair could be generated");
const QString kSameFile = QStringLiteral("is the same file as %1");
const QString kBadBuildText = QStringLiteral("build \"%1\" is not a whole number");
const QString kSignedAlready =
    QStringLiteral("the directory is signed already; give --replace to sign it again "
                   "(the old pair stays until the new one is written)");
const QString kNoManifest = QStringLiteral("missing or unreadable; sign the directory with sign-tree first");
const QString kNoSignature =
    QStringLiteral("missing or not 64 bytes; sign the directory with sign-tree first");
const QString kBuildNotNumber = QStringLiteral("the manifest's \"build\" is not a number");
const QString kVersionNotText = QStringLiteral("the manifest's \"version\" is not text");
const QString kListedBelowLink =
    QStringLiteral("lies below a folder that is a link; the helper reaches listed files through no link");
const QString kListedUnreadable = QStringLiteral("listed in the manifest but cannot be read");
const QString kTreeOtherKey =
    QStringLiteral("the manifest's signature does not verify under the given key (signed with another key, "
                   "or the manifest changed after signing)");
const QString kListedTooLarge = QStringLiteral("file is %1 bytes, an entry may hold %2 bytes (256 MiB)");
const QString kTotalTooLarge =
    QStringLiteral("the release unpacks to %1 bytes, an offer may state at most %2 (3 GiB)");
const QString kNothingToUnpack =
    QStringLiteral("every listed file is empty; an offer must unpack to at least one byte");
const QString kPackageInsideTree = QStringLiteral("lies inside the release directory it would pack");
const QString kSourceUnreadable =
    QStringLiteral("cannot be read (a file with the job record's \"source\" JSON, "
                   "or that JSON itself)");
const QString kSourceRefused = QStringLiteral("clients refuse this update source: %1");
const QString kUrlRefused = QStringLiteral("clients refuse this address: it %1");
const QString kOtherKey =
    QStringLiteral("is signed with another key than --key (or its manifest signature is broken)");
const QString kOtherGivenKey = QStringLiteral(
    "its manifest is signed with another key than the one given (or the manifest signature is broken)");
const QString kPackageTooLarge = QStringLiteral("package is %1 bytes, an offer may name at most %2 (1 GiB)");
const QString kTooManyMirrors = QStringLiteral("at most %1 --mirror-url may be given");
const QString kDeltaSameDirectory = QStringLiteral("is the same directory as --from");
const QString kDeltaNotNewer =
    QStringLiteral("release %1 (build %2) is not newer than --from's release %3 (build %4); clients take "
                   "only a higher version with a higher build");
const QString kDeltaNoRelease =
    QStringLiteral("its release (manifest sha256 %1) is not what this delta applies to (sha256 %2)");
const QString kDeltaPairing = QStringLiteral("give one --%1 for each --delta, in the same order");
const QString kDeltaOtherRelease =
    QStringLiteral("makes another release than the package (its new manifest differs)");
const QString kCannotStage = QStringLiteral("no temporary directory for a trial staging");
const QString kBadPublicKey = QStringLiteral("is not the 96 Base64 characters of a 72-byte public key blob");
const QString kNoVerificationKey =
    QStringLiteral("give --key <private-key.pem> or --public-key <public-key.b64>");
const QString kOfferRefused = QStringLiteral("clients refuse this offer: %1");
const QString kOfferUnreadable = QStringLiteral("cannot be read");
const QString kOfferNotSigned = QStringLiteral("the offer could not be signed or does not verify: %1");
const QString kHelperUnreadable = QStringLiteral("cannot be read for the key it trusts: %1");
const QString kBadPercent = QStringLiteral("must be a whole number from 0 to 100");
const QString kBadRolloutStart = QStringLiteral("must be an ISO 8601 date-time such as 2027-01-04T09:00:00Z");
const QString kBadRolloutHours = QStringLiteral("must be a whole number of hours from 1 to %1");
const QString kRolloutPairing = QStringLiteral("give both --%1 and --%2, or neither");
const QString kRolloutWithoutPercent = QStringLiteral("needs --%1");
const QString kBadMinimumVersion =
    QStringLiteral("must be two to four dot-separated numbers of 1 to 6 digits, such as 1.4.2");
const QString kOfferNotOurs =
    QStringLiteral("is no feed envelope signed with --key (only the key holder can change its share)");
const QString kRolloutDone = QStringLiteral("rollout: %1 % of installations%2; expires %3\n");
const QString kRolloutGrowing = QStringLiteral(", growing to all from %1 over %2 hours");
const QString kSignatureNotChecked =
    QStringLiteral("signature: not checked (give --key or --public-key to check it)");

constexpr qsizetype kPublicKeyBase64Length = 96;
constexpr qsizetype kPublicKeyBlobLength = 72;

// ---------------------------------------------------------------------------------------------------------
// Output

struct Run {
    QTextStream &out;
    QTextStream &err;
    bool terminal = false;
    bool json = false;
    QList<ReleaseProblem> problems;

    void problem(const QString &file, const QString &rule) { problems.append({file, rule}); }
    void problems_(const QList<ReleaseProblem> &more) { problems.append(more); }

    QTextStream *progressStream() const { return terminal && !json ? &err : nullptr; }

    int refuse() {
        if (json) {
            QJsonArray list;
            for (const ReleaseProblem &problem : problems)
                list.append(QJsonObject{{QStringLiteral("file"), problem.file},
                                        {QStringLiteral("rule"), problem.rule}});
            out << QJsonDocument(
                       QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("problems"), list}})
                       .toJson(QJsonDocument::Indented);
        } else {
            for (const ReleaseProblem &problem : problems)
                err << problemLine(problem) << '\n';
        }
        return kPublishRefused;
    }

    int done(QJsonObject result, const QString &text) {
        if (json) {
            result.insert(QStringLiteral("ok"), true);
            result.insert(QStringLiteral("problems"), QJsonArray());
            out << QJsonDocument(result).toJson(QJsonDocument::Indented);
        } else {
            out << text;
        }
        return kPublishDone;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Small checks shared by the verbs

// The path as the file system names it: through links for what exists, cleaned for what does not yet.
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

// Writes a new file; never replaces one, not even one that appears meanwhile.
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

// A manifest's identity as the helper and staging read it, with a problem for a "version" that is not text
// or a "build" that is not a number (which the reading would take as empty or 0).
ReleaseIdentity manifestIdentity(const ReleaseManifest &manifest, Run &run, const QString &where) {
    if (!manifest.value(QLatin1StringView("version")).isString()) run.problem(where, kVersionNotText);
    if (!manifest.value(QLatin1StringView("build")).isDouble()) run.problem(where, kBuildNotNumber);
    return readReleaseIdentity(manifest);
}

// The helper's manifest rules and the identity rules, each problem naming its file.
void checkManifest(const ReleaseManifest &manifest, Run &run, const QString &where) {
    for (const ManifestFault &fault : releaseManifestFaults(manifest))
        run.problem(fault.key.isEmpty() ? where : fault.key, manifestFaultRule(fault));
    for (const ReleaseProblem &problem : identityProblems(manifestIdentity(manifest, run, where)))
        run.problem(where, problem.rule);
}

bool loadSigningKey(const QCommandLineParser &parser, Run &run, SigningKey &key) {
    QString message;
    if (SigningKey::load(parser.value(QStringLiteral("key")), key, &message)) return true;
    run.problem(QStringLiteral("--key"), message);
    return false;
}

// A public key given as a file of its 96 Base64 characters (the option's value).
bool readPublicKeyFile(const QCommandLineParser &parser, const QString &option, Run &run, QByteArray &base64) {
    base64 = readFileLimited(parser.value(option), 4096).trimmed();
    if (base64.size() == kPublicKeyBase64Length && decodeStrictBase64(base64).size() == kPublicKeyBlobLength)
        return true;
    run.problem(QStringLiteral("--") + option, kBadPublicKey);
    return false;
}

// The key that signs the release after this one: --next-public-key for a rotation, else signingKey.
bool nextReleaseKey(const QCommandLineParser &parser, Run &run, const QByteArray &signingKey,
                    QByteArray &next) {
    if (!parser.isSet(QStringLiteral("next-public-key"))) {
        next = signingKey;
        return true;
    }
    return readPublicKeyFile(parser, QStringLiteral("next-public-key"), run, next);
}

// The line that names the helper's predecessor key; empty when it carries none.
QString predecessorLine(const QByteArray &predecessor) {
    return predecessor.isEmpty() ? QString() : kHelperPredecessor.arg(QString::fromLatin1(predecessor)) + u'\n';
}

// The key the tree's "orvane-updater.exe" trusts; empty, with a problem, when it cannot be told. When it is
// not nextKey, players of the tree's release could not take the next one: a problem naming both keys. In a
// rotation (nextKey is not signingKey) the helper must also carry signingKey as its predecessor, or the
// next release could not install over this tree, signed with signingKey; predecessor is what it carries.
QByteArray checkHelperKey(const QString &directory, const QByteArray &nextKey, const QByteArray &signingKey,
                          Run &run, QByteArray *predecessor = nullptr) {
    const QString helper = QStringLiteral("orvane-updater.exe");
    QList<QByteArray> keys;
    QString message;
    if (!findMarkedPublicKeys(QDir(directory).filePath(helper), keys, &message)) {
        run.problem(helper, kHelperUnreadable.arg(message));
        return {};
    }
    if (keys.isEmpty()) {
        run.problem(helper, kHelperNoKey);
        return {};
    }
    if (keys.size() > 1) {
        QStringList names;
        for (const QByteArray &key : keys) names.append(QString::fromLatin1(key));
        run.problem(helper, kHelperManyKeys.arg(keys.size()).arg(names.join(QStringLiteral(", "))));
        return {};
    }
    if (!nextKey.isEmpty() && keys.first() != nextKey)
        run.problem(helper,
                    kHelperOtherKey.arg(QString::fromLatin1(keys.first()), QString::fromLatin1(nextKey)));
    QList<QByteArray> before;
    if (!findMarkedPublicKeys(QDir(directory).filePath(helper), before, &message, MarkedKey::Predecessor)) {
        run.problem(helper, kHelperUnreadable.arg(message));
        return {};
    }
    if (before.size() > 1) {
        run.problem(helper, kHelperManyKeys.arg(before.size()).arg(QString::fromLatin1(before.join(", "))));
        return {};
    }
    if (predecessor) *predecessor = before.value(0);
    if (keys.first() == nextKey && nextKey != signingKey && before.value(0) != signingKey)
        run.problem(helper,
                    kHelperNoPredecessor.arg(QString::fromLatin1(nextKey), QString::fromLatin1(signingKey)));
    return keys.first();
}

// The DER bytes of a PEM text's one block.
QByteArray pemBody(const QByteArray &pem) {
    QByteArray base64;
    for (const QByteArray &line : pem.split('\n'))
        if (!line.startsWith("-----")) base64 += line.trimmed();
    return QByteArray::fromBase64(base64);
}

// The key the helper's checks trust for this run: the public half of --key, or --public-key.
bool chooseVerificationKey(const QCommandLineParser &parser, Run &run, bool required = true) {
    QByteArray base64;
    if (parser.isSet(QStringLiteral("key"))) {
        SigningKey key;
        if (!loadSigningKey(parser, run, key)) return false;
        base64 = key.publicKeyBase64();
    } else if (parser.isSet(QStringLiteral("public-key"))) {
        if (!readPublicKeyFile(parser, QStringLiteral("public-key"), run, base64)) return false;
    } else {
        if (required) run.problem({}, kNoVerificationKey);
        return false;
    }
    if (trustForVerification(base64)) return true;
    run.problem(QStringLiteral("--key"), kKeyNotTrusted);
    return false;
}

// The payload of an envelope as far as it reads, unverified.
QJsonObject envelopePayload(const QByteArray &envelope) {
    const QJsonObject fields = QJsonDocument::fromJson(envelope).object();
    return QJsonDocument::fromJson(
               decodeStrictBase64(fields.value(QLatin1StringView("payload")).toString().toLatin1()))
        .object();
}

// The client's whole offer check; when it refuses, rule says why in English.
bool checkOffer(const QByteArray &envelope, const QStringList &allowedHosts, UpdateOffer &offer, QString *rule) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    OfferRefusal refusal = OfferRefusal::None;
    QString message;
    if (verifyOffer(envelope, allowedHosts, [now] { return now; }, offer, &refusal, &message)) return true;
    *rule = offerRefusalRule(refusal, envelopePayload(envelope), now);
    return false;
}

// The update source, from a file or given as JSON text.
bool loadSource(const QCommandLineParser &parser, Run &run, UpdateSource &source) {
    const QString value = parser.value(QStringLiteral("source"));
    const QByteArray text =
        value.trimmed().startsWith(u'{') ? value.toUtf8() : readFileLimited(value, kRecordSizeCap);
    if (text.isEmpty()) {
        run.problem(QStringLiteral("--source"), kSourceUnreadable);
        return false;
    }
    QString message;
    SourceRefusal refusal = SourceRefusal::None;
    if (loadUpdateSource(text, source, &refusal, &message)) return true;
    run.problem(QStringLiteral("--source"), kSourceRefused.arg(sourceRefusalRule(refusal)));
    return false;
}

// Stages into a temporary directory with the client's staging code (stage, given the directory to make,
// says why it refuses, in English), verifies the staged tree, then removes it.
bool stageOnTrial(const std::function<bool(const QString &staging, QString *rule)> &stage, Run &run,
                  const QString &where, qint64 *filesStaged = nullptr) {
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        run.problem(where, kCannotStage);
        return false;
    }
    const QString staging = scratch.filePath(QStringLiteral("release"));
    QString rule;
    if (!stage(staging, &rule)) {
        run.problem(where, kStagingRefused.arg(rule));
        return false;
    }
    QString message;
    ReleaseManifest manifest;
    TreeRefusal refusal = TreeRefusal::None;
    if (!verifyInstalledTree(staging, manifest, &refusal, &message)) {
        run.problem(where, kStagingRefused.arg(treeRefusalRule(refusal, message)));
        return false;
    }
    if (filesStaged) *filesStaged = manifest.value(QLatin1StringView("runtime")).toObject().size();
    return true;
}

// The trial staging of a delta against the release it applies to (base), with the rule in English.
bool stageDeltaOnTrial(const QString &deltaPath, const QString &base, const UpdateOffer &offer,
                       const DeltaOffer &delta, Run &run, const QString &where, qint64 *filesStaged = nullptr) {
    return stageOnTrial(
        [&](const QString &staging, QString *rule) {
            DeltaRefusal refusal = DeltaRefusal::None;
            QString sentence;
            if (stageDelta(deltaPath, base, staging, offer, delta, &refusal, &sentence)) return true;
            *rule = deltaRefusalRule(refusal, sentence, delta.fromManifestSha256,
                                     fileSha256Hex(QDir(base).filePath(kReleaseManifestFileName)));
            return false;
        },
        run, where, filesStaged);
}

bool stagePackageOnTrial(const QString &packagePath, const UpdateOffer &offer, Run &run, const QString &where,
                         qint64 *filesStaged = nullptr) {
    return stageOnTrial(
        [&](const QString &staging, QString *rule) {
            StagingRefusal refusal = StagingRefusal::None;
            QString message;
            if (stagePackage(packagePath, staging, offer, &refusal, &message)) return true;
            *rule = stagingRefusalRule(refusal, message);
            return false;
        },
        run, where, filesStaged);
}

QJsonObject identityJson(const ReleaseManifest &manifest) {
    return {{QStringLiteral("version"), manifest.value(QLatin1StringView("version"))},
            {QStringLiteral("build"), manifest.value(QLatin1StringView("build"))},
            {QStringLiteral("channel"), manifest.value(QLatin1StringView("channel"))},
            {QStringLiteral("files"), manifest.value(QLatin1StringView("runtime")).toObject().size()}};
}

QString identityText(const ReleaseManifest &manifest) {
    return QStringLiteral("release %1, build %2, channel %3, %4 files\n")
        .arg(manifest.value(QLatin1StringView("version")).toString())
        .arg(manifest.value(QLatin1StringView("build")).toDouble(), 0, 'f', 0)
        .arg(manifest.value(QLatin1StringView("channel")).toString())
        .arg(manifest.value(QLatin1StringView("runtime")).toObject().size());
}

// The package's own checks that need no key: layout, the helper's manifest rules, identity and sizes.
bool checkPackage(const QString &path, const QString &where, Run &run, PackageContents &contents) {
    QString message;
    if (!readPackageContents(path, contents, &message)) {
        run.problem(where, message);
        return false;
    }
    checkManifest(contents.manifest, run, where);
    if (contents.sizeBytes > kMaxPackageSize)
        run.problem(where, kPackageTooLarge.arg(contents.sizeBytes).arg(kMaxPackageSize));
    if (contents.expandedBytes > kMaxExpandedSize)
        run.problem(where, kTotalTooLarge.arg(contents.expandedBytes).arg(kMaxExpandedSize));
    if (contents.expandedBytes < 1) run.problem(where, kNothingToUnpack);
    return run.problems.isEmpty();
}

// ---------------------------------------------------------------------------------------------------------
// The verbs

int keygen(const QCommandLineParser &parser, Run &run) {
    const QString privatePath = parser.positionalArguments().at(0);
    const QString publicPath = parser.positionalArguments().at(1);
    if (resolvedPath(privatePath) == resolvedPath(publicPath))
        run.problem(publicPath, kSameFile.arg(privatePath));
    for (const QString &path : {privatePath, publicPath})
        if (pathExists(path)) run.problem(path, kExistsAlready);
    if (!run.problems.isEmpty()) return run.refuse();
    const SigningKey key = SigningKey::generate();
    if (key.isNull()) run.problem({}, kKeyNotGenerated);
    QString message;
    if (!key.isNull() && !savePrivateKey(key, privatePath, &message)) run.problem(privatePath, message);
    if (run.problems.isEmpty() && !writeNewFile(publicPath, key.publicKeyBase64(), &message))
        run.problem(publicPath, message); // the private key stays: its public half is printed below again
    if (!run.problems.isEmpty()) return run.refuse();
    return run.done({}, QString::fromLatin1(key.publicKeyBase64()) + u'\n');
}

int publicKey(const QCommandLineParser &parser, Run &run) {
    SigningKey key;
    if (!loadSigningKey(parser, run, key)) return run.refuse();
    return run.done({}, QString::fromLatin1(key.publicKeyBase64()) + u'\n');
}

int signTree(const QCommandLineParser &parser, Run &run) {
    const QString directory = parser.positionalArguments().at(0);
    SigningKey key;
    const bool haveKey = loadSigningKey(parser, run, key);
    QByteArray nextKey;
    const bool haveNextKey = nextReleaseKey(parser, run, key.publicKeyBase64(), nextKey);
    ReleaseIdentity identity;
    identity.version = parser.value(QStringLiteral("version"));
    identity.channel = parser.value(QStringLiteral("channel"));
    bool isNumber = false;
    identity.build = parser.value(QStringLiteral("build")).toLongLong(&isNumber);
    for (const ReleaseProblem &problem : identityProblems(identity)) {
        if (!isNumber && problem.rule.startsWith(QStringLiteral("build")))
            run.problem({}, kBadBuildText.arg(parser.value(QStringLiteral("build"))));
        else
            run.problem(problem.file, problem.rule);
    }
    const QDir target(directory);
    if (!parser.isSet(QStringLiteral("replace")) && (pathExists(target.filePath(kReleaseManifestFileName)) ||
                                                     pathExists(target.filePath(kReleaseSignatureFileName))))
        run.problem(kReleaseManifestFileName, kSignedAlready);

    ReleaseScan scan;
    scanReleaseTree(directory, identity, scan);
    run.problems_(scan.problems);
    QByteArray helperKey;
    QByteArray predecessor;
    if (haveKey && haveNextKey && scan.files.contains(QStringLiteral("orvane-updater.exe")))
        helperKey = checkHelperKey(directory, nextKey, key.publicKeyBase64(), run, &predecessor);
    if (haveKey)
        run.problems_(secretProblems(directory, scan.files.keys(),
                                     readFileLimited(parser.value(QStringLiteral("key")), kRecordSizeCap),
                                     pemBody(key.privateKeyPem())));
    if (!run.problems.isEmpty()) return run.refuse();

    ReleaseManifest manifest;
    QList<ReleaseProblem> problems;
    {
        ProgressLine progress(run.progressStream(), QStringLiteral("hashing"), scan.files.size(),
                              scan.totalBytes);
        if (!buildReleaseManifest(directory, identity, manifest, problems, progress.callback())) {
            run.problems_(problems);
            return run.refuse();
        }
    }
    QString message;
    if (!writeSignedManifest(directory, releaseManifestText(manifest), key, &message)) {
        run.problem(directory, message);
        return run.refuse();
    }
    return run.done({}, target.filePath(kReleaseManifestFileName) + u'\n' +
                            target.filePath(kReleaseSignatureFileName) + u'\n' +
                            kHelperTrusts.arg(QString::fromLatin1(helperKey)) + u'\n' +
                            predecessorLine(predecessor));
}

// The files of the directory that its manifest does not list (the manifest pair aside): they would not
// ship, whatever the publisher meant.
void unlistedFiles(const QString &directory, const ReleaseManifest &manifest, const QString &prefix, Run &run) {
    ReleaseScan scan;
    scanReleaseTree(directory, readReleaseIdentity(manifest), scan);
    const QJsonObject files = manifest.value(QLatin1StringView("runtime")).toObject();
    for (auto file = scan.files.cbegin(); file != scan.files.cend(); ++file)
        if (!files.contains(file.key())) run.problem(prefix + file.key(), kUnlisted);
}

// The checks before packing a signed release directory: its manifest pair is there, the manifest keeps
// every rule, and every listed file is there within an entry's size, the total within an offer's. Problems
// name files below the directory, after prefix. True when none was found; manifest and total are filled.
bool checkSignedDirectory(const QString &directory, const QString &prefix, Run &run,
                          ReleaseManifest &manifest, qint64 &total) {
    const qsizetype problemsBefore = run.problems.size();
    const QDir tree(directory);
    const QByteArray manifestBytes =
        readFileLimited(tree.filePath(kReleaseManifestFileName), kMaxManifestLength);
    const QByteArray signature = readFileLimited(tree.filePath(kReleaseSignatureFileName), kRecordSizeCap);
    if (manifestBytes.isEmpty()) run.problem(prefix + kReleaseManifestFileName, kNoManifest);
    if (signature.size() != kPackageSignatureLength)
        run.problem(prefix + kReleaseSignatureFileName, kNoSignature);
    if (run.problems.size() != problemsBefore) return false;

    manifest = QJsonDocument::fromJson(manifestBytes).object();
    checkManifest(manifest, run, prefix + kReleaseManifestFileName);
    unlistedFiles(directory, manifest, prefix, run);
    const QJsonObject files = manifest.value(QLatin1StringView("runtime")).toObject();
    total = 0;
    for (auto file = files.begin(); file != files.end(); ++file) {
        const QFileInfo info(tree.filePath(file.key()));
        if (!info.isFile())
            run.problem(prefix + file.key(), kListedMissing);
        else if (info.size() > kMaxEntryExpandedSize)
            run.problem(prefix + file.key(), kListedTooLarge.arg(info.size()).arg(kMaxEntryExpandedSize));
        total += info.size();
    }
    if (total > kMaxExpandedSize) run.problem(prefix, kTotalTooLarge.arg(total).arg(kMaxExpandedSize));
    if (total < 1 && !files.isEmpty()) run.problem(prefix, kNothingToUnpack);
    return run.problems.size() == problemsBefore;
}

int package(const QCommandLineParser &parser, Run &run) {
    const QString directory = parser.positionalArguments().at(0);
    const QString packagePath = parser.positionalArguments().at(1);
    // A published package must never change under the offers that already name its size and digest.
    if (pathExists(packagePath))
        run.problem(packagePath, kExistsAlready);
    else if (isInside(packagePath, directory))
        run.problem(packagePath, kPackageInsideTree);

    ReleaseManifest manifest;
    qint64 total = 0;
    if (!checkSignedDirectory(directory, {}, run, manifest, total) || !run.problems.isEmpty())
        return run.refuse();
    const QJsonObject files = manifest.value(QLatin1StringView("runtime")).toObject();
    // A tree signed before its secrets were looked for is held to the same rule (no signing key is at hand
    // here, so only the key blocks and key files that need none to be recognised).
    run.problems_(secretProblems(directory, files.keys(), {}, {}));
    if (!run.problems.isEmpty()) return run.refuse();

    PackageSummary summary;
    QString message;
    bool written = false;
    {
        ProgressLine progress(run.progressStream(), QStringLiteral("packing"), files.size(), total);
        written = writePackage(directory, packagePath, summary, progress.callback(), &message);
    }
    if (!written) {
        run.problem(packagePath, message);
        return run.refuse();
    }
    QJsonObject result = identityJson(manifest);
    result.insert(QStringLiteral("package"), packagePath);
    result.insert(QStringLiteral("sizeBytes"), summary.sizeBytes);
    result.insert(QStringLiteral("sha256"), QString::fromLatin1(summary.sha256));
    result.insert(QStringLiteral("expandedBytes"), summary.expandedBytes);
    return run.done(result, QStringLiteral("sizeBytes %1\nsha256 %2\nexpandedBytes %3\n")
                                .arg(summary.sizeBytes)
                                .arg(QString::fromLatin1(summary.sha256))
                                .arg(summary.expandedBytes));
}

int delta(const QCommandLineParser &parser, Run &run) {
    const QString from = parser.value(QStringLiteral("from"));
    const QString to = parser.value(QStringLiteral("to"));
    const QString deltaPath = parser.positionalArguments().at(0);
    // A published delta must never change under the offers that already name its size and digest.
    if (pathExists(deltaPath))
        run.problem(deltaPath, kExistsAlready);
    else if (isInside(deltaPath, from) || isInside(deltaPath, to))
        run.problem(deltaPath, kPackageInsideTree);

    ReleaseManifest oldManifest;
    ReleaseManifest manifest;
    qint64 oldTotal = 0;
    qint64 total = 0;
    if (resolvedPath(from) == resolvedPath(to)) {
        run.problem(QStringLiteral("--to"), kDeltaSameDirectory);
        return run.refuse();
    }
    const bool fromChecked = checkSignedDirectory(from, from + u'/', run, oldManifest, oldTotal);
    const bool toChecked = checkSignedDirectory(to, to + u'/', run, manifest, total);
    if (!fromChecked || !toChecked || !run.problems.isEmpty()) return run.refuse();
    // Clients take a delta only towards a release with a higher version and a higher build.
    const ReleaseIdentity older = readReleaseIdentity(oldManifest);
    const ReleaseIdentity newer = readReleaseIdentity(manifest);
    if (compareVersions(newer.version, older.version) <= 0 || newer.build <= older.build) {
        run.problem(QStringLiteral("--to"),
                    kDeltaNotNewer.arg(newer.version).arg(newer.build).arg(older.version).arg(older.build));
        return run.refuse();
    }

    DeltaSummary summary;
    QString message;
    bool written = false;
    {
        ProgressLine progress(run.progressStream(), QStringLiteral("diffing"),
                              manifest.value(QLatin1StringView("runtime")).toObject().size(), total);
        written = writeDelta(from, to, deltaPath, summary, progress.callback(), &message);
    }
    if (!written) {
        run.problem(deltaPath, message);
        return run.refuse();
    }
    QJsonObject result = identityJson(manifest);
    result.insert(QStringLiteral("delta"), deltaPath);
    result.insert(QStringLiteral("fromManifestSha256"), QString::fromLatin1(summary.fromManifestSha256));
    result.insert(QStringLiteral("sizeBytes"), summary.sizeBytes);
    result.insert(QStringLiteral("sha256"), QString::fromLatin1(summary.sha256));
    result.insert(QStringLiteral("expandedBytes"), summary.expandedBytes);
    result.insert(QStringLiteral("kept"), summary.kept);
    result.insert(QStringLiteral("takes"), summary.takes);
    result.insert(QStringLiteral("patches"), summary.patches);
    result.insert(QStringLiteral("fullEntries"), summary.fullEntries);
    result.insert(QStringLiteral("diffs"), summary.diffs);
    // Why each file that is not taken has its kind: what every candidate would have cost.
    QJsonArray choices;
    QString choiceLines;
    for (const DeltaChoice &choice : summary.choices) {
        const QString kind = deltaKindName(choice.kind);
        choices.append(QJsonObject{{QStringLiteral("path"), choice.path},
                                   {QStringLiteral("kind"), kind},
                                   {QStringLiteral("fullBytes"), choice.fullSize},
                                   {QStringLiteral("patchBytes"), choice.patchSize},
                                   {QStringLiteral("diffBytes"), choice.diffSize},
                                   {QStringLiteral("why"), choice.why}});
        const auto size = [](qint64 bytes) {
            return bytes < 0 ? QStringLiteral("-") : QString::number(bytes);
        };
        choiceLines += QStringLiteral("%1 %2: full %3, patch %4, diff %5 (%6)\n")
                           .arg(kind.leftJustified(5), choice.path, size(choice.fullSize),
                                size(choice.patchSize), size(choice.diffSize), choice.why);
    }
    result.insert(QStringLiteral("choices"), choices);
    return run.done(result,
                    QStringLiteral("fromManifestSha256 %1\nsizeBytes %2\nsha256 %3\nexpandedBytes %4\n"
                                   "entries: %5 taken, %6 patched, %7 diffed, %8 full; %9 files kept\n")
                            .arg(QString::fromLatin1(summary.fromManifestSha256))
                            .arg(summary.sizeBytes)
                            .arg(QString::fromLatin1(summary.sha256))
                            .arg(summary.expandedBytes)
                            .arg(summary.takes)
                            .arg(summary.patches)
                            .arg(summary.diffs)
                            .arg(summary.fullEntries)
                            .arg(summary.kept) +
                        choiceLines);
}

// --days: the offer's lifetime.
int offerDays(const QCommandLineParser &parser, Run &run) {
    bool isNumber = false;
    const int days = parser.value(QStringLiteral("days")).toInt(&isNumber);
    if (!isNumber || days < 1 || days > kMaxOfferLifetimeDays)
        run.problem(QStringLiteral("--days"), kBadDays.arg(kMaxOfferLifetimeDays));
    return days;
}

// A rollout share from the options named percent, startsAt and hours, held to the rules clients apply.
// Not staged when none of them is given and required is false.
OfferRollout rolloutOptions(const QCommandLineParser &parser, Run &run, const QString &percent,
                            const QString &startsAt, const QString &hours, bool required) {
    OfferRollout rollout;
    const bool growing = parser.isSet(startsAt) || parser.isSet(hours);
    if (!required && !parser.isSet(percent)) {
        if (growing) run.problem(QStringLiteral("--") + startsAt, kRolloutWithoutPercent.arg(percent));
        return rollout;
    }
    rollout.staged = true;
    bool isNumber = false;
    rollout.percent = parser.value(percent).toInt(&isNumber);
    if (!isNumber || rollout.percent < 0 || rollout.percent > 100)
        run.problem(QStringLiteral("--") + percent, kBadPercent);
    if (!growing) return rollout;
    if (!parser.isSet(startsAt) || !parser.isSet(hours)) {
        run.problem(QStringLiteral("--") + startsAt, kRolloutPairing.arg(startsAt, hours));
        return rollout;
    }
    rollout.startsAt = QDateTime::fromString(parser.value(startsAt), Qt::ISODate);
    if (!rollout.startsAt.isValid()) run.problem(QStringLiteral("--") + startsAt, kBadRolloutStart);
    rollout.fullAfterHours = parser.value(hours).toLongLong(&isNumber);
    if (!isNumber || rollout.fullAfterHours < 1 || rollout.fullAfterHours > kMaxRolloutHours)
        run.problem(QStringLiteral("--") + hours, kBadRolloutHours.arg(kMaxRolloutHours));
    return rollout;
}

// Now, to the second, so that the stamp written in the payload is the instant it stands for.
QDateTime issueTime() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return now.addMSecs(-now.time().msec());
}

int offer(const QCommandLineParser &parser, Run &run) {
    SigningKey key;
    const bool haveKey = loadSigningKey(parser, run, key);
    const int days = offerDays(parser, run);
    const OfferRollout rollout =
        rolloutOptions(parser, run, QStringLiteral("rollout-percent"), QStringLiteral("rollout-starts-at"),
                       QStringLiteral("rollout-full-after-hours"), false);
    const QString minimumVersion = parser.value(QStringLiteral("minimum-version"));
    if (parser.isSet(QStringLiteral("minimum-version")) && !isValidVersion(minimumVersion))
        run.problem(QStringLiteral("--minimum-version"), kBadMinimumVersion);
    const QString notes = parser.value(QStringLiteral("notes"));
    if (notes.size() > kMaxReleaseNotesLength)
        run.problem(QStringLiteral("--notes"), kNotesTooLong.arg(notes.size()).arg(kMaxReleaseNotesLength));
    UpdateSource source;
    const QString url = parser.value(QStringLiteral("url"));
    if (loadSource(parser, run, source))
        if (const QString rule = urlRule(url, source.allowedHosts); !rule.isEmpty())
            run.problem(QStringLiteral("--url"), kUrlRefused.arg(rule));
    const QStringList mirrorUrls = parser.values(QStringLiteral("mirror-url"));
    if (mirrorUrls.size() > kMaxMirrorUrls)
        run.problem(QStringLiteral("--mirror-url"), kTooManyMirrors.arg(kMaxMirrorUrls));
    for (const QString &mirror : mirrorUrls)
        if (const QString rule = urlRule(mirror, source.allowedHosts); !rule.isEmpty())
            run.problem(QStringLiteral("--mirror-url"), kUrlRefused.arg(rule));
    const QString outPath = parser.value(QStringLiteral("out"));
    if (parser.isSet(QStringLiteral("out")) && pathExists(outPath)) run.problem(outPath, kExistsAlready);

    // The offer states what the package is, so everything it states is read from the package, after the
    // package has been proven to be one that staging accepts, signed with this very key.
    const QString packagePath = parser.value(QStringLiteral("package"));
    PackageContents contents;
    if (checkPackage(packagePath, QStringLiteral("--package"), run, contents) && haveKey) {
        if (!verifySignatureWithKey(key.publicKeyBlob(), contents.manifestBytes, contents.signature))
            run.problem(QStringLiteral("--package"), kOtherKey);
        else if (!trustForVerification(key.publicKeyBase64()))
            run.problem(QStringLiteral("--key"), kKeyNotTrusted);
        else
            stagePackageOnTrial(packagePath, offerOfPackage(contents), run, QStringLiteral("--package"));
    }
    // Each delta is offered beside the package: it must make the very release the package holds, and it is
    // staged on trial against the release it applies to, as a client that has that release stages it.
    const QStringList deltaFiles = parser.values(QStringLiteral("delta"));
    const QStringList deltaUrls = parser.values(QStringLiteral("delta-url"));
    const QStringList deltaBases = parser.values(QStringLiteral("delta-from"));
    QList<DeltaOffer> deltas;
    for (const auto &[option, values] :
         {std::pair{"delta-url", deltaUrls}, std::pair{"delta-from", deltaBases}})
        if (values.size() != deltaFiles.size())
            run.problem(QStringLiteral("--") + QLatin1StringView(option),
                        kDeltaPairing.arg(QLatin1StringView(option)));
    const qsizetype deltaCount = std::min({deltaFiles.size(), deltaUrls.size(), deltaBases.size()});
    for (qsizetype i = 0; i < deltaCount; ++i) {
        const QString &deltaPath = deltaFiles.at(i);
        DeltaOffer delta;
        delta.url = QUrl(deltaUrls.at(i), QUrl::TolerantMode);
        if (const QString rule = urlRule(deltaUrls.at(i), source.allowedHosts); !rule.isEmpty())
            run.problem(QStringLiteral("--delta-url"), kUrlRefused.arg(rule));
        DeltaContents deltaFile;
        QString message;
        if (!readDeltaContents(deltaPath, deltaFile, &message)) {
            run.problem(deltaPath, message);
            continue;
        }
        delta.fromManifestSha256 = deltaFile.fromManifestSha256;
        delta.sizeBytes = deltaFile.sizeBytes;
        delta.sha256 = deltaFile.sha256;
        delta.expandedBytes = contents.expandedBytes;
        if (delta.sizeBytes > kMaxPackageSize)
            run.problem(deltaPath, kPackageTooLarge.arg(delta.sizeBytes).arg(kMaxPackageSize));
        if (deltaFile.manifestSha256 != contents.manifestSha256)
            run.problem(deltaPath, kDeltaOtherRelease);
        else if (run.problems.isEmpty())
            stageDeltaOnTrial(deltaPath, deltaBases.at(i), offerOfPackage(contents), delta, run, deltaPath);
        deltas.append(delta);
    }
    if (!run.problems.isEmpty()) return run.refuse();

    OfferRelease release;
    release.deltas = deltas;
    const ReleaseIdentity identity = readReleaseIdentity(contents.manifest);
    release.version = identity.version;
    release.build = identity.build;
    release.sizeBytes = contents.sizeBytes;
    release.expandedBytes = contents.expandedBytes;
    release.sha256 = contents.sha256;
    release.manifestSha256 = contents.manifestSha256;
    release.downloadUrl = url;
    release.mirrorUrls = mirrorUrls;
    release.issuedAt = issueTime();
    release.expiresAt = release.issuedAt.addDays(days);
    release.releaseNotes = notes;
    release.rollout = rollout;
    release.critical = parser.isSet(QStringLiteral("critical"));
    release.minimumVersion = minimumVersion;

    QByteArray envelope;
    QString message;
    UpdateOffer verified;
    // The client's whole check, on the very bytes that go out.
    if (!signOffer(offerPayload(release), key, envelope, &message)) {
        run.problem({}, kOfferNotSigned.arg(message));
        return run.refuse();
    }
    if (!checkOffer(envelope, source.allowedHosts, verified, &message)) {
        run.problem({}, kOfferNotSigned.arg(message));
        return run.refuse();
    }
    const QByteArray text =
        parser.isSet(QStringLiteral("base64")) ? offerRecordText(envelope).toLatin1() : envelope;
    QJsonObject result = verified.payload;
    if (parser.isSet(QStringLiteral("out"))) {
        if (!writeNewFile(outPath, text, &message)) {
            run.problem(QStringLiteral("--out"), message);
            return run.refuse();
        }
        result.insert(QStringLiteral("out"), outPath);
        return run.done(result, QString());
    }
    result.insert(QStringLiteral("envelope"), QString::fromLatin1(text));
    return run.done(result, QString::fromLatin1(text) + u'\n');
}

// Every listed file the helper's tree verification refuses, in key order, each with its rule in English.
// The whole list is verified first, in parallel; only when that fails is each file after the first refused
// one verified again alone (on this thread, no pool per file), so that one run shows every problem.
void listedFileProblems(const QString &directory, const ReleaseManifest &manifest, Run &run) {
    const QJsonObject listed = manifest.value(QLatin1StringView("runtime")).toObject();
    TreeRefusal refusal = TreeRefusal::None;
    QString message;
    if (verifyListedFiles(directory, manifest, nullptr, &refusal, &message)) return;
    const QStringList keys = listed.keys(); // ascending, the order the verification reports in
    const qsizetype first =
        message.startsWith(kFileCheckFailed) ? keys.indexOf(message.mid(kFileCheckFailed.size())) : -1;
    if (first < 0) {
        run.problem(directory, kTreeRefused.arg(message));
        return;
    }
    const auto report = [&](const QString &key, TreeRefusal why) {
        if (why == TreeRefusal::BelowLink) {
            run.problem(key, kListedBelowLink);
        } else if (why == TreeRefusal::ContentMismatch) {
            const QByteArray found = fileSha256Hex(QDir(directory).filePath(key));
            run.problem(key, found.isEmpty()
                                 ? kListedUnreadable
                                 : kListedChanged.arg(listed.value(key).toString(), QString::fromLatin1(found)));
        } else {
            run.problem(key, kListedMissing);
        }
    };
    report(keys.at(first), refusal);
    ReleaseManifest alone = manifest;
    for (qsizetype i = first + 1; i < keys.size(); ++i) {
        alone.insert(QStringLiteral("runtime"), QJsonObject{{keys.at(i), listed.value(keys.at(i))}});
        if (!verifyListedFiles(directory, alone, nullptr, &refusal, nullptr)) report(keys.at(i), refusal);
    }
}

// Why the manifest pair of a tree is refused, in English: the signature under the chosen key, else the
// manifest's own rules.
void manifestPairProblems(const QString &directory, Run &run, const QString &helperSentence) {
    const QDir tree(directory);
    const QByteArray manifestBytes = readFileLimited(tree.filePath(kReleaseManifestFileName), kMaxManifestLength);
    const QByteArray signature = readFileLimited(tree.filePath(kReleaseSignatureFileName), kRecordSizeCap);
    const qsizetype before = run.problems.size();
    if (manifestBytes.isEmpty()) run.problem(kReleaseManifestFileName, kNoManifest);
    if (signature.size() != kPackageSignatureLength) run.problem(kReleaseSignatureFileName, kNoSignature);
    if (run.problems.size() != before) return;
    if (!verifySignatureWithKey(publicKeyBlob(), manifestBytes, signature)) {
        run.problem(kReleaseSignatureFileName, kTreeOtherKey);
        return;
    }
    checkManifest(QJsonDocument::fromJson(manifestBytes).object(), run, kReleaseManifestFileName);
    if (run.problems.size() == before) run.problem(kReleaseManifestFileName, kTreeRefused.arg(helperSentence));
}

// The whole release into a feed directory (publish/feed_release.h): its progress goes to standard error.
int release(const QCommandLineParser &parser, Run &run) {
    FeedReleaseOptions options;
    options.keyPath = parser.value(QStringLiteral("key"));
    options.version = parser.value(QStringLiteral("version"));
    options.build = parser.value(QStringLiteral("build"));
    options.source = parser.value(QStringLiteral("source"));
    options.baseUrl = parser.value(QStringLiteral("base-url"));
    options.deltas = parser.value(QStringLiteral("deltas"));
    options.days = parser.value(QStringLiteral("days"));
    options.prune = parser.value(QStringLiteral("prune"));
    options.releaseDirectory = parser.positionalArguments().at(0);
    options.feedDirectory = parser.positionalArguments().at(1);
    FeedReleaseResult result;
    if (!publishRelease(options, run.err, result)) {
        run.problems_(result.problems);
        return run.refuse();
    }
    return run.done(result.summary, result.summary.value(QLatin1StringView("feed")).toString() + u'\n');
}

// Re-signs a published offer with another rollout share: the payload stays as it was but for "rollout" and
// the two stamps, so the package, its digests and addresses cannot change on the way. The old envelope
// must carry a valid signature of this key (it may have expired: re-signing renews it).
int rolloutVerb(const QCommandLineParser &parser, Run &run) {
    SigningKey key;
    const bool haveKey = loadSigningKey(parser, run, key);
    const int days = offerDays(parser, run);
    const OfferRollout rollout =
        rolloutOptions(parser, run, QStringLiteral("percent"), QStringLiteral("starts-at"),
                       QStringLiteral("full-after-hours"), true);
    const QString outPath = parser.value(QStringLiteral("out"));
    if (pathExists(outPath)) run.problem(outPath, kExistsAlready);
    const QByteArray old = readFileLimited(parser.value(QStringLiteral("offer")), kMaxEnvelopeSize);
    const QJsonObject fields = QJsonDocument::fromJson(old).object();
    const auto decoded = [&](const char *name) {
        return decodeStrictBase64(fields.value(QLatin1StringView(name)).toString().toLatin1());
    };
    const QByteArray payloadBytes = decoded("payload");
    if (haveKey &&
        (fields.value(QLatin1StringView("format")) != QJsonValue(kUpdateEnvelopeFormat) ||
         !verifySignatureWithKey(key.publicKeyBlob(), kUpdateFeedPrefix.toByteArray() + payloadBytes,
                                 decoded("signature"))))
        run.problem(QStringLiteral("--offer"), kOfferNotOurs);
    else if (haveKey && !trustForVerification(key.publicKeyBase64()))
        run.problem(QStringLiteral("--key"), kKeyNotTrusted);
    if (!run.problems.isEmpty()) return run.refuse();

    QJsonObject payload = QJsonDocument::fromJson(payloadBytes).object();
    const QDateTime issuedAt = issueTime();
    payload.insert(QStringLiteral("issuedAt"), issuedAt.toString(Qt::ISODate));
    payload.insert(QStringLiteral("expiresAt"), issuedAt.addDays(days).toString(Qt::ISODate));
    payload.insert(QStringLiteral("rollout"), rolloutJson(rollout));
    // The addresses are the ones already published; the client's whole check runs with their hosts (or
    // the update source's, when given) allowed.
    QStringList hosts;
    UpdateSource source;
    if (parser.isSet(QStringLiteral("source"))) {
        if (!loadSource(parser, run, source)) return run.refuse();
        hosts = source.allowedHosts;
    } else {
        QJsonArray addresses = payload.value(QLatin1StringView("mirrorUrls")).toArray();
        addresses.prepend(payload.value(QLatin1StringView("downloadUrl")));
        for (const QJsonValue &address : addresses)
            hosts.append(QUrl(address.toString(), QUrl::TolerantMode).host(QUrl::FullyDecoded).toLower());
    }
    QByteArray envelope;
    QString message;
    UpdateOffer verified;
    if (!signOffer(payload, key, envelope, &message) || !checkOffer(envelope, hosts, verified, &message)) {
        run.problem({}, kOfferNotSigned.arg(message));
        return run.refuse();
    }
    if (!writeNewFile(outPath, envelope, &message)) {
        run.problem(QStringLiteral("--out"), message);
        return run.refuse();
    }
    QJsonObject result = verified.payload;
    result.insert(QStringLiteral("out"), outPath);
    return run.done(result, kRolloutDone.arg(rollout.percent)
                                .arg(rollout.startsAt.isValid()
                                         ? kRolloutGrowing.arg(rollout.startsAt.toUTC().toString(Qt::ISODate))
                                               .arg(rollout.fullAfterHours)
                                         : QString())
                                .arg(payload.value(QLatin1StringView("expiresAt")).toString()));
}

int verifyTree(const QCommandLineParser &parser, Run &run) {
    if (!chooseVerificationKey(parser, run)) return run.refuse();
    QByteArray nextKey;
    if (!nextReleaseKey(parser, run, chosenPublicKeyBase64().toByteArray(), nextKey)) return run.refuse();
    const QString directory = parser.positionalArguments().at(0);
    ReleaseManifest manifest;
    QString message;
    TreeRefusal refusal = TreeRefusal::None;
    if (!loadInstalledManifest(directory, manifest, &refusal, &message)) {
        if (refusal == TreeRefusal::RootNotPlain)
            run.problem(directory, treeRefusalRule(refusal, message));
        else
            manifestPairProblems(directory, run, message);
        return run.refuse();
    }
    listedFileProblems(directory, manifest, run);
    unlistedFiles(directory, manifest, {}, run);
    // Installed trees and staged trees are also held to the one channel and the offer's identity rules.
    for (const ReleaseProblem &problem :
         identityProblems(manifestIdentity(manifest, run, kReleaseManifestFileName)))
        run.problem(kReleaseManifestFileName, problem.rule);
    QByteArray predecessor;
    const QByteArray helperKey =
        checkHelperKey(directory, nextKey, chosenPublicKeyBase64().toByteArray(), run, &predecessor);
    if (!run.problems.isEmpty()) return run.refuse();
    QJsonObject result = identityJson(manifest);
    result.insert(QStringLiteral("helperPublicKey"), QString::fromLatin1(helperKey));
    result.insert(QStringLiteral("helperPredecessorKey"),
                  predecessor.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(predecessor)));
    return run.done(result, QStringLiteral("verified: ") + identityText(manifest) +
                                kHelperTrusts.arg(QString::fromLatin1(helperKey)) + u'\n' +
                                predecessorLine(predecessor));
}

int verifyPackage(const QCommandLineParser &parser, Run &run) {
    const QString packagePath = parser.positionalArguments().at(0);
    if (!chooseVerificationKey(parser, run)) return run.refuse();
    PackageContents contents;
    if (!checkPackage(packagePath, packagePath, run, contents)) return run.refuse();
    // Staging would say only that the package and its manifest do not match; the key is what is wrong.
    if (!verifySignatureWithKey(publicKeyBlob(), contents.manifestBytes, contents.signature)) {
        run.problem(packagePath, kOtherGivenKey);
        return run.refuse();
    }
    UpdateOffer offer = offerOfPackage(contents);
    if (parser.isSet(QStringLiteral("offer"))) {
        const QString envelopePath = parser.value(QStringLiteral("offer"));
        const QByteArray envelope = readFileLimited(envelopePath, kMaxEnvelopeSize + 1);
        QStringList hosts;
        UpdateSource source;
        if (parser.isSet(QStringLiteral("source"))) {
            if (!loadSource(parser, run, source)) return run.refuse();
            hosts = source.allowedHosts;
        } else {
            // Without a source the offer's own download host is taken as allowed: this verb is about the
            // package matching the offer; verify-offer judges the address.
            hosts.append(QUrl(envelopePayload(envelope).value(QLatin1StringView("downloadUrl")).toString(),
                              QUrl::TolerantMode)
                             .host(QUrl::FullyDecoded)
                             .toLower());
        }
        QString rule;
        if (!checkOffer(envelope, hosts, offer, &rule)) {
            run.problem(QStringLiteral("--offer"), kOfferRefused.arg(rule));
            return run.refuse();
        }
    }
    qint64 staged = 0;
    if (!stagePackageOnTrial(packagePath, offer, run, packagePath, &staged)) return run.refuse();
    QJsonObject result = identityJson(contents.manifest);
    result.insert(QStringLiteral("sizeBytes"), contents.sizeBytes);
    result.insert(QStringLiteral("sha256"), QString::fromLatin1(contents.sha256));
    result.insert(QStringLiteral("expandedBytes"), contents.expandedBytes);
    return run.done(result, QStringLiteral("verified: %1 staged and verified %2 files, %3 bytes, in a "
                                           "temporary directory (removed)\n")
                                .arg(identityText(contents.manifest).trimmed() + u';')
                                .arg(staged)
                                .arg(contents.expandedBytes));
}

int verifyOfferVerb(const QCommandLineParser &parser, Run &run) {
    const QString envelopePath = parser.positionalArguments().at(0);
    if (!chooseVerificationKey(parser, run)) return run.refuse();
    UpdateSource source;
    if (!loadSource(parser, run, source)) return run.refuse();
    QFile file(envelopePath);
    if (!file.open(QIODevice::ReadOnly)) {
        run.problem(envelopePath, kOfferUnreadable);
        return run.refuse();
    }
    const QByteArray envelope = file.read(kMaxEnvelopeSize + 1);
    UpdateOffer offer;
    QString rule;
    if (!checkOffer(envelope, source.allowedHosts, offer, &rule)) {
        run.problem(envelopePath, kOfferRefused.arg(rule));
        return run.refuse();
    }
    const QString expires = offer.payload.value(QLatin1StringView("expiresAt")).toString();
    const qint64 secondsLeft =
        QDateTime::currentDateTimeUtc().secsTo(QDateTime::fromString(expires, Qt::ISODate));
    QJsonObject result = offer.payload;
    result.insert(QStringLiteral("secondsLeft"), secondsLeft);
    return run.done(result,
                    QStringLiteral("verified: release %1, build %2\npackage: %3 bytes, sha256 %4, unpacks "
                                   "to %5 bytes\nmanifest sha256: %6\ndownload: %7\nexpires: %8 (in %9 "
                                   "days %10 hours)\n")
                        .arg(offer.version)
                        .arg(offer.build)
                        .arg(offer.sizeBytes)
                        .arg(QString::fromLatin1(offer.sha256))
                        .arg(offer.expandedBytes)
                        .arg(QString::fromLatin1(offer.manifestSha256))
                        .arg(offer.downloadUrl.toString())
                        .arg(expires)
                        .arg(secondsLeft / 86400)
                        .arg(secondsLeft % 86400 / 3600));
}

int verifyDelta(const QCommandLineParser &parser, Run &run) {
    const QString deltaPath = parser.positionalArguments().at(0);
    const QString base = parser.value(QStringLiteral("from"));
    if (!chooseVerificationKey(parser, run)) return run.refuse();
    DeltaContents contents;
    QString message;
    if (!readDeltaContents(deltaPath, contents, &message)) {
        run.problem(deltaPath, message);
        return run.refuse();
    }
    checkManifest(contents.manifest, run, deltaPath);
    if (!verifySignatureWithKey(publicKeyBlob(), contents.manifestBytes, contents.signature))
        run.problem(deltaPath, kOtherGivenKey);
    const QByteArray baseManifestSha256 = fileSha256Hex(QDir(base).filePath(kReleaseManifestFileName));
    if (baseManifestSha256 != contents.fromManifestSha256)
        run.problem(QStringLiteral("--from"),
                    kDeltaNoRelease.arg(QString::fromLatin1(baseManifestSha256),
                                        QString::fromLatin1(contents.fromManifestSha256)));
    if (!run.problems.isEmpty()) return run.refuse();

    // The offers a client would hold for it: the delta's own numbers, and the release's whole size, which
    // counts the files kept without an entry at their size in the release the delta applies to.
    DeltaOffer delta;
    delta.fromManifestSha256 = contents.fromManifestSha256;
    delta.sizeBytes = contents.sizeBytes;
    delta.sha256 = contents.sha256;
    delta.expandedBytes = contents.expandedBytes;
    QSet<QString> withEntry;
    for (const DeltaEntry &entry : contents.entries) withEntry.insert(entry.path);
    const QJsonObject newList = contents.manifest.value(QLatin1StringView("runtime")).toObject();
    for (auto file = newList.begin(); file != newList.end(); ++file)
        if (!withEntry.contains(file.key())) delta.expandedBytes += QFileInfo(QDir(base).filePath(file.key())).size();
    qint64 staged = 0;
    if (!stageDeltaOnTrial(deltaPath, base, offerOfPackage(contents), delta, run, deltaPath, &staged))
        return run.refuse();
    QJsonObject result = identityJson(contents.manifest);
    result.insert(QStringLiteral("fromManifestSha256"), QString::fromLatin1(contents.fromManifestSha256));
    result.insert(QStringLiteral("sizeBytes"), contents.sizeBytes);
    result.insert(QStringLiteral("sha256"), QString::fromLatin1(contents.sha256));
    result.insert(QStringLiteral("expandedBytes"), contents.expandedBytes);
    return run.done(result, QStringLiteral("verified: %1 staged from %2 and verified %3 files, %4 bytes, in a "
                                           "temporary directory (removed)\n")
                                .arg(identityText(contents.manifest).trimmed() + u';', base)
                                .arg(staged)
                                .arg(contents.expandedBytes));
}

// What inspect shows of a package or a delta: the file, its manifest pair and its entries.
struct Listing {
    qint64 sizeBytes = 0;
    QByteArray sha256;
    QByteArray manifestBytes;
    QByteArray signature;
    QByteArray manifestSha256;
    ReleaseManifest manifest;
    qint64 expandedBytes = 0;
    QString head;    // the file's own lines before the release's identity
    QString entries; // the table of entries and its total
    QString helper;  // which key the release's helper trusts, where the file tells
    QJsonObject json;
};

// The fields a package and a delta have alike (PackageContents, DeltaContents).
template <typename Contents> Listing listingOf(const Contents &contents) {
    Listing listing;
    listing.sizeBytes = contents.sizeBytes;
    listing.sha256 = contents.sha256;
    listing.manifestBytes = contents.manifestBytes;
    listing.signature = contents.signature;
    listing.manifestSha256 = contents.manifestSha256;
    listing.manifest = contents.manifest;
    listing.expandedBytes = contents.expandedBytes;
    return listing;
}

QString entryColumns(const QString &kind, const QString &unpacked, const QString &stored) {
    return QStringLiteral("%1%2 %3 ").arg(kind).arg(unpacked, 12).arg(stored, 12);
}

// The unpacked content of one entry of a package whose layout readPackageContents accepted (its entries
// in file order); empty when it cannot be read or unpacked.
QByteArray packageEntryContent(const QString &path, const PackageContents &contents, const QString &key) {
    qint64 offset = kPackageMagic.size() + 4 + contents.manifestBytes.size() + kPackageSignatureLength;
    for (const PackageEntryHeader &entry : contents.entries) {
        const qint64 header = 2 + entry.path.toUtf8().size() + 8 + 8;
        if (entry.path != key) {
            offset += header + entry.storedSize;
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset + header)) return {};
        // The stored data is qCompress's form: the unpacked size, then one zlib stream.
        return qUncompress(file.read(entry.storedSize));
    }
    return {};
}

// The line and the JSON members that say which key the release's helper trusts, and which it takes as its
// predecessor (null when none).
void reportHelperKey(const QList<QByteArray> &keys, const QList<QByteArray> &predecessors, QString &text,
                     QJsonObject &json) {
    const QByteArray predecessor = predecessors.size() == 1 ? predecessors.first() : QByteArray();
    json.insert(QStringLiteral("helperPredecessorKey"),
                predecessor.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(predecessor)));
    if (keys.size() == 1) {
        text += kHelperTrusts.arg(QString::fromLatin1(keys.first())) + u'\n' + predecessorLine(predecessor);
        json.insert(QStringLiteral("helperPublicKey"), QString::fromLatin1(keys.first()));
        return;
    }
    QStringList names;
    for (const QByteArray &key : keys) names.append(QString::fromLatin1(key));
    text += QStringLiteral("orvane-updater.exe: ") +
            (keys.isEmpty() ? kHelperNoKey : kHelperManyKeys.arg(keys.size()).arg(names.join(QStringLiteral(", ")))) +
            u'\n';
    json.insert(QStringLiteral("helperPublicKey"), QJsonValue::Null);
}

bool listPackage(const QString &path, Listing &listing, QString *message) {
    PackageContents contents;
    if (!readPackageContents(path, contents, message)) return false;
    listing = listingOf(contents);
    const QByteArray helper = packageEntryContent(path, contents, kUpdaterFileName);
    reportHelperKey(markedPublicKeys(helper), markedPublicKeys(helper, MarkedKey::Predecessor), listing.helper,
                    listing.json);
    listing.head = QStringLiteral("package: %1 bytes, sha256 %2\n")
                       .arg(contents.sizeBytes)
                       .arg(QString::fromLatin1(contents.sha256));
    qint64 stored = 0;
    QJsonArray entries;
    listing.entries = entryColumns({}, QStringLiteral("unpacked"), QStringLiteral("stored")) +
                      QStringLiteral("%1 path\n").arg(QStringLiteral("ratio"), 6);
    for (const PackageEntryHeader &entry : contents.entries) {
        stored += entry.storedSize;
        const double ratio =
            entry.expandedSize > 0 ? double(entry.storedSize) / double(entry.expandedSize) : 1.0;
        listing.entries +=
            entryColumns({}, QString::number(entry.expandedSize), QString::number(entry.storedSize)) +
            QStringLiteral("%1 %2\n").arg(QString::number(ratio * 100.0, 'f', 1) + u'%', 6).arg(entry.path);
        entries.append(QJsonObject{{QStringLiteral("path"), entry.path},
                                   {QStringLiteral("expandedSize"), entry.expandedSize},
                                   {QStringLiteral("storedSize"), entry.storedSize}});
    }
    listing.entries += QStringLiteral("%1 entries, %2 bytes unpacked, %3 bytes stored\n")
                           .arg(contents.entries.size())
                           .arg(contents.expandedBytes)
                           .arg(stored);
    listing.json.insert(QStringLiteral("storedBytes"), stored);
    listing.json.insert(QStringLiteral("entries"), entries);
    return true;
}

bool listDelta(const QString &path, Listing &listing, QString *message) {
    DeltaContents contents;
    if (!readDeltaContents(path, contents, message)) return false;
    listing = listingOf(contents);
    listing.head =
        QStringLiteral("delta: %1 bytes, sha256 %2\napplies to the release whose manifest has "
                       "sha256 %3\n")
            .arg(contents.sizeBytes)
            .arg(QString::fromLatin1(contents.sha256), QString::fromLatin1(contents.fromManifestSha256));
    qint64 counts[4] = {0, 0, 0, 0};
    QJsonArray entries;
    listing.entries =
        entryColumns(QStringLiteral("kind "), QStringLiteral("unpacked"), QStringLiteral("data")) +
        QStringLiteral("path\n");
    for (const DeltaEntry &entry : contents.entries) {
        const int kind = int(entry.kind) - int(DeltaEntryKind::Take);
        ++counts[kind];
        const QString kindName = deltaKindName(entry.kind);
        QJsonObject json{{QStringLiteral("path"), entry.path},
                         {QStringLiteral("kind"), kindName},
                         {QStringLiteral("expandedSize"), entry.expandedSize},
                         {QStringLiteral("dataSize"), entry.dataSize}};
        QString from;
        if (entry.kind == DeltaEntryKind::Take) {
            from = QStringLiteral(" (the installed file with sha256 %1)")
                       .arg(QString::fromLatin1(entry.takeSha256));
            json.insert(QStringLiteral("takeSha256"), QString::fromLatin1(entry.takeSha256));
        } else if (entry.kind == DeltaEntryKind::Patch || entry.kind == DeltaEntryKind::Diff) {
            from = QStringLiteral(" (from the installed %1)").arg(entry.source);
            json.insert(QStringLiteral("base"), entry.source);
        }
        listing.entries += entryColumns(kindName.leftJustified(5), QString::number(entry.expandedSize),
                                        QString::number(entry.dataSize)) +
                           entry.path + from + u'\n';
        entries.append(json);
    }
    listing.entries +=
        QStringLiteral("%1 entries (%2 taken, %3 patched, %4 diffed, %5 full), %6 bytes unpacked, %7 "
                       "bytes of data; %8 files kept as installed\n")
            .arg(contents.entries.size())
            .arg(counts[0])
            .arg(counts[1])
            .arg(counts[3])
            .arg(counts[2])
            .arg(contents.expandedBytes)
            .arg(contents.dataBytes)
            .arg(contents.kept);
    listing.json = {{QStringLiteral("fromManifestSha256"), QString::fromLatin1(contents.fromManifestSha256)},
                    {QStringLiteral("dataBytes"), contents.dataBytes},
                    {QStringLiteral("takes"), counts[0]},
                    {QStringLiteral("patches"), counts[1]},
                    {QStringLiteral("fullEntries"), counts[2]},
                    {QStringLiteral("diffs"), counts[3]},
                    {QStringLiteral("kept"), contents.kept},
                    {QStringLiteral("entries"), entries}};
    return true;
}

int inspect(const QCommandLineParser &parser, Run &run) {
    const QString path = parser.positionalArguments().at(0);
    const bool keyGiven = parser.isSet(QStringLiteral("key")) || parser.isSet(QStringLiteral("public-key"));
    QByteArray keyBlob;
    if (keyGiven) {
        if (!chooseVerificationKey(parser, run)) return run.refuse();
        keyBlob = publicKeyBlob();
    }
    Listing listing;
    QString message;
    if (!(looksLikeDelta(path) ? listDelta(path, listing, &message) : listPackage(path, listing, &message))) {
        run.problem(path, message);
        return run.refuse();
    }
    QString text = listing.head + identityText(listing.manifest);
    text += QStringLiteral("manifest: %1 bytes, sha256 %2\n")
                .arg(listing.manifestBytes.size())
                .arg(QString::fromLatin1(listing.manifestSha256));
    QString signatureLine = kSignatureNotChecked;
    if (keyGiven) {
        const bool good = verifySignatureWithKey(keyBlob, listing.manifestBytes, listing.signature);
        if (!good) run.problem(path, kOtherKey);
        signatureLine = good ? QStringLiteral("signature: verifies under the given key")
                             : QStringLiteral("signature: does NOT verify under the given key");
    }
    text += signatureLine + u'\n' + listing.helper + listing.entries;
    checkManifest(listing.manifest, run, path);
    if (!run.problems.isEmpty()) {
        run.out << (run.json ? QString() : text);
        return run.refuse();
    }
    QJsonObject result = identityJson(listing.manifest);
    result.insert(QStringLiteral("sizeBytes"), listing.sizeBytes);
    result.insert(QStringLiteral("sha256"), QString::fromLatin1(listing.sha256));
    result.insert(QStringLiteral("manifestSha256"), QString::fromLatin1(listing.manifestSha256));
    result.insert(QStringLiteral("expandedBytes"), listing.expandedBytes);
    result.insert(QStringLiteral("signatureChecked"), keyGiven);
    for (auto it = listing.json.begin(); it != listing.json.end(); ++it)
        result.insert(it.key(), it.value());
    return run.done(result, text);
}

// ---------------------------------------------------------------------------------------------------------
// The verb table

struct OptionSpec {
    const char *name;
    const char *valueName; // nullptr for a flag
    const char *help;
    const char *defaultValue = nullptr;
};

const OptionSpec kKeyOption{"key", "private-key.pem", "the release key (PEM, unencrypted)"};
const OptionSpec kPublicKeyOption{
    "public-key", "public-key.b64",
    "a file with the 96 Base64 characters of the public key (instead of --key)"};
const OptionSpec kNextPublicKeyOption{
    "next-public-key", "public-key.b64",
    "for a key rotation: the key the next release will be signed with, which the tree's orvane-updater.exe "
    "must trust (without it: the signing key itself)"};
const OptionSpec kSourceOption{"source", "json",
                               "a file holding the job record's \"source\" JSON (or that JSON itself)"};
const OptionSpec kJsonOption{"json", nullptr, "print one JSON object (\"ok\", \"problems\", results)"};

struct Verb {
    const char *name;
    const char *arguments; // the positional arguments, as shown
    int argumentCount;
    const char *about;
    const char *example;
    QList<OptionSpec> options;
    QList<const char *> required;
    int (*run)(const QCommandLineParser &, Run &);
};

const QList<Verb> &verbs() {
    static const QList<Verb> table{
        {"keygen",
         "<private-key.pem> <public-key.b64>",
         2,
         "Makes a new release key pair. Neither file may exist; the private key is written readable by its "
         "owner only. Prints the public key: the value of ORVANE_RELEASE_PUBLIC_KEY.",
         "orvane-publish keygen release-key.pem release-key.pub.b64",
         {},
         {},
         keygen},
        {"public-key",
         "",
         0,
         "Prints the 96 Base64 characters of the key's public half.",
         "orvane-publish public-key --key release-key.pem",
         {kKeyOption},
         {"key"},
         publicKey},
        {"sign-tree",
         "<release directory>",
         1,
         "Checks the whole directory against every rule clients apply, reports every problem at once and "
         "writes nothing when there is one; otherwise writes release-manifest.json and release-manifest.sig "
         "into it.",
         "orvane-publish sign-tree --key release-key.pem --version 1.4.2 --build 1402 release-1.4.2/",
         {kKeyOption,
          {"version", "v", "two to four dot-separated numbers of 1 to 6 digits, such as 1.4.2"},
          {"build", "n", "a whole number from 1 to 9007199254740991, higher than the last release's"},
          {"channel", "c", "the one channel clients accept (the default)", "stable-no-warmup"},
          {"replace", nullptr, "sign a directory that is signed already, replacing its manifest pair"},
          kNextPublicKeyOption},
         {"key", "version", "build"},
         signTree},
        {"package",
         "<release directory> <package file>",
         2,
         "Packs a signed release directory into a new update package (never replacing a file, never inside "
         "the directory) and prints what its offer states: sizeBytes, sha256, expandedBytes.",
         "orvane-publish package release-1.4.2/ orvane-1.4.2.package",
         {kJsonOption},
         {},
         package},
        {"delta",
         "<delta file>",
         1,
         "Writes the delta package that turns the signed release in --from into the signed release in --to "
         "(never replacing a file, never inside either directory) and prints what its offer states: "
         "fromManifestSha256, sizeBytes, sha256, expandedBytes.",
         "orvane-publish delta --from release-1.4.1/ --to release-1.4.2/ orvane-1.4.1-to-1.4.2.delta",
         {{"from", "directory", "the signed release players have installed"},
          {"to", "directory", "the signed new release"},
          kJsonOption},
         {"from", "to"},
         delta},
        {"offer",
         "",
         0,
         "Signs the feed envelope that offers a package. Version, build, sizes and digests are read from the "
         "package after checking it (layout, manifest rules, signed with --key, staged on trial); the URL "
         "is checked against the update source. Valid from now for --days. Each --delta must make the "
         "package's release and is staged on trial against its --delta-from release.",
         "orvane-publish offer --key release-key.pem --package orvane-1.4.2.package --url "
         "https://updates.example.com/orvane/orvane-1.4.2.package --source source.json --out offer.json",
         {kKeyOption,
          {"package", "file", "the update package that package wrote"},
          {"url", "https url", "where clients download the package"},
          {"mirror-url", "https url",
           "a further address of the same package, tried in order after --url (repeatable, at most 8)"},
          kSourceOption,
          {"days", "n", "days the offer is valid, 1 to 90", "30"},
          {"notes", "text", "release notes, at most 12000 UTF-16 units"},
          {"delta", "file", "a delta that delta wrote to the package's release (repeatable)"},
          {"delta-url", "https url", "where clients download that delta (one per --delta, in order)"},
          {"delta-from", "directory",
           "the signed release that delta applies to (one per --delta, in order); the delta is staged on "
           "trial against it"},
          {"rollout-percent", "p",
           "let only this share of installations (0 to 100) take the offer; all when not given"},
          {"rollout-starts-at", "time", "from this ISO 8601 time the share grows linearly to 100 %"},
          {"rollout-full-after-hours", "n",
           "hours after --rollout-starts-at at which every installation may take it"},
          {"critical", nullptr, "mark the update critical (reported to the application)"},
          {"minimum-version", "v",
           "installed releases below this version should update before going on "
           "(reported to the application)"},
          {"base64", nullptr, "write the Base64 text that the job record's \"offer\" holds"},
          {"out", "file", "a new file for the envelope (standard output when not given)"},
          kJsonOption},
         {"key", "package", "url", "source"},
         offer},
        {"release",
         "<release directory> <feed directory>",
         2,
         "Publishes a release into a feed directory ready to upload: signs the tree (as sign-tree, replacing "
         "its manifest pair), packs it, makes a delta from each of the last --deltas releases of the feed "
         "(kept when at most half the package), signs the offer after staging each artefact on trial, then "
         "writes <sha256>.package, <sha256>.delta, history.json and last feed.json into the feed directory. "
         "Nothing goes into the feed when there is a problem.",
         "orvane-publish release --key release-key.pem --version 1.4.2 --build 1402 --source source.json "
         "--base-url https://updates.example.com/orvane/ release-1.4.2/ feed/",
         {kKeyOption,
          {"version", "v", "two to four dot-separated numbers of 1 to 6 digits, such as 1.4.2"},
          {"build", "n", "a whole number, higher than the feed's newest release's"},
          kSourceOption,
          {"base-url", "https url", "where the feed directory is served, ending in /"},
          {"deltas", "n", "make deltas from the last n releases of the feed, 0 to 16", "3"},
          {"days", "n", "days the offer is valid, 1 to 90", "30"},
          {"prune", "k", "keep the last k releases; remove every file no offer of theirs names"},
          kJsonOption},
         {"key", "version", "build", "source", "base-url"},
         release},
        {"rollout",
         "",
         0,
         "Re-signs a published offer with another rollout share: the same package and every other member, "
         "newly issued and valid from now for --days. --percent 0 halts the release: no further "
         "installation takes it, and those that have it keep it (clients never downgrade). Upload the new "
         "envelope in place of the old one.",
         "orvane-publish rollout --key release-key.pem --offer feed.json --percent 25 --out feed-25.json",
         {kKeyOption,
          {"offer", "envelope", "the offer as published (signed with --key)"},
          {"percent", "p", "the share of installations, 0 to 100"},
          {"starts-at", "time", "from this ISO 8601 time the share grows linearly to 100 %"},
          {"full-after-hours", "n", "hours after --starts-at at which every installation may take it"},
          {"days", "n", "days the new offer is valid, 1 to 90", "30"},
          kSourceOption,
          {"out", "file", "a new file for the new envelope"},
          kJsonOption},
         {"key", "offer", "percent", "out"},
         rolloutVerb},
        {"verify-tree",
         "<release directory>",
         1,
         "The helper's tree verification (signature, manifest rules, every file's SHA-256) and the "
         "release's identity rules, under the given key.",
         "orvane-publish verify-tree --key release-key.pem release-1.4.2/",
         {kKeyOption, kPublicKeyOption, kNextPublicKeyOption, kJsonOption},
         {},
         verifyTree},
        {"verify-package",
         "<package file>",
         1,
         "Stages the package into a temporary directory with the client's staging code, against its own "
         "numbers or the --offer envelope, verifies the staged tree, then removes it.",
         "orvane-publish verify-package --key release-key.pem --offer offer.json orvane-1.4.2.package",
         {kKeyOption,
          kPublicKeyOption,
          {"offer", "envelope", "the feed envelope the package must match"},
          kSourceOption,
          kJsonOption},
         {},
         verifyPackage},
        {"verify-delta",
         "<delta file>",
         1,
         "Stages the delta into a temporary directory with the client's staging code against the signed "
         "release it applies to (--from, as a player has it installed), against its own numbers, verifies "
         "the staged tree, then removes it.",
         "orvane-publish verify-delta --key release-key.pem --from release-1.4.1/ orvane-1.4.1-to-1.4.2.delta",
         {kKeyOption,
          kPublicKeyOption,
          {"from", "directory", "the signed release the delta applies to"},
          kJsonOption},
         {"from"},
         verifyDelta},
        {"verify-offer",
         "<envelope file>",
         1,
         "The client's whole check of a feed envelope against the update source; prints what the offer "
         "states and when it expires.",
         "orvane-publish verify-offer --key release-key.pem --source source.json offer.json",
         {kKeyOption, kPublicKeyOption, kSourceOption, kJsonOption},
         {"source"},
         verifyOfferVerb},
        {"inspect",
         "<package or delta file>",
         1,
         "Lists a package (the release's identity, the manifest, every entry with its sizes and compression) "
         "or a delta (the same, the release it applies to, and how each file is made: taken, patched or "
         "full). Exit 0 when the layout and the manifest rules hold (and the signature, when a key is "
         "given).",
         "orvane-publish inspect orvane-1.4.2.package",
         {kKeyOption, kPublicKeyOption, kJsonOption},
         {},
         inspect},
    };
    return table;
}

QString verbUsage(const Verb &verb) {
    QString line = QStringLiteral("usage: orvane-publish ") + QLatin1StringView(verb.name);
    for (const OptionSpec &option : verb.options) {
        const bool required = verb.required.contains(option.name);
        QString text = QStringLiteral("--") + QLatin1StringView(option.name);
        if (option.valueName) text += QStringLiteral(" <") + QLatin1StringView(option.valueName) + u'>';
        line += u' ' + (required ? text : u'[' + text + u']');
    }
    if (verb.argumentCount > 0) line += u' ' + QLatin1StringView(verb.arguments);
    return line + u'\n';
}

QString verbHelp(const Verb &verb) {
    QString text = verbUsage(verb) + u'\n' + QLatin1StringView(verb.about) + QStringLiteral("\n\noptions:\n");
    for (const OptionSpec &option : verb.options) {
        QString name = QStringLiteral("--") + QLatin1StringView(option.name);
        if (option.valueName) name += QStringLiteral(" <") + QLatin1StringView(option.valueName) + u'>';
        text += QStringLiteral("  %1  %2").arg(name, -28).arg(QLatin1StringView(option.help));
        if (option.defaultValue)
            text += QStringLiteral(" (default %1)").arg(QLatin1StringView(option.defaultValue));
        text += u'\n';
    }
    text += QStringLiteral("  %1  %2\n").arg(QStringLiteral("--help"), -28).arg(QStringLiteral("this text"));
    text += QStringLiteral("\nexample:\n  ") + QLatin1StringView(verb.example) +
            QStringLiteral("\n\nexit codes: 0 done, 1 refused (every reason is printed), 2 usage\n");
    return text;
}

int usageError(QTextStream &err, const Verb &verb, const QString &sentence) {
    err << sentence << '\n' << verbUsage(verb) << kSeeHelp.arg(QLatin1StringView(verb.name)) << '\n';
    return kPublishUsage;
}

} // namespace

int runPublishTool(const QStringList &arguments, QTextStream &out, QTextStream &err, bool errIsTerminal) {
    if (arguments.isEmpty()) {
        err << kGeneralUsage;
        return kPublishUsage;
    }
    const QString name = arguments.first();
    if (name == QLatin1StringView("--help") || name == QLatin1StringView("help")) {
        out << kGeneralUsage;
        return kPublishDone;
    }
    const auto verb = std::find_if(verbs().cbegin(), verbs().cend(), [&](const Verb &candidate) {
        return name == QLatin1StringView(candidate.name);
    });
    if (verb == verbs().cend()) {
        err << kUnknownVerb.arg(name) << '\n' << kGeneralUsage;
        return kPublishUsage;
    }

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption(QStringLiteral("help")));
    for (const OptionSpec &option : verb->options) {
        QCommandLineOption parsed(QString::fromLatin1(option.name));
        if (option.valueName) parsed.setValueName(QString::fromLatin1(option.valueName));
        if (option.defaultValue) parsed.setDefaultValue(QString::fromLatin1(option.defaultValue));
        parser.addOption(parsed);
    }
    if (!parser.parse(QStringList{QStringLiteral("orvane-publish")} + arguments.mid(1)))
        return usageError(err, *verb,
                          QLatin1StringView(verb->name) + QStringLiteral(": ") + parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out << verbHelp(*verb);
        return kPublishDone;
    }
    for (const char *required : verb->required)
        if (!parser.isSet(QString::fromLatin1(required)))
            return usageError(err, *verb,
                              kOptionMissing.arg(QLatin1StringView(verb->name), QLatin1StringView(required)));
    const qsizetype count = parser.positionalArguments().size();
    if (count != verb->argumentCount)
        return usageError(err, *verb,
                          kWrongArguments
                              .arg(QLatin1StringView(verb->name), verb->argumentCount > 0
                                                                      ? QLatin1StringView(verb->arguments)
                                                                      : QLatin1StringView("no arguments"))
                              .arg(count));

    Run run{out, err, errIsTerminal, false, {}};
    run.json = verb->options.end() !=
                   std::find_if(verb->options.begin(), verb->options.end(),
                                [](const OptionSpec &option) { return qstrcmp(option.name, "json") == 0; }) &&
               parser.isSet(QStringLiteral("json"));
    return verb->run(parser, run);
}

} // namespace updater
