#include "publish/offer_writer.h"

#include "tests/support/printers.h"
#include "tests/support/test_key.h"
#include "tests/support/test_offer.h"
#include "trust/offer.h"
#include "trust/signature.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace updater {
namespace {

QString member(const QJsonObject &object, const char *name) {
    return object.value(QLatin1StringView(name)).toString();
}

TEST(OfferWriter, PayloadHoldsTheFixedMembersAndUtcStamps) {
    OfferRelease release = test::sampleOfferRelease(QDateTime::currentDateTimeUtc());
    release.issuedAt = QDateTime::fromString(QStringLiteral("2026-02-01T20:30:00+08:00"), Qt::ISODate);
    release.expiresAt = QDateTime::fromString(QStringLiteral("2026-03-01T00:00:00.900Z"), Qt::ISODate);
    const QJsonObject payload = offerPayload(release);

    EXPECT_EQ(member(payload, "product"), QStringLiteral("orvane"));
    EXPECT_EQ(member(payload, "channel"), QStringLiteral("stable-no-warmup"));
    EXPECT_EQ(member(payload, "platform"), QStringLiteral("windows-x64"));
    EXPECT_EQ(payload.value(QLatin1StringView("protocol")), QJsonValue(1));
    EXPECT_EQ(member(payload, "issuedAt"), QStringLiteral("2026-02-01T12:30:00Z"));
    EXPECT_EQ(member(payload, "expiresAt"), QStringLiteral("2026-03-01T00:00:00Z"));
    EXPECT_EQ(payload.value(QLatin1StringView("build")), QJsonValue(1402));
    EXPECT_EQ(member(payload, "sha256").toLatin1(), release.sha256);
    EXPECT_FALSE(payload.contains(QLatin1StringView("releaseNotes")));

    release.releaseNotes = QStringLiteral("notes");
    EXPECT_EQ(member(offerPayload(release), "releaseNotes"), QStringLiteral("notes"));
}

TEST(OfferWriter, EnvelopeCarriesThePayloadAndAFeedSignature) {
    const QByteArray payloadBytes =
        offerPayloadBytes(offerPayload(test::sampleOfferRelease(QDateTime::currentDateTimeUtc())));
    QByteArray envelope;
    ASSERT_TRUE(signOfferPayload(payloadBytes, test::testSigningKey(), envelope));

    const QJsonObject fields = QJsonDocument::fromJson(envelope).object();
    EXPECT_EQ(fields.size(), 3);
    EXPECT_EQ(member(fields, "format"), QStringLiteral("orvane-update-envelope-v1"));
    const QByteArray payload = decodeStrictBase64(member(fields, "payload").toLatin1());
    const QByteArray signature = decodeStrictBase64(member(fields, "signature").toLatin1());
    EXPECT_EQ(payload, payloadBytes);
    ASSERT_EQ(signature.size(), 64);
    // Signed over the feed prefix (after the release prefix that verifySignature adds), never without it.
    EXPECT_TRUE(verifySignature("orvane-update-feed-v1\n" + payloadBytes, signature));
    EXPECT_FALSE(verifySignature(payloadBytes, signature));

    // The job record's text is the envelope in padded standard Base64.
    const QString record = offerRecordText(envelope);
    EXPECT_EQ(QByteArray::fromBase64(record.toLatin1()), envelope);
    EXPECT_EQ(record.size() % 4, 0);
}

TEST(OfferWriter, UnusableKeySignsNothing) {
    QByteArray envelope = "previous";
    QString message;
    EXPECT_FALSE(signOffer(QJsonObject(), SigningKey(), envelope, &message));
    EXPECT_FALSE(message.isEmpty());
    EXPECT_EQ(envelope, QByteArray("previous"));
}

} // namespace
} // namespace updater
