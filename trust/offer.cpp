/*
 * Turns the bytes of an update envelope into an UpdateOffer, or into the first rule that refuses
 * them. The checks go from the size limit to the signature over the decoded payload, and only then
 * to the payload's own members: identity and numbers, dates, download details and rollout terms.
 * The verifyOffer overloads and the check without a clock argument lead to the one
 * checkOfferEnvelope that takes a clock. A refusal has two forms, a sentence that covers a group
 * of rules and a name of its own from ruleName. rolloutShareAt stands apart and works on a rollout
 * already read.
 */
#include "trust/offer.h"

#include "base/failure.h"
#include "base/release_channel.h"
#include "trust/trust_anchor.h"
#include "trust/update_source.h"
#include "trust/version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace updater {

// These sentences are coarser than the rules: sentenceFor maps several refusals to most of them,
// so a new refusal needs a place there as well as a name in ruleName.
const QString kOfferTooLarge = QStringLiteral("更新清单过大。");
const QString kOfferSignatureInvalid = QStringLiteral("更新清单签名无效，已保留当前版本。");
const QString kOfferIncompatible = QStringLiteral("更新清单的版本、分支或大小不兼容。");
const QString kOfferExpired = QStringLiteral("更新清单已过期或系统时间不正确。");
const QString kOfferDownloadInvalid = QStringLiteral("更新下载地址或校验信息无效。");
const QString kOfferTermsInvalid = QStringLiteral("更新清单的分批发布或最低版本信息无效。");

