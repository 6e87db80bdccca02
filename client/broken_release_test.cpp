// A release that fails to start, end to end with the real helper: it is installed once, rolled back once,
// and neither downloaded nor installed again by itself; an explicit retry installs it again, a newer
// release is delivered at once; the recovery directory plus "updates" stay within the bound that
// client/update_cleanup.h states, through success, rollback, repeated rollback and a preparation cut short.

#include "client/failed_releases.h"
#include "client/next_start.h"
#include "client/update_cleanup.h"
#include "client/update_delivery.h"

#include "base/digest.h"
#include "base/release_channel.h"
#include "publish/manifest_builder.h"
#include "publish/package_writer.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/test_key.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

namespace updater {
namespace {

qint64 treeBytes(const QString &directory) {
    qint64 total = 0;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// The job directories (token names) in the recovery directory.
QStringList jobsIn(const QString &recovery) {
    QStringList jobs;
    for (const QString &name : QDir(recovery).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        jobs.append(name);
    return jobs;
}

class BrokenReleaseTest : public test::ClientTest {
  protected:
    // Delivers the offer as served and hands it over while the stand-in application ends; the new
    // release behaves as mode says. Returns the job directory once its helper has ended.
    QString deliverAndInstall(const QByteArray &mode) {
        UpdateOffer offer;
        EXPECT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
        test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
        test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1500");
        test::ScopedEnvironmentVariable behaviour("ORVANE_STANDIN_MODE", mode);
        test::ChildProcess application;
        EXPECT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe")));
        PreparedJob job;
        QString message;
        EXPECT_TRUE(deliverUpdate(installation(), offer, options, {}, application.id(), job, nullptr, nullptr,
                                  &message))
            << message.toStdString();
        EXPECT_TRUE(startInstallHelper(job, nullptr, nullptr, &message)) << message.toStdString();
        waitForDetachedHelper(job.jobDirectory);
        peakCheck();
        return job.jobDirectory;
    }

    UpdateReport nextStart() {
        UpdateReport report;
        QString message;
        NextStartOptions waits;
        waits.helperWaitMs = 500;
        EXPECT_TRUE(inspectUpdateJobs(installation(), {}, waits, report, &message)) << message.toStdString();
        peakCheck();
        return report;
    }

    int packageRequests(const QByteArray &path) const {
        return int(std::count_if(server.requests().begin(), server.requests().end(),
                                 [&](const QByteArray &request) { return request.contains(path); }));
    }

    // Publishes release 1.2.0 (1.1.0 with another readme) and offers it.
    void offerNewerRelease() {
        const QString release = feed->base() + QStringLiteral("/publisher/orvane-1.2.0");
        const QString package = feed->base() + QStringLiteral("/publisher/orvane-1.2.0.package");
        ASSERT_TRUE(test::copyTree(feed->newRelease(), release));
        QFile readme(release + QStringLiteral("/readme.txt"));
        ASSERT_TRUE(readme.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                    readme.write("Orvane 1.2.0\n") > 0);
        readme.close();
        ASSERT_TRUE(publishReleaseManifest(release, {QStringLiteral("1.2.0"), 120, QString(releaseChannel)},
                                           test::testSigningKey()));
        PackageSummary summary;
        ASSERT_TRUE(writePackage(release, package, summary));
        feed->offer.version = QStringLiteral("1.2.0");
        feed->offer.build = 120;
        feed->offer.sizeBytes = summary.sizeBytes;
        feed->offer.expandedBytes = summary.expandedBytes;
        feed->offer.sha256 = summary.sha256;
        feed->offer.manifestSha256 = fileSha256Hex(release + QStringLiteral("/release-manifest.json"));
        feed->offer.downloadUrl =
            QStringLiteral("https://") + server.host() + QStringLiteral("/orvane-1.2.0.package");
        publish();
        QFile bytes(package);
        ASSERT_TRUE(bytes.open(QIODevice::ReadOnly));
        server.setRoute("/orvane-1.2.0.package", test::HttpsRoute::serve(bytes.readAll()));
        largestRelease = std::max(largestRelease, treeBytes(release));
        largestPackage = std::max(largestPackage, summary.sizeBytes);
    }

    // The bound of client/update_cleanup.h with these releases: 3·R + L + 2·B + 2·H + max(P, D), plus
    // the records (job, result, lock, markers, the policy record) of at most three jobs.
    qint64 bound() const {
        const qint64 records = 3 * 64 * 1024;
        return 3 * largestRelease + 2 * dataBytes + 2 * helperBytes + largestPackage + records;
    }

    qint64 diskUse() const {
        return treeBytes(feed->recoveryDirectory()) + treeBytes(feed->updatesDirectory());
    }

    void peakCheck() {
        const qint64 use = diskUse();
        peak = std::max(peak, use);
        EXPECT_LE(use, bound()) << "recovery directory plus updates";
    }

    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure()) return;
        largestRelease = std::max(treeBytes(feed->root()), treeBytes(feed->newRelease()));
        largestPackage = feed->offer.sizeBytes;
        dataBytes = treeBytes(feed->dataFolder());
        helperBytes = QFileInfo(feed->root() + QStringLiteral("/orvane-updater.exe")).size();
    }

    qint64 largestRelease = 0, largestPackage = 0, dataBytes = 0, helperBytes = 0, peak = 0;
};

TEST_F(BrokenReleaseTest, IsInstalledOnceRolledBackOnceAndNotTriedAgainUntilRetriedOrSuperseded) {
    UpdateOffer broken;
    ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, broken));

