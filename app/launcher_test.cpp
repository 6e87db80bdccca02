#include "app/launcher.h"

#include "base/platform.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace updater {
namespace {

using test::isProcessRunning;
using test::ScopedEnvironmentVariable;

const QString kUntouched = QStringLiteral("untouched");

// The executable of a running process, through the platform layer.
QString imagePath(qint64 id) {
    const platform::ProcessHandle process =
        platform::openProcess(static_cast<platform::ProcessId>(id), platform::ProcessAccess::Query);
    return QDir::fromNativeSeparators(QString::fromStdString(platform::processImagePath(process)));
}

#ifndef Q_OS_WIN
// Where a /proc entry of the process links to: its working directory or open files.
QString linkTarget(qint64 id, const char *entry) {
    return QFileInfo(QStringLiteral("/proc/%1/%2").arg(id).arg(QLatin1String(entry))).symLinkTarget();
}
#endif

// An install root holding the stand-in as "orvane.exe", a fresh token, and the slot the launcher fills.
// The stand-in's behaviour is chosen through its environment, which the launched release inherits.
class LauncherTest : public ::testing::Test {
  protected:
    // The launcher notices the end of its release through event processing, as in the program.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "tests_app";
        static char *argv[] = {name, nullptr};
        application_ = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete application_;
        application_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(base_.isValid());
        root_ = base_.path() + QStringLiteral("/Root");
        ASSERT_TRUE(test::installStandin(root_));
        log_ = base_.path() + QStringLiteral("/starts.log");
        logVariable_ = std::make_unique<ScopedEnvironmentVariable>("ORVANE_STANDIN_LOG", log_.toUtf8());
        token_ = QUuid::createUuid().toString(QUuid::Id128);
    }

    // Whatever a test leaves in the slot is stopped here; the program itself never does this.
    void TearDown() override {
        if (slot_) {
            slot_->kill();
            slot_->waitForFinished(15000);
            delete slot_;
        }
        // Releases started by a driver process are no children of the test; stop any that a failed test left.
        for (const qint64 id : startedIds()) {
            if (isProcessRunning(id) && imagePath(id) == root_ + QStringLiteral("/orvane.exe"))
                test::stopProcess(id);
        }
    }

    bool launch(const char *mode, const LaunchTimeouts &timeouts = {}) {
        const ScopedEnvironmentVariable standinMode("ORVANE_STANDIN_MODE", mode);
        return makeLaunchCallback(slot_, timeouts)(root_, token_, &error_);
    }

    // The process ids of the stand-in's starts, from its log.
    QList<qint64> startedIds() const {
        QFile file(log_);
        QList<qint64> ids;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (!line.isEmpty()) ids.append(line.split(' ').first().toLongLong());
            }
        }
        return ids;
    }

    QString logText() const {
        QFile file(log_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static inline QCoreApplication *application_ = nullptr;
    QTemporaryDir base_;
    QString root_;
    QString log_;
    std::unique_ptr<ScopedEnvironmentVariable> logVariable_;
    QString token_;
    QProcess *slot_ = nullptr;
    QString error_ = kUntouched;
};

TEST_F(LauncherTest, ConfirmationInTheFirstWaitLeavesTheReleaseRunningInTheSlot) {
    LaunchTimeouts oneWait;
    oneWait.confirmationWaits = 1;
    oneWait.confirmationWaitMs = 15000;

    ASSERT_TRUE(launch("confirm", oneWait));

    EXPECT_EQ(error_, kUntouched);
    ASSERT_NE(slot_, nullptr);
    const qint64 id = slot_->processId();
    EXPECT_TRUE(isProcessRunning(id));
    // The release as the helper starts it: the token as an argument of its own, the install root as
    // working directory, and no pipe to the helper.
    EXPECT_EQ(logText(), QStringLiteral("%1 --update-token %2\n").arg(id).arg(token_));
    EXPECT_EQ(imagePath(id), root_ + QStringLiteral("/orvane.exe"));
#ifndef Q_OS_WIN // Windows shows no other process's working directory or handles.
    EXPECT_EQ(linkTarget(id, "cwd"), root_);
    for (const char *channel : {"fd/0", "fd/1", "fd/2"})
        EXPECT_EQ(linkTarget(id, channel), QProcess::nullDevice()) << channel;
#endif
}

TEST_F(LauncherTest, ReleaseThatConfirmsAndEndsAtOnceHasConfirmed) {
    ASSERT_TRUE(launch("confirm-exit"));
    EXPECT_EQ(error_, kUntouched);
    ASSERT_NE(slot_, nullptr);
    ASSERT_EQ(startedIds().size(), 1);
}

TEST_F(LauncherTest, ReleaseThatEndsWithoutConfirmingFailsAsSoonAsItsEndIsSeen) {
    QElapsedTimer elapsed;
    elapsed.start();

    EXPECT_FALSE(launch("exit"));

    EXPECT_EQ(error_, kStartNotConfirmed);
    EXPECT_EQ(slot_, nullptr);
    ASSERT_EQ(startedIds().size(), 1);
    // With the program's limit of 1200 waits of 100 ms a launch that ran out of waits takes two minutes;
    // the end of the release must be what ended this one.
    EXPECT_LT(elapsed.elapsed(), 30000);
}

TEST_F(LauncherTest, ReleaseThatNeverConfirmsIsKilledAfterTheLastWait) {
    // Left alone the release would run for minutes; a launcher that only waited for it to end (or left it
    // to the process object's destructor) would take that long.
    const ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "100000");
    LaunchTimeouts fewWaits;
    fewWaits.confirmationWaits = 5;
    fewWaits.terminationWaitMs = 120000;
    QElapsedTimer elapsed;
    elapsed.start();

    EXPECT_FALSE(launch("silent", fewWaits));

    EXPECT_LT(elapsed.elapsed(), 60000);
    EXPECT_EQ(error_, kStartNotConfirmed);
    EXPECT_EQ(slot_, nullptr);
    const QList<qint64> ids = startedIds();
    ASSERT_EQ(ids.size(), 1);
    EXPECT_FALSE(isProcessRunning(ids.first()));
}

