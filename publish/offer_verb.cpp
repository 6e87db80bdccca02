// offer: the signed feed envelope offering a package (and its deltas), after proving each on trial.
#include "publish/verbs.h"

#include "base/file_io.h"
#include "publish/offer_writer.h"
#include "publish/publish_tool.h"
#include "publish/refusal_rules.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"
#include "trust/signature.h"
#include "trust/version.h"

#include <algorithm>

namespace updater {

const QString kNotesTooLong = QStringLiteral("release notes are %1 UTF-16 units, clients accept at most %2");

namespace {

// The place takes the rule that urlRule returns, worded to follow "it".
const QString kUrlRefused = QStringLiteral("clients refuse this address: it %1");
const QString kTooManyMirrors = QStringLiteral("at most %1 --mirror-url may be given");
const QString kDeltaPairing = QStringLiteral("give one --%1 for each --delta, in the same order");
const QString kDeltaOtherRelease =
    QStringLiteral("makes another release than the package (its new manifest differs)");
const QString kBadMinimumVersion =
    QStringLiteral("must be two to four dot-separated numbers of 1 to 6 digits, such as 1.4.2");

// This option and the next are constants because offer names them in its problems as well as
// offerVerb in its options; both then show the same spelling.
const OptionSpec kDeltaUrlSpec{"delta-url", "https url",
                               "where clients download that delta (one per --delta, in order)"};
const OptionSpec kDeltaFromSpec{"delta-from", "directory",
                                "the signed release that delta applies to (one per --delta, in order); the "
                                "delta is staged on trial against it"};

struct OfferOptions {
    QString key;
    QString package;
    QString url;
    QStringList mirrorUrls;
    QString source;
    QString days;
    QString notes;
    // Three parallel lists: the delta at one index goes with the address and the base release at
    // the same index.
    QStringList deltas;
    QStringList deltaUrls;
    QStringList deltaBases;
    RolloutOptions rollout;
    bool critical = false;
    std::optional<QString> minimumVersion;
    bool base64 = false;
    std::optional<QString> out;
};

// Each address under the client's download rule, every refusal naming option.
void checkUrls(const QStringList &urls, const QStringList &allowedHosts, const QString &option,
               VerbReport &report) {
    // urlRule returns an empty text for an address that clients accept, and otherwise the rule it
    // breaks.
    for (const QString &url : urls)
        if (const QString rule = urlRule(url, allowedHosts); !rule.isEmpty())
            report.problem(option, kUrlRefused.arg(rule));
}

// Collects problems from all options before giving up, so that one run shows as many as it can.
// Nothing is signed until the package and all deltas have passed without a single problem, and the
// output is written last.
int offer(const OfferOptions &options, VerbReport &report) {
    const OfferTerms terms =
        readOfferTerms(options.key, options.days, options.rollout, kOfferRolloutSpecs, false, report);
    if (options.minimumVersion && !isValidVersion(*options.minimumVersion))
        report.problem(QStringLiteral("--minimum-version"), kBadMinimumVersion);
    // size() counts UTF-16 units, the unit of the limit: a character outside the basic plane
    // counts as two.
    if (options.notes.size() > kMaxReleaseNotesLength)
        report.problem(QStringLiteral("--notes"),
                       kNotesTooLong.arg(options.notes.size()).arg(kMaxReleaseNotesLength));
    UpdateSource source;
    if (loadSource(options.source, report, source))
        checkUrls({options.url}, source.allowedHosts, QStringLiteral("--url"), report);
    if (options.mirrorUrls.size() > kMaxMirrorUrls)
        report.problem(QStringLiteral("--mirror-url"), kTooManyMirrors.arg(kMaxMirrorUrls));
    checkUrls(options.mirrorUrls, source.allowedHosts, QStringLiteral("--mirror-url"), report);
    // Checked before the slow trials, so a taken name is not discovered at the very end.
    // writeNewFile below still has its own say.
    if (options.out && pathExists(*options.out)) report.problem(*options.out, kExistsAlready);

    // The offer states what the package is, so everything it states is read from the package, after the
    // package has been proven to be one that staging accepts, signed with this very key.
    PackageContents contents;
    // Gets its value only once the package's signature has verified under the signing key. The
    // delta trials below depend on it.
    TrustAnchor anchor;
    QString message;
    // checkPackage stands first so that the package is judged even when the key could not be read.
    if (checkPackage(options.package, QStringLiteral("--package"), report, contents) && terms.haveKey) {
        // The signature is checked ahead of the trial: a package signed with another key then gets
        // that plain reason, and not whatever staging says about it.
        if (!verifySignatureWithKey(terms.key.publicKeyBlob(), contents.manifestBytes, contents.signature))
            report.problem(QStringLiteral("--package"), kOtherKey);
        else if (anchor = anchorOfSigningKey(terms.key);
                 !stagePackageOnTrial(anchor, options.package, offerOfPackage(contents), nullptr, &message))
            report.problem(QStringLiteral("--package"), message);
    }
    // Taken even when the package was refused, so that the deltas are still examined. Such a
    // release goes nowhere, as the problems end the verb before signing.
    OfferRelease release = releaseOfPackage(contents);
    // Each delta is offered beside the package: it must make the very release the package holds, and it is
    // staged on trial against the release it applies to, as a client that has that release stages it.
    for (const auto &[spec, values] :
         {std::pair{kDeltaUrlSpec, options.deltaUrls}, std::pair{kDeltaFromSpec, options.deltaBases}})
        if (values.size() != options.deltas.size())
            report.problem(QStringLiteral("--") + QLatin1StringView(spec.name),
                           kDeltaPairing.arg(QLatin1StringView(spec.name)));
    // Looks at complete triples only. With 3 deltas, 2 addresses and 3 bases, --delta-url is
    // reported above and the loop runs for the first 2, so no index goes past the end of a list.
    const qsizetype deltaCount =
        std::min({options.deltas.size(), options.deltaUrls.size(), options.deltaBases.size()});
    for (qsizetype i = 0; i < deltaCount; ++i) {
        const QString &deltaPath = options.deltas.at(i);
        DeltaOffer delta;
        delta.url = QUrl(options.deltaUrls.at(i), QUrl::TolerantMode);
        checkUrls({options.deltaUrls.at(i)}, source.allowedHosts, QStringLiteral("--delta-url"), report);
        DeltaContents deltaFile;
        // An unreadable delta does not stop the loop; the ones after it are still checked.
        if (!readDeltaContents(deltaPath, options.deltaBases.at(i), deltaFile, &message)) {
            report.problem(deltaPath, message);
            continue;
        }
        delta.fromManifestSha256 = deltaFile.fromManifestSha256;
        delta.sizeBytes = deltaFile.sizeBytes;
        delta.sha256 = deltaFile.sha256;
        // Taken from the package, which is right because the delta must make the same release; the
        // manifest comparison below makes sure of that.
        delta.expandedBytes = contents.expandedBytes;
        checkOfferedSize(delta.sizeBytes, deltaPath, report);
        // One digest is enough to compare two releases: the manifest holds the identity and the
        // SHA-256 of every file, so any difference in them changes it. The trial runs only while
        // there is no problem at all, even from an unrelated option, since it needs the anchor and
        // a proven package.
        if (deltaFile.manifestSha256 != contents.manifestSha256)
            report.problem(deltaPath, kDeltaOtherRelease);
        else if (report.problems.isEmpty() &&
                 !stageDeltaOnTrial(anchor, deltaPath, options.deltaBases.at(i), heldOffer(release), delta,
                                    nullptr, &message))
            report.problem(deltaPath, message);
        // Appended after its own trial, so the offer used for the trial of the third delta holds
        // the first two.
        release.deltas.append(delta);
    }
    if (!report.problems.isEmpty()) return report.refuse();

    release.downloadUrl = options.url;
    release.mirrorUrls = options.mirrorUrls;
    // The expiry is counted from this same moment, not from a second reading of the clock: --days
    // 30 gives a validity of exactly 30 days.
    release.issuedAt = offerIssueTime();
    release.expiresAt = release.issuedAt.addDays(terms.days);
    release.releaseNotes = options.notes;
    release.rollout = terms.rollout;
    release.critical = options.critical;
    release.minimumVersion = options.minimumVersion.value_or(QString());

    QByteArray envelope;
    UpdateOffer verified;
    if (!signCheckedOffer(offerPayload(release), terms.key, source.allowedHosts, envelope, verified,
                          &message)) {
        // The failure concerns the offer as a whole, so no option or file is named.
        report.problem({}, kOfferNotProven.arg(message));
        return report.refuse();
    }
    const QByteArray text = options.base64 ? offerRecordText(envelope).toLatin1() : envelope;
    // The result shows the payload of the checked offer, not the values put together above, so it
    // reports what was really signed.
    QJsonObject result = verified.payload;
    if (options.out) {
        // Writes a new file only, so an envelope that is already there is not replaced.
        if (!writeNewFile(*options.out, text, &message)) {
            report.problem(QStringLiteral("--out"), message);
            return report.refuse();
        }
        // With --out the result carries the path and the text is empty; without it the envelope
        // itself goes into both.
        result.insert(QStringLiteral("out"), *options.out);
        return report.done(result, QString());
    }
    result.insert(QStringLiteral("envelope"), QString::fromLatin1(text));
    return report.done(result, QString::fromLatin1(text) + u'\n');
}

} // namespace

Verb offerVerb() {
    using O = OfferOptions;
    // kOfferRolloutSpecs is also what offer passes to readOfferTerms, so the rollout options are
    // declared and reported under the same names.
    return makeVerb<O>(
        {"offer", "",
         "Signs the feed envelope that offers a package. Version, build, sizes and digests are read from the "
         "package after checking it (layout, manifest rules, signed with --key, staged on trial); the URL "
         "is checked against the update source. Valid from now for --days. Each --delta must make the "
         "package's release and is staged on trial against its --delta-from release.",
         "orvane-publish offer --key release-key.pem --package orvane-1.4.2.package --url "
         "https://updates.example.com/orvane/orvane-1.4.2.package --source source.json --out offer.json"},
        fields<O>(
            {{option(kKeyOption, &O::key),
              option({"package", "file", "the update package that package wrote"}, &O::package),
              option({"url", "https url", "where clients download the package"}, &O::url),
              option({"mirror-url", "https url",
                      "a further address of the same package, tried in order after --url (repeatable, at "
                      "most 8)"},
                     &O::mirrorUrls),
              option(kSourceOption, &O::source), option(kDaysOption, &O::days),
              option({"notes", "text", "release notes, at most 12000 UTF-16 units"}, &O::notes),
              option({"delta", "file", "a delta that delta wrote to the package's release (repeatable)"},
                     &O::deltas),
              option(kDeltaUrlSpec, &O::deltaUrls), option(kDeltaFromSpec, &O::deltaBases)},
             within(&O::rollout, rolloutFields(kOfferRolloutSpecs)),
             {option({"critical", nullptr, "mark the update critical (reported to the application)"},
                     &O::critical),
              option({"minimum-version", "v",
                      "installed releases below this version should update before going on "
                      "(reported to the application)"},
                     &O::minimumVersion),
              option({"base64", nullptr, "write the Base64 text that the job record's \"offer\" holds"},
                     &O::base64),
              option({"out", "file", "a new file for the envelope (standard output when not given)"},
                     &O::out),
              toolOption<O>(kJsonOption)}}),
        {}, {"key", "package", "url", "source"}, offer);
}

} // namespace updater
