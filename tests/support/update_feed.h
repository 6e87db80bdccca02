#pragma once
// An installation of the stand-in application and a published update for it, for the tests of the
// application's side of an update (client/):
//
//     <temp>/Games/Orvane                    release 1.0.0, build 100: the stand-in application as
//                                            "orvane.exe", the test-key helper as "orvane-updater.exe"
//     <temp>/LocalAppData/Quellbright        the data folder, with a save file
//     <temp>/publisher/orvane-1.1.0.package  release 1.1.0, build 110, packed as the publisher does
//
// offer describes that package at https://<download host>/orvane-1.1.0.package and is signed with the
// test key by envelope(); source() allows exactly the download host and names its "/feed.json". A test
// changes the offer (and signs it again) to reach the rule it is about.

#include "client/https_fetch.h"
#include "client/installation.h"
#include "publish/offer_writer.h"
#include "tests/support/https_test_server.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace updater::test {

class UpdateFeedFixture {
  public:
    explicit UpdateFeedFixture(const QString &downloadHost);
    bool isValid() const { return valid_; }

    QString base() const { return directory_.path(); }
    QString parent() const { return base() + QStringLiteral("/Games"); }
    QString root() const { return parent() + QStringLiteral("/Orvane"); }
    QString recoveryDirectory() const { return parent() + QStringLiteral("/Orvane更新恢复"); }
    QString localAppData() const { return base() + QStringLiteral("/LocalAppData"); }
    QString dataFolder() const { return localAppData() + QStringLiteral("/Quellbright"); }
    QString updatesDirectory() const { return dataFolder() + QStringLiteral("/updates"); }
    QString packagePath() const { return base() + QStringLiteral("/publisher/orvane-1.1.0.package"); }
    QString newRelease() const { return base() + QStringLiteral("/publisher/orvane-1.1.0"); }

    QByteArray packageBytes() const;
    QJsonObject source() const;
    // The signed feed envelope of offer as it stands.
    QByteArray envelope() const;

    OfferRelease offer;

  private:
    QTemporaryDir directory_;
    QString host_;
    bool valid_ = false;
};

// The base of the application's side tests: a core application object (the client waits in event loops),
// an HTTPS server on a loopback address serving the feed and the package, and an installation whose
// update source names that server. Waits are short: the stall limit is three seconds.
class ClientTest : public ::testing::Test {
  public:
    // Waits up to a minute for the job's detached helper to end: its result record written and the job
    // lock free.
    static void waitForDetachedHelper(const QString &jobDirectory);

  protected:
    static void SetUpTestSuite();

    void SetUp() override;

    // Serves the fixture's offer, signed as it stands, at "/feed.json" and the package at its path.
    void publish();
    Installation installation() const;

    HttpsTestServer server;
    std::unique_ptr<UpdateFeedFixture> feed;
    HttpsOptions options;
};

} // namespace updater::test
