// verify-offer: the client's whole check of a feed envelope.
#include "publish/verbs.h"

#include "publish/offer_writer.h"
#include "publish/verb_checks.h"
#include "publish/verb_options.h"

#include <QFile>

namespace updater {

namespace {

const QString kOfferUnreadable = QStringLiteral("cannot be read");
// Each chained arg call fills the lowest marker still left, so the calls in verifyEnvelope must
// stay in the order of these numbers.
const QString kOfferVerified =
    QStringLiteral("verified: release %1, build %2\npackage: %3 bytes, sha256 %4, unpacks to %5 bytes\n"
                   "manifest sha256: %6\ndownload: %7\nexpires: %8 (in %9 days %10 hours)\n");

struct VerifyOfferOptions {
    VerificationKeyOptions keys;
    QString source;
    QString envelopePath;
};

// The key, the update source and the envelope are obtained in that order, and the first that fails
// ends the run, so a refusal says nothing about the inputs after it.
int verifyEnvelope(const VerifyOfferOptions &options, VerbReport &report) {
    const QString &envelopePath = options.envelopePath;
    TrustAnchor anchor;
    if (!chooseTrustAnchor(options.keys, report, anchor)) return report.refuse();
    UpdateSource source;
    if (!loadSource(options.source, report, source)) return report.refuse();
    QFile file(envelopePath);
    if (!file.open(QIODevice::ReadOnly)) {
        report.problem(envelopePath, kOfferUnreadable);
        return report.refuse();
    }
    // Asking for one byte past the limit makes an oversized file arrive longer than
    // kMaxEnvelopeSize. A read capped at the limit would hand checkOffer a cut prefix of an
    // allowed length.
    const QByteArray envelope = file.read(kMaxEnvelopeSize + 1);
    UpdateOffer offer;
    QString rule;
    if (!checkOffer(anchor, envelope, source.allowedHosts, offer, &rule)) {
        report.problem(envelopePath, kOfferRefused.arg(rule));
        return report.refuse();
    }
    const QString expires = offer.payload.value(QLatin1StringView("expiresAt")).toString();
    const qint64 secondsLeft =
        QDateTime::currentDateTimeUtc().secsTo(QDateTime::fromString(expires, Qt::ISODate));
    // The payload is copied, so secondsLeft shows up in the result while the offer itself keeps
    // just the members it was read with.
    QJsonObject result = offer.payload;
    result.insert(QStringLiteral("secondsLeft"), secondsLeft);
    // Days are whole multiples of 86400 and hours come from the remainder, both rounded down:
    // 200000 seconds left gives 2 days, then 27200 / 3600 gives 7 hours.
    return report.done(result, kOfferVerified.arg(offer.version)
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

} // namespace

Verb verifyOfferVerb() {
    using O = VerifyOfferOptions;
    // Here verifyEnvelope reads the source without testing for its presence, so it is a plain
    // string named in the list before the function; verify-package holds its source as an optional
    // and passes an empty list.
    return makeVerb<O>({"verify-offer", "<envelope file>",
                        "The client's whole check of a feed envelope against the update source; prints what the "
                        "offer states and when it expires.",
                        "orvane-publish verify-offer --key release-key.pem --source source.json offer.json"},
                       fields<O>({within(&O::keys, verificationKeyFields()),
                                  {option(kSourceOption, &O::source), toolOption<O>(kJsonOption)}}),
                       {&O::envelopePath}, {"source"}, verifyEnvelope);
}

} // namespace updater
