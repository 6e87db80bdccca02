// The installation's place in a staged rollout: its id is made once and kept, and the buckets of many
// simulated installations give each share of a release to about that share of them, growing only by
// adding installations.

#include "client/installation_id.h"

#include "base/digest.h"
#include "tests/support/printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

namespace updater {
namespace {

const QByteArray kRelease = sha256Hex("release 1.1.0 manifest");
const QByteArray kOtherRelease = sha256Hex("release 1.2.0 manifest");
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);

constexpr int kInstallations = 20000;
// The share that takes an offer may differ from the offer's by at most one percentage point: the
// binomial spread for 20,000 installations is at most 0.35 points, so this is about three of them, and the
// ids below are fixed, so the figures are too.
constexpr double kTolerancePoints = 1.0;

// Ids as the client makes them (32 lower-case hex digits), fixed so that the test repeats exactly.
std::vector<QByteArray> simulatedIds() {
    std::vector<QByteArray> ids;
    for (int i = 0; i < kInstallations; ++i)
        ids.push_back(sha256Hex(QByteArray::number(i)).left(32));
    return ids;
}

// Who takes the offer: the installations whose bucket lies inside the share.
std::set<int> takers(const std::vector<QByteArray> &ids, const QByteArray &release, int share) {
    std::set<int> taken;
    for (int i = 0; i < int(ids.size()); ++i)
        if (rolloutBucket(ids[std::size_t(i)], release) < share) taken.insert(i);
    return taken;
}

double percentOf(const std::set<int> &taken) {
    return 100.0 * double(taken.size()) / kInstallations;
}

OfferRollout fixedShare(int percent) {
    return OfferRollout{true, percent, {}, 0};
}

TEST(RolloutBuckets, EachShareReachesAboutThatShareAndRaisingItOnlyAdds) {
    const std::vector<QByteArray> ids = simulatedIds();
    std::set<int> before;
    for (const int percent : {0, 1, 5, 10, 25, 50, 75, 90, 99, 100}) {
        SCOPED_TRACE(percent);
        const std::set<int> taken = takers(ids, kRelease, rolloutShareAt(fixedShare(percent), kNow));
        EXPECT_NEAR(percentOf(taken), percent, kTolerancePoints);
        // Everyone who took it at the lower share is still inside.
        EXPECT_TRUE(std::includes(taken.begin(), taken.end(), before.begin(), before.end()));
        before = taken;
    }
    EXPECT_TRUE(takers(ids, kRelease, rolloutShareAt(fixedShare(0), kNow)).empty());
    EXPECT_EQ(int(takers(ids, kRelease, rolloutShareAt(fixedShare(100), kNow)).size()), kInstallations);
    EXPECT_EQ(int(takers(ids, kRelease, rolloutShareAt(OfferRollout{}, kNow)).size()), kInstallations);
}

// The release's manifest digest salts the bucket: the first tenth of one release is not the first tenth
// of the next (independent draws overlap in about a tenth of a tenth).
TEST(RolloutBuckets, EachReleaseChoosesItsOwnFirstPlayers) {
    const std::vector<QByteArray> ids = simulatedIds();
    const std::set<int> first = takers(ids, kRelease, 1000);
    const std::set<int> next = takers(ids, kOtherRelease, 1000);
    std::vector<int> both;
    std::set_intersection(first.begin(), first.end(), next.begin(), next.end(), std::back_inserter(both));
    EXPECT_NEAR(100.0 * double(both.size()) / kInstallations, 1.0, 0.5);
    // And one release gives an installation the same bucket every time.
    EXPECT_EQ(rolloutBucket(ids[7], kRelease), rolloutBucket(ids[7], kRelease));
}

// A share growing from 10 % to the whole over 10 hours: before the start the first share, halfway about
// 55 %, after the period everyone; at no time does anyone who had it fall outside.
TEST(RolloutBuckets, AGrowingShareAddsInstallationsOverItsPeriod) {
    const std::vector<QByteArray> ids = simulatedIds();
    const OfferRollout growing{true, 10, kNow, 10};
    const std::pair<qint64, double> rows[] = {
        {-3600, 10.0}, {0, 10.0}, {2 * 3600, 28.0}, {5 * 3600, 55.0}, {9 * 3600, 91.0}, {10 * 3600, 100.0},
    };
    std::set<int> before;
    for (const auto &[seconds, expected] : rows) {
        SCOPED_TRACE(seconds);
        const std::set<int> taken = takers(ids, kRelease, rolloutShareAt(growing, kNow.addSecs(seconds)));
        EXPECT_NEAR(percentOf(taken), expected, kTolerancePoints);
        EXPECT_TRUE(std::includes(taken.begin(), taken.end(), before.begin(), before.end()));
        before = taken;
    }
}

class InstallationIdTest : public ::testing::Test {
  protected:
    Installation installation(const QString &name) const {
        Installation here;
        here.dataFolder = directory.path() + u'/' + name;
        here.installRoot = directory.path() + QStringLiteral("/Games/Orvane");
        return here;
    }

