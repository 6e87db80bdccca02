// verify-tree: the helper's tree verification of a signed release directory, every problem at once.
#include "publish/verbs.h"

#include "base/digest.h"
#include "publish/publish_tool.h"
#include "publish/refusal_rules.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"
#include "release/tree_verification.h"
#include "trust/signature.h"

#include <QDir>
#include <QJsonDocument>

namespace updater {

const QString kTreeRefused = QStringLiteral("the helper refuses this tree: %1");
const QString kListedChanged = QStringLiteral("differs from what the manifest lists (sha256 %1 listed, %2 found)");

namespace {

const QString kListedBelowLink =
    QStringLiteral("lies below a folder that is a link; the helper reaches listed files through no link");
const QString kListedUnreadable = QStringLiteral("listed in the manifest but cannot be read");
const QString kTreeOtherKey =
    QStringLiteral("the manifest's signature does not verify under the given key (signed with another key, "
                   "or the manifest changed after signing)");

struct VerifyTreeOptions {
    VerificationKeyOptions keys;
    std::optional<QString> nextPublicKey;
    QString directory;
};

// Every listed file the helper's tree verification refuses, in key order, each with its rule in English.
// The whole list is verified first, in parallel; only when that fails is each file after the first refused
// one verified again alone (on this thread, no pool per file), so that one run shows every problem.
void listedFileProblems(const QString &directory, const VerifiedManifest &manifest, VerbReport &report) {
    const ManifestFileList &listed = manifest.files();
    const TreeCheck check = checkListedFiles(directory, manifest, nullptr);
    if (!check.refused()) return;
    QStringList keys; // the order the verification reports in
    for (const auto &[key, digest] : listed)
        keys.append(key);
    const qsizetype first = keys.indexOf(check.file);
    if (first < 0) {
        report.problem(directory, kTreeRefused.arg(check.sentence));
        return;
    }
    const auto problemOf = [&](const QString &key, TreeRefusal why) {
        if (why == TreeRefusal::BelowLink) {
            report.problem(key, kListedBelowLink);
        } else if (why == TreeRefusal::ContentMismatch) {
            const QByteArray found = fileSha256Hex(QDir(directory).filePath(key));
            report.problem(key, found.isEmpty() ? kListedUnreadable
                                                : kListedChanged.arg(QString::fromLatin1(listed.at(key)),
                                                                     QString::fromLatin1(found)));
        } else {
            report.problem(key, kListedMissing);
        }
    };
    problemOf(keys.at(first), check.rule);
    TreeRefusal refusal = TreeRefusal::None;
    for (qsizetype i = first + 1; i < keys.size(); ++i)
        if (!verifyListedFile(directory, manifest, keys.at(i), &refusal)) problemOf(keys.at(i), refusal);
}

// Why the manifest pair of a tree is refused, in English: the signature under the anchor, else the
// manifest's own rules, else the helper's sentence.
void manifestPairProblems(const TrustAnchor &anchor, const QString &directory, VerbReport &report,
                          const QString &helperSentence) {
    const qsizetype before = report.problems.size();
    QByteArray manifestBytes;
    QByteArray signature;
    if (!readManifestPair(directory, {}, report, manifestBytes, signature)) return;
    if (!verifySignatureWithKey(anchor.trusted, manifestBytes, signature)) {
        report.problem(kReleaseSignatureFileName, kTreeOtherKey);
        return;
    }
    checkManifest(QJsonDocument::fromJson(manifestBytes).object(), report, kReleaseManifestFileName);
    if (report.problems.size() == before)
        report.problem(kReleaseManifestFileName, kTreeRefused.arg(helperSentence));
}

int verifyTree(const VerifyTreeOptions &options, VerbReport &report) {
    TrustAnchor anchor;
    if (!chooseTrustAnchor(options.keys, report, anchor)) return report.refuse();
    const QByteArray signingKey = anchor.trusted.toBase64();
    QByteArray nextKey;
    if (!nextReleaseKey(options.nextPublicKey, report, signingKey, nextKey)) return report.refuse();
    const QString &directory = options.directory;
    VerifiedManifest verified;
    const TreeCheck loaded = checkInstalledManifest(anchor, ReleasePurpose::New, directory, verified);
    if (loaded.refused()) {
        if (loaded.rule == TreeRefusal::RootNotPlain)
            report.problem(directory, treeRefusalRule(loaded.rule, loaded.sentence));
        else
            manifestPairProblems(anchor, directory, report, loaded.sentence);
        return report.refuse();
    }
    const ReleaseManifest &manifest = verified.object();
    listedFileProblems(directory, verified, report);
    unlistedFiles(directory, manifest, {}, report);
    // Installed trees and staged trees are also held to the one channel and the offer's identity rules.
    for (const ReleaseProblem &problem :
         identityProblems(manifestIdentity(manifest, report, kReleaseManifestFileName)))
        report.problem(kReleaseManifestFileName, problem.rule);
    QByteArray predecessor;
    const QByteArray helperKey = checkHelperKey(directory, nextKey, signingKey, report, &predecessor);
    if (!report.problems.isEmpty()) return report.refuse();
    QJsonObject result = identityJson(manifest);
    result.insert(QStringLiteral("helperPublicKey"), QString::fromLatin1(helperKey));
    result.insert(QStringLiteral("helperPredecessorKey"),
                  predecessor.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(predecessor)));
    return report.done(result, QStringLiteral("verified: ") + identityText(manifest) +
                                   helperKeyLines(helperKey, predecessor));
}

} // namespace

Verb verifyTreeVerb() {
    using O = VerifyTreeOptions;
    return makeVerb<O>(
        {"verify-tree", "<release directory>",
         "The helper's tree verification (signature, manifest rules, every file's SHA-256) and the "
         "release's identity rules, under the given key.",
         "orvane-publish verify-tree --key release-key.pem release-1.4.2/"},
        fields<O>({within(&O::keys, verificationKeyFields()),
                   {option(kNextPublicKeyOption, &O::nextPublicKey), toolOption<O>(kJsonOption)}}),
        {&O::directory}, {}, verifyTree);
}

} // namespace updater