namespace {

// A missing member comes back as Undefined, which differs from a JSON null. The optional members
// rely on this: absent is accepted, while "critical": null counts as present and is refused.
QJsonValue member(const QJsonObject &object, const char *name) {
    return object.value(QLatin1StringView(name));
}

// "$" also matches before one final line feed, so a 65-character digest ending in one passes here; it
// can never equal a computed digest, so the install still refuses it where digests are compared.
bool isLowerHexDigest(const QByteArray &digest) {
    // Compiled on the first call and shared by later ones. Upper-case hexadecimal digits do not
    // match.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(QString::fromLatin1(digest)).hasMatch();
}

// Returns the first rule that fails, so the order decides which one is reported when several
// members are wrong. A missing member is Undefined, equals none of the expected values and lies in
// no range, so it is refused like a wrong one.
OfferRefusal compatibility(const QJsonObject &payload) {
    using enum OfferRefusal;
    if (member(payload, "product") != QJsonValue(kOfferProduct)) return ProductMismatch;
    if (member(payload, "channel") != QJsonValue(releaseChannel)) return ChannelMismatch;
    if (member(payload, "platform") != QJsonValue(kOfferPlatform)) return PlatformMismatch;
    // A range, not an equality: protocols from 1 up to kOfferProtocol pass, and a higher number is
    // refused.
    if (!isIntegerInRange(member(payload, "protocol"), kOfferProtocol)) return ProtocolUnsupported;
    if (!isValidVersion(member(payload, "version").toString())) return VersionInvalid;
    if (!isIntegerInRange(member(payload, "build"), kMaxBuildNumber)) return BuildOutOfRange;
    if (!isIntegerInRange(member(payload, "sizeBytes"), kMaxPackageSize)) return SizeOutOfRange;
    if (!isIntegerInRange(member(payload, "expandedBytes"), kMaxExpandedSize)) return ExpandedSizeOutOfRange;
    return None;
}

// Stamps are ISO 8601 date-times in any zone (Z, an offset, or local time without designator) and are
// compared as instants; the lifetime counts calendar days between the dates as written.
OfferRefusal currency(const QJsonObject &payload, const UtcClock &utcNow) {
    using enum OfferRefusal;
    // A missing or non-text stamp becomes an empty string here, which parses to an invalid
    // date-time and so ends in StampUnreadable.
    const QDateTime issuedAt = QDateTime::fromString(member(payload, "issuedAt").toString(), Qt::ISODate);
    const QDateTime expiresAt = QDateTime::fromString(member(payload, "expiresAt").toString(), Qt::ISODate);
    if (!issuedAt.isValid() || !expiresAt.isValid()) return StampUnreadable;
    // The clock is read once, so both comparisons below use the same instant.
    const QDateTime now = utcNow();
    // The skew allowance applies to the issue time alone. Expiry has none: an offer whose expiry
    // equals now is already refused.
    if (issuedAt > now.addSecs(kAllowedClockSkewSeconds)) return IssuedInTheFuture;
    if (expiresAt <= now) return Expired;
    if (expiresAt <= issuedAt) return ExpiresBeforeIssued;
    // daysTo looks at the dates and not the times: from 23:59 on one day to 00:01 on the next
    // counts as one day, though two minutes pass. A count equal to the limit is accepted.
    if (issuedAt.daysTo(expiresAt) > kMaxOfferLifetimeDays) return LifetimeTooLong;
    return None;
}

// The switch has no default, which lets a compiler warn when a new refusal lacks a case. The
// return after it serves values outside the enumeration.
QString sentenceFor(OfferRefusal rule) {
    switch (rule) {
    case OfferRefusal::None:
        return {};
    case OfferRefusal::EnvelopeTooLarge:
        return kOfferTooLarge;
    case OfferRefusal::FormatUnknown:
    case OfferRefusal::SignatureInvalid:
        return kOfferSignatureInvalid;
    case OfferRefusal::ProductMismatch:
    case OfferRefusal::ChannelMismatch:
    case OfferRefusal::PlatformMismatch:
    case OfferRefusal::ProtocolUnsupported:
    case OfferRefusal::VersionInvalid:
    case OfferRefusal::BuildOutOfRange:
    case OfferRefusal::SizeOutOfRange:
    case OfferRefusal::ExpandedSizeOutOfRange:
        return kOfferIncompatible;
    case OfferRefusal::StampUnreadable:
    case OfferRefusal::IssuedInTheFuture:
    case OfferRefusal::Expired:
    case OfferRefusal::ExpiresBeforeIssued:
    case OfferRefusal::LifetimeTooLong:
        return kOfferExpired;
    case OfferRefusal::DownloadUrlNotAllowed:
    case OfferRefusal::DigestMalformed:
    case OfferRefusal::ReleaseNotesTooLong:
        return kOfferDownloadInvalid;
    case OfferRefusal::RolloutInvalid:
    case OfferRefusal::CriticalInvalid:
    case OfferRefusal::MinimumVersionInvalid:
        return kOfferTermsInvalid;
    }
    return {};
}

// A whole JSON number from low to high inclusive (isIntegerInRange starts at 1).
bool isIntegerBetween(const QJsonValue &value, qint64 low, qint64 high) {
    // Numbers written as text, such as "5", are refused here and not converted.
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    // JSON has one number type, so wholeness is tested on the double: 3.0 passes and 3.5 does not.
    return std::isfinite(number) && number >= double(low) && number <= double(high) &&
           number == std::floor(number);
}

// Strict: a present "rollout" is an object holding "percent", and either nothing else or both "startsAt"
// (an ISO 8601 date-time) and "fullAfterHours". Unknown members refuse it too: a share this version cannot
// read in full is not guessed at.
bool readRollout(const QJsonValue &value, OfferRollout &rollout) {
    // The result is reset first and filled only at the end, so a refused rollout leaves the
    // default value behind, never a half-read one. The caller has to look at the return value,
    // because an absent rollout gives that same default with true.
    rollout = {};
    if (value.isUndefined()) return true;
    if (!value.isObject()) return false;
    const QJsonObject object = value.toObject();
    const QJsonValue percent = object.value(QLatin1StringView("percent"));
    const QJsonValue startsAt = object.value(QLatin1StringView("startsAt"));
    const QJsonValue hours = object.value(QLatin1StringView("fullAfterHours"));
    if (!isIntegerBetween(percent, 0, 100)) return false;
    if (startsAt.isUndefined() != hours.isUndefined()) return false;
    // By now percent is present and the other two are present or absent together, so a size other
    // than 1 or 3 means an unknown member. For example, percent with a "note" beside it has size 2
    // and is refused.
    if (object.size() != (startsAt.isUndefined() ? 1 : 3)) return false;
    OfferRollout read;
    read.staged = true;
    read.percent = int(percent.toDouble());
    if (!startsAt.isUndefined()) {
        read.startsAt = QDateTime::fromString(startsAt.toString(), Qt::ISODate);
        if (!startsAt.isString() || !read.startsAt.isValid()) return false;
        if (!isIntegerBetween(hours, 1, kMaxRolloutHours)) return false;
        read.fullAfterHours = qint64(hours.toDouble());
    }
    rollout = read;
    return true;
}

qint64 integerMember(const QJsonObject &payload, const char *name) {
    // In range and integral by now, so the conversion is exact.
    return static_cast<qint64>(member(payload, name).toDouble());
}

} // namespace

