// Checking the feed against a real HTTPS server on a loopback address: the answers "update" and "no
// update", and every way the fetch itself is refused.

#include "client/update_check.h"

#include "client/https_fetch.h"
#include "client/installation_id.h"
#include "client/update_delivery.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::HttpsRoute;

class UpdateCheckTest : public test::ClientTest {
  protected:
    // Loads the source and the installed manifest afresh from the feed fixture, then uses the
    // overload that knows no installation, so the rollout plays no part in tests that call this
    // helper. A refused fixture is reported as a failure of its own, since a bare false would look
    // like the refusal that many tests expect.
    bool check(UpdateCheck &result, QString *message, CheckFailure *failure = nullptr,
               const std::function<bool()> &cancelled = {}) {
        UpdateSource source;
        VerifiedManifest installed;
        if (!loadUpdateSource(QJsonDocument(feed->source()).toJson(), source) ||
            !readInstalledManifest(feed->root(), installed)) {
            ADD_FAILURE() << "fixture source or installed manifest refused";
            return false;
        }
        return checkForUpdate(source, installed, options, cancelled, result, failure, message);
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

// Both numbers have to rise for an offer to count as newer. Against the installed 1.0.0 with build
// 100, the last two rows raise only one of them: build 101 with the same version, and version
// 1.0.1 with the same build.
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
        publish();
        UpdateCheck result;
        // Preset to the wrong answer, so that the false expected below must have been written by
        // the check.
        result.available = true;
        QString message;
        ASSERT_TRUE(check(result, &message)) << message.toStdString();
        EXPECT_FALSE(result.available);
        EXPECT_EQ(result.offer.version, row.version);
    }
}

// The check that knows the installation places it in the offer's rollout: a halted offer is withheld and
// not delivered (nothing is downloaded), a share just above its bucket lets it in, one at its bucket keeps
// it out; the application's terms are reported as signed.
TEST_F(UpdateCheckTest, TheRolloutShareDecidesWhetherThisInstallationTakesTheOffer) {
    const auto checkHere = [&](UpdateCheck &result) {
        QString message;
        // Only printed when the check fails. A fault of the installation's own source or manifest
        // writes no code, so the printed name would then still be this preset.
        CheckFailure failure = CheckFailure::Cancelled;
        const bool ok = checkForUpdate(installation(), options, {}, {}, result, &failure, &message);
        EXPECT_TRUE(ok) << message.toStdString() << " " << failureCodeName(failure).data();
        return ok;
    };
    // The second value is the share in percent, and 0 halts the release.
    feed->offer.rollout = OfferRollout{true, 0, {}, 0};
    publish();
    UpdateCheck halted;
    ASSERT_TRUE(checkHere(halted));
    EXPECT_FALSE(halted.available);
    EXPECT_TRUE(halted.withheldByRollout);
    EXPECT_EQ(halted.rolloutShare, 0);

    // The withheld offer is handed to deliverUpdate all the same, to show that delivery judges the
    // share itself and does not depend on the caller having looked at available.
    PreparedJob job;
    DeliveryDetails details;
    DeliveryFailure failure = DeliveryFailure::FailedBefore;
    QString message;
    EXPECT_FALSE(
        deliverUpdate(installation(), halted.offer, options, {}, 4242, job, &details, &failure, &message));
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("rollout-withheld"));
    EXPECT_EQ(message, kRolloutWithheld.arg(QStringLiteral("1.1.0")));
    EXPECT_TRUE(details.rollout.withheld);
    EXPECT_TRUE(QDir(feed->updatesDirectory())
                    .entryList({QStringLiteral("*.package"), QStringLiteral("*.partial")}, QDir::Files)
                    .isEmpty());
    EXPECT_EQ(readUpdatePolicy(installation()).attempt.failures, 0); // a withheld offer is no failure

    QByteArray id;
    ASSERT_TRUE(readOrCreateInstallationId(installation(), id));
    // The bucket depends on the installation's id and the offer's manifest digest, not on the
    // share, so one value serves all the rows that are published below.
    const int bucket = rolloutBucket(id, feed->offer.manifestSha256);
    // The bucket counts hundredths of a percent while the offer states whole percents. A bucket of
    // 4237, for example, gives rows of 42, 43 and 100 percent: a share of 4200 leaves it out, 4300
    // lets it in, and 10000 is everyone. A bucket of exactly 4200 is still out at 42 percent,
    // because the share must be greater than the bucket.
    const struct {
        int percent;
        bool available;
    } rows[] = {{bucket / 100, false}, {bucket / 100 + 1, true}, {100, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.percent);
        feed->offer.rollout = OfferRollout{true, row.percent, {}, 0};
        publish();
        UpdateCheck result;
        ASSERT_TRUE(checkHere(result));
        EXPECT_EQ(result.available, row.available);
        EXPECT_EQ(result.withheldByRollout, !row.available);
        EXPECT_EQ(result.rolloutShare, row.percent * 100);
    }

    // Without rollout terms the share is the whole scale. The installed 1.0.0 is below the minimum
    // 1.0.1 and the offer is critical, yet the check only passes both terms on and answers as for
    // any newer offer.
    feed->offer.rollout = {};
    feed->offer.critical = true;
    feed->offer.minimumVersion = QStringLiteral("1.0.1");
    publish();
    UpdateCheck terms;
    ASSERT_TRUE(checkHere(terms));
    EXPECT_TRUE(terms.available);
    EXPECT_EQ(terms.rolloutShare, kRolloutScale);
    EXPECT_TRUE(terms.offer.critical);
    EXPECT_EQ(terms.offer.minimumVersion, QStringLiteral("1.0.1"));
}

