/*
 * Makes a sample release description and wraps offer payloads in envelopes signed with the test
 * key; the object form is turned into bytes first and then takes the byte form's path.
 */
#include "tests/support/test_offer.h"

#include "base/digest.h"
#include "tests/support/test_key.h"

#include <gtest/gtest.h>

namespace updater::test {

OfferRelease sampleOfferRelease(const QDateTime &now) {
    OfferRelease release;
    release.version = QStringLiteral("1.4.2");
    release.build = 1402;
    release.sizeBytes = 52428800;
    release.expandedBytes = 157286400;
    release.downloadUrl =
        QStringLiteral("https://") + kTestDownloadHost + QStringLiteral("/orvane-1.4.2.pkg");
    // Digests of short fixed texts, not of a real package: the sample describes a download of 50
    // MiB (50 * 1048576 = 52428800) that no file here backs.
    release.sha256 = sha256Hex("sample package");
    release.manifestSha256 = sha256Hex("sample release manifest");
    release.issuedAt = now.addSecs(-3600);
    release.expiresAt = now.addDays(30);
    return release;
}

QByteArray signOfferBytesWithTestKey(const QByteArray &payloadBytes) {
    QByteArray envelope;
    QString message;
    if (!signOfferPayload(payloadBytes, testSigningKey(), envelope, &message))
        ADD_FAILURE() << "signing an offer with the test key: " << message.toStdString();
    return envelope;
}

QByteArray signOfferWithTestKey(const QJsonObject &payload) {
    return signOfferBytesWithTestKey(offerPayloadBytes(payload));
}

} // namespace updater::test