    // Installed once; it exits without confirming its start, and the helper rolls back.
    const QString failedJob = deliverAndInstall("exit");
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.0.0"));
    EXPECT_EQ(packageRequests("/orvane-1.1.0.package"), 1);

    // The next start learns of it, remembers the release, and the failed release's download goes.
    UpdateReport report = nextStart();
    EXPECT_EQ(report.outcome, UpdateOutcome::RolledBack);
    EXPECT_EQ(report.jobDirectory, failedJob);
    EXPECT_FALSE(report.message.isEmpty());
    EXPECT_FALSE(
        QFileInfo::exists(downloadedPackagePath(feed->updatesDirectory(), DownloadTarget::package(broken))));
    EXPECT_TRUE(QFileInfo::exists(failedJob + QStringLiteral("/failed-version"))); // kept for diagnosis
    const UpdatePolicyRecord policy = readUpdatePolicy(installation());
    ASSERT_EQ(policy.failedReleases.size(), 1);
    EXPECT_EQ(policy.failedReleases[0].manifestSha256, broken.manifestSha256);
    EXPECT_EQ(policy.failedReleases[0].version, QStringLiteral("1.1.0"));
    EXPECT_EQ(policy.failedReleases[0].message, report.message);

    // The same offer again, at later starts: refused as failed before, nothing fetched or prepared.
    for (int start = 0; start < 3; ++start) {
        PreparedJob job;
        DeliveryDetails details;
        DeliveryFailure failure = DeliveryFailure::DownloadFailed;
        QString message;
        EXPECT_FALSE(
            deliverUpdate(installation(), broken, options, {}, 4242, job, &details, &failure, &message));
        EXPECT_EQ(failure, DeliveryFailure::FailedBefore);
        EXPECT_EQ(failureCodeName(failure), QLatin1StringView("failed-before"));
        EXPECT_EQ(message, kFailedBefore.arg(QStringLiteral("1.1.0")));
        EXPECT_EQ(details.judgement.failedRelease.message, report.message);
        EXPECT_EQ(nextStart().outcome, UpdateOutcome::None);
    }
    EXPECT_EQ(packageRequests("/orvane-1.1.0.package"), 1);
    EXPECT_EQ(jobsIn(feed->recoveryDirectory()), QStringList{QFileInfo(failedJob).fileName()});

    // The application asks explicitly: installed (and rolled back) again, and only the newest failed job
    // stays.
    ASSERT_TRUE(allowRetry(installation(), broken.manifestSha256));
    const QString failedAgain = deliverAndInstall("exit");
    EXPECT_EQ(packageRequests("/orvane-1.1.0.package"), 2);
    EXPECT_FALSE(QFileInfo::exists(failedJob)); // the next attempt removed the earlier failed job
    EXPECT_EQ(nextStart().outcome, UpdateOutcome::RolledBack);
    EXPECT_EQ(jobsIn(feed->recoveryDirectory()), QStringList{QFileInfo(failedAgain).fileName()});

    // A newer release is delivered at once and installs.
    offerNewerRelease();
    const QString updated = deliverAndInstall("confirm");
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.2.0"));
    EXPECT_FALSE(QFileInfo::exists(failedAgain));
    CleanupResult cleanup;
    QString message;
    ASSERT_TRUE(cleanUpAfterUpdate(installation(), QFileInfo(updated).fileName(), cleanup, &message))
        << message.toStdString();
    EXPECT_EQ(jobsIn(feed->recoveryDirectory()), QStringList{QFileInfo(updated).fileName()});
    EXPECT_LE(peak, bound());
    RecordProperty("peakDiskUse", std::to_string(peak));
    RecordProperty("diskBound", std::to_string(bound()));
}

TEST_F(BrokenReleaseTest, APreparationCutShortStaysWithinTheBoundAndIsRemovedByTheNextAttempt) {
    // What a kill during staging leaves: a job directory without a record, half a release in its staging.
    const QString cut = feed->recoveryDirectory() + QStringLiteral("/0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(test::copyTree(feed->newRelease(), cut + QStringLiteral("/.ready-staging")));
    ASSERT_TRUE(QFile::remove(cut + QStringLiteral("/.ready-staging/readme.txt")));
    peakCheck();
    const QString job = deliverAndInstall("confirm");
    EXPECT_FALSE(QFileInfo::exists(cut));
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));
    EXPECT_EQ(jobsIn(feed->recoveryDirectory()), QStringList{QFileInfo(job).fileName()});
}

} // namespace
} // namespace updater