// A halted release never leaves an installation that has it: its offer is no update there, not a
// withheld one, and nothing is taken away.
TEST_F(UpdateCheckTest, AHaltedReleaseStaysWhereItIsInstalled) {
    // These are the installed release's own version and build. The comparison already answers "not
    // newer", so the share of 0 is never judged and withheldByRollout stays false.
    feed->offer.version = QStringLiteral("1.0.0");
    feed->offer.build = 100;
    feed->offer.rollout = OfferRollout{true, 0, {}, 0};
    publish();
    UpdateCheck result;
    QString message;
    ASSERT_TRUE(checkForUpdate(installation(), options, {}, {}, result, nullptr, &message))
        << message.toStdString();
    EXPECT_FALSE(result.available);
    EXPECT_FALSE(result.withheldByRollout);
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.0.0"));
}

TEST_F(UpdateCheckTest, ARedirectWithinTheAllowedHostsIsFollowed) {
    // The target is a path alone, so the host stays the allowed one. The envelope is served at the
    // new path only, which means that an available update proves the redirect was followed.
    server.setRoute("/feed.json", HttpsRoute::redirect("/moved/feed.json"));
    server.setRoute("/moved/feed.json", HttpsRoute::serve(feed->envelope()));
    UpdateCheck result;
    QString message;
    ASSERT_TRUE(check(result, &message)) << message.toStdString();
    EXPECT_TRUE(result.available);
}

TEST_F(UpdateCheckTest, RefusedFetchesEndWithTheirReason) {
    const QByteArray host = server.host().toLatin1();
    // The feed's whole fetch may take 4 s (beyond the stall limit) plus the envelope cap's time at 1 MiB/s.
    options.totalTimeAllowanceMs = 4000;
    options.minimumBytesPerSecond = 1024 * 1024;
    // Bytes times 1000 divided by bytes per second gives milliseconds: at this rate each MiB of
    // the cap adds 1000 ms to the allowance of 4000 ms.
    const qint64 boundMs = options.totalTimeAllowanceMs + kMaxEnvelopeSize * 1000 / options.minimumBytesPerSecond;
    HttpsRoute gzip = HttpsRoute::serve(feed->envelope());
    // The body stays plain JSON, so the header alone has to bring about the refusal.
    gzip.extraHeaders = "Content-Encoding: gzip\r\n";
    const struct {
        const char *name;
        HttpsRoute route;
        // When false, the client's list of authorities is emptied for this row, and the server's
        // certificate then has no issuer the client knows.
        bool trustTestCa;
        // The highest TLS version the server will speak; 0 sets no limit.
        int maximumTlsVersion;
        QString message;
        CheckFailure failure;
    } cases[] = {
        {"redirect to http", HttpsRoute::redirect("http://" + host + "/feed.json"), true, 0, kRedirectRefused,
         CheckFailure::RedirectRefused},
        {"redirect to a host not allowed", HttpsRoute::redirect("https://127.0.0.2/feed.json"), true, 0,
         kRedirectRefused, CheckFailure::RedirectRefused},
        {"redirect to another port", HttpsRoute::redirect("https://" + host + ":8443/f"), true, 0,
         kRedirectRefused, CheckFailure::RedirectRefused},
        {"server stops sending", HttpsRoute::stall("{\"format\": ", 3), true, 0, kServerStalled,
         CheckFailure::Stalled},
        {"feed dripped at a byte a second", HttpsRoute::drip(feed->envelope(), 1000), true, 0, kTransferTooSlow,
         CheckFailure::TotalTime},
        {"a 1 GiB header line", HttpsRoute::hugeHeader(qint64(1) << 30), true, 0, kHeaderTooLarge,
         CheckFailure::HeaderTooLarge},
        {"Content-Encoding gzip", gzip, true, 0, kEncodingRefused, CheckFailure::EncodingRefused},
        {"TLS 1.1 only", HttpsRoute::serve(feed->envelope()), true, TLS1_1_VERSION, kTlsRefused,
         CheckFailure::TlsVersion},
#ifndef Q_OS_WIN
        {"cut before the end", HttpsRoute::cut(feed->envelope(), 20), true, 0, kConnectionReset,
         CheckFailure::ConnectionReset},
#else
        // The Windows test server waits for the client to close after its TLS close (see the server), and
        // the platform's TLS does not report a peer's TLS close: the stall limit ends the check first.
        {"cut before the end", HttpsRoute::cut(feed->envelope(), 20), true, 0, kServerStalled,
         CheckFailure::Stalled},
#endif
        {"not found", HttpsRoute::withStatus(404), true, 0, kBadStatus + QStringLiteral("404"),
         CheckFailure::BadStatus},
        {"certificate of an unknown authority", HttpsRoute::serve(feed->envelope()), false, 0, kTlsFailed,
         CheckFailure::Certificate},
        {"feed above the envelope cap", HttpsRoute::serve(QByteArray(kMaxEnvelopeSize + 4096, ' ')), true, 0,
         kOfferTooLarge, CheckFailure::OfferTooLarge},
        {"feed not signed", HttpsRoute::serve("{\"format\": \"orvane-update-envelope-v1\"}"), true, 0,
         kOfferSignatureInvalid, CheckFailure::OfferSignatureInvalid},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // The rows share one server and one set of options, so whatever a row changes must be put
        // back before the next, or that one would fail for the wrong reason. The checks in this
        // loop are EXPECT and not ASSERT, so a failing row still reaches the lines that restore
        // the TLS limit and the authorities.
        server.setRoute("/feed.json", row.route);
        server.setMaximumTlsVersion(row.maximumTlsVersion);
        if (!row.trustTestCa) options.caCertificates.clear();
        UpdateCheck result;
        // A marker in the result: finding it again after the refusal shows that the check did not
        // assign its output.
        result.offer.version = QStringLiteral("untouched");
        QString message;
        CheckFailure failure{};
        QElapsedTimer clock;
        clock.start();
        EXPECT_FALSE(check(result, &message, &failure));
        // The dripped feed is the row that needs this bound: its bytes keep arriving, so the stall
        // limit does not end it and only the total time does. The 2000 ms are slack on top of the
        // computed limit.
        EXPECT_LT(clock.elapsed(), boundMs + 2000);
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(failure, row.failure) << failureCodeName(failure).data();
        server.setMaximumTlsVersion(0);
        EXPECT_EQ(result.offer.version, QStringLiteral("untouched"));
        options.caCertificates = server.certificates().caCertificates();
    }
    // No redirect was followed to a refused address: only the feed path itself was ever asked for.
    for (const QByteArray &request : server.requests())
        EXPECT_TRUE(request.startsWith("GET /feed.json ")) << request.toStdString();
}

