// verify-delta: the trial staging of a delta against the release it applies to.
#include "publish/verbs.h"

#include "publish/offer_writer.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"
#include "trust/signature.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace updater {

namespace {

// %1 and %2 are filled together, then %3 with the staged count and %4 with the expanded bytes.
const QString kDeltaVerified = QStringLiteral(
    "verified: %1 staged from %2 and verified %3 files, %4 bytes, in a temporary directory (removed)\n");

// --json has no field here, because the tool reads it into the report.
struct VerifyDeltaOptions {
    VerificationKeyOptions keys;
    QString from;
    QString deltaPath;
};

// The delta offer a client would hold for it: the delta's own numbers, and the release's whole size, which
// counts the files kept without an entry at their size in the release the delta applies to (base).
DeltaOffer deltaOfferOf(const DeltaContents &contents, const QString &base) {
    DeltaOffer delta;
    delta.fromManifestSha256 = contents.fromManifestSha256;
    delta.sizeBytes = contents.sizeBytes;
    delta.sha256 = contents.sha256;
    delta.expandedBytes = contents.expandedBytes;
    // Collected first so that each listed file needs one lookup and not a walk through the
    // entries.
    QSet<QString> withEntry;
    for (const DeltaEntry &entry : contents.entries) withEntry.insert(entry.path);
    // If the entries expand to 300 bytes and two files of 100 and 50 bytes have none, the total is
    // 450. QFileInfo gives size 0 for a file that does not exist, so one missing from base adds
    // nothing here.
    for (const auto &[path, digest] : listedFiles(contents.manifest))
        if (!withEntry.contains(path)) delta.expandedBytes += QFileInfo(QDir(base).filePath(path)).size();
    return delta;
}

// Goes from the cheap checks to the costly one: choose the key, read the delta, check manifest and
// signature, and only then stage. Each stage relies on the one before having passed.
int verifyDelta(const VerifyDeltaOptions &options, VerbReport &report) {
    const QString &deltaPath = options.deltaPath;
    const QString &base = options.from;
    TrustAnchor anchor;
    if (!chooseTrustAnchor(options.keys, report, anchor)) return report.refuse();
    DeltaContents contents;
    QString message;
    // Nothing further can be checked without the contents, so this failure is reported alone.
    if (!readDeltaContents(deltaPath, base, contents, &message)) {
        report.problem(deltaPath, message);
        return report.refuse();
    }
    // This and the signature check only add to the report, so a delta that fails both shows both
    // reasons before the refusal below.
    checkManifest(contents.manifest, report, deltaPath);
    if (!verifySignatureWithKey(anchor.trusted, contents.manifestBytes, contents.signature))
        report.problem(deltaPath, kOtherGivenKey);
    if (!report.problems.isEmpty()) return report.refuse();

    qint64 staged = 0;
    // Both offers are made from the contents just read, so the trial holds the delta to its own
    // numbers and not to those of a published offer.
    if (!stageDeltaOnTrial(anchor, deltaPath, base, offerOfPackage(contents), deltaOfferOf(contents, base), &staged,
                           &message)) {
        report.problem(deltaPath, message);
        return report.refuse();
    }
    QJsonObject result =
        artefactJson(contents.manifest, contents.sizeBytes, contents.sha256, contents.expandedBytes);
    // Ties the JSON result to the one release, by manifest digest, that the delta starts from.
    result.insert(QStringLiteral("fromManifestSha256"), QString::fromLatin1(contents.fromManifestSha256));
    // trimmed() drops whitespace at the ends of the identity text so that the semicolon follows it
    // directly.
    return report.done(result, kDeltaVerified.arg(identityText(contents.manifest).trimmed() + u';', base)
                                   .arg(staged)
                                   .arg(contents.expandedBytes));
}

} // namespace

Verb verifyDeltaVerb() {
    using O = VerifyDeltaOptions;
    // The delta file is the one positional argument, so makeVerb sets the argument count to 1 and
    // stores it in deltaPath.
    return makeVerb<O>(
        {"verify-delta", "<delta file>",
         "Stages the delta into a temporary directory with the client's staging code against the signed "
         "release it applies to (--from, as a player has it installed), against its own numbers, verifies "
         "the staged tree, then removes it.",
         "orvane-publish verify-delta --key release-key.pem --from release-1.4.1/ orvane-1.4.1-to-1.4.2.delta"},
        fields<O>({within(&O::keys, verificationKeyFields()),
                   {option({"from", "directory", "the signed release the delta applies to"}, &O::from),
                    toolOption<O>(kJsonOption)}}),
        {&O::deltaPath}, {"from"}, verifyDelta);
}

} // namespace updater
