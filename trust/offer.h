#pragma once
// The signed update offer: the description of the release the application downloaded (version, build,
// package size and digest, the digest of the new release's manifest, where the package came from). It
// arrives as a feed envelope, a small JSON object:
//
//     {"format": "orvane-update-envelope-v1", "payload": <Base64>, "signature": <Base64 of raw r||s>}
//
// The signature covers the release prefix, the feed prefix "orvane-update-feed-v1\n" and the payload
// bytes, so neither a release-manifest signature nor a feed signed without the release prefix ever
// verifies as a feed. verifyOffer checks the signature, then every member of the payload against fixed
// bounds, the clock and the update source's allowed hosts, and only then fills an UpdateOffer.

#include "base/failure.h"
#include "trust/trust_anchor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace updater {

// The envelope is refused above this size before any parsing; it bounds all the work of a check.
inline constexpr qsizetype kMaxEnvelopeSize = 262144;
inline constexpr QLatin1StringView kUpdateEnvelopeFormat{"orvane-update-envelope-v1"};
// Signed after the release prefix and before the payload bytes.
inline constexpr QByteArrayView kUpdateFeedPrefix{"orvane-update-feed-v1\n"};

// Fixed payload members and bounds (inclusive).
inline constexpr QLatin1StringView kOfferProduct{"orvane"};
inline constexpr QLatin1StringView kOfferPlatform{"windows-x64"};
inline constexpr qint64 kOfferProtocol = 1;
inline constexpr qint64 kMaxBuildNumber = 9007199254740991; // 2^53 - 1, exact as a JSON number
inline constexpr qint64 kMaxPackageSize = 1073741824;       // 1 GiB
inline constexpr qint64 kMaxExpandedSize = 3221225472;      // 3 GiB
inline constexpr qsizetype kMaxReleaseNotesLength = 12000;  // UTF-16 code units
inline constexpr qsizetype kMaxMirrorUrls = 8;              // "mirrorUrls" entries
inline constexpr qint64 kMaxRolloutHours = 8760;            // "fullAfterHours": at most a year
inline constexpr int kRolloutScale = 10000;                 // shares and buckets in hundredths of a percent

// Time rules: an offer may be issued at most this far ahead of our clock, and may live at most this many
// calendar days (midnights crossed from issuedAt's date to expiresAt's date, each as written).
inline constexpr qint64 kAllowedClockSkewSeconds = 300;
inline constexpr qint64 kMaxOfferLifetimeDays = 90;

// The optional "rollout" member: which share of installations may take the offer. Alone, "percent" is a
// fixed share; with "startsAt" and "fullAfterHours" the share grows linearly from "percent" at startsAt to
// 100 % fullAfterHours later. The helper does not use it: the application decides whether it takes an
// offer, and the helper installs only what the application prepared.
struct OfferRollout {
    bool staged = false;       // false: no "rollout" member, the offer is for every installation
    int percent = 100;         // 0 to 100; 0 with no growth halts the release
    QDateTime startsAt;        // invalid when the share is fixed
    qint64 fullAfterHours = 0; // 1 to kMaxRolloutHours when startsAt is valid, else 0
};

// The share of installations, in [0, kRolloutScale], that may take an offer with this rollout at now.
int rolloutShareAt(const OfferRollout &rollout, const QDateTime &now);

// The verified offer. It owns copies of everything it holds.
struct UpdateOffer {
    QJsonObject payload; // the whole decoded payload, unchecked members included
    QByteArray envelope; // the envelope bytes exactly as verified
    QString version;
    qint64 build = 0;
    qint64 sizeBytes = 0;     // exact size of the package file
    qint64 expandedBytes = 0; // total size of the package's unpacked content
    QUrl downloadUrl;         // parsed in tolerant mode
    // "mirrorUrls" when given: further addresses of the same file, in the publisher's order, each under
    // the rule of downloadUrl. The helper does not use them.
    QList<QUrl> mirrorUrls;
    // Each 64 lower-case hex digits, or those and one final line feed: the pattern's "$" matches before
    // one. Such a value never equals a computed digest, so staging and the install refuse it there.
    QByteArray sha256;         // the package file
    QByteArray manifestSha256; // the new release's "release-manifest.json"
    // Terms for the application, carried and reported but enforced by neither the helper nor the library:
    // "critical" (the publisher asks that the update be installed without delay) and "minimumVersion" (an
    // installed release below it should update before going on; empty when not given).
    OfferRollout rollout;
    bool critical = false;
    QString minimumVersion;
};

// Reads the current time; must give UTC.
using UtcClock = std::function<QDateTime()>;

// What verifyOffer says; OfferRefusal tells which sentence each rule gives.
extern const QString kOfferTooLarge;
extern const QString kOfferSignatureInvalid;
extern const QString kOfferIncompatible;
extern const QString kOfferExpired;
extern const QString kOfferDownloadInvalid;
extern const QString kOfferTermsInvalid;

