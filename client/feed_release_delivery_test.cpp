// A feed directory written by the publisher's release command, served as it is by a web server, taken by
// the application's side end to end: the installed release updates by the delta the feed made against it,
// any other release by the package, and the real helper installs what was delivered.

#include "client/update_delivery.h"

#include "base/digest.h"
#include "publish/feed_release.h"
#include "publish/publish_tool.h"
#include "tests/support/helper_process.h"
#include "tests/support/install_job.h"
#include "tests/support/processes.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace updater {
namespace {

class FeedReleaseDeliveryTest : public test::ClientTest {
  protected:
    QString feedDirectory() const { return feed->base() + QStringLiteral("/feed"); }

    // Runs the release command on a copy of the release at tree (the command signs what it publishes).
    void release(const QString &tree, const QString &version, qint64 build) {
        const QString copy = feed->base() + QStringLiteral("/publisher/release-") + version;
        QDirIterator files(tree, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const QString target = copy + path.mid(tree.size());
            ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()) && QFile::copy(path, target));
        }
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        const int exitCode = runPublishTool(
            {QStringLiteral("release"), QStringLiteral("--key"),
             test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem")), QStringLiteral("--version"),
             version, QStringLiteral("--build"), QString::number(build), QStringLiteral("--source"),
             QString::fromUtf8(QJsonDocument(feed->source()).toJson()), QStringLiteral("--base-url"),
             server.url(QStringLiteral("/orvane/")), copy, feedDirectory()},
            outStream, errStream);
        errStream.flush();
        ASSERT_EQ(exitCode, kPublishDone) << err.toStdString();
    }

    // Serves every file of the feed directory below "/orvane/" and returns the feed's verified offer.
    UpdateOffer serveFeed() {
        const QDir directory(feedDirectory());
        for (const QString &name : directory.entryList(QDir::Files)) {
            QFile file(directory.filePath(name));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            server.setRoute("/orvane/" + name.toUtf8(), test::HttpsRoute::serve(file.readAll()));
        }
        UpdateOffer offer;
        QString message;
        QFile envelope(directory.filePath(kFeedEnvelopeFileName));
        EXPECT_TRUE(envelope.open(QIODevice::ReadOnly));
        EXPECT_TRUE(verifyOffer(embeddedTrustAnchor(), envelope.readAll(), {server.host()}, offer, &message))
            << message.toStdString();
        return offer;
    }

    // Delivers the served offer to the installation and lets the real helper install it.
    void deliverAndInstall(const UpdateOffer &offer, DeliveredBy expected) {
        test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
        test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1500");
        test::ChildProcess application;
        ASSERT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe")));
        PreparedJob job;
        DeliveryDetails details;
        QString message;
        ASSERT_TRUE(deliverUpdate(installation(), offer, options, {}, application.id(), job, &details, nullptr,
                                  &message))
            << message.toStdString();
        EXPECT_EQ(details.how, expected);
        ASSERT_TRUE(startInstallHelper(job, nullptr, nullptr, &message)) << message.toStdString();
        waitForDetachedHelper(job.jobDirectory);
        EXPECT_EQ(test::releaseVersionOf(feed->root()), offer.version);
    }
};

TEST_F(FeedReleaseDeliveryTest, TheInstalledReleaseTakesItsDeltaFromTheFeed) {
    release(feed->root(), QStringLiteral("1.0.0"), 100);
    release(feed->newRelease(), QStringLiteral("1.1.0"), 110);
    deliverAndInstall(serveFeed(), DeliveredBy::Delta);
}

TEST_F(FeedReleaseDeliveryTest, AReleaseTheFeedNeverHadTakesThePackage) {
    release(feed->root(), QStringLiteral("1.0.0"), 100);
    release(feed->newRelease(), QStringLiteral("1.1.0"), 110);
    // The installed tree is another 1.0.0 than the one published: no delta is made against it.
    test::writeTreeFile(feed->root(), QStringLiteral("readme.txt"), "a build the feed never had\n");
    test::editFileList(feed->root(), [&](ManifestFileList &files) {
        files.insert_or_assign(QStringLiteral("readme.txt"),
                               sha256Hex(QByteArray("a build the feed never had\n")));
    });
    deliverAndInstall(serveFeed(), DeliveredBy::FullPackage);
}

} // namespace
} // namespace updater
