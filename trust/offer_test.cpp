/*
 * Tests the offer check end to end: payloads are built, signed with a test key and run through
 * checkOfferEnvelope or verifyOffer against a clock the test supplies. An edit made before signing
 * keeps the signature valid, so a payload rule decides; an edit made to the finished envelope
 * exercises the size, format and signature rules. The fixture holds an earlier accepted offer, and
 * its verdict helper compares against that record after a refusal while noting the rule and the
 * clock reads. Strict Base64 decoding, integer ranges and rollout shares are tested directly,
 * without an envelope.
 */
#include "trust/offer.h"

#include "base/digest.h"
#include "publish/offer_writer.h"
#include "tests/support/printers.h"
#include "tests/support/test_key.h"
#include "tests/support/test_offer.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace updater {
namespace {

// A marker that equals none of the refusal sentences. verdict puts it into the message beforehand,
// so it can tell "left alone" from "written", which an empty string could not show as clearly.
const QString kUntouched = QStringLiteral("(untouched)");

using R = OfferRefusal;

// The sentence the player sees for each rule: several rules share one.
QString sentenceOf(OfferRefusal rule) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a rule is added. Such a rule would fall out of the switch and yield the text at
    // the end, which matches no real sentence and makes expectVerdict fail.
    switch (rule) {
    case R::None:
        return {};
    case R::EnvelopeTooLarge:
        return kOfferTooLarge;
    case R::FormatUnknown:
    case R::SignatureInvalid:
        return kOfferSignatureInvalid;
    case R::ProductMismatch:
    case R::ChannelMismatch:
    case R::PlatformMismatch:
    case R::ProtocolUnsupported:
    case R::VersionInvalid:
    case R::BuildOutOfRange:
    case R::SizeOutOfRange:
    case R::ExpandedSizeOutOfRange:
        return kOfferIncompatible;
    case R::StampUnreadable:
    case R::IssuedInTheFuture:
    case R::Expired:
    case R::ExpiresBeforeIssued:
    case R::LifetimeTooLong:
        return kOfferExpired;
    case R::DownloadUrlNotAllowed:
    case R::DigestMalformed:
    case R::ReleaseNotesTooLong:
        return kOfferDownloadInvalid;
    case R::RolloutInvalid:
    case R::CriticalInvalid:
    case R::MinimumVersionInvalid:
        return kOfferTermsInvalid;
    }
    return QStringLiteral("(no such rule)");
}

// Text that is no ISO date-time gives an invalid QDateTime instead of an error, so callers pass
// well-formed literals. With a final "Z" the result is in UTC and does not depend on the machine's
// time zone.
QDateTime stamp(const char *text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}
QJsonValue text(const char *utf8) {
    return QJsonValue(QString::fromUtf8(utf8));
}
// Counts copies, not UTF-16 units. A character outside the BMP takes two units, so 6,000 copies of
// one make a string of size 12,000.
QString repeated(const char *utf8, qsizetype times) {
    return QString::fromUtf8(utf8).repeated(times);
}

using Edit = std::function<void(QJsonObject &)>;

// Captures the name as a bare pointer and the value as a copy, so the name must outlive the
// returned edit; string literals do. Inserting replaces a member that exists and adds one that
// does not, which is how unknown members get in.
Edit set(const char *name, const QJsonValue &value) {
    return [=](QJsonObject &object) { object.insert(QLatin1StringView(name), value); };
}
// Removing a name the object lacks changes nothing, so a case may remove an optional member
// without knowing whether the sample has it.
Edit remove(const char *name) {
    return [=](QJsonObject &object) { object.remove(QLatin1StringView(name)); };
}
// Applies the edits in order, so the second wins when both set the same member. Calls nest to
// change three or more members at once.
Edit both(const Edit &first, const Edit &second) {
    return [=](QJsonObject &object) {
        first(object);
        second(object);
    };
}

// Text that is not JSON, or whose top level is not an object, gives an empty object here. The
// callers pass envelopes that are known to be well formed.
QJsonObject parseObject(const QByteArray &json) {
    return QJsonDocument::fromJson(json).object();
}

