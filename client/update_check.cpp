/*
 * Fetches the signed update envelope into memory, has verifyOffer judge it and compares the offer
 * with the installed release. The overload that takes an Installation first reads the update
 * source and the installed manifest, then calls the one with a cancel hook, and last narrows its
 * answer by the rollout. Both build the answer in a local and assign it to the caller's result
 * just before returning true, so a refused check leaves that result as it was. A refusal travels
 * as a sentence, with a code beside it where the caller asked for one.
 */
#include "client/update_check.h"

#include "base/failure.h"
#include "base/file_io.h"
#include "client/installation_id.h"
#include "release/release_identity.h"
#include "release/tree_verification.h"

namespace updater {
const QString kCheckCancelled = QStringLiteral("检查更新已取消。");

namespace {

const QString kInstalledManifestInvalid = QStringLiteral("当前安装的版本信息无效，无法检查更新。");

// The code of the group of offer rules that gave this sentence (verifyOffer gives one per group).
CheckFailure checkFailureOf(const QString &offerSentence) {
    // The match is on the whole text, so it holds only while verifyOffer hands back these
    // sentences unaltered. A sentence that matches no row ends at the signature code below the
    // loop.
    const std::pair<const QString *, CheckFailure> groups[] = {
        {&kOfferTooLarge, CheckFailure::OfferTooLarge},
        {&kOfferSignatureInvalid, CheckFailure::OfferSignatureInvalid},
        {&kOfferIncompatible, CheckFailure::OfferIncompatible},
        {&kOfferExpired, CheckFailure::OfferExpired},
        {&kOfferDownloadInvalid, CheckFailure::OfferDownloadInvalid},
        {&kOfferTermsInvalid, CheckFailure::OfferTermsInvalid},
    };
    for (const auto &[sentence, failure] : groups)
        if (*sentence == offerSentence) return failure;
    return CheckFailure::OfferSignatureInvalid;
}

} // namespace

bool readInstalledManifest(const QString &installRoot, VerifiedManifest &manifest, QString *message) {
    if (!loadInstalledManifest(embeddedTrustAnchor(), ReleasePurpose::Installed, installRoot, manifest,
                               nullptr, nullptr))
        return fail(message, kInstalledManifestInvalid);
    return true;
}

bool checkForUpdate(const UpdateSource &source, const VerifiedManifest &installed,
                    const HttpsOptions &options, UpdateCheck &result, QString *message) {
    return checkForUpdate(source, installed, options, {}, result, nullptr, message);
}

bool checkForUpdate(const UpdateSource &source, const VerifiedManifest &installed,
                    const HttpsOptions &options, const std::function<bool()> &cancelled, UpdateCheck &result,
                    CheckFailure *failure, QString *message) {
    const auto refuse = [&](CheckFailure why, const QString &sentence) {
        if (failure) *failure = why;
        return fail(message, sentence);
    };
    // One byte beyond the cap is kept, so that an oversized feed meets verifyOffer's own refusal.
    QByteArray envelope;
    bool wasCancelled = false;
    HttpsHooks hooks;
    hooks.onData = [&](QByteArrayView chunk) {
        // With n bytes held, at most kMaxEnvelopeSize + 1 - n more are taken, so the buffer never
        // grows past the cap plus one byte, however large the chunk. Returning false then asks the
        // fetch to stop.
        envelope.append(
            chunk.first(std::min<qsizetype>(chunk.size(), kMaxEnvelopeSize + 1 - envelope.size())));
        return envelope.size() <= kMaxEnvelopeSize;
    };
    // The assignment remembers that it was the caller's hook that ended the fetch, because
    // fetchHttps returns the same false for a network failure. An empty hook is tested first, as
    // calling an empty std::function would throw.
    hooks.keepGoing = [&] { return !(wasCancelled = cancelled && cancelled()); };
    HttpsRequest request;
    request.url = source.feedUrl;
    request.expectedBytes = kMaxEnvelopeSize + 1;
    FetchFailure fetchFailure = FetchFailure::Unreachable;
    QString fetchMessage;
    if (!fetchHttps(request, source.allowedHosts, options, hooks, &fetchFailure, &fetchMessage)) {
        if (wasCancelled) return refuse(CheckFailure::Cancelled, kCheckCancelled);
        // A failed fetch with more than the cap in the buffer falls through on purpose, and
        // verifyOffer then gives the refusal. In the other cases the cast is sound because
        // CheckFailure repeats FetchFailure's values.
        if (envelope.size() <= kMaxEnvelopeSize) return refuse(CheckFailure(int(fetchFailure)), fetchMessage);
    }

    UpdateCheck checked;
    QString offerMessage;
    if (!verifyOffer(embeddedTrustAnchor(), envelope, source.allowedHosts, checked.offer, &offerMessage))
        return refuse(checkFailureOf(offerMessage), offerMessage);
    checked.available = offerIsNewer(checked.offer, installed.identity());
    result = checked;
    return true;
}

bool checkForUpdate(const Installation &installation, const HttpsOptions &options,
                    const std::function<bool()> &cancelled, const UtcClock &utcNow, UpdateCheck &result,
                    CheckFailure *failure, QString *message) {
    UpdateSource source;
    if (!loadUpdateSource(installation.source, source, message)) return false;
    VerifiedManifest installed;
    if (!readInstalledManifest(installation.installRoot, installed, message)) return false;
    UpdateCheck checked;
    if (!checkForUpdate(source, installed, options, cancelled, checked, failure, message)) return false;
    // An offer that is not newer skips the judgement, so it keeps withheldByRollout false and
    // rolloutShare at the whole, even when its signed share is 0.
    if (checked.available) {
        const RolloutJudgement rollout =
            judgeRollout(installation, checked.offer, utcNow ? utcNow() : QDateTime::currentDateTimeUtc());
        checked.rolloutShare = rollout.share;
        checked.withheldByRollout = rollout.withheld;
        checked.available = !rollout.withheld;
    }
    result = checked;
    return true;
}

QLatin1StringView failureCodeName(CheckFailure failure) {
    switch (failure) {
    case CheckFailure::Cancelled: return QLatin1StringView("cancelled");
    case CheckFailure::OfferTooLarge: return QLatin1StringView("offer-too-large");
    case CheckFailure::OfferSignatureInvalid: return QLatin1StringView("offer-signature-invalid");
    case CheckFailure::OfferIncompatible: return QLatin1StringView("offer-incompatible");
    case CheckFailure::OfferExpired: return QLatin1StringView("offer-expired");
    case CheckFailure::OfferDownloadInvalid: return QLatin1StringView("offer-download-invalid");
    case CheckFailure::OfferTermsInvalid: return QLatin1StringView("offer-terms-invalid");
    // What is left are the network's codes, named by the FetchFailure overload. A new code of the
    // check itself needs its own case above, or it would be cast to a FetchFailure that does not
    // exist.
    default: return failureCodeName(FetchFailure(int(failure)));
    }
}

} // namespace updater
