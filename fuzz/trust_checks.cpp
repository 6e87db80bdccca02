/*
 * Spells out what an accepted host, URL and offer must mean, as a second reading to hold against
 * the verdict of verifyOffer and its relatives. verifyOfferChecked fills an offer with sentinel
 * values, keeps a copy, runs verifyOffer and hands both to requireOfferOutcome. A refusal is
 * compared with the copy; an acceptance is checked field by field against the envelope and the
 * payload, and its download URL goes through requireAllowedUrlMeaning.
 */
#include "fuzz/trust_checks.h"

#include "base/release_channel.h"
#include "fuzz/fuzz_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace updater::fuzz {
namespace {

// Has to cover every field that sentinelOffer sets; a field left out here could be changed by a
// refusal without notice.
bool sameOffer(const UpdateOffer &a, const UpdateOffer &b) {
    return a.payload == b.payload && a.envelope == b.envelope && a.version == b.version &&
           a.build == b.build && a.sizeBytes == b.sizeBytes && a.expandedBytes == b.expandedBytes &&
           a.downloadUrl == b.downloadUrl && a.sha256 == b.sha256 && a.manifestSha256 == b.manifestSha256;
}

// Both bounds are inclusive. 1 and 1.0 pass, 1.5 fails against its truncated value, and the string
// "1" fails because it is no JSON number.
bool isIntegralNumber(const QJsonValue &value, double low, double high) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= low && number <= high && number == std::trunc(number);
}

