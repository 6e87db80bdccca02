// verify-package: the trial staging of a package, against its own numbers or an offer.
#include "publish/verbs.h"

#include "base/file_io.h"
#include "publish/offer_writer.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"
#include "trust/signature.h"

namespace updater {

namespace {

const QString kPackageVerified = QStringLiteral(
    "verified: %1 staged and verified %2 files, %3 bytes, in a temporary directory (removed)\n");

// Both optionals stay empty when the option is not given, and verifyPackage branches on that. The
// source is read just when an offer is given too.
struct VerifyPackageOptions {
    VerificationKeyOptions keys;
    std::optional<QString> offer;
    std::optional<QString> source;
    QString packagePath;
};

// The cheaper proofs come first: the key, the package's own form, its signature, then the offer if
// there is one. Trial staging runs last, against whichever offer the earlier steps settled on.
int verifyPackage(const VerifyPackageOptions &options, VerbReport &report) {
    const QString &packagePath = options.packagePath;
    TrustAnchor anchor;
    if (!chooseTrustAnchor(options.keys, report, anchor)) return report.refuse();
    PackageContents contents;
    if (!checkPackage(packagePath, packagePath, report, contents)) return report.refuse();
    // Staging would say only that the package and its manifest do not match; the key is what is wrong.
    if (!verifySignatureWithKey(anchor.trusted, contents.manifestBytes, contents.signature)) {
        report.problem(packagePath, kOtherGivenKey);
        return report.refuse();
    }
    // The starting offer is built from the package's own numbers. With no --offer it goes to
    // staging as it is; otherwise checkOffer fills the same variable from the envelope, so staging
    // compares the package with what the feed states.
    UpdateOffer offer = offerOfPackage(contents);
    if (options.offer) {
        // One byte above the limit is allowed here for the same reason as in verify-offer: an
        // envelope that is too long must not look like one of the largest allowed size.
        const QByteArray envelope = readFileLimited(*options.offer, kMaxEnvelopeSize + 1);
        QStringList hosts;
        if (options.source) {
            UpdateSource source;
            if (!loadSource(*options.source, report, source)) return report.refuse();
            hosts = source.allowedHosts;
        } else {
            // Without a source the offer's own download host is taken as allowed: this verb is about the
            // package matching the offer; verify-offer judges the address.
            hosts.append(QUrl(unverifiedOfferPayload(envelope).value(QLatin1StringView("downloadUrl")).toString(),
                              QUrl::TolerantMode)
                             .host(QUrl::FullyDecoded)
                             .toLower());
        }
        QString rule;
        if (!checkOffer(anchor, envelope, hosts, offer, &rule)) {
            report.problem(QStringLiteral("--offer"), kOfferRefused.arg(rule));
            return report.refuse();
        }
    }
    qint64 staged = 0;
    QString message;
    // Staging gets the path and not the contents read above, and it reports the number of files
    // through staged and the reason for a refusal through message.
    if (!stagePackageOnTrial(anchor, packagePath, offer, &staged, &message)) {
        report.problem(packagePath, message);
        return report.refuse();
    }
    // The result describes the package as read, not the offer, so its form is the same with and
    // without --offer.
    const QJsonObject result =
        artefactJson(contents.manifest, contents.sizeBytes, contents.sha256, contents.expandedBytes);
    // Trimming removes white space around the identity text, so the semicolon follows its last
    // word directly and the sentence stays on one line at that point.
    return report.done(result, kPackageVerified.arg(identityText(contents.manifest).trimmed() + u';')
                                   .arg(staged)
                                   .arg(contents.expandedBytes));
}

} // namespace

Verb verifyPackageVerb() {
    using O = VerifyPackageOptions;
    return makeVerb<O>(
        {"verify-package", "<package file>",
         "Stages the package into a temporary directory with the client's staging code, against its own "
         "numbers or the --offer envelope, verifies the staged tree, then removes it.",
         "orvane-publish verify-package --key release-key.pem --offer offer.json orvane-1.4.2.package"},
        fields<O>({within(&O::keys, verificationKeyFields()),
                   {option({"offer", "envelope", "the feed envelope the package must match"}, &O::offer),
                    option(kSourceOption, &O::source), toolOption<O>(kJsonOption)}}),
        {&O::packagePath}, {}, verifyPackage);
}

} // namespace updater
