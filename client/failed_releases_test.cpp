// The policy's memory of earlier attempts: which offers it refuses, for how long it backs off, and what
// ends either.

#include "client/failed_releases.h"

#include "base/file_io.h"
#include "tests/support/printers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace updater {
namespace {

// Digest-shaped values, 64 lower-case hex characters each, standing for two releases that differ
// in nothing but their manifest.
const QByteArray kBroken(64, 'b');
const QByteArray kNewer(64, 'c');

class FailedReleasesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ASSERT ends the set-up here, so no paths are built on a temporary directory that could
        // not be created.
        ASSERT_TRUE(directory.isValid());
        here = {directory.path() + QStringLiteral("/Games/Orvane"),
                directory.path() + QStringLiteral("/Data"),
                {}};
    }

    QTemporaryDir directory;
    Installation here;
    // A fixed UTC time handed to the calls as now, so waits of minutes or a year are checked
    // without sleeping.
    const QDateTime t0 = QDateTime(QDate(2027, 1, 1), QTime(12, 0), QTimeZone::utc());
};

TEST(BackOffSeconds, DoublesFromFifteenMinutesUpToADay) {
    // The wait is 900 s * 2^(n - 1): n = 3 gives 3600 and n = 7 gives 57600. At n = 8 it would be
    // 115200, so the cap of 86400 takes over. The row for 1000 checks that a count far too large
    // to shift by still gives the cap.
    const std::pair<int, qint64> rows[] = {{0, 0},     {1, 900},   {2, 1800},  {3, 3600},
                                           {7, 57600}, {8, 86400}, {9, 86400}, {1000, 86400}};
    for (const auto &[failures, seconds] : rows)
        EXPECT_EQ(backOffSeconds(failures), seconds) << failures << " failures";
}

TEST_F(FailedReleasesTest, ARolledBackReleaseIsRefusedUntilRetriedAndAnotherIsNot) {
    // Nothing has been recorded yet, and a missing record stands against no release.
    EXPECT_EQ(judgeOffer(here, kBroken, t0).verdict, OfferVerdict::Deliver);
    ASSERT_TRUE(
        recordFailedRelease(here, {kBroken, QStringLiteral("1.1.0"), QStringLiteral("新版启动失败"), t0}));

    // Read back from disk, a year later: still refused, with the record.
    const OfferJudgement judgement = judgeOffer(here, kBroken, t0.addDays(365));
    EXPECT_EQ(judgement.verdict, OfferVerdict::FailedBefore);
    EXPECT_EQ(judgement.failedRelease.version, QStringLiteral("1.1.0"));
    EXPECT_EQ(judgement.failedRelease.message, QStringLiteral("新版启动失败"));
    EXPECT_EQ(judgement.failedRelease.failedAt, t0);
    EXPECT_EQ(judgeOffer(here, kNewer, t0).verdict, OfferVerdict::Deliver);

    // The explicit retry is what lifts the refusal; a year of waiting did not.
    ASSERT_TRUE(allowRetry(here, kBroken));
    EXPECT_EQ(judgeOffer(here, kBroken, t0).verdict, OfferVerdict::Deliver);
}

