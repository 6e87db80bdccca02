// The application's next start: confirming its start, learning what became of an update, and recovering a
// job that a helper left half-done, with the real helper.

#include "client/next_start.h"

#include "base/file_io.h"
#include "base/platform.h"
#include "client/failed_releases.h"
#include "client/job_lock.h"
#include "client/job_preparation.h"
#include "client/update_delivery.h"
#include "job/update_job.h"
#include "tests/support/helper_process.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace updater {
namespace {

// Has to pass isJobToken, because the tests use it both as a start token and as the name of a job
// directory, and the scan skips directories with any other kind of name.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

// Reads from disk on each call, so a poll sees what another process saved last. Text that does not
// parse gives an empty object, whose phase is empty and matches no awaited phase.
QJsonObject readRecord(const QString &jobDirectory) {
    return QJsonDocument::fromJson(
               readFileLimited(jobDirectory + QStringLiteral("/job.json"), kRecordSizeCap))
        .object();
}

// The condition is tested before the clock, so one that already holds costs no sleep, and one that
// turns true during the last sleep still counts. A false result can come somewhat later than
// timeoutMs, by one sleep and one evaluation.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs) return false;
        QThread::msleep(100);
    }
    return true;
}

TEST(UpdateTokenArgument, IsTheArgumentAfterTheOption) {
    const QString program = QStringLiteral("orvane.exe");
    // The option is at index 1 and 1 + 1 < 3, so the result is element 2.
    EXPECT_EQ(updateTokenArgument({program, QStringLiteral("--update-token"), kToken}), kToken);
    EXPECT_EQ(updateTokenArgument({program}), QString());
    // Nothing follows the option: 1 + 1 < 2 is false, which gives empty text instead of a read
    // past the end.
    EXPECT_EQ(updateTokenArgument({program, QStringLiteral("--update-token")}), QString());
    // Index 0 is the program's own name, so a match there does not count as an option.
    EXPECT_EQ(updateTokenArgument({QStringLiteral("--update-token")}), QString());
}

TEST(ConfirmUpdatedStart, SetsTheEventOfTheToken) {
    // The test plays the helper here: the event must exist before the start is confirmed, as
    // confirming sets an event and fails when it cannot.
    platform::StartEvent event = platform::createStartEvent(kToken.toStdString());
    ASSERT_TRUE(event.isOpen());
    // A wait of 0 only polls. Seeing the event unset first proves that the later signal comes from
    // confirmUpdatedStart.
    EXPECT_EQ(event.wait(0), platform::WaitResult::TimedOut);
    QString message;
    ASSERT_TRUE(confirmUpdatedStart({QStringLiteral("orvane.exe"), QStringLiteral("--update-token"), kToken},
                                    &message));
    EXPECT_EQ(event.wait(0), platform::WaitResult::Signalled);
    // An ordinary start without a token has nothing to confirm and counts as success.
    EXPECT_TRUE(confirmUpdatedStart({QStringLiteral("orvane.exe")}));
    EXPECT_FALSE(confirmUpdatedStart(
        {QStringLiteral("orvane.exe"), QStringLiteral("--update-token"), QStringLiteral("../../not-a-token")},
        &message));
    EXPECT_EQ(message, kCannotConfirmStart);
}

class NextStartTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // next line would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    }

    // A job directory in the recovery directory with this phase and, when given, this result message.
    QString writeJob(const QString &token, const QString &phase, const QString &resultMessage = {}) {
        // The directory is named after the token because inspectUpdateJobs finds jobs by that
        // name, both for a confirmed token and in its scan.
        const QString directory = feed->recoveryDirectory() + QLatin1Char('/') + token;
        EXPECT_TRUE(QDir().mkpath(directory));
        // This record carries no offer. A test of what the policy learns from a rollback has to
        // save a record with one, as the last test does.
        const UpdateJob record(
            QJsonObject{{QStringLiteral("phase"), phase}, {QStringLiteral("token"), token}});
        EXPECT_TRUE(saveFileAtomically(directory + QStringLiteral("/job.json"), serializeUpdateJob(record)));
        // Null and empty differ here: the default null writes no "result.json", while "" writes
        // one with an empty message and success set to true.
        if (!resultMessage.isNull()) {
            const QJsonObject result{{QStringLiteral("message"), resultMessage},
                                     {QStringLiteral("success"), resultMessage.isEmpty()}};
            EXPECT_TRUE(saveFileAtomically(directory + QStringLiteral("/result.json"),
                                           QJsonDocument(result).toJson()));
        }
        return directory;
    }

    UpdateReport inspect(const QString &token = {}) {
        UpdateReport report;
        QString message;
        NextStartOptions waits;
        // Shortened from the default of 30000 so that a lock held throughout costs half a second;
        // at the default interval of 100 ms that is about five polls.
        waits.helperWaitMs = 500;
        EXPECT_TRUE(inspectUpdateJobs(installation(), token, waits, report, &message))
            << message.toStdString();
        return report;
    }

    UpdateOffer offer;
};

TEST_F(NextStartTest, FinishedUpdatesAreReportedOnce) {
    const QString updated = writeJob(QStringLiteral("11111111111111111111111111111111"),
                                     QStringLiteral("complete"), QStringLiteral(""));
    const QString rolledBack =
        writeJob(QStringLiteral("22222222222222222222222222222222"), QStringLiteral("rolled-back"),
                 QStringLiteral("新版启动失败，已恢复旧版。新版启动确认超时或已退出。"));
    // The confirmed token's job comes first, whatever its age.
    UpdateReport report = inspect(QStringLiteral("11111111111111111111111111111111"));
    EXPECT_EQ(report.outcome, UpdateOutcome::Updated);
    EXPECT_EQ(report.jobDirectory, updated);
    // Without a token both jobs are scanned. The first already has its "reported" marker, so the
    // rolled-back one is the news; after that both are marked and the next call returns None.
    report = inspect();
    EXPECT_EQ(report.outcome, UpdateOutcome::RolledBack);
    EXPECT_EQ(report.jobDirectory, rolledBack);
    EXPECT_EQ(report.message, QStringLiteral("新版启动失败，已恢复旧版。新版启动确认超时或已退出。"));
    EXPECT_EQ(inspect().outcome, UpdateOutcome::None);
}

TEST_F(NextStartTest, AJobWhoseHelperStillRunsIsLeftAlone) {
    const QString running = writeJob(kToken, QStringLiteral("starting-new"));
    test::LockHolder helper(jobLockPath(running), test::LockHolder::Mode::Hold);
    ASSERT_TRUE(helper.isLocked());
    // The lock outlasts the 500 ms wait, so the job is reported as in progress before its phase is
    // considered.
    EXPECT_EQ(inspect(kToken).outcome, UpdateOutcome::InProgress);
    // "starting-new" is not final, so only the held lock keeps the scan from starting a recovery
    // for this job.
    EXPECT_EQ(inspect().outcome, UpdateOutcome::None);
    EXPECT_EQ(readRecord(running).value(QStringLiteral("phase")).toString(), QStringLiteral("starting-new"));
}