    static QByteArray fileText(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir directory;
};

TEST_F(InstallationIdTest, TheIdIsMadeOnceAndKept) {
    const Installation here = installation(QStringLiteral("a"));
    QByteArray id;
    ASSERT_TRUE(readOrCreateInstallationId(here, id));
    EXPECT_EQ(id.size(), 32);
    EXPECT_EQ(id, id.toLower());
    EXPECT_FALSE(QByteArray::fromHex(id).toHex() != id);
    EXPECT_EQ(fileText(installationIdPath(here)), id + '\n');
    EXPECT_EQ(installationIdPath(here), here.dataFolder + QStringLiteral("/updates/installation-id"));

    QByteArray again;
    ASSERT_TRUE(readOrCreateInstallationId(here, again));
    EXPECT_EQ(again, id);

    // Another installation draws another id.
    QByteArray other;
    ASSERT_TRUE(readOrCreateInstallationId(installation(QStringLiteral("b")), other));
    EXPECT_NE(other, id);
}

TEST_F(InstallationIdTest, AnUnreadableIdIsReplacedByANewOne) {
    const Installation here = installation(QStringLiteral("a"));
    const QByteArray rows[] = {"", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef",
                               "0123456789abcdef0123456789abcdefff", "not hex, but 32 characters long!"};
    for (const QByteArray &bad : rows) {
        SCOPED_TRACE(bad.toStdString());
        ASSERT_TRUE(QDir().mkpath(here.dataFolder + QStringLiteral("/updates")));
        QFile file(installationIdPath(here));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bad);
        file.close();
        QByteArray id;
        ASSERT_TRUE(readOrCreateInstallationId(here, id));
        EXPECT_EQ(id.size(), 32);
        EXPECT_EQ(fileText(installationIdPath(here)), id + '\n');
    }
}

TEST_F(InstallationIdTest, AnIdThatCannotBeKeptWithholdsAStagedShare) {
    // The data folder's place is taken by a file, so no "updates" can be made in it.
    Installation blocked = installation(QStringLiteral("blocked"));
    QFile blocker(blocked.dataFolder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QByteArray id = "unchanged";
    EXPECT_FALSE(readOrCreateInstallationId(blocked, id));
    EXPECT_EQ(id, QByteArray("unchanged"));

    UpdateOffer offer;
    offer.manifestSha256 = kRelease;
    offer.rollout = fixedShare(99);
    EXPECT_TRUE(judgeRollout(blocked, offer, kNow).withheld);
    // The whole share needs no id.
    offer.rollout = fixedShare(100);
    EXPECT_FALSE(judgeRollout(blocked, offer, kNow).withheld);
}

// judgeRollout over real installations, each with its own saved id: inside the share exactly when its
// bucket is; a halt withholds from every one and a share of none or all makes no id.
TEST_F(InstallationIdTest, JudgementFollowsTheSavedIdsBucket) {
    UpdateOffer offer;
    offer.manifestSha256 = kRelease;
    for (const int percent : {0, 100}) {
        offer.rollout = fixedShare(percent);
        const RolloutJudgement judgement = judgeRollout(installation(QStringLiteral("none")), offer, kNow);
        EXPECT_EQ(judgement.withheld, percent == 0);
        EXPECT_EQ(judgement.bucket, -1);
    }
    EXPECT_FALSE(QFileInfo::exists(installationIdPath(installation(QStringLiteral("none")))));

    int inside = 0;
    for (int i = 0; i < 200; ++i) {
        const Installation here = installation(QString::number(i));
        offer.rollout = fixedShare(30);
        const RolloutJudgement judgement = judgeRollout(here, offer, kNow);
        QByteArray id;
        ASSERT_TRUE(readOrCreateInstallationId(here, id));
        EXPECT_EQ(judgement.bucket, rolloutBucket(id, kRelease));
        EXPECT_EQ(judgement.share, 3000);
        EXPECT_EQ(judgement.withheld, judgement.bucket >= 3000);
        inside += judgement.withheld ? 0 : 1;
        // The same installation, the same answer; raised to 31 % it stays inside.
        EXPECT_EQ(judgeRollout(here, offer, kNow).withheld, judgement.withheld);
        offer.rollout = fixedShare(31);
        if (!judgement.withheld) {
            EXPECT_FALSE(judgeRollout(here, offer, kNow).withheld);
        }
        offer.rollout = fixedShare(0);
        EXPECT_TRUE(judgeRollout(here, offer, kNow).withheld);
    }
    // Random ids: 30 % of 200 is 60, with a spread of about 6.5.
    EXPECT_GT(inside, 25);
    EXPECT_LT(inside, 95);
}

} // namespace
} // namespace updater