TEST_F(FailedReleasesTest, FailuresOfOneReleaseBackOffAndAnotherReleaseStartsTheCountAgain) {
    ASSERT_TRUE(recordAttemptFailure(here, kBroken, AttemptStage::Download, QStringLiteral("x"), t0));
    // One failure at t0 holds the release for 900 s, so 60 s later it is still held. The end of
    // the wait is inclusive: at exactly t0 + 900 s the offer is delivered.
    OfferJudgement judgement = judgeOffer(here, kBroken, t0.addSecs(60));
    EXPECT_EQ(judgement.verdict, OfferVerdict::BackingOff);
    EXPECT_EQ(judgement.retryAfter, t0.addSecs(900));
    EXPECT_EQ(judgeOffer(here, kBroken, t0.addSecs(900)).verdict, OfferVerdict::Deliver);
    EXPECT_EQ(judgeOffer(here, kNewer, t0.addSecs(60)).verdict, OfferVerdict::Deliver);

    const QDateTime t1 = t0.addSecs(900);
    ASSERT_TRUE(recordAttemptFailure(here, kBroken, AttemptStage::HandOver, QStringLiteral("y"), t1));
    // The count belongs to the release, not to the stage: a download failure and then a hand-over
    // failure make 2. The wait doubles to 1800 s and runs from the second failure at t1, not from
    // t0.
    judgement = judgeOffer(here, kBroken, t1);
    EXPECT_EQ(judgement.attempt.failures, 2);
    EXPECT_EQ(judgement.attempt.stage, AttemptStage::HandOver);
    EXPECT_EQ(judgement.attempt.message, QStringLiteral("y"));
    EXPECT_EQ(judgement.retryAfter, t1.addSecs(1800));

    // A failure of another release replaces the count; clearing ends it.
    ASSERT_TRUE(recordAttemptFailure(here, kNewer, AttemptStage::Staging, QStringLiteral("z"), t1));
    // Only one release is counted at a time. This one was held until t1 + 1800 s, yet it is free
    // at t1 because the other release has taken over the count.
    EXPECT_EQ(judgeOffer(here, kBroken, t1).verdict, OfferVerdict::Deliver);
    EXPECT_EQ(judgeOffer(here, kNewer, t1).attempt.failures, 1);
    ASSERT_TRUE(clearAttemptFailures(here));
    EXPECT_EQ(judgeOffer(here, kNewer, t1).verdict, OfferVerdict::Deliver);
}

TEST_F(FailedReleasesTest, AClockSetBackFarDoesNotHoldTheReleaseForEver) {
    ASSERT_TRUE(recordAttemptFailure(here, kBroken, AttemptStage::Download, QStringLiteral("x"), t0));
    // A last failure that lies 30 days in the future cannot be believed and does not hold the
    // release, while one only 60 s ahead still does.
    EXPECT_EQ(judgeOffer(here, kBroken, t0.addDays(-30)).verdict, OfferVerdict::Deliver);
    EXPECT_EQ(judgeOffer(here, kBroken, t0.addSecs(-60)).verdict, OfferVerdict::BackingOff);
}

TEST_F(FailedReleasesTest, OnlyTheNewestFailedReleasesAreKeptAndADamagedRecordIsEmpty) {
    // Saves 19 releases, numbered 0 to 18, where 16 are kept: 0, 1 and 2 fall out and 3 becomes
    // the oldest. Each number is padded with zeros to a digest of 64 digits.
    for (int i = 0; i < kMaxFailedReleasesKept + 3; ++i)
        ASSERT_TRUE(recordFailedRelease(
            here, {QByteArray::number(i).rightJustified(64, '0'), QString::number(i), {}, t0.addSecs(i)}));
    const UpdatePolicyRecord record = readUpdatePolicy(here);
    ASSERT_EQ(record.failedReleases.size(), kMaxFailedReleasesKept);
    EXPECT_EQ(record.failedReleases.first().version, QStringLiteral("3"));
    // A release that has dropped off the list is no longer known as failed, so it is delivered
    // again.
    EXPECT_EQ(judgeOffer(here, QByteArray("2").rightJustified(64, '0'), t0).verdict, OfferVerdict::Deliver);

    // JSON cut off in the middle of a key, as a damaged file might be. It must read as empty and
    // must not block the next save.
    ASSERT_TRUE(
        saveFileAtomically(updatePolicyPath(here), "{\"format\": \"orvane-update-policy-v1\", \"fail"));
    EXPECT_TRUE(readUpdatePolicy(here).failedReleases.isEmpty());
    ASSERT_TRUE(recordFailedRelease(here, {kBroken, {}, {}, t0})); // a damaged record is replaced
    EXPECT_EQ(judgeOffer(here, kBroken, t0).verdict, OfferVerdict::FailedBefore);
}

} // namespace
} // namespace updater
