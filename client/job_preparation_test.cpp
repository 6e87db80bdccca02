// Preparing a job from a downloaded package, against the rules the helper checks: the record, the staged
// release, the helper copy; what interrupted or failed preparations leave, and that the next one is never
// blocked by it.

#include "client/job_preparation.h"

#include "base/digest.h"
#include "client/job_lock.h"
#include "client/update_check.h"
#include "job/update_job.h"
#include "package/package_staging.h"
#include "release/tree_verification.h"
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
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::ChildProcess;

// The footprint of an application that is slow to end: its tear-down takes some hundreds of milliseconds.
constexpr int kHeldMib = 2048;

// Creates missing parent directories first, since open does not. An existing file is truncated and
// replaced, which the tests use to swap the installed helper; a short write returns false.
bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

class JobPreparationTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
    }

    bool prepare(PreparedJob &job, QString *message, const QString &package = {}) {
        return prepareUpdateJob(installation(), offer, package.isEmpty() ? feed->packagePath() : package,
                                4242, job, nullptr, message);
    }

    // Hidden entries are included so that names starting with a dot, such as ".ready-staging", are
    // not overlooked. The list is sorted by name, and it is empty when the directory does not
    // exist.
    QStringList recoveryEntries() const {
        return QDir(feed->recoveryDirectory())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    UpdateOffer offer;
};

TEST_F(JobPreparationTest, PreparesAJobTheHelperAccepts) {
    PreparedJob job;
    QString message;
    ASSERT_TRUE(prepare(job, &message)) << message.toStdString();

    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\z")).match(job.token).hasMatch());
    EXPECT_EQ(job.jobDirectory, feed->recoveryDirectory() + QLatin1Char('/') + job.token);
    EXPECT_EQ(job.recordPath, job.jobDirectory + QStringLiteral("/job.json"));
    EXPECT_EQ(job.helperPath, job.jobDirectory + QStringLiteral("/helper/orvane-updater.exe"));

    UpdateJob record;
    ASSERT_TRUE(loadUpdateJob(job.jobDirectory, record, &message)) << message.toStdString();
    EXPECT_EQ(record.record().keys(),
              QStringLiteral("data format offer parentPid phase root source token").split(QLatin1Char(' ')));
    EXPECT_EQ(record.dataFolder(), feed->dataFolder());
    EXPECT_EQ(record.parentPid(), QJsonValue(4242.0));
    EXPECT_EQ(record.phase(), QStringLiteral("prepared"));
    EXPECT_EQ(record.root(), feed->root());
    EXPECT_EQ(record.source(), feed->source());
    EXPECT_EQ(QByteArray::fromBase64(record.offerBase64()), offer.envelope);
    // Written in the helper's own byte form, so its first save changes nothing but the phase.
    QFile recordFile(job.recordPath);
    ASSERT_TRUE(recordFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(recordFile.readAll(), serializeUpdateJob(record));

    VerifiedManifest staged;
    ASSERT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New,
                                    job.jobDirectory + QStringLiteral("/ready"), staged, &message))
        << message.toStdString();
    EXPECT_EQ(staged.identity().version, QStringLiteral("1.1.0"));
    EXPECT_EQ(fileSha256Hex(job.helperPath),
              fileSha256Hex(feed->root() + QStringLiteral("/orvane-updater.exe")));
    EXPECT_TRUE(QFileInfo(job.helperPath).isExecutable());
    // Nothing else: no staging left-over, no lock.
    EXPECT_EQ(QDir(job.jobDirectory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringLiteral("helper job.json ready").split(QLatin1Char(' ')));

    PreparedJob second;
    ASSERT_TRUE(prepare(second, &message)) << message.toStdString();
    EXPECT_NE(second.token, job.token);
}

TEST_F(JobPreparationTest, AFailedPreparationLeavesNothing) {
    QByteArray damaged = feed->packageBytes();
    damaged[100] = char(damaged[100] ^ 0x20);
    const QString damagedPath = feed->base() + QStringLiteral("/damaged.package");
    ASSERT_TRUE(writeFile(damagedPath, damaged));
    PreparedJob job;
    QString message;
    PreparationFailure failure = PreparationFailure::JobNotCreated;
    EXPECT_FALSE(prepareUpdateJob(installation(), offer, damagedPath, 4242, job, &failure, &message));
    EXPECT_EQ(message, kPackageMismatch);
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("staging-failed"));
    EXPECT_TRUE(recoveryEntries().isEmpty()) << recoveryEntries().join(QLatin1Char(' ')).toStdString();

    // An offer that does not verify against the update source.
    UpdateOffer foreign = offer;
    foreign.envelope[foreign.envelope.size() / 2] = char(foreign.envelope[foreign.envelope.size() / 2] ^ 1);
    EXPECT_FALSE(
        prepareUpdateJob(installation(), foreign, feed->packagePath(), 4242, job, &failure, &message));
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("offer-invalid"));

    // A helper in the install root that is not the signed one is never copied into a job.
    ASSERT_TRUE(writeFile(feed->root() + QStringLiteral("/orvane-updater.exe"), "not the signed helper"));
    EXPECT_FALSE(prepareUpdateJob(installation(), offer, feed->packagePath(), 4242, job, &failure, &message));
    EXPECT_EQ(message, kInstalledHelperInvalid);
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("helper-invalid"));
    EXPECT_TRUE(recoveryEntries().isEmpty()) << recoveryEntries().join(QLatin1Char(' ')).toStdString();

    // An install root that is not absolute and clean.
    Installation relative = installation();
    relative.installRoot = QStringLiteral("Games/Orvane");
    EXPECT_FALSE(prepareUpdateJob(relative, offer, feed->packagePath(), 4242, job, &failure, &message));
    EXPECT_EQ(failureCodeName(failure), QLatin1StringView("installation-invalid"));
}