// Which rule refused an offer, in the order they are checked. Several rules share one sentence for the
// user, as the comments group them.
enum class OfferRefusal {
    None,
    EnvelopeTooLarge, // "更新清单过大。"
    // "更新清单签名无效，已保留当前版本。"
    FormatUnknown,    // the envelope's "format" is not kUpdateEnvelopeFormat
    SignatureInvalid, // the signature does not verify over the prefixes and the payload (Base64 included)
    // "更新清单的版本、分支或大小不兼容。"
    ProductMismatch,
    ChannelMismatch,
    PlatformMismatch,
    ProtocolUnsupported,
    VersionInvalid,
    BuildOutOfRange,
    SizeOutOfRange,         // "sizeBytes"
    ExpandedSizeOutOfRange, // "expandedBytes"
    // "更新清单已过期或系统时间不正确。"
    StampUnreadable,     // "issuedAt" or "expiresAt" is no ISO 8601 date-time
    IssuedInTheFuture,   // beyond the allowed clock skew
    Expired,             // "expiresAt" is not after the clock's time
    ExpiresBeforeIssued, // "expiresAt" is not after "issuedAt"
    LifetimeTooLong,     // more calendar days apart than kMaxOfferLifetimeDays
    // "更新下载地址或校验信息无效。"
    DownloadUrlNotAllowed, // "downloadUrl", or "mirrorUrls" not an array of at most kMaxMirrorUrls such
    DigestMalformed, // "sha256" or "manifestSha256"
    ReleaseNotesTooLong,
    // "更新清单的分批发布或最低版本信息无效。"
    RolloutInvalid,        // "rollout" is not an object of exactly the members and ranges above
    CriticalInvalid,       // "critical" is present and not a boolean
    MinimumVersionInvalid, // "minimumVersion" is present and not a valid version
};

// Checks the envelope against the real UTC clock. On success fills offer and leaves message untouched;
// on any refusal offer keeps its previous content and message names the earliest failing check. The
// signature is proven under anchor: an offer brings a release in, so only the anchor's trusted key counts,
// never a rotation's predecessor.
[[nodiscard]] bool verifyOffer(const TrustAnchor &anchor, const QByteArray &envelope,
                               const QStringList &allowedHosts, UpdateOffer &offer,
                               QString *message = nullptr);

// The same check with the clock given by the caller. The clock is read at most once, after both stamps
// have been parsed.
[[nodiscard]] bool verifyOffer(const TrustAnchor &anchor, const QByteArray &envelope,
                               const QStringList &allowedHosts, const UtcClock &utcNow, UpdateOffer &offer,
                               QString *message = nullptr);

// An offer's verdict: the rule that refused and its sentence (no file or system error: it reads nothing).
using OfferCheck = Failure<OfferRefusal>;

// The check itself, against the real UTC clock or the caller's; the two above report its sentence.
OfferCheck checkOfferEnvelope(const TrustAnchor &anchor, const QByteArray &envelope,
                              const QStringList &allowedHosts, UpdateOffer &offer);
OfferCheck checkOfferEnvelope(const TrustAnchor &anchor, const QByteArray &envelope,
                              const QStringList &allowedHosts, const UtcClock &utcNow, UpdateOffer &offer);

// The members of a feed envelope as read, before anything is verified: the "format" value, and the payload
// bytes and the signature, each decoded strictly (empty when missing or malformed). No size bound applies
// here; verifyOffer bounds the envelope before it reads one.
struct OfferEnvelope {
    QJsonValue format;
    QByteArray payloadBytes;
    QByteArray signature;
};
OfferEnvelope readOfferEnvelope(const QByteArray &envelope);

// Whether the envelope is of kUpdateEnvelopeFormat and its signature verifies under the anchor's trusted
// key: OfferRefusal::None, FormatUnknown or SignatureInvalid, as verifyOffer checks them first.
OfferRefusal offerSignatureRefusal(const TrustAnchor &anchor, const OfferEnvelope &envelope);

// The payload object as far as it reads, unverified: for telling a publisher what a refused offer states,
// never for acting on it.
QJsonObject unverifiedOfferPayload(const QByteArray &envelope);

// True when value is a JSON number that is finite, integral, at least 1 and at most bound.
bool isIntegerInRange(const QJsonValue &value, qint64 bound);

// Standard Base64 decoded strictly: only the standard alphabet; "=" only as one or two final padding
// characters of a text whose length is a multiple of four; unpadded text accepted. Texts that no encoder
// produces (a lone final character, non-zero bits after the last byte) are refused too, so each byte
// string has exactly one padded and one unpadded form. Anything refused decodes to empty bytes.
QByteArray decodeStrictBase64(QByteArrayView text);

// The rule's name in logs and tests: "offer." and the rule in lower case with hyphens.
QLatin1StringView ruleName(OfferRefusal rule);

} // namespace updater
