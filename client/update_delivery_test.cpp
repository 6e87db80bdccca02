// The application's side of a delta update, end to end: the publisher makes a delta from the installed
// 1.0.0 to 1.1.0 and lists it in the signed offer; the library downloads and stages it, and the real
// helper installs the job. A delta that does not stage falls back to the full package.

#include "client/update_delivery.h"

#include "base/digest.h"
#include "client/update_check.h"
#include "job/update_job.h"
#include "package/delta_staging.h"
#include "publish/delta_writer.h"
#include "tests/support/helper_process.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

namespace updater {
namespace {

class UpdateDeliveryTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure()) return;
        deltaPath = feed->base() + QStringLiteral("/publisher/orvane-1.0.0-to-1.1.0.delta");
        ASSERT_TRUE(writeDelta(feed->root(), feed->newRelease(), deltaPath, summary));
    }

    // Lists the delta (these bytes of it) in the offer and serves both.
    void offerDelta(const QByteArray &bytes) {
        DeltaOffer delta{
            summary.fromManifestSha256,
            QUrl(QStringLiteral("https://") + server.host() + QStringLiteral("/1.0.0-to-1.1.0.delta")),
            bytes.size(), sha256Hex(bytes), summary.expandedBytes};
        feed->offer.deltas = {delta};
        publish();
        server.setRoute("/1.0.0-to-1.1.0.delta", test::HttpsRoute::serve(bytes));
    }

    QByteArray deltaBytes() const {
        QFile file(deltaPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Delivers the offer as served, then lets the real helper install it while the stand-in application
    // ends; true once the helper reports success.
    DeliveryDetails deliverAndInstall(DeliveredBy expected, const DeliveryControl &control = {}) {
        DeliveryDetails details;
        deliverAndInstall(expected, control, details);
        return details;
    }

    void deliverAndInstall(DeliveredBy expected, const DeliveryControl &control, DeliveryDetails &details) {
        UpdateOffer offer;
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
        test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
        test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1500");
        test::ChildProcess application;
        ASSERT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe")));
        PreparedJob job;
        QString message;
        ASSERT_TRUE(deliverUpdate(installation(), offer, options, control, application.id(), job, &details,
                                  nullptr, &message))
            << message.toStdString();
        EXPECT_EQ(details.how, expected);
        ASSERT_TRUE(startInstallHelper(job, nullptr, nullptr, &message)) << message.toStdString();
        waitForDetachedHelper(job.jobDirectory);
        QFile result(job.jobDirectory + QStringLiteral("/result.json"));
        ASSERT_TRUE(result.open(QIODevice::ReadOnly));
        EXPECT_EQ(result.readAll(), "{\n    \"message\": \"\",\n    \"success\": true\n}\n");
        EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));
    }

    QString deltaPath;
    DeltaSummary summary;
};

TEST_F(UpdateDeliveryTest, TheInstalledReleasesDeltaIsDeliveredAndInstalled) {
    ASSERT_GT(summary.kept, 0); // the stand-in and the helper are the same in both releases
    offerDelta(deltaBytes());
    EXPECT_EQ(deliverAndInstall(DeliveredBy::Delta).deltaFailure, QString());
}

TEST_F(UpdateDeliveryTest, ADeltaThatDoesNotStageFallsBackToTheFullPackage) {
    QByteArray damaged = deltaBytes();
    damaged[damaged.size() - 2] = char(damaged[damaged.size() - 2] ^ 0x55); // inside the last entry's data
    offerDelta(damaged);
    // Progress names the artefact: the delta's bytes first, then the package's, each up to its own size.
    QList<std::pair<DeliveredBy, qint64>> progress;
    DeliveryControl control;
    control.progress = [&](DeliveredBy artefact, qint64 bytes, qint64 total, qint64) {
        progress.append({artefact, total});
        EXPECT_LE(bytes, total);
    };
    const DeliveryDetails details = deliverAndInstall(DeliveredBy::FullPackage, control);
    // The caller learns why the delta was not used: the sentence of its staging.
    EXPECT_EQ(details.deltaFailure, kDeltaRebuildFailed);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first(), std::make_pair(DeliveredBy::Delta, qint64(damaged.size())));
    EXPECT_EQ(progress.last(), std::make_pair(DeliveredBy::FullPackage, qint64(feed->packageBytes().size())));
    const auto firstPackage = std::find_if(progress.begin(), progress.end(), [](const auto &entry) {
        return entry.first == DeliveredBy::FullPackage;
    });
    EXPECT_TRUE(std::all_of(firstPackage, progress.end(),
                            [](const auto &entry) { return entry.first == DeliveredBy::FullPackage; }));
    // The damaged delta is not kept for another attempt.
    EXPECT_FALSE(QFileInfo::exists(feed->updatesDirectory() + u'/' + QString::fromLatin1(sha256Hex(damaged)) +
                                   QStringLiteral(".package")));
}