TEST_F(NextStartTest, AJobTheHelperLeftHalfDoneIsRecoveredAtTheNextStart) {
    test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
    // Set before the application starts, since a child process receives its environment at its
    // start.
    test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1000");
    test::ChildProcess application;
    ASSERT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe")));
    PreparedJob job;
    QString message;
    ASSERT_TRUE(prepareUpdateJob(installation(), offer, feed->packagePath(), application.id(), job, nullptr,
                                 &message))
        << message.toStdString();

    // The new release never confirms; the helper is killed while it waits for that confirmation, with the
    // new release in the install root and the old one in "old-version".
    {
        // Limited to this block, so the recovery helper started later does not inherit the silent
        // mode. Declared before the helper, which must inherit it.
        test::ScopedEnvironmentVariable silent("ORVANE_STANDIN_MODE", "silent");
        test::ScopedEnvironmentVariable log("ORVANE_STANDIN_LOG",
                                            (feed->base() + QStringLiteral("/starts.log")).toUtf8());
        test::ChildProcess helper;
        ASSERT_TRUE(helper.start(job.helperPath, {QStringLiteral("--install"), job.recordPath}));
        // Both conditions are needed: the saved phase alone does not show that the new release has
        // started, and the steps below look for its process in the log.
        ASSERT_TRUE(waitFor([&] {
            return readRecord(job.jobDirectory).value(QStringLiteral("phase")).toString() ==
                       QStringLiteral("starting-new") &&
                   QFileInfo::exists(feed->base() + QStringLiteral("/starts.log"));
        }));
        // Killing gives the helper no chance to finish or undo its work. Waiting for its end
        // matters too, as inspect leaves a job alone while its lock is held.
        helper.process().kill();
        helper.process().waitForFinished(10000);
        // The silent release it started goes too, as it would with the machine's power.
        QFile starts(feed->base() + QStringLiteral("/starts.log"));
        ASSERT_TRUE(starts.open(QIODevice::ReadOnly));
        for (const QByteArray &line : starts.readAll().split('\n')) {
            if (!line.contains("--update-token")) continue;
            // A log line begins with the process id: "5120 ..." split at spaces yields 5120.
            const qint64 release = line.split(' ').value(0).toLongLong();
            test::stopProcess(release);
            // The recovery helper refuses to run while a program runs from the install root, so
            // the process must really be gone. The application is waited for below for the same
            // reason.
            ASSERT_TRUE(waitFor([&] { return !test::isProcessRunning(release); }, 10000));
        }
    }
    ASSERT_TRUE(waitFor([&] { return !test::isProcessRunning(application.id()); }));
    // The new release is still installed at this point, so finding 1.0.0 later proves that the
    // recovery put the old one back.
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));

    // The next start finds the job with a free lock in a non-final phase and starts its recovery helper.
    const UpdateReport report = inspect();
    EXPECT_EQ(report.outcome, UpdateOutcome::RecoveryStarted);
    EXPECT_EQ(report.jobDirectory, job.jobDirectory);
    // The phase alone is not enough: the helper may still hold its lock after saving it, and
    // inspect would then skip the job and report None.
    ASSERT_TRUE(waitFor([&] {
        return readRecord(job.jobDirectory).value(QStringLiteral("phase")).toString() ==
                   QStringLiteral("rolled-back") &&
               !isJobLockHeld(job.jobDirectory);
    }));
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.0.0"));
    EXPECT_EQ(test::releaseVersionOf(job.jobDirectory + QStringLiteral("/failed-version")),
              QStringLiteral("1.1.0"));
    // Success with an empty message describes the recovery itself, so the application has to
    // choose the rollback's sentence on its own.
    EXPECT_EQ(readFileLimited(job.jobDirectory + QStringLiteral("/result.json"), kRecordSizeCap),
              "{\n    \"message\": \"\",\n    \"success\": true\n}\n");
    // Once recovered, the job is news of a rollback, told once.
    const UpdateReport after = inspect();
    // RecoveryStarted left no "reported" marker, which is why the same job is still news here.
    EXPECT_EQ(after.outcome, UpdateOutcome::RolledBack);
    EXPECT_EQ(inspect().outcome, UpdateOutcome::None);
}