TEST_F(UpdateCheckTest, ACertificateForAnotherAddressIsToldApartFromAnUntrustedOne) {
    server.useCertificatesFor(QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(server.certificates().isValid());
    // The new certificate's authority is made known to the client, which leaves the address as the
    // only thing wrong with it. Without this line the check could end at the unknown authority and
    // never show the host name reason.
    options.caCertificates = server.certificates().caCertificates();
    UpdateCheck result;
    QString message;
    CheckFailure failure{};
    EXPECT_FALSE(check(result, &message, &failure));
    EXPECT_EQ(message, kHostNameMismatch);
    EXPECT_EQ(failure, CheckFailure::HostName);
}

TEST_F(UpdateCheckTest, AChunkedFeedIsReadAndAMalformedOneRefused) {
    HttpsRoute chunked = HttpsRoute::serve(feed->envelope());
    // In pieces of 100 bytes the envelope reaches the client between chunk headers. These must be
    // stripped and the pieces joined exactly, or the signature would not verify.
    chunked.chunkBytes = 100;
    server.setRoute("/feed.json", chunked);
    UpdateCheck result;
    QString message;
    ASSERT_TRUE(check(result, &message)) << message.toStdString();
    EXPECT_TRUE(result.available);

    // "zz" stands where a hexadecimal chunk size belongs, so decoding must fail at the very first
    // line. The encoding header is added by hand and the length left out, so that the body is read
    // as chunks.
    HttpsRoute malformed = HttpsRoute::serve("zz\r\n{}\r\n0\r\n\r\n");
    malformed.extraHeaders = "Transfer-Encoding: chunked\r\n";
    malformed.sendLength = false;
    server.setRoute("/feed.json", malformed);
    CheckFailure failure{};
    EXPECT_FALSE(check(result, &message, &failure));
    EXPECT_EQ(message, kBadResponse);
    EXPECT_EQ(failure, CheckFailure::BadResponse);
}

TEST_F(UpdateCheckTest, ACheckCanBeCancelledWhileTheServerHoldsIt) {
    server.setRoute("/feed.json", HttpsRoute::drip(feed->envelope(), 1000));
    QElapsedTimer clock;
    clock.start();
    UpdateCheck result;
    QString message;
    CheckFailure failure{};
    // At one byte a second the envelope cannot arrive within the 2000 ms allowed below, so only
    // the hook, true after 300 ms, can end the check with this code in time.
    EXPECT_FALSE(check(result, &message, &failure, [&] { return clock.elapsed() > 300; }));
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(message, kCheckCancelled);
    EXPECT_EQ(failure, CheckFailure::Cancelled);
}

} // namespace
} // namespace updater
