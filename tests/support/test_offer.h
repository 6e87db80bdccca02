#pragma once
// Offers signed with the committed test key, made the publisher's way (publish/offer_writer.h).

#include "publish/offer_writer.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QLatin1StringView>

namespace updater::test {

// The host that sampleOfferRelease downloads from; allow it in the update source.
inline constexpr QLatin1StringView kTestDownloadHost{"downloads.example.com"};

// A release description that verifyOffer accepts at `now` with kTestDownloadHost allowed: version
// 1.4.2, build 1402, issued an hour before now, expiring 30 days after now.
OfferRelease sampleOfferRelease(const QDateTime &now);

// The envelope of these payload bytes or this payload object, signed with the test key. A signing
// failure fails the calling test.
QByteArray signOfferBytesWithTestKey(const QByteArray &payloadBytes);
QByteArray signOfferWithTestKey(const QJsonObject &payload);

} // namespace updater::test