TEST_F(NextStartTest, AJobNeverHandedOverIsReportedWithASentenceAndItsReleaseBacksOff) {
    // Prepared for an application that then ended without starting the helper.
    PreparedJob job;
    QString message;
    // 4242 merely fills the place of the application's process id; this test starts no
    // application.
    ASSERT_TRUE(prepareUpdateJob(installation(), offer, feed->packagePath(), 4242, job, nullptr, &message))
        << message.toStdString();
    ASSERT_EQ(inspect().outcome, UpdateOutcome::RecoveryStarted);
    ASSERT_TRUE(waitFor([&] {
        return readRecord(job.jobDirectory).value(QStringLiteral("phase")).toString() ==
                   QStringLiteral("rolled-back") &&
               !isJobLockHeld(job.jobDirectory);
    }));

    const UpdateReport report = inspect();
    EXPECT_EQ(report.outcome, UpdateOutcome::RolledBack);
    // The helper gave no sentence and the job holds no "failed-version", which together select
    // kNeverInstalled.
    EXPECT_EQ(report.message, kNeverInstalled);
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.0.0"));
    // Not a failed release (it never ran), but a failed hand-over of it, which backs off.
    const UpdatePolicyRecord policy = readUpdatePolicy(installation());
    EXPECT_TRUE(policy.failedReleases.isEmpty());
    EXPECT_EQ(policy.attempt.manifestSha256, offer.manifestSha256);
    EXPECT_EQ(policy.attempt.stage, AttemptStage::HandOver);
    EXPECT_EQ(policy.attempt.failures, 1);
    EXPECT_EQ(policy.attempt.message, kNeverInstalled);
    const OfferJudgement judgement =
        judgeOffer(installation(), offer.manifestSha256, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(judgement.verdict, OfferVerdict::BackingOff);

    PreparedJob again;
    // Starts with a value other than the expected one, so the check below proves that
    // deliverUpdate set it.
    DeliveryFailure failure = DeliveryFailure::DownloadFailed;
    EXPECT_FALSE(deliverUpdate(installation(), offer, options, {}, 4242, again, nullptr, &failure, &message));
    EXPECT_EQ(failure, DeliveryFailure::BackingOff);
    EXPECT_EQ(message, kBackingOff.arg(15));
    // Fifteen minutes later it is delivered.
    DeliveryControl later;
    // The clock is moved instead of waiting: 15 * 60 + 1 = 901 seconds ahead, one second beyond
    // the 900 of the back-off.
    later.utcNow = [] { return QDateTime::currentDateTimeUtc().addSecs(15 * 60 + 1); };
    EXPECT_TRUE(deliverUpdate(installation(), offer, options, later, 4242, again, nullptr, nullptr, &message))
        << message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(job.jobDirectory)); // the next attempt removed the job kept for diagnosis
}

TEST_F(NextStartTest, ARollbackWithoutASentenceAfterTheNewReleaseRanSaysSoAndRecordsTheRelease) {
    const QString directory = writeJob(kToken, QStringLiteral("rolled-back"), QStringLiteral(""));
    // An empty directory will do, as finalReport and learnFromRollback only ask whether
    // "failed-version" exists.
    ASSERT_TRUE(QDir().mkpath(directory + QStringLiteral("/failed-version")));
    // Replaces the record from writeJob with one that holds the offer, from which the manifest
    // hash and version are taken. Without a manifest hash, learnFromRollback records nothing.
    const UpdateJob record(
        QJsonObject{{QStringLiteral("phase"), QStringLiteral("rolled-back")},
                    {QStringLiteral("token"), kToken},
                    {QStringLiteral("offer"), QString::fromLatin1(offer.envelope.toBase64())}});
    ASSERT_TRUE(saveFileAtomically(directory + QStringLiteral("/job.json"), serializeUpdateJob(record)));
    const UpdateReport report = inspect();
    EXPECT_EQ(report.outcome, UpdateOutcome::RolledBack);
    EXPECT_EQ(report.message, kNewReleaseTakenOut);
    const OfferJudgement judgement =
        judgeOffer(installation(), offer.manifestSha256, QDateTime::currentDateTimeUtc());
    // With "failed-version" present the release itself is recorded as failed, whereas the test
    // above ends in BackingOff.
    EXPECT_EQ(judgement.verdict, OfferVerdict::FailedBefore);
    // The version comes from the recorded offer, since "failed-version" is empty here.
    EXPECT_EQ(judgement.failedRelease.version, QStringLiteral("1.1.0"));
    EXPECT_EQ(judgement.failedRelease.message, kNewReleaseTakenOut);
}

} // namespace
} // namespace updater