QByteArray decodeStrictBase64(QByteArrayView text) {
    // Qt's aborting mode refuses foreign characters (white space included) and misplaced padding, but
    // accepts a lone final character and non-zero bits after the last byte; re-encoding the result and
    // comparing closes both gaps.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toByteArray(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Empty bytes stand for refused text and for empty text alike; callers cannot tell the two
    // apart.
    if (!decoded) return {};
    // Both spellings are accepted, with padding and without, so the comparison uses the one the
    // text chose. "QQ==" and "QQ" both give the byte "A". "QR==" decodes to "A" too, but encodes
    // back to "QQ==" and is refused.
    const bool padded = text.endsWith('=');
    const QByteArray canonical = decoded.decoded.toBase64(
        padded ? QByteArray::Base64Encoding : QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals);
    if (canonical != text) return {};
    return decoded.decoded;
}

// Zero is refused, so an accepted build number or size is at least 1.
bool isIntegerInRange(const QJsonValue &value, qint64 bound) {
    return isIntegerBetween(value, 1, bound);
}

// The share of installations, out of kRolloutScale, that the offer reaches at this time. It holds
// at percent until startsAt, then grows in a straight line to the full scale over fullAfterHours.
// With percent 20 and 10 hours, 5 hours in gives 20 + 80 * 18000 / 36000, which is 60 percent of
// the scale.
int rolloutShareAt(const OfferRollout &rollout, const QDateTime &now) {
    if (!rollout.staged) return kRolloutScale;
    const qint64 first = qint64(rollout.percent) * (kRolloutScale / 100);
    // Without a start time the share stays at percent for as long as the offer lasts.
    if (!rollout.startsAt.isValid()) return int(first);
    const qint64 elapsed = rollout.startsAt.secsTo(now);
    const qint64 period = rollout.fullAfterHours * 3600;
    if (elapsed <= 0) return int(first);
    // Returning here also keeps the division below from meeting a period of zero.
    if (elapsed >= period) return kRolloutScale;
    // Both factors are below 10^4 and 3.2 * 10^7, so the product stays far inside 64 bits.
    return int(first + (kRolloutScale - first) * elapsed / period);
}

bool verifyOffer(const TrustAnchor &anchor, const QByteArray &envelope, const QStringList &allowedHosts,
                 UpdateOffer &offer, QString *message) {
    return checkOfferEnvelope(anchor, envelope, allowedHosts, offer).report(message);
}

// Supplies the system's UTC time; the overload that takes a clock does the checking, so a caller
// can also check an offer against a time it chooses.
OfferCheck checkOfferEnvelope(const TrustAnchor &anchor, const QByteArray &envelope,
                              const QStringList &allowedHosts, UpdateOffer &offer) {
    // The one place the helper reads the clock for an offer.
    return checkOfferEnvelope(anchor, envelope, allowedHosts, &QDateTime::currentDateTimeUtc, offer);
}

bool verifyOffer(const TrustAnchor &anchor, const QByteArray &envelope, const QStringList &allowedHosts,
                 const UtcClock &utcNow, UpdateOffer &offer, QString *message) {
    return checkOfferEnvelope(anchor, envelope, allowedHosts, utcNow, offer).report(message);
}

// There is no separate failure for text that is not a JSON object: it yields an Undefined format
// and empty bytes, which offerSignatureRefusal turns into FormatUnknown. The size limit is not
// applied here, so checkOfferEnvelope tests it before calling.
OfferEnvelope readOfferEnvelope(const QByteArray &envelope) {
    const QJsonObject fields = QJsonDocument::fromJson(envelope).object();
    return {member(fields, "format"), decodeStrictBase64(member(fields, "payload").toString().toLatin1()),
            decodeStrictBase64(member(fields, "signature").toString().toLatin1())};
}