// The offer's mirrors are further addresses of the package only: a delta whose own address fails is never
// fetched from them, and the package then comes from its own address.
TEST_F(UpdateDeliveryTest, ADeltaThatDoesNotDownloadIsNotFetchedFromThePackagesMirrors) {
    feed->offer.mirrorUrls = {server.url(QStringLiteral("/mirror/orvane-1.1.0.package"))};
    offerDelta(deltaBytes());
    server.setRoute("/1.0.0-to-1.1.0.delta", test::HttpsRoute::withStatus(503));
    server.setRoute("/mirror/orvane-1.1.0.package", test::HttpsRoute::serve(feed->packageBytes()));
    const DeliveryDetails details = deliverAndInstall(DeliveredBy::FullPackage);
    EXPECT_FALSE(details.deltaFailure.isEmpty());
    for (const QByteArray &request : server.requests())
        EXPECT_FALSE(request.contains("/mirror/")) << request.toStdString();
}

// A player inside a small share takes the release; the publisher then halts it: the player keeps it (the
// check says no update, not "withheld"), and a player outside the share never gets it.
TEST_F(UpdateDeliveryTest, AHaltedReleaseStaysWithThePlayersWhoTookIt) {
    QByteArray id;
    ASSERT_TRUE(readOrCreateInstallationId(installation(), id));
    const int percent = rolloutBucket(id, feed->offer.manifestSha256) / 100 + 1; // just inside
    feed->offer.rollout = OfferRollout{true, percent, {}, 0};
    publish();
    deliverAndInstall(DeliveredBy::FullPackage);
    if (HasFatalFailure()) return;

    feed->offer.rollout = OfferRollout{true, 0, {}, 0};
    publish();
    UpdateCheck check;
    QString message;
    ASSERT_TRUE(checkForUpdate(installation(), options, {}, {}, check, nullptr, &message))
        << message.toStdString();
    EXPECT_FALSE(check.available);
    EXPECT_FALSE(check.withheldByRollout);
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));
}

TEST_F(UpdateDeliveryTest, ADeltaFromAnotherReleaseIsNotChosen) {
    DeltaOffer other{QByteArray(64, 'a'), QUrl(), 1, QByteArray(64, 'b'), 1};
    DeltaOffer mine = other;
    mine.fromManifestSha256 = QByteArray(64, 'c');
    EXPECT_FALSE(chooseDelta({other}, QByteArray(64, 'c')).has_value());
    ASSERT_TRUE(chooseDelta({other, mine}, QByteArray(64, 'c')).has_value());
    EXPECT_EQ(chooseDelta({other, mine}, QByteArray(64, 'c'))->fromManifestSha256, QByteArray(64, 'c'));
}

TEST_F(UpdateDeliveryTest, AFailedDownloadBacksOffAndACancelledOneDoesNot) {
    UpdateOffer offer;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    PreparedJob job;
    DeliveryFailure failure = DeliveryFailure::FailedBefore;
    QString message;

    // A download the application cancels while the server holds it.
    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::stall(feed->packageBytes(), 10));
    DeliveryControl cancel;
    cancel.cancelled = [] { return true; };
    EXPECT_FALSE(
        deliverUpdate(installation(), offer, options, cancel, 4242, job, nullptr, &failure, &message));
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("download-cancelled"));
    EXPECT_EQ(readUpdatePolicy(installation()).attempt.failures, 0);

    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::withStatus(503));
    EXPECT_FALSE(deliverUpdate(installation(), offer, options, {}, 4242, job, nullptr, &failure, &message));
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("download-failed"));
    const AttemptFailures attempt = readUpdatePolicy(installation()).attempt;
    EXPECT_EQ(attempt.failures, 1);
    EXPECT_EQ(attempt.stage, AttemptStage::Download);
    EXPECT_EQ(attempt.message, message);

    publish();
    DeliveryDetails details;
    EXPECT_FALSE(deliverUpdate(installation(), offer, options, {}, 4242, job, &details, &failure, &message));
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("backing-off"));
    EXPECT_EQ(details.judgement.attempt.failures, 1);
    EXPECT_EQ(message, kBackingOff.arg(15));
}

} // namespace
} // namespace updater