// A release that has confirmed and ended before the loop looks at it: the event decides, not the state.
TEST_F(LauncherTest, ConfirmationLoopTestsTheEventBeforeTheProcessState) {
    QProcess ended;
    ended.start(root_ + QStringLiteral("/orvane.exe"));
    ASSERT_TRUE(ended.waitForFinished(15000));
    ASSERT_EQ(ended.state(), QProcess::NotRunning);
    platform::StartEvent event = platform::createStartEvent(token_.toStdString());
    ASSERT_TRUE(event.isOpen());
    LaunchTimeouts oneWait;
    oneWait.confirmationWaits = 1;

    EXPECT_FALSE(waitForStartConfirmation(ended, event, oneWait));
    ASSERT_TRUE(platform::signalStartEvent(token_.toStdString()));
    EXPECT_TRUE(waitForStartConfirmation(ended, event, oneWait));
}

TEST_F(LauncherTest, ReleaseThatCannotStartIsReportedAndNothingRuns) {
    const QString application = root_ + QStringLiteral("/orvane.exe");
    struct Case {
        const char *name;
        std::function<bool()> prepare;
    };
    const Case cases[] = {
#ifndef Q_OS_WIN // Windows has no permission to execute apart from the permission to read.
        {"not executable",
         [&] {
             return QFile::setPermissions(application, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
         }},
#endif
        {"missing", [&] { return QFile::remove(application); }},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(testCase.prepare());
        error_ = kUntouched;

        EXPECT_FALSE(launch("confirm"));

        EXPECT_EQ(error_, kNewVersionNotStarted);
        EXPECT_EQ(slot_, nullptr);
        EXPECT_TRUE(startedIds().isEmpty());
    }
}

TEST_F(LauncherTest, EventThatExistsAndIsSetAlreadyConfirmsAtOnce) {
    const platform::StartEvent existing = platform::createStartEvent(token_.toStdString());
    ASSERT_TRUE(existing.isOpen());
    ASSERT_TRUE(platform::signalStartEvent(token_.toStdString()));
    LaunchTimeouts oneWait;
    oneWait.confirmationWaits = 1;

    EXPECT_TRUE(launch("silent", oneWait));
    EXPECT_EQ(error_, kUntouched);
    EXPECT_NE(slot_, nullptr);
}

TEST_F(LauncherTest, EventThatCannotBeCreatedStartsNothing) {
    // A slash has no place in a POSIX semaphore's name, a backslash none in a Windows event's.
    token_ = QStringLiteral("no/such\\event");

    EXPECT_FALSE(launch("confirm"));

    EXPECT_EQ(error_, kStartEventNotCreated);
    EXPECT_EQ(slot_, nullptr);
    EXPECT_TRUE(startedIds().isEmpty());
}

// The driver launches as the program does and then ends: the release it started must still run.
TEST_F(LauncherTest, ConfirmedReleaseOutlivesTheHelper) {
    const ScopedEnvironmentVariable mode("ORVANE_STANDIN_MODE", "confirm");
    const ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "20000");
    QProcess driver;
    driver.start(test::appDriverProgram(), {QStringLiteral("launch"), root_, token_});
    ASSERT_TRUE(driver.waitForFinished(60000));
    // Exit code 0 also means that the leak checker of a sanitized build accepted the kept process object.
    ASSERT_EQ(driver.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();

    const qint64 id = driver.readAllStandardOutput().trimmed().toLongLong();
    EXPECT_EQ(startedIds(), QList<qint64>{id});
    EXPECT_TRUE(isProcessRunning(id));
    EXPECT_EQ(imagePath(id), root_ + QStringLiteral("/orvane.exe"));
}

} // namespace
} // namespace updater