// Without indentation or line breaks, lengthening a string member by one plain ASCII character
// lengthens the result by exactly one byte. The size cap test counts on this.
QByteArray compact(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The envelope with one of its members changed; the signature stays as it was.
QByteArray editEnvelope(const QByteArray &envelope, const Edit &edit) {
    // The envelope is parsed and written anew, yet its signature still verifies unless the edit
    // touches the payload or the signature: the signed bytes travel as Base64 text inside a
    // string, which the rewriting leaves as it is.
    QJsonObject object = parseObject(envelope);
    edit(object);
    return compact(object);
}

// Returns the member's Base64 text undecoded, so that a case can damage the encoding itself. A
// missing member gives an empty string.
QString envelopeText(const QByteArray &envelope, const char *name) {
    return parseObject(envelope).value(QLatin1StringView(name)).toString();
}

// The same bytes with non-zero bits after the last byte: "xx==" becomes "xy==". Lenient decoders read it
// as the same bytes; it is not the canonical encoding.
QString withNonZeroTrailingBits(const QString &base64) {
    // The position of a character in this alphabet is its six-bit value. Flipping the lowest bit
    // changes only a bit beyond the last byte: "QQ==" has Q = 16, which becomes 17 = R, giving
    // "QR==".
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray bytes = base64.toLatin1();
    // The last data character stands just before the first "=". The text must therefore contain
    // padding; without any, indexOf gives -1 and the index below is out of range. SignatureRules
    // asserts the padding before it uses this helper.
    const qsizetype at = bytes.indexOf('=') - 1;
    bytes[at] = alphabet.at(alphabet.indexOf(bytes.at(at)) ^ 1);
    return QString::fromLatin1(bytes);
}

// Works on its own copy of the text. A position equal to the size appends, which the cases with a
// trailing line break use.
QString withInsertion(QString base64, qsizetype at, const char *insertion) {
    return base64.insert(at, QLatin1StringView(insertion));
}

void expectSameOffer(const UpdateOffer &actual, const UpdateOffer &expected) {
    // These expectations are not fatal, so one run reports every compared member that differs
    // rather than stopping at the first.
    EXPECT_EQ(actual.payload, expected.payload);
    EXPECT_EQ(actual.envelope, expected.envelope);
    EXPECT_EQ(actual.version, expected.version);
    EXPECT_EQ(actual.build, expected.build);
    EXPECT_EQ(actual.sizeBytes, expected.sizeBytes);
    EXPECT_EQ(actual.expandedBytes, expected.expandedBytes);
    EXPECT_EQ(actual.downloadUrl, expected.downloadUrl);
    EXPECT_EQ(actual.sha256, expected.sha256);
    EXPECT_EQ(actual.manifestSha256, expected.manifestSha256);
}

// Every check runs against a clock the test controls and an UpdateOffer that already holds an earlier
// verified offer, which every refusal must leave exactly as it was.
class OfferTest : public ::testing::Test {
  protected:
    // Goes through the real check rather than filling the record by hand, so previous is what an
    // accepted offer looks like. Version 1.3.9 and build 1399 differ from the sample's 1.4.2 and
    // 1402, so a refusal that wrote either into the record would show. A failed assertion here
    // keeps the test body from running.
    void SetUp() override {
        OfferRelease earlier = test::sampleOfferRelease(now);
        earlier.version = QStringLiteral("1.3.9");
        earlier.build = 1399;
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), test::signOfferWithTestKey(offerPayload(earlier)),
                                hosts, clock(), previous));
        ASSERT_EQ(previous.build, 1399);
    }

    // The returned function holds a pointer to the fixture and must not outlive it. It gives the
    // same time on each call and counts the calls, which is what lets verdict check how often the
    // clock was read.
    UtcClock clock() {
        return [this] {
            ++clockReads;
            return now;
        };
    }

    // The sample's stamps are derived from the test clock, so the payload is valid at that time
    // whatever the real date is.
    QJsonObject validPayload() const { return offerPayload(test::sampleOfferRelease(now)); }

    // Edits first and signs afterwards. The signature then covers the edited payload, and a
    // refusal must come from a payload rule. Use editEnvelope instead when the signature is meant
    // to stop matching.
    QByteArray signedWith(const Edit &edit) const {
        QJsonObject payload = validPayload();
        edit(payload);
        return test::signOfferWithTestKey(payload);
    }

    // Empty when the envelope is accepted, else the refusal's sentence. Checks the contract around it:
    // the message is untouched on success, the clock is read at most once (exactly once on success),
    // and a refusal leaves the record as it was.
    QString verdict(const QByteArray &envelope, UpdateOffer *accepted = nullptr) {
        // Starts from a copy of the earlier offer, so a partial write during a refused check shows
        // up as a difference from previous.
        UpdateOffer offer = previous;
        QString message = kUntouched;
        // The counter is shared with earlier calls in the same test, SetUp's included, so it has
        // to start again for each envelope.
        clockReads = 0;
        const OfferCheck check = checkOfferEnvelope(embeddedTrustAnchor(), envelope, hosts, clock(), offer);
        // Kept in the fixture because the return value carries only the sentence, and several
        // rules share one. expectVerdict reads it right after the call.
        lastRule = check.rule;
        const bool ok = check.report(&message);
        // Zero is allowed as well: an envelope refused for its signature, its product or an
        // unreadable stamp is turned away before the clock is needed.
        EXPECT_LE(clockReads, 1);
        if (ok) {
            EXPECT_EQ(message, kUntouched);
            EXPECT_EQ(clockReads, 1);
            // The caller's record is assigned only on acceptance and as a whole, so nothing from
            // an earlier acceptance is mixed into it.
            if (accepted) *accepted = offer;
            return {};
        }
        EXPECT_NE(message, kUntouched);
        expectSameOffer(offer, previous);
        return message;
    }

    // Noon UTC, so the time cases can write the same moment in other zones without leaving the
    // date. The expected times in TimeRules are worked out from this value and must change with
    // it.
    const QDateTime now = stamp("2026-02-01T12:00:00Z");
    // Two hosts, so that a case can show that the whole list is consulted and not just its first
    // entry.
    const QStringList hosts{QString(test::kTestDownloadHost), QStringLiteral("mirror.example.org")};
    // Expects the envelope refused by this rule, with its sentence (accepted for OfferRefusal::None).
    void expectVerdict(const QByteArray &envelope, OfferRefusal rule) {
        // verdict has to run before lastRule is read, since it sets it. Both are compared because
        // the sentence alone is too coarse: Expired and LifetimeTooLong, for instance, give the
        // same text.
        EXPECT_EQ(verdict(envelope), sentenceOf(rule));
        EXPECT_EQ(lastRule, rule);
    }

    // Filled by SetUp and then only read; it is the reference that refused checks are compared
    // with.
    UpdateOffer previous;
    int clockReads = 0;
    OfferRefusal lastRule = OfferRefusal::None; // of the last verdict
};

TEST_F(OfferTest, AcceptedOfferFillsEveryField) {
    QJsonObject payload = validPayload();
    // No rule looks at "minimumOs", yet it is signed along with the rest. It is here to show that
    // such a member does not cause a refusal and is carried in offer.payload.
    payload.insert(QLatin1StringView("minimumOs"), text("10.0.17763"));
    payload.insert(QLatin1StringView("releaseNotes"), text("修复了若干问题。"));
    payload.insert(QLatin1StringView("mirrorUrls"), QJsonArray{text("https://mirror.example.org/b.pkg"),
                                                               text("https://downloads.example.com/a.pkg")});
    const QByteArray envelope = test::signOfferWithTestKey(payload);

    UpdateOffer offer;
    // Fatal on purpose: on a refusal verdict leaves offer at its defaults, and the comparisons
    // below would only add noise.
    ASSERT_EQ(verdict(envelope, &offer), QString());
    EXPECT_EQ(offer.payload, payload); // unchecked members stay in the record
    EXPECT_EQ(offer.envelope, envelope);
    EXPECT_EQ(offer.version, QStringLiteral("1.4.2"));
    EXPECT_EQ(offer.build, 1402);
    EXPECT_EQ(offer.sizeBytes, 52428800);
    EXPECT_EQ(offer.expandedBytes, 157286400);
    EXPECT_EQ(offer.downloadUrl, QUrl(QStringLiteral("https://downloads.example.com/orvane-1.4.2.pkg")));
    EXPECT_EQ(offer.sha256, sha256Hex("sample package"));
    EXPECT_EQ(offer.manifestSha256, sha256Hex("sample release manifest"));
    // The mirror.example.org address comes first although it sorts after the other, so a list that
    // had been sorted would fail here.
    EXPECT_EQ(offer.mirrorUrls, (QList<QUrl>{QUrl(QStringLiteral("https://mirror.example.org/b.pkg")),
                                             QUrl(QStringLiteral("https://downloads.example.com/a.pkg"))}));
}

TEST_F(OfferTest, LargestNumbersAreReadExactly) {
    UpdateOffer offer;
    // Sets all three members to their inclusive upper bounds in a single payload. 2^53 - 1 is the
    // largest odd integer a double still holds exactly, so it would reveal any rounding on the way
    // through JSON.
    const Edit largest = both(set("build", kMaxBuildNumber), both(set("sizeBytes", kMaxPackageSize),
                                                                  set("expandedBytes", kMaxExpandedSize)));
    ASSERT_EQ(verdict(signedWith(largest), &offer), QString());
    // The values are written out rather than taken from the constants, so a changed bound fails
    // here instead of moving the expectation along with it.
    EXPECT_EQ(offer.build, Q_INT64_C(9007199254740991));
    EXPECT_EQ(offer.sizeBytes, Q_INT64_C(1073741824));
    EXPECT_EQ(offer.expandedBytes, Q_INT64_C(3221225472));
}