bool isDigits(const QString &text, qsizetype low, qsizetype high) {
    if (text.size() < low || text.size() > high) return false;
    for (const QChar c : text) {
        // Compares with the ASCII range because QChar::isDigit would also take digits of other
        // scripts.
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

// Two to four dot-separated components of one to six ASCII digits.
bool isVersionText(const QString &text) {
    // split keeps empty parts, so "1..2" gives "1", "" and "2", and the empty one fails the
    // minimum length of one digit.
    const QStringList parts = text.split(u'.');
    if (parts.size() < 2 || parts.size() > 4) return false;
    for (const QString &part : parts) {
        if (!isDigits(part, 1, 6)) return false;
    }
    return true;
}

// The patterns' "$" also matches before one final line feed; the rules let such a text through here and
// every later comparison with a computed value refuses it.
QString withoutOneFinalLineFeed(const QString &text) {
    // Removes a single line feed only: "1.2\n" becomes "1.2", while "1.2\n\n" keeps one and then
    // fails the digit check.
    return text.endsWith(u'\n') ? text.chopped(1) : text;
}

} // namespace

// Upper-case letters are refused, so callers lower-case the host first.
bool isHostName(const QString &host) {
    if (host.isEmpty() || host.size() > 251) return false;
    for (qsizetype i = 0; i < host.size(); ++i) {
        const char16_t u = host.at(i).unicode();
        const bool alphanumeric = (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
        // A dot or hyphen is accepted from the second character on; at index 0 only a letter or
        // digit passes.
        if (!alphanumeric && (i == 0 || (u != u'.' && u != u'-'))) return false;
    }
    return !host.contains(QStringLiteral(".."));
}

void requireAllowedUrlMeaning(const QUrl &url, const QStringList &hosts) {
    const QString text = url.toString();
    require(url.isValid() && !url.isEmpty(), "an allowed URL is invalid", text);
    require(url.scheme() == QStringLiteral("https"), "an allowed URL is not https", text);
    require(url.userName().isEmpty() && url.password().isEmpty() && url.userInfo().isEmpty(),
            "an allowed URL carries user information", text);
    require(url.fragment().isEmpty(), "an allowed URL carries a fragment", text);
    // QUrl::port gives -1 when the URL names no port.
    require(url.port() == -1 || url.port() == 443, "an allowed URL names another port", text);
    // Only the URL's side is lower-cased here, so hosts must already hold lower-case names:
    // "Updates.Example.com" matches the entry "updates.example.com".
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    // The emptiness check is needed because a caller's list may hold empty strings, as when the
    // source target converts a list entry that is no string.
    require(!host.isEmpty() && hosts.contains(host), "an allowed URL's host is not on the list", text);
}

namespace {

// An offer with every field set to something no check produces, to see whether a refusal touched it.
UpdateOffer sentinelOffer() {
    // The values lie outside what the acceptance checks allow, such as -7 for numbers that start
    // at 1, so an acceptance that leaves one of these fields unset is caught too.
    UpdateOffer offer;
    offer.payload.insert(QStringLiteral("sentinel"), true);
    offer.envelope = "sentinel";
    offer.version = QStringLiteral("sentinel");
    offer.build = -7;
    offer.sizeBytes = -7;
    offer.expandedBytes = -7;
    offer.downloadUrl = QUrl(QStringLiteral("https://sentinel.invalid/"));
    offer.sha256 = "sentinel";
    offer.manifestSha256 = "sentinel";
    return offer;
}

// before must be a copy taken ahead of the verifyOffer call, and now the same time that call was
// given.
void requireOfferOutcome(const QByteArray &envelope, const QStringList &hosts, const QDateTime &now,
                         bool accepted, const UpdateOffer &offer, const UpdateOffer &before,
                         const QString &message) {
    if (!accepted) {
        require(isSentence(message), "a refused offer carries no sentence", message);
        require(sameOffer(offer, before), "a refused offer changed the output");
        return;
    }
    require(message == untouchedMessage(), "an accepted offer touched the message", message);
    require(envelope.size() <= kMaxEnvelopeSize, "an oversized envelope was accepted");
    require(offer.envelope == envelope, "the offer does not hold the envelope it came from");

    // The envelope is parsed afresh for its format, while the checks below read the payload that
    // verifyOffer stored in the offer.
    const QJsonObject fields = QJsonDocument::fromJson(envelope).object();
    require(fields.value(QStringLiteral("format")) == QJsonValue(kUpdateEnvelopeFormat),
            "accepted with another envelope format");

    const QJsonObject &payload = offer.payload;
    // A missing field reads as an undefined value, which equals no string, so absence fails these
    // comparisons as well.
    require(payload.value(QStringLiteral("product")) == QJsonValue(QStringLiteral("orvane")),
            "accepted with another product");
    require(payload.value(QStringLiteral("channel")) == QJsonValue(releaseChannel),
            "accepted with another channel");
    require(payload.value(QStringLiteral("platform")) == QJsonValue(QStringLiteral("windows-x64")),
            "accepted with another platform");
    require(isIntegralNumber(payload.value(QStringLiteral("protocol")), 1, 1),
            "accepted with another protocol");

    const QString version = payload.value(QStringLiteral("version")).toString();
    require(isVersionText(withoutOneFinalLineFeed(version)) && offer.version == version,
            "accepted with a version outside the grammar", version);
    const QJsonValue build = payload.value(QStringLiteral("build"));
    // The upper bound is 2^53 - 1. Up to there a double holds each integer exactly, so the
    // conversion to qint64 loses nothing.
    require(isIntegralNumber(build, 1, 9007199254740991.0) && offer.build == qint64(build.toDouble()),
            "accepted with a build out of range");
    const QJsonValue size = payload.value(QStringLiteral("sizeBytes"));
    require(isIntegralNumber(size, 1, 1073741824.0) && offer.sizeBytes == qint64(size.toDouble()),
            "accepted with a package size out of range");
    const QJsonValue expanded = payload.value(QStringLiteral("expandedBytes"));
    require(isIntegralNumber(expanded, 1, 3221225472.0) && offer.expandedBytes == qint64(expanded.toDouble()),
            "accepted with an unpacked size out of range");

    const QDateTime issuedAt =
        QDateTime::fromString(payload.value(QStringLiteral("issuedAt")).toString(), Qt::ISODate);
    const QDateTime expiresAt =
        QDateTime::fromString(payload.value(QStringLiteral("expiresAt")).toString(), Qt::ISODate);
    // A missing or malformed stamp parses to an invalid date, which has to be ruled out before the
    // comparisons below mean anything.
    require(issuedAt.isValid() && expiresAt.isValid(), "accepted with a stamp that does not parse");
    // Allows an issue time up to 300,000 ms, five minutes, ahead of the clock, the limit included.
    require(issuedAt.toMSecsSinceEpoch() <= now.toMSecsSinceEpoch() + 300000,
            "accepted while issued too far ahead");
    // Strict: an offer that expires at exactly this millisecond already counts as expired.
    require(expiresAt.toMSecsSinceEpoch() > now.toMSecsSinceEpoch(), "accepted after it expired");
    require(expiresAt.toMSecsSinceEpoch() > issuedAt.toMSecsSinceEpoch(), "accepted expiring before issue");
    // daysTo counts calendar dates and ignores the time of day: 1 January to 1 April of a common
    // year is 90 and passes, 2 April is 91 and fails.
    require(issuedAt.date().daysTo(expiresAt.date()) <= 90, "accepted with a lifetime over 90 days");

    requireAllowedUrlMeaning(offer.downloadUrl, hosts);
    require(offer.downloadUrl ==
                QUrl(payload.value(QStringLiteral("downloadUrl")).toString(), QUrl::TolerantMode),
            "the offer's URL is not the payload's");
    const QString sha = payload.value(QStringLiteral("sha256")).toString();
    const QString manifestSha = payload.value(QStringLiteral("manifestSha256")).toString();
    // Only the pattern check drops a final line feed; the comparison with the offer uses the
    // payload's text unchanged.
    require(isLowerHex64(withoutOneFinalLineFeed(sha)) && offer.sha256 == sha.toLatin1(),
            "accepted with a package digest that is not 64 lower-case hex digits", sha);
    require(isLowerHex64(withoutOneFinalLineFeed(manifestSha)) &&
                offer.manifestSha256 == manifestSha.toLatin1(),
            "accepted with a manifest digest that is not 64 lower-case hex digits", manifestSha);
    // size counts UTF-16 units, so a character outside the basic plane counts twice. Absent notes
    // read as an empty string and pass.
    require(payload.value(QStringLiteral("releaseNotes")).toString().size() <= 12000,
            "accepted with release notes over 12,000 units");
}

} // namespace

OfferOutcome verifyOfferChecked(const QByteArray &envelope) {
    const QStringList hosts = {QStringLiteral("downloads.example.com"),
                               QStringLiteral("updates.example.com")};
    // One reading of the clock serves both verifyOffer and the checks afterwards, so the two
    // cannot disagree about an offer close to its limits.
    const QDateTime now = fuzzNow();
    OfferOutcome outcome{false, sentinelOffer(), untouchedMessage()};
    // Copied before the call because verifyOffer writes into outcome.offer in place.
    const UpdateOffer before = outcome.offer;
    outcome.accepted = verifyOffer(
        embeddedTrustAnchor(), envelope, hosts, [&] { return now; }, outcome.offer, &outcome.message);
    requireOfferOutcome(envelope, hosts, now, outcome.accepted, outcome.offer, before, outcome.message);
    return outcome;
}

} // namespace updater::fuzz