OfferRefusal offerSignatureRefusal(const TrustAnchor &anchor, const OfferEnvelope &envelope) {
    if (envelope.format != QJsonValue(kUpdateEnvelopeFormat)) return OfferRefusal::FormatUnknown;
    // The signature covers the prefix followed by the decoded payload bytes exactly as sent.
    // Parsing the payload and writing it out again could change spacing or member order and would
    // break the match.
    if (!verifyReleaseSignature(anchor, ReleasePurpose::New, kUpdateFeedPrefix.toByteArray() + envelope.payloadBytes,
                                envelope.signature))
        return OfferRefusal::SignatureInvalid;
    return OfferRefusal::None;
}

// Checks neither size nor signature, so the members are only what the envelope claims. Use
// checkOfferEnvelope or verifyOffer before acting on them.
QJsonObject unverifiedOfferPayload(const QByteArray &envelope) {
    return QJsonDocument::fromJson(readOfferEnvelope(envelope).payloadBytes).object();
}

// Stops at the first refusal and leaves offer as it was; only an envelope that passes the whole
// sequence replaces it.
OfferCheck checkOfferEnvelope(const TrustAnchor &anchor, const QByteArray &envelope,
                              const QStringList &allowedHosts, const UtcClock &utcNow, UpdateOffer &offer) {
    const auto refuse = [](OfferRefusal rule) { return OfferCheck{rule, sentenceFor(rule)}; };
    // Comes before parsing, so an oversized envelope costs no JSON or Base64 work.
    if (envelope.size() > kMaxEnvelopeSize) return refuse(OfferRefusal::EnvelopeTooLarge);

    const OfferEnvelope fields = readOfferEnvelope(envelope);
    if (const OfferRefusal rule = offerSignatureRefusal(anchor, fields); rule != OfferRefusal::None)
        return refuse(rule);

    // Parses the very bytes the signature covered. If they hold no JSON object, the empty object
    // fails the product comparison and is reported as ProductMismatch.
    const QJsonObject payload = QJsonDocument::fromJson(fields.payloadBytes).object();
    if (const OfferRefusal rule = compatibility(payload); rule != OfferRefusal::None) return refuse(rule);
    if (const OfferRefusal rule = currency(payload, utcNow); rule != OfferRefusal::None) return refuse(rule);

    // Tolerant parsing may correct the text, so the host check and the stored offer use this same
    // QUrl and not the original string.
    const QUrl downloadUrl(member(payload, "downloadUrl").toString(), QUrl::TolerantMode);
    const QByteArray sha256 = member(payload, "sha256").toString().toLatin1();
    const QByteArray manifestSha256 = member(payload, "manifestSha256").toString().toLatin1();
    if (!isAllowedUrl(downloadUrl, allowedHosts)) return refuse(OfferRefusal::DownloadUrlNotAllowed);
    QList<QUrl> mirrorUrls;
    // Mirrors are optional, but one bad entry refuses the whole offer instead of being dropped
    // from the list.
    if (const QJsonValue mirrors = member(payload, "mirrorUrls"); !mirrors.isUndefined()) {
        if (!mirrors.isArray() || mirrors.toArray().size() > kMaxMirrorUrls)
            return refuse(OfferRefusal::DownloadUrlNotAllowed);
        for (const QJsonValue &mirror : mirrors.toArray()) {
            const QUrl url(mirror.toString(), QUrl::TolerantMode);
            if (!mirror.isString() || !isAllowedUrl(url, allowedHosts))
                return refuse(OfferRefusal::DownloadUrlNotAllowed);
            mirrorUrls.append(url);
        }
    }
    if (!isLowerHexDigest(sha256) || !isLowerHexDigest(manifestSha256))
        return refuse(OfferRefusal::DigestMalformed);
    // The length is counted in UTF-16 code units. Absent notes have length zero and pass.
    if (member(payload, "releaseNotes").toString().size() > kMaxReleaseNotesLength)
        return refuse(OfferRefusal::ReleaseNotesTooLong);
    OfferRollout rollout;
    if (!readRollout(member(payload, "rollout"), rollout)) return refuse(OfferRefusal::RolloutInvalid);
    const QJsonValue critical = member(payload, "critical");
    if (!critical.isUndefined() && !critical.isBool()) return refuse(OfferRefusal::CriticalInvalid);
    const QJsonValue minimumVersion = member(payload, "minimumVersion");
    if (!minimumVersion.isUndefined() &&
        (!minimumVersion.isString() || !isValidVersion(minimumVersion.toString())))
        return refuse(OfferRefusal::MinimumVersionInvalid);

    // Filled separately and moved into offer as the last step. integerMember may convert here
    // because compatibility has already checked these three numbers.
    UpdateOffer verified;
    verified.payload = payload;
    verified.envelope = envelope;
    verified.version = member(payload, "version").toString();
    verified.build = integerMember(payload, "build");
    verified.sizeBytes = integerMember(payload, "sizeBytes");
    verified.expandedBytes = integerMember(payload, "expandedBytes");
    verified.downloadUrl = downloadUrl;
    verified.mirrorUrls = mirrorUrls;
    verified.sha256 = sha256;
    verified.manifestSha256 = manifestSha256;
    verified.rollout = rollout;
    // An absent critical becomes false and an absent minimumVersion an empty string.
    verified.critical = critical.toBool();
    verified.minimumVersion = minimumVersion.toString();
    offer = std::move(verified);
    return {};
}