// Puts three left-overs that nobody works on beside one directory that is in use. partialStaging
// and busy hold the same kind of content and both have a lock file, so only the state of the lock
// can tell them apart.
TEST_F(JobPreparationTest, LeftOversOfInterruptedPreparationsAreRemovedByTheNext) {
    const QString recovery = feed->recoveryDirectory();
    const QString partialStaging = recovery + QStringLiteral("/00000000000000000000000000000001");
    const QString unrecordedReady = recovery + QStringLiteral("/00000000000000000000000000000002");
    // The prefix makes this name fail isJobToken, so it covers a left-over that is not named like
    // a job directory.
    const QString cutRemoval = recovery + QStringLiteral("/.removing-00000000000000000000000000000003");
    const QString busy = recovery + QStringLiteral("/00000000000000000000000000000004");
    ASSERT_TRUE(writeFile(partialStaging + QStringLiteral("/.ready-staging/orvane.exe"), "half"));
    // Its lock file was left by a preparation that was killed: nobody holds it any more.
    test::LockHolder abandoned(jobLockPath(partialStaging), test::LockHolder::Mode::Abandon);
    // Makes sure the lock was really taken before it was abandoned; otherwise the stale lock would
    // not be tested.
    ASSERT_TRUE(abandoned.isLocked());
    ASSERT_TRUE(writeFile(unrecordedReady + QStringLiteral("/ready/orvane.exe"), "whole"));
    ASSERT_TRUE(writeFile(cutRemoval + QStringLiteral("/old-version/orvane.exe"), "old"));
    // Being prepared right now by another instance: its lock is held.
    ASSERT_TRUE(writeFile(busy + QStringLiteral("/.ready-staging/orvane.exe"), "in progress"));
    // The holder has to live until the listing below; if it let go earlier, busy would look like
    // an interrupted preparation.
    test::LockHolder holder(jobLockPath(busy), test::LockHolder::Mode::Hold);
    ASSERT_TRUE(holder.isLocked());

    PreparedJob job;
    QString message;
    ASSERT_TRUE(prepare(job, &message)) << message.toStdString();
    // The order is fixed because the list is sorted and a random token comes before a name of 31
    // zeros and a 4 only with negligible probability.
    EXPECT_EQ(recoveryEntries(),
              (QStringList{QStringLiteral("00000000000000000000000000000004"), job.token}));
}

// The preparation runs in a separate program, because a killed process runs neither destructors
// nor abandon and so leaves its directory as it stood. Each round kills it at a later moment,
// notes what is on disk, and then prepares again in this process.
TEST_F(JobPreparationTest, APreparationKilledAtAnyPointNeverBlocksTheNext) {
    const QString sourceFile = feed->base() + QStringLiteral("/source.json");
    const QString offerFile = feed->base() + QStringLiteral("/offer.json");
    ASSERT_TRUE(writeFile(sourceFile, QJsonDocument(feed->source()).toJson()));
    ASSERT_TRUE(writeFile(offerFile, offer.envelope));
    const QStringList arguments{
        QStringLiteral("prepare"), feed->root(), feed->dataFolder(), sourceFile, offerFile,
        feed->packagePath()};
    // How long a whole preparation takes here, then kills spread over that time.
    QElapsedTimer clock;
    clock.start();
    const test::ProgramResult whole = test::runProgram(test::appDriverProgram(), arguments);
    EXPECT_EXIT_CODE(whole, 0);
    // Measured on the machine that runs the test, process start included, so the kills scale with
    // its speed.
    const qint64 duration = clock.elapsed();
    QSet<QString> states;
    for (int step = 0; step < 8; ++step) {
        ChildProcess driver;
        ASSERT_TRUE(driver.start(test::appDriverProgram(), arguments));
        // For a duration of 800 ms the kills come 0, 100, 200 and so on up to 700 ms after the
        // start.
        QThread::msleep(ulong(duration * step / 8));
        driver.process().kill();
        // The next steps need the process to be gone, since until then it may still hold the lock
        // and write files.
        driver.process().waitForFinished(10000);
        for (const QString &name : recoveryEntries()) {
            const QString jobDirectory = feed->recoveryDirectory() + QLatin1Char('/') + name;
            // A state is the sorted list of a directory's entries, for example
            // ".ready-staging,update.lock"; the set keeps each different one once.
            states.insert(QDir(jobDirectory)
                              .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                              .join(QLatin1Char(',')));
        }
        PreparedJob job;
        QString message;
        ASSERT_TRUE(prepare(job, &message))
            << "after a kill at " << duration * step / 8 << " ms: " << message.toStdString();
        // Only finished jobs remain: every one has its record.
        for (const QString &name : recoveryEntries())
            EXPECT_TRUE(QFileInfo::exists(feed->recoveryDirectory() + QLatin1Char('/') + name +
                                          QStringLiteral("/job.json")))
                << name.toStdString();
    }
    // The kills met the preparation in more than one state.
    EXPECT_GE(states.size(), 2) << QStringList(states.values()).join(QStringLiteral(" | ")).toStdString();
}

