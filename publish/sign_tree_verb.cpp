// sign-tree: the signed manifest pair of a release directory, after every rule clients apply.
#include "publish/verbs.h"

#include "base/file_io.h"
#include "publish/manifest_builder.h"
#include "publish/progress.h"
#include "publish/publish_tool.h"
#include "publish/release_check.h"
#include "publish/secret_check.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"

#include <QDir>

namespace updater {

namespace {

const QString kBadBuildText = QStringLiteral("build \"%1\" is not a whole number");
const QString kSignedAlready =
    QStringLiteral("the directory is signed already; give --replace to sign it again "
                   "(the old pair stays until the new one is written)");

// build stays text here so that signTree can quote what was typed when it does not parse as a
// number.
struct SignTreeOptions {
    QString key;
    QString version;
    QString build;
    QString channel;
    bool replace = false;
    std::optional<QString> nextPublicKey;
    QString directory;
};

// The DER bytes of a PEM text's one block.
QByteArray pemBody(const QByteArray &pem) {
    // Joins the lines between the BEGIN and END lines and decodes them as one run of Base64;
    // trimmed() also drops a '\r' left over from a CRLF line end. Empty text yields empty bytes,
    // and the search in secretProblems skips those.
    QByteArray base64;
    for (const QByteArray &line : pem.split('\n'))
        if (!line.startsWith("-----")) base64 += line.trimmed();
    return QByteArray::fromBase64(base64);
}

// Gathers problems from all the checks first and refuses once, so one run shows the publisher
// everything to mend. Only then does it hash the tree, and it writes the pair last.
int signTree(const SignTreeOptions &options, VerbReport &report) {
    const QString &directory = options.directory;
    SigningKey key;
    const bool haveKey = loadSigningKey(options.key, report, key);
    QByteArray nextKey;
    const bool haveNextKey = nextReleaseKey(options.nextPublicKey, report, key.publicKeyBase64(), nextKey);
    ReleaseIdentity identity;
    identity.version = options.version;
    identity.channel = options.channel;
    bool isNumber = false;
    // Text that is no number leaves build at 0: "14x" gives 0 with isNumber false. The loop below
    // then swaps a complaint about that 0 for one that quotes "14x".
    identity.build = options.build.toLongLong(&isNumber);
    for (const ReleaseProblem &problem : identityProblems(identity)) {
        // The match is on the wording of the rule, so a build rule in identityProblems must go on
        // starting with "build" for the swap to happen.
        if (!isNumber && problem.rule.startsWith(QStringLiteral("build")))
            report.problem({}, kBadBuildText.arg(options.build));
        else
            report.problem(problem.file, problem.rule);
    }
    const QDir target(directory);
    // Either file of the pair counts as signed, so a lone signature also needs --replace; the
    // problem is filed under the manifest's name in both cases.
    if (!options.replace && (pathExists(target.filePath(kReleaseManifestFileName)) ||
                             pathExists(target.filePath(kReleaseSignatureFileName))))
        report.problem(kReleaseManifestFileName, kSignedAlready);

    ReleaseScan scan;
    scanReleaseTree(directory, identity, scan);
    report.addProblems(scan.problems);
    QByteArray helperKey;
    QByteArray predecessor;
    // The helper is compared with both keys, so this waits until both were read and the tree holds
    // the helper. Otherwise helperKey and predecessor stay empty and go to helperKeyLines that
    // way.
    if (haveKey && haveNextKey && scan.files.contains(QString(kUpdaterFileName)))
        helperKey = checkHelperKey(directory, nextKey, key.publicKeyBase64(), report, &predecessor);
    // The key is searched for in two forms: the file's bytes as they stand, and the DER of the
    // PKCS#8 text that privateKeyPem writes, whichever PEM form the file uses.
    if (haveKey)
        report.addProblems(secretProblems(directory, scan.files.keys(), readFileLimited(options.key, kRecordSizeCap),
                                          pemBody(key.privateKeyPem())));
    // Hashing reads the whole release, so it starts only when nothing above has been reported.
    if (!report.problems.isEmpty()) return report.refuse();

    ReleaseManifest manifest;
    QList<ReleaseProblem> problems;
    {
        // The extra block ends the progress line's lifetime before the manifest is written and the
        // result reported.
        ProgressLine progress(report.progressStream(), QStringLiteral("hashing"), scan.files.size(),
                              scan.totalBytes);
        if (!buildReleaseManifest(directory, identity, manifest, problems, progress.callback())) {
            report.addProblems(problems);
            return report.refuse();
        }
    }
    QString message;
    // The pair is written only here, after each refusal above has had its chance to return.
    if (!writeSignedManifest(directory, releaseManifestText(manifest), key, &message)) {
        report.problem(directory, message);
        return report.refuse();
    }
    return report.done({}, target.filePath(kReleaseManifestFileName) + u'\n' +
                               target.filePath(kReleaseSignatureFileName) + u'\n' +
                               helperKeyLines(helperKey, predecessor));
}

} // namespace

Verb signTreeVerb() {
    using O = SignTreeOptions;
    // The last name list holds the options that must be given; channel has a default as its fourth
    // value, and the directory is the one argument without an option name.
    return makeVerb<O>(
        {"sign-tree", "<release directory>",
         "Checks the whole directory against every rule clients apply, reports every problem at once and "
         "writes nothing when there is one; otherwise writes release-manifest.json and release-manifest.sig "
         "into it.",
         "orvane-publish sign-tree --key release-key.pem --version 1.4.2 --build 1402 release-1.4.2/"},
        {option(kKeyOption, &O::key),
         option({"version", "v", "two to four dot-separated numbers of 1 to 6 digits, such as 1.4.2"}, &O::version),
         option({"build", "n", "a whole number from 1 to 9007199254740991, higher than the last release's"},
                &O::build),
         option({"channel", "c", "the one channel clients accept (the default)", "stable-no-warmup"}, &O::channel),
         option({"replace", nullptr, "sign a directory that is signed already, replacing its manifest pair"},
                &O::replace),
         option(kNextPublicKeyOption, &O::nextPublicKey)},
        {&O::directory}, {"key", "version", "build"}, signTree);
}

} // namespace updater
