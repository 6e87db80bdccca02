// rollout: a published offer re-signed with another share of installations.
#include "publish/verbs.h"

#include "base/file_io.h"
#include "publish/offer_writer.h"
#include "publish/publish_tool.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace updater {

namespace {

const QString kOfferNotOurs =
    QStringLiteral("is no feed envelope signed with --key (only the key holder can change its share)");
const QString kRolloutDone = QStringLiteral("rollout: %1 % of installations%2; expires %3\n");
const QString kRolloutGrowing = QStringLiteral(", growing to all from %1 over %2 hours");

const RolloutSpecs kRolloutSpecs{
    {"percent", "p", "the share of installations, 0 to 100"},
    {"starts-at", "time", "from this ISO 8601 time the share grows linearly to 100 %"},
    {"full-after-hours", "n", "hours after --starts-at at which every installation may take it"},
};

struct RolloutVerbOptions {
    QString key;
    QString offer;
    RolloutOptions rollout;
    QString days;
    std::optional<QString> source;
    QString out;
};

// The hosts of the addresses an offer names (its download address and mirrors).
QStringList offeredHosts(const QJsonObject &payload) {
    QJsonArray addresses = payload.value(QLatin1StringView("mirrorUrls")).toArray();
    addresses.prepend(payload.value(QLatin1StringView("downloadUrl")));
    QStringList hosts;
    for (const QJsonValue &address : addresses)
        hosts.append(QUrl(address.toString(), QUrl::TolerantMode).host(QUrl::FullyDecoded).toLower());
    return hosts;
}

// The payload stays as it was but for "rollout" and the two stamps, so the package, its digests and
// addresses cannot change on the way. The old envelope must carry a valid signature of this key (it may
// have expired: re-signing renews it).
int rollout(const RolloutVerbOptions &options, VerbReport &report) {
    const OfferTerms terms = readOfferTerms(options.key, options.days, options.rollout, kRolloutSpecs, true, report);
    if (pathExists(options.out)) report.problem(options.out, kExistsAlready);
    const OfferEnvelope old = readOfferEnvelope(readFileLimited(options.offer, kMaxEnvelopeSize));
    // Checked under the key itself, as a value: no check here consults the compiled-in key.
    if (terms.haveKey && offerSignatureRefusal({terms.key.publicKeyBlob(), {}}, old) != OfferRefusal::None)
        report.problem(QStringLiteral("--offer"), kOfferNotOurs);
    if (!report.problems.isEmpty()) return report.refuse();

    QJsonObject payload = QJsonDocument::fromJson(old.payloadBytes).object();
    const QDateTime issuedAt = offerIssueTime();
    payload.insert(QStringLiteral("issuedAt"), issuedAt.toString(Qt::ISODate));
    payload.insert(QStringLiteral("expiresAt"), issuedAt.addDays(terms.days).toString(Qt::ISODate));
    payload.insert(QStringLiteral("rollout"), rolloutJson(terms.rollout));
    // The addresses are the ones already published; the client's whole check runs with their hosts (or
    // the update source's, when given) allowed.
    QStringList hosts = offeredHosts(payload);
    if (options.source) {
        UpdateSource source;
        if (!loadSource(*options.source, report, source)) return report.refuse();
        hosts = source.allowedHosts;
    }
    QByteArray envelope;
    QString message;
    UpdateOffer verified;
    if (!signCheckedOffer(payload, terms.key, hosts, envelope, verified, &message)) {
        report.problem({}, kOfferNotProven.arg(message));
        return report.refuse();
    }
    if (!writeNewFile(options.out, envelope, &message)) {
        report.problem(QStringLiteral("--out"), message);
        return report.refuse();
    }
    QJsonObject result = verified.payload;
    result.insert(QStringLiteral("out"), options.out);
    const OfferRollout &share = terms.rollout;
    return report.done(result, kRolloutDone.arg(share.percent)
                                   .arg(share.startsAt.isValid()
                                            ? kRolloutGrowing.arg(share.startsAt.toUTC().toString(Qt::ISODate))
                                                  .arg(share.fullAfterHours)
                                            : QString())
                                   .arg(payload.value(QLatin1StringView("expiresAt")).toString()));
}

} // namespace

Verb rolloutVerb() {
    using O = RolloutVerbOptions;
    return makeVerb<O>(
        {"rollout", "",
         "Re-signs a published offer with another rollout share: the same package and every other member, "
         "newly issued and valid from now for --days. --percent 0 halts the release: no further "
         "installation takes it, and those that have it keep it (clients never downgrade). Upload the new "
         "envelope in place of the old one.",
         "orvane-publish rollout --key release-key.pem --offer feed.json --percent 25 --out feed-25.json"},
        fields<O>({{option(kKeyOption, &O::key),
                    option({"offer", "envelope", "the offer as published (signed with --key)"}, &O::offer)},
                   within(&O::rollout, rolloutFields(kRolloutSpecs)),
                   {option({"days", "n", "days the new offer is valid, 1 to 90", "30"}, &O::days),
                    option(kSourceOption, &O::source),
                    option({"out", "file", "a new file for the new envelope"}, &O::out),
                    toolOption<O>(kJsonOption)}}),
        {}, {"key", "offer", "percent", "out"}, rollout);
}

} // namespace updater