// Gives each rule its own name where sentenceFor merges several. The views point at string
// literals, so they stay valid for the whole run.
QLatin1StringView ruleName(OfferRefusal rule) {
    switch (rule) {
    case OfferRefusal::None:
        return QLatin1StringView("offer.none");
    case OfferRefusal::EnvelopeTooLarge:
        return QLatin1StringView("offer.envelope-too-large");
    case OfferRefusal::FormatUnknown:
        return QLatin1StringView("offer.format-unknown");
    case OfferRefusal::SignatureInvalid:
        return QLatin1StringView("offer.signature-invalid");
    case OfferRefusal::ProductMismatch:
        return QLatin1StringView("offer.product-mismatch");
    case OfferRefusal::ChannelMismatch:
        return QLatin1StringView("offer.channel-mismatch");
    case OfferRefusal::PlatformMismatch:
        return QLatin1StringView("offer.platform-mismatch");
    case OfferRefusal::ProtocolUnsupported:
        return QLatin1StringView("offer.protocol-unsupported");
    case OfferRefusal::VersionInvalid:
        return QLatin1StringView("offer.version-invalid");
    case OfferRefusal::BuildOutOfRange:
        return QLatin1StringView("offer.build-out-of-range");
    case OfferRefusal::SizeOutOfRange:
        return QLatin1StringView("offer.size-out-of-range");
    case OfferRefusal::ExpandedSizeOutOfRange:
        return QLatin1StringView("offer.expanded-size-out-of-range");
    case OfferRefusal::StampUnreadable:
        return QLatin1StringView("offer.stamp-unreadable");
    case OfferRefusal::IssuedInTheFuture:
        return QLatin1StringView("offer.issued-in-the-future");
    case OfferRefusal::Expired:
        return QLatin1StringView("offer.expired");
    case OfferRefusal::ExpiresBeforeIssued:
        return QLatin1StringView("offer.expires-before-issued");
    case OfferRefusal::LifetimeTooLong:
        return QLatin1StringView("offer.lifetime-too-long");
    case OfferRefusal::DownloadUrlNotAllowed:
        return QLatin1StringView("offer.download-url-not-allowed");
    case OfferRefusal::DigestMalformed:
        return QLatin1StringView("offer.digest-malformed");
    case OfferRefusal::ReleaseNotesTooLong:
        return QLatin1StringView("offer.release-notes-too-long");
    case OfferRefusal::RolloutInvalid:
        return QLatin1StringView("offer.rollout-invalid");
    case OfferRefusal::CriticalInvalid:
        return QLatin1StringView("offer.critical-invalid");
    case OfferRefusal::MinimumVersionInvalid:
        return QLatin1StringView("offer.minimum-version-invalid");
    }
    return QLatin1StringView("offer.unknown");
}

} // namespace updater