TEST_F(OfferTest, EnvelopeSizeIsCappedBeforeParsing) {
    // An ignored envelope member pads a correctly signed envelope to the exact size.
    const QByteArray envelope = test::signOfferWithTestKey(validPayload());
    // Measures the envelope with an empty "padding" member first, so the member's own name, quotes
    // and comma are already counted. If that measures 1,000 bytes and 262,144 are wanted, 261,144
    // letters are added, each one byte and none needing a JSON escape.
    const auto paddedTo = [&](qsizetype size) {
        const QByteArray empty = editEnvelope(envelope, set("padding", text("")));
        const QByteArray padded =
            editEnvelope(envelope, set("padding", QString(size - empty.size(), QLatin1Char('x'))));
        EXPECT_EQ(padded.size(), size);
        return padded;
    };
    // The cap is inclusive: 262,144 bytes pass and one more is refused, although both envelopes
    // carry a correct signature.
    EXPECT_EQ(verdict(paddedTo(262144)), QString());
    EXPECT_EQ(verdict(paddedTo(262145)), kOfferTooLarge);
    // Neither garbage nor a valid envelope followed by white space is looked at above the cap.
    EXPECT_EQ(verdict(QByteArray(262145, '{')), kOfferTooLarge);
    // White space after a JSON text is allowed, so this envelope would parse and verify; only its
    // size refuses it. The next line shows the same form accepted at the cap.
    EXPECT_EQ(verdict(envelope + QByteArray(262145 - envelope.size(), ' ')), kOfferTooLarge);
    EXPECT_EQ(verdict(envelope + QByteArray(262144 - envelope.size(), ' ')), QString());
}