TEST_F(JobPreparationTest, TheRealHelperInstallsAPreparedJob) {
    test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
    test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1500");
    ChildProcess application;
    ASSERT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe")));
    PreparedJob job;
    QString message;
    ASSERT_TRUE(prepareUpdateJob(installation(), offer, feed->packagePath(), application.id(), job, nullptr,
                                 &message))
        << message.toStdString();
    qint64 helperPid = 0;
    ASSERT_TRUE(startInstallHelper(job, &helperPid, nullptr, &message)) << message.toStdString();

    waitForDetachedHelper(job.jobDirectory);
    EXPECT_GT(helperPid, 0);
    // It releases its locks just before it ends.
    for (int wait = 0; wait < 100 && test::isProcessRunning(helperPid); ++wait)
        QThread::msleep(100);
    EXPECT_FALSE(test::isProcessRunning(helperPid));
    QFile result(job.jobDirectory + QStringLiteral("/result.json"));
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), "{\n    \"message\": \"\",\n    \"success\": true\n}\n");
    UpdateJob record;
    ASSERT_TRUE(loadUpdateJob(job.jobDirectory, record));
    EXPECT_EQ(record.phase(), QStringLiteral("complete"));
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));
    EXPECT_EQ(test::releaseVersionOf(job.jobDirectory + QStringLiteral("/old-version")),
              QStringLiteral("1.0.0"));
}

// The application hands over and ends at once, as it is told to, with a footprint large enough that the
// system takes a while to tear it down (as a game's does): the helper meets it while its executable can
// no longer be read but its end is not yet signalled. Every run must install. Repeated, with a fresh
// installation each time, because where in that window the helper meets the parent varies from run to
// run; one after the other, so that only one large footprint exists at a time.
TEST_F(JobPreparationTest, AnApplicationEndingRightAfterTheHandOverIsAlwaysUpdated) {
    constexpr int kRuns = 30;
    int installed = 0;
    for (int run = 0; run < kRuns; ++run) {
        if (run > 0) {
            feed = std::make_unique<test::UpdateFeedFixture>(server.host());
            ASSERT_TRUE(feed->isValid());
            publish();
            ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
        }
        const QString exitFile = feed->base() + QStringLiteral("/application-exit");
        test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
        ChildProcess application;
        ASSERT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe"), {},
                                      {QStringLiteral("ORVANE_STANDIN_LIFETIME_MS=60000"),
                                       QStringLiteral("ORVANE_STANDIN_HOLD_MIB=%1").arg(kHeldMib),
                                       QStringLiteral("ORVANE_STANDIN_EXIT_FILE=") + exitFile}));
        ASSERT_TRUE(application.process().waitForReadyRead(60000));
        PreparedJob job;
        QString message;
        qint64 helperPid = 0;
        ASSERT_TRUE(prepareUpdateJob(installation(), offer, feed->packagePath(), application.id(), job,
                                     nullptr, &message))
            << message.toStdString();
        {
            // The new release, started by the helper, inherits this environment: it ends on its own.
            test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "1000");
            ASSERT_TRUE(startInstallHelper(job, &helperPid, nullptr, &message)) << message.toStdString();
        }
        ASSERT_TRUE(QFile(exitFile).open(QIODevice::WriteOnly));

        // A refused hand-over writes no result record: wait for the helper's end instead.
        QElapsedTimer clock;
        clock.start();
        while (test::isProcessRunning(helperPid) && clock.elapsed() < 60000)
            QThread::msleep(20);
        EXPECT_FALSE(test::isProcessRunning(helperPid)) << "run " << run;
        QFile result(job.jobDirectory + QStringLiteral("/result.json"));
        EXPECT_TRUE(result.open(QIODevice::ReadOnly)) << "run " << run;
        EXPECT_EQ(result.readAll(), "{\n    \"message\": \"\",\n    \"success\": true\n}\n") << "run " << run;
        if (test::releaseVersionOf(feed->root()) == QStringLiteral("1.1.0")) ++installed;
    }
    EXPECT_EQ(installed, kRuns);
}

} // namespace
} // namespace updater
