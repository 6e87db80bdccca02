// Checking the feed against a real HTTPS server on a loopback address: the answers "update" and "no
// update", and every way the fetch itself is refused.

#include "client/update_check.h"

#include "client/https_fetch.h"
#include "tests/support/printers.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::HttpsRoute;

class UpdateCheckTest : public test::ClientTest {
  protected:
    // The source and the installed manifest are loaded anew on each call, from the fixture's
    // current state, as a client would read them from disk.
    bool check(UpdateCheck &result, QString *message) {
        UpdateSource source;
        ReleaseManifest installed;
        if (!loadUpdateSource(QJsonDocument(feed->source()).toJson(), source) ||
            !readInstalledManifest(feed->root(), installed)) {
            // A bare false would look like the refusal that some tests expect, so trouble with the
            // fixture is recorded as a failure of its own.
            ADD_FAILURE() << "fixture source or installed manifest refused";
            return false;
        }
        return checkForUpdate(source, installed, options, result, message);
    }
};

TEST_F(UpdateCheckTest, ANewerSignedOfferIsAnUpdate) {
    UpdateCheck result;
    QString message;
    ASSERT_TRUE(check(result, &message)) << message.toStdString();
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.offer.version, QStringLiteral("1.1.0"));
    EXPECT_EQ(result.offer.sha256, feed->offer.sha256);
    EXPECT_TRUE(message.isEmpty());
}

// The installed release is 1.0.0 with build 100. The last two rows raise one of the two values and
// leave the other equal, which shows that both must be higher: build 101 with version 1.0.0 is no
// update, nor is 1.0.1 with build 100.
TEST_F(UpdateCheckTest, AnOfferThatIsNotNewerIsNoUpdate) {
    const struct {
        const char *name;
        QString version;
        qint64 build;
    } cases[] = {
        {"older version and build", QStringLiteral("0.9.0"), 90},
        {"same version and build", QStringLiteral("1.0.0"), 100},
        {"higher build, same version", QStringLiteral("1.0.0"), 101},
        {"higher version, same build", QStringLiteral("1.0.1"), 100},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        feed->offer.version = row.version;
        feed->offer.build = row.build;
        // The server has to serve the changed offer before check fetches it.
        publish();
        UpdateCheck result;
        // Starts as true, so the expectation below holds only if the call really assigned false.
        result.available = true;
        QString message;
        ASSERT_TRUE(check(result, &message)) << message.toStdString();
        EXPECT_FALSE(result.available);
        EXPECT_EQ(result.offer.version, row.version);
    }
}

TEST_F(UpdateCheckTest, ARedirectWithinTheAllowedHostsIsFollowed) {
    // The target is a relative address, which resolves to the same host and port and so stays
    // within the allowed hosts.
    server.setRoute("/feed.json", HttpsRoute::redirect("/moved/feed.json"));
    server.setRoute("/moved/feed.json", HttpsRoute::serve(feed->envelope()));
    UpdateCheck result;
    QString message;
    ASSERT_TRUE(check(result, &message)) << message.toStdString();
    EXPECT_TRUE(result.available);
}

// The rows cover refusals from two stages. Redirects, the stall, the status and the certificate
// end the fetch, and its sentence must come through unchanged. The oversized and the unsigned feed
// reach verifyOffer, whose own sentence is expected; the oversized one exceeds the cap by 4096
// bytes, so the transfer is stopped before its end.
TEST_F(UpdateCheckTest, RefusedFetchesEndWithTheirReason) {
    const QByteArray host = server.host().toLatin1();
    const struct {
        const char *name;
        HttpsRoute route;
        bool trustTestCa;
        QString message;
    } cases[] = {
        {"redirect to http", HttpsRoute::redirect("http://" + host + "/feed.json"), true, kRedirectRefused},
        {"redirect to a host not allowed", HttpsRoute::redirect("https://127.0.0.2/feed.json"), true,
         kRedirectRefused},
        {"redirect to another port", HttpsRoute::redirect("https://" + host + ":8443/f"), true,
         kRedirectRefused},
        {"server stops sending", HttpsRoute::stall("{\"format\": ", 3), true, kServerStalled},
        {"not found", HttpsRoute::withStatus(404), true, kBadStatus + QStringLiteral("404")},
        {"certificate of an unknown authority", HttpsRoute::serve(feed->envelope()), false, kTlsFailed},
        {"feed above the envelope cap", HttpsRoute::serve(QByteArray(kMaxEnvelopeSize + 4096, ' ')), true,
         kOfferTooLarge},
        {"feed not signed", HttpsRoute::serve("{\"format\": \"orvane-update-envelope-v1\"}"), true,
         kOfferSignatureInvalid},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        server.setRoute("/feed.json", row.route);
        // Without the test authority the server's certificate has no trusted root, so the TLS
        // handshake fails although the feed itself is valid.
        if (!row.trustTestCa) options.caCertificates.clear();
        UpdateCheck result;
        // A marker that would be overwritten if a refused check still assigned its result.
        result.offer.version = QStringLiteral("untouched");
        QString message;
        EXPECT_FALSE(check(result, &message));
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(result.offer.version, QStringLiteral("untouched"));
        // Put back after each row; otherwise the rows after the certificate case would fail on TLS
        // instead of on their own reason.
        options.caCertificates = server.certificates().caCertificates();
    }
    // No redirect was followed to a refused address: only the feed path itself was ever asked for.
    for (const QByteArray &request : server.requests())
        EXPECT_TRUE(request.startsWith("GET /feed.json ")) << request.toStdString();
}

} // namespace
} // namespace updater