TEST_F(OfferTest, AcceptedEnvelopeForms) {
    // A payload whose Base64 needs padding, so that leaving it out means something.
    QJsonObject payload = validPayload();
    QString note;
    // Base64 turns three bytes into four characters, so a remainder of one leaves "==" at the end.
    // The first turn adds the whole member and each later one lengthens it by one byte, so the
    // wanted remainder is reached within three turns.
    while (offerPayloadBytes(payload).size() % 3 != 1)
        payload.insert(QLatin1StringView("note"), note.append(QLatin1Char('x')));
    const QByteArray payloadBytes = offerPayloadBytes(payload);
    // Only the feed prefix is added by hand, because sign puts the release prefix in front itself;
    // signWithoutPrefix is the variant that does not.
    const QByteArray signature = test::testSigningKey().sign(kUpdateFeedPrefix.toByteArray() + payloadBytes);
    const auto encoded = [](const QByteArray &bytes, bool padded) {
        return QJsonValue(QString::fromLatin1(
            bytes.toBase64(padded ? QByteArray::Base64Encoding : QByteArray::OmitTrailingEquals)));
    };
    // The signature covers the decoded payload bytes, not the envelope's text. Leaving out
    // padding, adding members, reordering them or indenting the layout therefore keeps an envelope
    // valid.
    const struct {
        const char *name;
        QByteArray envelope;
    } cases[] = {
        {"padded Base64", offerEnvelope(payloadBytes, signature)},
        {"unpadded payload",
         editEnvelope(offerEnvelope(payloadBytes, signature), set("payload", encoded(payloadBytes, false)))},
        {"unpadded signature",
         editEnvelope(offerEnvelope(payloadBytes, signature), set("signature", encoded(signature, false)))},
        {"unknown envelope member", editEnvelope(offerEnvelope(payloadBytes, signature), set("comment", 1))},
        {"indented layout, members reordered", "{\n  \"signature\": \"" + signature.toBase64() +
                                                   "\",\n  \"format\": \"orvane-update-envelope-v1\",\n"
                                                   "  \"payload\": \"" +
                                                   payloadBytes.toBase64() + "\"\n}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.envelope), QString());
    }
}

TEST_F(OfferTest, SignatureRules) {
    const QByteArray payloadBytes = offerPayloadBytes(validPayload());
    // The bytes handed to the signer for a good feed. The cases below leave out one prefix or the
    // other to show that both are part of what is verified.
    const QByteArray feedText = kUpdateFeedPrefix.toByteArray() + payloadBytes;
    const QByteArray signature = test::testSigningKey().sign(feedText);
    const QByteArray good = offerEnvelope(payloadBytes, signature);
    ASSERT_EQ(verdict(good), QString());
    const QString payload64 = envelopeText(good, "payload");
    const QString signature64 = envelopeText(good, "signature");
    // The cases with altered trailing bits and with a third padding character depend on two
    // padding characters being there. Without this check they could fail, or pass, for another
    // reason.
    ASSERT_TRUE(signature64.endsWith(QLatin1StringView("==")));

    // Differs from the valid payload in the build number alone, 1403 instead of 1402. It is
    // acceptable in itself, so when the two signatures are swapped the mismatch is the only cause
    // for refusal.
    const QByteArray otherPayload = offerPayloadBytes(offerPayload([&] {
        OfferRelease release = test::sampleOfferRelease(now);
        release.build = 1403;
        return release;
    }()));

    // Each row spoils one thing in a good envelope. The format is compared exactly, as a string,
    // and before the signature, so anything that is not a readable object with that member gives
    // FormatUnknown. Damaged Base64 decodes to empty bytes and so ends as SignatureInvalid, as
    // does a sound signature made over other bytes, by another key or in another encoding.
    const struct {
        const char *name;
        QByteArray envelope;
        OfferRefusal rule;
    } cases[] = {
        {"format absent", editEnvelope(good, remove("format")), R::FormatUnknown},
        {"format misspelt", editEnvelope(good, set("format", text("orvane-update-envelope-v2"))),
         R::FormatUnknown},
        {"format in another case", editEnvelope(good, set("format", text("Orvane-Update-Envelope-v1"))),
         R::FormatUnknown},
        {"format with a final line feed",
         editEnvelope(good, set("format", text("orvane-update-envelope-v1\n"))), R::FormatUnknown},
        {"format not a string", editEnvelope(good, set("format", 1)), R::FormatUnknown},
        {"format inside an array",
         editEnvelope(good, set("format", QJsonArray{text("orvane-update-envelope-v1")})), R::FormatUnknown},
        {"line break inside the payload's Base64",
         editEnvelope(good, set("payload", withInsertion(payload64, 76, "\n"))), R::SignatureInvalid},
        {"space inside the payload's Base64",
         editEnvelope(good, set("payload", withInsertion(payload64, 40, " "))), R::SignatureInvalid},
        {"line break after the payload's Base64",
         editEnvelope(good, set("payload", withInsertion(payload64, payload64.size(), "\r\n"))),
         R::SignatureInvalid},
        {"space inside the signature's Base64",
         editEnvelope(good, set("signature", withInsertion(signature64, 8, " "))), R::SignatureInvalid},
        {"line break after the signature's Base64",
         editEnvelope(good, set("signature", withInsertion(signature64, signature64.size(), "\n"))),
         R::SignatureInvalid},
        {"signature Base64 with non-zero trailing bits",
         editEnvelope(good, set("signature", withNonZeroTrailingBits(signature64))), R::SignatureInvalid},
        {"signature Base64 with a third padding character",
         editEnvelope(good,
                      set("signature", withInsertion(signature64.chopped(2), signature64.size() - 2, "==="))),
         R::SignatureInvalid},
        {"payload absent", editEnvelope(good, remove("payload")), R::SignatureInvalid},
        {"payload not a string", editEnvelope(good, set("payload", QJsonObject{})), R::SignatureInvalid},
        {"signature absent", editEnvelope(good, remove("signature")), R::SignatureInvalid},
        {"signature empty", editEnvelope(good, set("signature", text(""))), R::SignatureInvalid},
        {"signed without the release prefix",
         offerEnvelope(payloadBytes, test::testSigningKey().signWithoutPrefix(feedText)),
         R::SignatureInvalid},
        {"signed without the feed prefix",
         offerEnvelope(payloadBytes, test::testSigningKey().sign(payloadBytes)), R::SignatureInvalid},
        {"signed by another key", offerEnvelope(payloadBytes, SigningKey::generate().sign(feedText)),
         R::SignatureInvalid},
        {"signature in DER form", offerEnvelope(payloadBytes, derSignatureFromRaw(signature)),
         R::SignatureInvalid},
        {"signature of another payload", offerEnvelope(otherPayload, signature), R::SignatureInvalid},
        {"payload of another signature",
         editEnvelope(good, set("signature",
                                envelopeText(test::signOfferBytesWithTestKey(otherPayload), "signature"))),
         R::SignatureInvalid},
        {"envelope that is not JSON", "format=orvane-update-envelope-v1", R::FormatUnknown},
        {"envelope inside an array", "[" + good + "]", R::FormatUnknown},
        {"empty envelope", QByteArray(), R::FormatUnknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectVerdict(c.envelope, c.rule);
    }
}

// Under a given anchor only its trusted key counts: not the compiled-in key, and never a predecessor (an
// offer always brings something new in). The same envelope reader serves the publisher's peek.
TEST_F(OfferTest, AnOfferIsCheckedUnderTheAnchorGiven) {
    // A fresh key on each run, different from the test key that the embedded anchor accepts.
    const SigningKey other = SigningKey::generate();
    const QByteArray payloadBytes = offerPayloadBytes(validPayload());
    const QByteArray byOther = offerEnvelope(payloadBytes, other.sign(kUpdateFeedPrefix.toByteArray() + payloadBytes));
    const QByteArray byTestKey = test::signOfferWithTestKey(validPayload());
    // An anchor holds the trusted key and, second, its predecessor. This one has no predecessor;
    // the next names the test key as one, which makes byTestKey signed by a key the anchor knows
    // but must not accept for an offer.
    const TrustAnchor otherAnchor{other.publicKeyBlob(), {}};
    const TrustAnchor rotated{other.publicKeyBlob(), test::testSigningKey().publicKeyBlob()};
    const struct {
        const char *name;
        TrustAnchor anchor;
        QByteArray envelope;
        OfferRefusal rule;
    } cases[] = {
        {"the anchor's key", otherAnchor, byOther, R::None},
        {"the compiled-in key is not the anchor's", otherAnchor, byTestKey, R::SignatureInvalid},
        {"the anchor's predecessor never signs an offer", rotated, byTestKey, R::SignatureInvalid},
        {"the compiled-in anchor", embeddedTrustAnchor(), byTestKey, R::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateOffer offer;
        // Calls the check directly because verdict is tied to the embedded anchor.
        EXPECT_EQ(checkOfferEnvelope(c.anchor, c.envelope, hosts, clock(), offer).rule, c.rule);
        // The signature step alone must agree with the full check. That holds in every row because
        // the payload is valid, so no later rule can change the result.
        EXPECT_EQ(offerSignatureRefusal(c.anchor, readOfferEnvelope(c.envelope)), c.rule);
    }
    // byOther does not verify under the embedded anchor, yet its payload is read all the same:
    // this function takes no anchor and proves nothing about who signed. Unreadable input gives an
    // empty object.
    EXPECT_EQ(unverifiedOfferPayload(byOther), validPayload());
    EXPECT_TRUE(unverifiedOfferPayload("not an envelope").isEmpty());
}

struct Base64Case {
    const char *name;
    const char *text;
    QByteArray decoded; // empty: refused (or empty text)
};

TEST(OfferBase64, StrictDecoding) {
    // The refusals follow from the bits. In "QR==" the values 16 and 17 are 010000 010001: eight
    // bits make "A" and the remaining 0001 is not zero. "QUJ=" leaves 01 after its two bytes.
    // "QUJDQ" ends with six bits, too few for a byte. "+/+/" is 62, 63, 62, 63, whose 24 bits
    // regroup as fb ff bf.
    const Base64Case cases[] = {
        {"one byte, padded", "QQ==", "A"},
        {"one byte, unpadded", "QQ", "A"},
        {"two bytes, padded", "QUI=", "AB"},
        {"two bytes, unpadded", "QUI", "AB"},
        {"three bytes", "QUJD", "ABC"},
        {"plus and slash", "+/+/", QByteArray::fromHex("fbffbf")},
        {"empty text", "", ""},
        {"non-zero bits after one byte", "QR==", ""},
        {"non-zero bits after one byte, unpadded", "QR", ""},
        {"non-zero bits after two bytes", "QUJ=", ""},
        {"lone final character", "QUJDQ", ""},
        {"single character", "Q", ""},
        {"one padding character short", "QQ=", ""},
        {"three padding characters", "Q===", ""},
        {"padding in the middle", "QQ==QUJD", ""},
        {"character after padding", "QQ=A", ""},
        {"only padding", "====", ""},
        {"space", "QU JD", ""},
        {"final line feed", "QUJD\n", ""},
        {"tab", "\tQUJD", ""},
        {"URL-safe alphabet", "-_-_", ""},
        {"dot", "QUJD.", ""},
    };
    for (const Base64Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A refused text and an empty one both compare equal to empty bytes, so the decoder's
        // result alone does not tell them apart.
        EXPECT_EQ(decodeStrictBase64(QByteArrayView(c.text)), c.decoded);
    }
}

// One change to the valid payload, applied before signing, and the rule it must lead to.
struct PayloadCase {
    const char *name;
    Edit edit;
    OfferRefusal rule; // None: accepted
};

TEST_F(OfferTest, CompatibilityRules) {
    // With one change per row, the named rule is the only one that can apply. The rows are also
    // strict about type: the text "1402", null and true are no build numbers. 2^53 is itself exact
    // as a double, so it reaches the range check as one above the bound instead of rounding into
    // it. The platform row breaks three rules at once to pin their order, and an empty payload
    // stops at the product, the first of them.
    const PayloadCase cases[] = {
        {"product with a capital O", set("product", text("Orvane")), R::ProductMismatch},
        {"product absent", remove("product"), R::ProductMismatch},
        {"product not a string", set("product", 1), R::ProductMismatch},
        {"channel in another case", set("channel", text("Stable-No-Warmup")), R::ChannelMismatch},
        {"another channel", set("channel", text("beta")), R::ChannelMismatch},
        {"channel absent", remove("channel"), R::ChannelMismatch},
        {"another platform", set("platform", text("windows-x86")), R::PlatformMismatch},
        {"platform in another case", set("platform", text("Windows-x64")), R::PlatformMismatch},
        {"platform absent", remove("platform"), R::PlatformMismatch},
        {"protocol 2", set("protocol", 2), R::ProtocolUnsupported},
        {"protocol 0", set("protocol", 0), R::ProtocolUnsupported},
        {"protocol as the text 1", set("protocol", text("1")), R::ProtocolUnsupported},
        {"protocol absent", remove("protocol"), R::ProtocolUnsupported},
        {"version with five components", set("version", text("1.4.2.0.1")), R::VersionInvalid},
        {"version with a v", set("version", text("v1.4.2")), R::VersionInvalid},
        {"version with a suffix", set("version", text("1.4.2-beta")), R::VersionInvalid},
        {"version as a number", set("version", 1.4), R::VersionInvalid},
        {"version absent", remove("version"), R::VersionInvalid},
        {"version with one final line feed", set("version", text("1.4.2\n")), R::None},
        {"build 1", set("build", 1), R::None},
        {"build 2^53 - 1", set("build", kMaxBuildNumber), R::None},
        {"build 2^53", set("build", kMaxBuildNumber + 1), R::BuildOutOfRange},
        {"build 0", set("build", 0), R::BuildOutOfRange},
        {"build -1", set("build", -1), R::BuildOutOfRange},
        {"build 1.5", set("build", 1.5), R::BuildOutOfRange},
        {"build as a numeric text", set("build", text("1402")), R::BuildOutOfRange},
        {"build null", set("build", QJsonValue::Null), R::BuildOutOfRange},
        {"build true", set("build", true), R::BuildOutOfRange},
        {"build absent", remove("build"), R::BuildOutOfRange},
        {"sizeBytes 1", set("sizeBytes", 1), R::None},
        {"sizeBytes 1 GiB", set("sizeBytes", Q_INT64_C(1073741824)), R::None},
        {"sizeBytes 1 GiB + 1", set("sizeBytes", Q_INT64_C(1073741825)), R::SizeOutOfRange},
        {"sizeBytes 0", set("sizeBytes", 0), R::SizeOutOfRange},
        {"sizeBytes as a numeric text", set("sizeBytes", text("52428800")), R::SizeOutOfRange},
        {"expandedBytes 3 GiB", set("expandedBytes", Q_INT64_C(3221225472)), R::None},
        {"expandedBytes 3 GiB + 1", set("expandedBytes", Q_INT64_C(3221225473)), R::ExpandedSizeOutOfRange},
        {"expandedBytes 0", set("expandedBytes", 0), R::ExpandedSizeOutOfRange},
        {"expandedBytes 0.5", set("expandedBytes", 0.5), R::ExpandedSizeOutOfRange},
        {"expandedBytes smaller than sizeBytes", both(set("sizeBytes", 1000), set("expandedBytes", 10)),
         R::None},
        {"incompatibility reported before expiry and a bad address",
         both(set("platform", text("linux-x64")),
              both(set("expiresAt", text("2020-01-01T00:00:00Z")), set("downloadUrl", text("http://x/")))),
         R::PlatformMismatch},
        {"empty payload object", [](QJsonObject &payload) { payload = QJsonObject(); }, R::ProductMismatch},
    };
    for (const PayloadCase &c : cases) {
        SCOPED_TRACE(c.name);
        expectVerdict(signedWith(c.edit), c.rule);
    }
    // A signed payload that is not a JSON object reads as an empty object.
    EXPECT_EQ(verdict(test::signOfferBytesWithTestKey("[\"orvane\"]")), kOfferIncompatible);
    EXPECT_EQ(verdict(test::signOfferBytesWithTestKey("\"orvane\"")), kOfferIncompatible);
    // The payload is encoded once more before it is signed. After the envelope's own decoding it
    // is still Base64 text and not JSON, so it must read as an empty object: the check decodes
    // exactly once.
    EXPECT_EQ(verdict(test::signOfferBytesWithTestKey(offerPayloadBytes(validPayload()).toBase64())),
              kOfferIncompatible);
}

// Number spellings that a JSON object cannot keep, written into the signed payload text itself.
TEST_F(OfferTest, NumberSpellings) {
    // What counts is the double a spelling stands for, so 1.0, 1e0 and 1.402e3 pass as integers.
    // 1.0000000000000002 reads as the next double above 1 and is not 1. 9007199254740993 lies
    // halfway between two doubles and rounds to 2^53, one above the bound. 1e400 has no finite
    // double, which spoils the whole text, and the product is then the first member found missing.
    const struct {
        const char *name;
        const char *member;
        const char *raw;
        OfferRefusal rule;
    } cases[] = {
        {"protocol 1.0", "protocol", "1.0", R::None},
        {"protocol 1e0", "protocol", "1e0", R::None},
        {"protocol just above 1", "protocol", "1.0000000000000002", R::ProtocolUnsupported},
        {"build 1402.0", "build", "1402.0", R::None},
        {"build 1.402e3", "build", "1.402e3", R::None},
        {"build 2^53 + 1, read as the double 2^53", "build", "9007199254740993", R::BuildOutOfRange},
        {"build -0", "build", "-0", R::BuildOutOfRange},
        {"sizeBytes 1073741824.0", "sizeBytes", "1073741824.0", R::None},
        {"sizeBytes 1073741824.5", "sizeBytes", "1073741824.5", R::SizeOutOfRange},
        {"a number out of the double range makes the payload unreadable", "expandedBytes", "1e400",
         R::ProductMismatch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject payload = validPayload();
        // A JSON object stores a number's value, not its spelling, so a marker string goes in
        // first. The replacement below takes the marker together with its quotes, which leaves the
        // raw text as a bare number, and it happens before signing.
        payload.insert(QLatin1StringView(c.member), text("@raw@"));
        const QByteArray bytes = offerPayloadBytes(payload).replace("\"@raw@\"", c.raw);
        expectVerdict(test::signOfferBytesWithTestKey(bytes), c.rule);
    }
}

// Both stamps are given as written, offset included, because the lifetime rule counts their
// written dates while the other rules compare moments.
struct TimeCase {
    const char *name;
    const char *issuedAt;  // nullptr: absent
    const char *expiresAt; // nullptr: absent
    OfferRefusal rule;
};

// The test clock reads 2026-02-01T12:00:00Z.
TEST_F(OfferTest, TimeRules) {
    // Offsets matter for moments: 20:05 at +08:00 and 08:35 at -03:30 are both 12:05 UTC, exactly
    // 300 s ahead. The lifetime counts dates: 1 January to 1 April is 31 + 28 + 31 = 90, whatever
    // the times of day. ExpiresBeforeIssued comes after Expired, so it needs an expiry later than
    // the clock and an issue time no earlier than that expiry; only an issue time inside the 300 s
    // allowance gives both.
    const TimeCase cases[] = {
        {"issued 300 s ahead of the clock", "2026-02-01T12:05:00Z", "2026-03-01T00:00:00Z", R::None},
        {"issued 301 s ahead", "2026-02-01T12:05:01Z", "2026-03-01T00:00:00Z", R::IssuedInTheFuture},
        {"issued 300.001 s ahead", "2026-02-01T12:05:00.001Z", "2026-03-01T00:00:00Z", R::IssuedInTheFuture},
        {"issued 300 s ahead, written at +08:00", "2026-02-01T20:05:00+08:00", "2026-03-01T00:00:00Z",
         R::None},
        {"issued 301 s ahead, written at +08:00", "2026-02-01T20:05:01+08:00", "2026-03-01T00:00:00Z",
         R::IssuedInTheFuture},
        {"issued 301 s ahead, written at -03:30", "2026-02-01T08:35:01-03:30", "2026-03-01T00:00:00Z",
         R::IssuedInTheFuture},
        {"expires at the clock's time", "2026-01-15T00:00:00Z", "2026-02-01T12:00:00Z", R::Expired},
        {"expires one second from now", "2026-01-15T00:00:00Z", "2026-02-01T12:00:01Z", R::None},
        {"expires now, written at -05:00", "2026-01-15T00:00:00Z", "2026-02-01T07:00:00-05:00", R::Expired},
        {"expired a day ago", "2026-01-15T00:00:00Z", "2026-01-31T12:00:00Z", R::Expired},
        {"expires when issued", "2026-02-01T12:01:00Z", "2026-02-01T12:01:00Z", R::ExpiresBeforeIssued},
        {"expires when issued, other zone", "2026-02-01T12:01:00Z", "2026-02-01T13:01:00+01:00",
         R::ExpiresBeforeIssued},
        {"expires before issued", "2026-02-01T12:04:00Z", "2026-02-01T12:02:00Z", R::ExpiresBeforeIssued},
        {"90 calendar days", "2026-01-01T00:00:00Z", "2026-04-01T00:00:00Z", R::None},
        {"91 calendar days", "2026-01-01T00:00:00Z", "2026-04-02T00:00:00Z", R::LifetimeTooLong},
        {"90 dates apart, almost 91 days", "2026-01-01T00:00:00Z", "2026-04-01T23:59:59Z", R::None},
        {"91 dates apart, 90 days and a second", "2026-01-01T23:59:59Z", "2026-04-02T00:00:00Z",
         R::LifetimeTooLong},
        {"dates as written: 90 here, 91 in UTC", "2026-01-01T00:30:00+01:00", "2026-04-01T00:00:00Z",
         R::None},
        {"dates as written: 91 here, 90 in UTC", "2025-12-31T23:30:00Z", "2026-04-01T00:30:00+01:00",
         R::LifetimeTooLong},
        {"date-only stamps", "2026-01-15", "2026-03-15", R::None},
        {"fractional seconds", "2026-01-15T00:00:00.250Z", "2026-03-01T00:00:00.750+00:00", R::None},
        {"issuedAt month 13", "2026-13-01T00:00:00Z", "2026-03-01T00:00:00Z", R::StampUnreadable},
        {"expiresAt month 13", "2026-01-15T00:00:00Z", "2026-13-01T00:00:00Z", R::StampUnreadable},
        {"expiresAt 30 February", "2026-01-15T00:00:00Z", "2026-02-30T00:00:00Z", R::StampUnreadable},
        {"issuedAt free text", "yesterday", "2026-03-01T00:00:00Z", R::StampUnreadable},
        {"expiresAt free text", "2026-01-15T00:00:00Z", "next month", R::StampUnreadable},
        {"issuedAt empty", "", "2026-03-01T00:00:00Z", R::StampUnreadable},
        {"expiresAt empty", "2026-01-15T00:00:00Z", "", R::StampUnreadable},
        {"issuedAt absent", nullptr, "2026-03-01T00:00:00Z", R::StampUnreadable},
        {"expiresAt absent", "2026-01-15T00:00:00Z", nullptr, R::StampUnreadable},
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer takes the member out, while an empty string stays in the payload as empty
        // text. Both must be refused, but they are different inputs.
        const auto stampEdit = [](const char *name, const char *value) {
            return value ? set(name, text(value)) : remove(name);
        };
        expectVerdict(
            signedWith(both(stampEdit("issuedAt", c.issuedAt), stampEdit("expiresAt", c.expiresAt))), c.rule);
    }
    // A stamp that is not a string reads as empty text.
    EXPECT_EQ(verdict(signedWith(set("issuedAt", 1767225600))), kOfferExpired);
    // Expiry is reported before a bad download address.
    EXPECT_EQ(verdict(signedWith(both(set("expiresAt", text("2026-01-20T00:00:00Z")),
                                      set("downloadUrl", text("http://downloads.example.com/"))))),
              kOfferExpired);
}

TEST_F(OfferTest, DownloadAndChecksumRules) {
    // The sample's own digest, 64 lower-case hexadecimal digits. Each malformed variant is made
    // from it by one change.
    const QByteArray digest = test::sampleOfferRelease(now).sha256;
    const auto digestText = [](const QByteArray &bytes) { return QJsonValue(QString::fromLatin1(bytes)); };
    // Hosts match whole names without regard to case; an allowed name at the start of a longer one
    // does not count. Port 443 may be spelled out and a query is accepted, but user information, a
    // fragment or another port is not. The nine mirror addresses are each acceptable, so their
    // number alone refuses them. The digit U+0660 checks that digits outside ASCII do not pass.
    // Release notes are measured in UTF-16 units, which is why 6,001 emoji, at two units each,
    // exceed 12,000.
    const PayloadCase cases[] = {
        {"explicit port 443", set("downloadUrl", text("https://downloads.example.com:443/p.pkg")), R::None},
        {"second allowed host, with a query",
         set("downloadUrl", text("https://mirror.example.org/p.pkg?r=1")), R::None},
        {"host in capitals", set("downloadUrl", text("https://DOWNLOADS.example.com/p.pkg")), R::None},
        {"http", set("downloadUrl", text("http://downloads.example.com/p.pkg")), R::DownloadUrlNotAllowed},
        {"port 8443", set("downloadUrl", text("https://downloads.example.com:8443/p.pkg")),
         R::DownloadUrlNotAllowed},
        {"user information", set("downloadUrl", text("https://me:pw@downloads.example.com/p.pkg")),
         R::DownloadUrlNotAllowed},
        {"fragment", set("downloadUrl", text("https://downloads.example.com/p.pkg#part")),
         R::DownloadUrlNotAllowed},
        {"host not allowed", set("downloadUrl", text("https://downloads.example.net/p.pkg")),
         R::DownloadUrlNotAllowed},
        {"allowed host as a prefix", set("downloadUrl", text("https://downloads.example.com.evil.net/")),
         R::DownloadUrlNotAllowed},
        {"download address absent", remove("downloadUrl"), R::DownloadUrlNotAllowed},
        {"download address not a string", set("downloadUrl", 443), R::DownloadUrlNotAllowed},
        {"mirrors on allowed hosts",
         set("mirrorUrls", QJsonArray{text("https://mirror.example.org/p.pkg"),
                                      text("https://downloads.example.com/b/p.pkg")}),
         R::None},
        {"no mirrors", set("mirrorUrls", QJsonArray{}), R::None},
        {"a mirror over http", set("mirrorUrls", QJsonArray{text("https://mirror.example.org/p.pkg"),
                                                             text("http://mirror.example.org/p.pkg")}),
         R::DownloadUrlNotAllowed},
        {"a mirror on a host not allowed", set("mirrorUrls", QJsonArray{text("https://example.net/p.pkg")}),
         R::DownloadUrlNotAllowed},
        {"a mirror that is not a string", set("mirrorUrls", QJsonArray{443}), R::DownloadUrlNotAllowed},
        {"mirrors not an array", set("mirrorUrls", text("https://mirror.example.org/p.pkg")),
         R::DownloadUrlNotAllowed},
        {"nine mirrors", set("mirrorUrls", QJsonArray{text("https://mirror.example.org/1"), text("https://mirror.example.org/2"),
                                                      text("https://mirror.example.org/3"), text("https://mirror.example.org/4"),
                                                      text("https://mirror.example.org/5"), text("https://mirror.example.org/6"),
                                                      text("https://mirror.example.org/7"), text("https://mirror.example.org/8"),
                                                      text("https://mirror.example.org/9")}),
         R::DownloadUrlNotAllowed},
        {"sha256 in capitals", set("sha256", digestText(digest.toUpper())), R::DigestMalformed},
        {"sha256 of 63 digits", set("sha256", digestText(digest.left(63))), R::DigestMalformed},
        {"sha256 of 65 digits", set("sha256", digestText(digest + "0")), R::DigestMalformed},
        {"sha256 with a 0x prefix", set("sha256", digestText("0x" + digest)), R::DigestMalformed},
        {"sha256 absent", remove("sha256"), R::DigestMalformed},
        {"sha256 with non-Latin-1 digits", set("sha256", QJsonValue(QString(64, QChar(0x0660)))),
         R::DigestMalformed},
        {"manifestSha256 in capitals", set("manifestSha256", digestText(digest.toUpper())),
         R::DigestMalformed},
        {"manifestSha256 absent", remove("manifestSha256"), R::DigestMalformed},
        {"releaseNotes of 12,000 units", set("releaseNotes", repeated("a", 12000)), R::None},
        {"releaseNotes of 12,001 units", set("releaseNotes", repeated("a", 12001)), R::ReleaseNotesTooLong},
        {"12,000 CJK characters (36,000 UTF-8 bytes)", set("releaseNotes", repeated("更", 12000)), R::None},
        {"6,000 characters outside the BMP (12,000 units)", set("releaseNotes", repeated("😀", 6000)),
         R::None},
        {"6,001 characters outside the BMP (12,002 units)", set("releaseNotes", repeated("😀", 6001)),
         R::ReleaseNotesTooLong},
        {"releaseNotes absent", remove("releaseNotes"), R::None},
        {"releaseNotes not a string reads as empty", set("releaseNotes", QJsonArray{repeated("a", 12001)}),
         R::None},
    };
    for (const PayloadCase &c : cases) {
        SCOPED_TRACE(c.name);
        expectVerdict(signedWith(c.edit), c.rule);
    }
}

// The rollout share and the terms for the application: read strictly when present, absent means "every
// installation, nothing asked".
TEST_F(OfferTest, RolloutAndTermsRules) {
    const auto rollout = [](QJsonObject members) { return set("rollout", members); };
    // Midnight on the clock's own day. The row written as 08:00 at +08:00 names the same moment.
    const QJsonValue start = text("2026-02-01T00:00:00Z");
    const QString kP = QStringLiteral("percent");
    const QString kS = QStringLiteral("startsAt");
    const QString kH = QStringLiteral("fullAfterHours");
    // Presence decides: a missing "rollout" is fine, but null, a number, an array or an empty
    // object is refused. "startsAt" and "fullAfterHours" must come together, and an unknown member
    // refuses the object, unlike at the payload's top level. "percent" runs from 0 to 100 and the
    // period from 1 to 8760 hours, whole numbers only.
    const PayloadCase cases[] = {
        {"no rollout", remove("rollout"), R::None},
        {"fixed share", rollout({{kP, 25}}), R::None},
        {"halted", rollout({{kP, 0}}), R::None},
        {"whole", rollout({{kP, 100}}), R::None},
        {"growing", rollout({{kP, 5}, {kS, start}, {kH, 72}}), R::None},
        {"growing from nothing, longest period",
         rollout({{kP, 0}, {kS, text("2026-02-01T08:00:00+08:00")}, {kH, 8760}}),
         R::None},
        {"not an object", set("rollout", 50), R::RolloutInvalid},
        {"an array", set("rollout", QJsonArray{50}), R::RolloutInvalid},
        {"null", set("rollout", QJsonValue::Null), R::RolloutInvalid},
        {"empty object", rollout({}), R::RolloutInvalid},
        {"percent as text", rollout({{kP, text("50")}}), R::RolloutInvalid},
        {"percent negative", rollout({{kP, -1}}), R::RolloutInvalid},
        {"percent above 100", rollout({{kP, 101}}), R::RolloutInvalid},
        {"percent fractional", rollout({{kP, 12.5}}), R::RolloutInvalid},
        {"percent a boolean", rollout({{kP, true}}), R::RolloutInvalid},
        {"start without a period", rollout({{kP, 5}, {kS, start}}), R::RolloutInvalid},
        {"period without a start", rollout({{kP, 5}, {kH, 24}}), R::RolloutInvalid},
        {"start unreadable", rollout({{kP, 5}, {kS, text("tomorrow")}, {kH, 24}}),
         R::RolloutInvalid},
        {"start a number", rollout({{kP, 5}, {kS, 1769904000}, {kH, 24}}),
         R::RolloutInvalid},
        {"period zero", rollout({{kP, 5}, {kS, start}, {kH, 0}}), R::RolloutInvalid},
        {"period over a year", rollout({{kP, 5}, {kS, start}, {kH, 8761}}),
         R::RolloutInvalid},
        {"period fractional", rollout({{kP, 5}, {kS, start}, {kH, 1.5}}),
         R::RolloutInvalid},
        {"an unknown member", rollout({{kP, 5}, {QStringLiteral("region"), text("eu")}}), R::RolloutInvalid},
        {"critical", set("critical", true), R::None},
        {"not critical", set("critical", false), R::None},
        {"critical as text", set("critical", text("true")), R::CriticalInvalid},
        {"critical as a number", set("critical", 1), R::CriticalInvalid},
        {"minimum version", set("minimumVersion", text("1.2")), R::None},
        {"minimum version unreadable", set("minimumVersion", text("1.2-beta")), R::MinimumVersionInvalid},
        {"minimum version empty", set("minimumVersion", text("")), R::MinimumVersionInvalid},
        {"minimum version a number", set("minimumVersion", 1.2), R::MinimumVersionInvalid},
    };
    for (const PayloadCase &c : cases) {
        SCOPED_TRACE(c.name);
        expectVerdict(signedWith(c.edit), c.rule);
    }

    UpdateOffer accepted;
    // Gives all three terms in one payload, so the fields are shown to be filled independently of
    // each other.
    ASSERT_EQ(verdict(signedWith(both(
                          set("rollout", QJsonObject{{kP, 5}, {kS, start}, {kH, 72}}),
                          both(set("critical", true), set("minimumVersion", text("1.3"))))),
                      &accepted),
              QString());
    EXPECT_TRUE(accepted.rollout.staged);
    EXPECT_EQ(accepted.rollout.percent, 5);
    EXPECT_EQ(accepted.rollout.startsAt, stamp("2026-02-01T00:00:00Z"));
    EXPECT_EQ(accepted.rollout.fullAfterHours, 72);
    EXPECT_TRUE(accepted.critical);
    EXPECT_EQ(accepted.minimumVersion, QStringLiteral("1.3"));
    // Reuses the record that just held a rollout, a critical mark and a minimum version. All three
    // must return to their defaults, so that terms of one offer cannot carry over into the next.
    ASSERT_EQ(verdict(signedWith(remove("rollout")), &accepted), QString());
    EXPECT_FALSE(accepted.rollout.staged);
    EXPECT_FALSE(accepted.critical);
    EXPECT_TRUE(accepted.minimumVersion.isEmpty());
}

// The share in hundredths of a percent: fixed, or growing linearly from the start to the whole after the
// period, and never below the first share before the start.
TEST(OfferRolloutShare, FixedAndGrowingShares) {
    const QDateTime start = stamp("2026-02-01T00:00:00Z");
    // A default rollout is not staged and gives the full scale, 10000, for every installation.
    EXPECT_EQ(rolloutShareAt(OfferRollout{}, start), kRolloutScale);
    // A fixed share does not grow with time: a year later, zero percent is still zero. An invalid
    // startsAt marks it as fixed.
    EXPECT_EQ(rolloutShareAt(OfferRollout{true, 0, {}, 0}, start.addYears(1)), 0);
    EXPECT_EQ(rolloutShareAt(OfferRollout{true, 37, {}, 0}, start), 3700);
    // Starts at 10 % and reaches 100 % after ten hours, so 9000 units are spread over 36,000
    // seconds, a quarter of a unit each.
    const OfferRollout growing{true, 10, start, 10};
    // After one hour the share is 1000 + 9000 * 3600 / 36000 = 1900. Fractions are cut off, not
    // rounded: one second gives 1000.25 and so 1000, and one second before the end gives 9999.75
    // and so 9999. The full share appears only when the period is complete, and stays there.
    const std::pair<qint64, int> rows[] = {
        {-3600, 1000}, {0, 1000}, {1, 1000}, {3600, 1900}, {5 * 3600, 5500}, {10 * 3600 - 1, 9999},
        {10 * 3600, 10000}, {400 * 24 * 3600, 10000},
    };
    // Checks that the share never falls from one row to the next, since an installation once
    // included should not drop out again. The rows must stay in ascending order of time for this
    // to mean anything.
    int last = 0;
    for (const auto &[seconds, share] : rows) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(rolloutShareAt(growing, start.addSecs(seconds)), share);
        EXPECT_GE(share, last);
        last = share;
    }
}

// The digest pattern's "$" lets one final line feed through. The record then holds 65 bytes, which can
// never equal a computed digest, so the install refuses such an offer where it compares digests.
TEST_F(OfferTest, DigestWithOneFinalLineFeedPassesThisCheckOnly) {
    const QByteArray digest = test::sampleOfferRelease(now).sha256 + "\n";
    UpdateOffer offer;
    ASSERT_EQ(verdict(signedWith(set("sha256", QString::fromLatin1(digest))), &offer), QString());
    EXPECT_EQ(offer.sha256, digest);
    // The pattern's "$" matches before one final line feed but not before two, so the second one
    // is refused.
    EXPECT_EQ(verdict(signedWith(set("sha256", QString::fromLatin1(digest + "\n")))), kOfferDownloadInvalid);
}

// Every proper prefix of a valid envelope is refused with the signature sentence; none is accepted and
// none crashes.
TEST_F(OfferTest, EveryTruncatedEnvelopeIsRefused) {
    const QByteArray envelope = test::signOfferWithTestKey(validPayload());
    // Begins with the empty envelope and stops one byte short of the whole, which would be
    // accepted. A cut JSON text yields no "format" member, so the rule behind the shared sentence
    // is FormatUnknown.
    for (qsizetype length = 0; length < envelope.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(verdict(envelope.left(length)), kOfferSignatureInvalid);
    }
}

// Every proper prefix of a payload, correctly signed, is refused as incompatible: a cut JSON text reads
// as an empty object.
TEST_F(OfferTest, EveryTruncatedSignedPayloadIsRefused) {
    const QByteArray payloadBytes = offerPayloadBytes(validPayload());
    // Each prefix is signed anew, so the signature is valid and the refusal comes from the
    // payload. Length zero is included: an empty signed payload is refused in the same way.
    for (qsizetype length = 0; length < payloadBytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(verdict(test::signOfferBytesWithTestKey(payloadBytes.left(length))), kOfferIncompatible);
    }
}

// The program's overload reads the real UTC clock: an offer that a clock set a year back accepts is
// refused as expired.
TEST(OfferClock, ProgramPathUsesTheRealUtcClock) {
    const QStringList hosts{QString(test::kTestDownloadHost)};
    // Taken once and used for both halves, so the two offers are exactly one calendar year apart.
    // The small delay until the check reads the clock itself does not matter to the sample's
    // lifetime.
    const QDateTime realNow = QDateTime::currentDateTimeUtc();
    UpdateOffer offer;
    QString message;
    EXPECT_TRUE(verifyOffer(embeddedTrustAnchor(),
                            test::signOfferWithTestKey(offerPayload(test::sampleOfferRelease(realNow))),
                            hosts, offer, &message))
        << message.toStdString();

    const QDateTime yearAgo = realNow.addYears(-1);
    const QByteArray old = test::signOfferWithTestKey(offerPayload(test::sampleOfferRelease(yearAgo)));
    // With the clock set back, the same bytes are accepted, so the refusal that follows can come
    // only from the clock. An accepted offer spans at most 90 calendar days, so one issued around
    // a year ago must have expired by now.
    EXPECT_TRUE(verifyOffer(
        embeddedTrustAnchor(), old, hosts, [&] { return yearAgo; }, offer));
    EXPECT_FALSE(verifyOffer(embeddedTrustAnchor(), old, hosts, offer, &message));
    EXPECT_EQ(message, kOfferExpired);
}

TEST(OfferIntegerRange, Rule) {
    // Besides the two ends of the range, the rows cover values that could slip through a careless
    // conversion. NaN fails every ordered comparison, so a test written as "refuse if below 1 or
    // above the bound" would let it pass. Infinity and the largest double do not fit a qint64, and
    // converting them in C++ before comparing is undefined. true, null and the text "5" are not
    // JSON numbers, even where a conversion would give one.
    const struct {
        const char *name;
        QJsonValue value;
        qint64 bound;
        bool inRange;
    } cases[] = {
        {"lower bound", 1, 10, true},
        {"upper bound", 10, 10, true},
        {"above the bound", 11, 10, false},
        {"zero", 0, 10, false},
        {"negative", -5, 10, false},
        {"fraction", 2.5, 10, false},
        {"integral double", 7.0, 10, true},
        {"infinity", std::numeric_limits<double>::infinity(), kMaxBuildNumber, false},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), kMaxBuildNumber, false},
        {"largest double", std::numeric_limits<double>::max(), std::numeric_limits<qint64>::max(), false},
        {"numeric text", QJsonValue(QStringLiteral("5")), 10, false},
        {"boolean", true, 10, false},
        {"null", QJsonValue::Null, 10, false},
        {"undefined", QJsonValue::Undefined, 10, false},
        {"2^53 - 1 against its own bound", kMaxBuildNumber, kMaxBuildNumber, true},
        {"2^53 against 2^53 - 1", kMaxBuildNumber + 1, kMaxBuildNumber, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isIntegerInRange(c.value, c.bound), c.inRange);
    }
}

} // namespace
} // namespace updater
