#include "app/process_guards.h"

#include "tests/support/printers.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::ChildProcess;
using test::installStandin;
using test::isProcessRunning;

// A temporary directory "base" holding the install root "base/Root". Processes are started from copies of
// the stand-in application at paths relative to base.
class GuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works with an empty or
        // missing root_.
        ASSERT_TRUE(base_.isValid());
        root_ = base_.path() + QStringLiteral("/Root");
        ASSERT_TRUE(QDir().mkpath(root_));
    }

    // Starts a copy of the stand-in at base/relativePath that keeps running for lifetimeMs.
    ChildProcess startFrom(const QString &relativePath, int lifetimeMs = 30000) {
        const QFileInfo target(base_.path() + QLatin1Char('/') + relativePath);
        ChildProcess child;
        // EXPECT rather than ASSERT, because the fatal macros return without a value and so cannot
        // stand in a function that returns one. A child that failed to start is still returned,
        // which is why several callers assert isProcessRunning first.
        EXPECT_TRUE(installStandin(target.absolutePath(), target.fileName()));
        // The lifetime travels in the child's environment. The default of 30000 ms is meant to
        // outlast a test that needs a living process; a test that waits for the end passes a
        // shorter one.
        EXPECT_TRUE(child.start(target.absoluteFilePath(), {},
                                {QStringLiteral("ORVANE_STANDIN_LIFETIME_MS=%1").arg(lifetimeMs)}));
        return child;
    }

    // Removes the directory with everything installed in it when the fixture is destroyed.
    QTemporaryDir base_;
    QString root_;
};

// ---- parentPid ----------------------------------------------------------------------------------------

struct ParentIdCase {
    // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    QJsonValue parentPid;
    platform::ProcessId expected;
};
// GoogleTest finds this overload through the argument's namespace and prints the name in place of
// the raw bytes of the struct.
void PrintTo(const ParentIdCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class ParentProcessIdTest : public ::testing::TestWithParam<ParentIdCase> {};

TEST_P(ParentProcessIdTest, TruncatesTowardZeroAndKeepsTheLow32Bits) {
    EXPECT_EQ(parentProcessId(GetParam().parentPid), GetParam().expected);
}

// The rows at the edge of 64 bits reach 0 in two ways. -2^63 still fits a signed 64-bit integer,
// and its low 32 bits happen to be zero. 2^63 and 1e300 do not fit, and converting such a double
// directly would be undefined behaviour in C++, so they need an answer of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParentProcessIdTest,
    ::testing::Values(ParentIdCase{"Missing", QJsonValue(QJsonValue::Undefined), 0},
                      ParentIdCase{"Null", QJsonValue(QJsonValue::Null), 0},
                      ParentIdCase{"NumericText", QJsonValue(QStringLiteral("4242")), 0},
                      ParentIdCase{"Boolean", QJsonValue(true), 0}, ParentIdCase{"Zero", QJsonValue(0), 0},
                      ParentIdCase{"Whole", QJsonValue(4242), 4242},
                      ParentIdCase{"FractionTruncated", QJsonValue(4242.99), 4242},
                      ParentIdCase{"SmallNegativeFractionIsZero", QJsonValue(-0.75), 0},
                      ParentIdCase{"MinusOneIsAllBits", QJsonValue(-1), 0xFFFFFFFFu},
                      ParentIdCase{"Largest32Bit", QJsonValue(4294967295.0), 0xFFFFFFFFu},
                      ParentIdCase{"Above32BitsWraps", QJsonValue(4294967296.0 + 7), 7},
                      ParentIdCase{"Lowest64Bit", QJsonValue(-9223372036854775808.0), 0},
                      ParentIdCase{"Beyond64Bits", QJsonValue(9223372036854775808.0), 0},
                      ParentIdCase{"Huge", QJsonValue(1e300), 0}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// ---- parent guard -------------------------------------------------------------------------------------

TEST_F(GuardTest, ParentThatNamesNoProcessIsNotWaitedFor) {
    ChildProcess ended;
    ASSERT_TRUE(ended.start(test::standinProgram()));
    // Taken while the child is known to QProcess, which forgets the process id once the process
    // has finished.
    const qint64 endedId = ended.id();
    ASSERT_TRUE(ended.process().waitForFinished(15000));

    // The text "1" must not be read as process 1, which exists on a Linux system. The last value
    // is a well-formed id whose process is gone, so it gets past the conversion and tests the
    // lookup itself.
    for (const QJsonValue &parentPid :
         {QJsonValue(QJsonValue::Undefined), QJsonValue(0), QJsonValue(QStringLiteral("1")),
          QJsonValue(static_cast<double>(endedId))}) {
        // None of these names a live process: nothing to identify or wait for.
        EXPECT_EQ(guardParentProcess(parentPid, root_), GuardOutcome::Clear)
            << parentPid.toVariant().toString().toStdString();
    }
}

// A parent that has ended but whose process is still there to open (on Linux a zombie its own parent has
// not reaped yet; on Windows one whose handle another process holds) has nothing left to wait for, even
// though its executable can no longer be read.
TEST_F(GuardTest, ParentThatHasEndedButNotBeenReapedIsNotWaitedFor) {
    const test::EndedProcess ended;
    // An id of 0 would be taken as naming no process, and the test would pass without reaching the
    // case it is for.
    ASSERT_NE(ended.id(), 0);
    const platform::ProcessHandle handle = platform::openProcess(static_cast<platform::ProcessId>(ended.id()),
                                                                 platform::ProcessAccess::WaitAndQuery);
    // Makes sure the process has ended before the guard looks. Without this the guard could meet a
    // living process whose executable is not in the root, and answer ParentMismatch.
    ASSERT_EQ(platform::waitForProcessExit(handle, 15000), platform::WaitResult::Signalled);

    EXPECT_EQ(guardParentProcess(QJsonValue(static_cast<double>(ended.id())), root_), GuardOutcome::Clear);
}

struct MismatchCase {
    const char *name;
    const char *executable; // relative to the directory that holds the install root "Root"
};
void PrintTo(const MismatchCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

// Takes the directory and startFrom from GuardTest and adds only the parameter, so plain TEST_F
// tests and table tests share one fixture.
class ParentMismatchTest : public GuardTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(ParentMismatchTest, RefusesAndLeavesTheProcessRunning) {
    ChildProcess parent = startFrom(QString::fromUtf8(GetParam().executable));
    // Shows that the id names a living process; an ended one would give Clear and hide what the
    // row tests.
    ASSERT_TRUE(isProcessRunning(parent.id()));

    const GuardOutcome outcome = guardParentProcess(QJsonValue(static_cast<double>(parent.id())), root_);

    EXPECT_EQ(outcome, GuardOutcome::ParentMismatch);
    // The number is compared as well as the enumerator, because the exit code is what another
    // process sees.
    EXPECT_EQ(static_cast<int>(guardExitCode(outcome)), 5);
    EXPECT_EQ(guardMessage(outcome), kParentMismatch);
    EXPECT_TRUE(isProcessRunning(parent.id()));
}

// Each row breaks one part of the rule that the parent is orvane.exe directly in the root. The
// last two catch a comparison by prefix: "Root2/orvane.exe" starts with the characters of "Root",
// and "orvane.exe2" with those of "orvane.exe", yet neither path is the application's.
INSTANTIATE_TEST_SUITE_P(Cases, ParentMismatchTest,
                         ::testing::Values(MismatchCase{"ApplicationOfAnotherRoot", "Other/orvane.exe"},
                                           MismatchCase{"OtherProgramInTheRoot", "Root/orvane-tool.exe"},
                                           MismatchCase{"ApplicationInASubdirectory", "Root/bin/orvane.exe"},
                                           MismatchCase{"RootNameAsPrefix", "Root2/orvane.exe"},
                                           MismatchCase{"ApplicationNameAsPrefix", "Root/orvane.exe2"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// The application's path compared the way the file system names entries: on Windows a root written in
// another letter case is the same directory and its application is waited for; on POSIX it is another
// directory, and its "orvane.exe" a foreign live process that is refused and left running.
TEST_F(GuardTest, ParentInARootOfOtherLetterCaseIsTheApplicationOnlyWhereTheFileSystemIgnoresCase) {
    ChildProcess parent = startFrom(QStringLiteral("Root/orvane.exe"), 1500);
    ASSERT_TRUE(isProcessRunning(parent.id()));

    const QString rootInOtherCase = root_.toUpper();
    ASSERT_NE(rootInOtherCase, root_);
    const GuardOutcome outcome =
        guardParentProcess(QJsonValue(static_cast<double>(parent.id())), rootInOtherCase, 60000);

    if (platform::fileNamesIgnoreCase()) {
        EXPECT_EQ(outcome, GuardOutcome::Clear);
        EXPECT_FALSE(isProcessRunning(parent.id())) << "the guard returned before the parent had ended";
    } else {
        EXPECT_EQ(outcome, GuardOutcome::ParentMismatch);
        EXPECT_EQ(static_cast<int>(guardExitCode(outcome)), 5);
        EXPECT_TRUE(isProcessRunning(parent.id()));
    }
}

TEST_F(GuardTest, ParentIsTheApplicationOfTheRootAndIsWaitedFor) {
    ChildProcess parent = startFrom(QStringLiteral("Root/orvane.exe"), 1500);
    ASSERT_TRUE(isProcessRunning(parent.id()));

    EXPECT_EQ(guardParentProcess(QJsonValue(static_cast<double>(parent.id())), root_, 60000),
              GuardOutcome::Clear);
    EXPECT_FALSE(isProcessRunning(parent.id())) << "the guard returned before the parent had ended";
}

// The application ends right after handing over; with a large footprint the system spends a while tearing
// its memory down, and meanwhile its executable can no longer be read although its end is not signalled
// yet. The guard is run exactly inside that window (caught from outside first), where it must take the
// parent for gone. A process that happens to end before it is caught is tried again.
TEST_F(GuardTest, ParentCaughtWhileItEndsIsGone) {
    const QString exitFile = base_.path() + QStringLiteral("/exit-now");
    const QFileInfo target(root_ + QStringLiteral("/orvane.exe"));
    ASSERT_TRUE(test::installStandin(target.absolutePath(), target.fileName()));
    constexpr int kAttempts = 10;
    int caught = 0;
    for (int attempt = 0; attempt < kAttempts && caught == 0; ++attempt) {
        QFile::remove(exitFile);
        ChildProcess parent;
        ASSERT_TRUE(parent.start(target.absoluteFilePath(), {},
                                 {QStringLiteral("ORVANE_STANDIN_LIFETIME_MS=60000"),
                                  QStringLiteral("ORVANE_STANDIN_HOLD_MIB=1024"),
                                  QStringLiteral("ORVANE_STANDIN_EXIT_FILE=") + exitFile}));
        ASSERT_TRUE(parent.process().waitForReadyRead(60000));
        ASSERT_EQ(parent.process().readAll().trimmed(), "held"); // "\r\n" on Windows
        const platform::ProcessHandle watch = platform::openProcess(
            static_cast<platform::ProcessId>(parent.id()), platform::ProcessAccess::WaitAndQuery);
        ASSERT_TRUE(watch.isOpen());
        ASSERT_FALSE(updater::processImagePath(watch).isEmpty());

        QFile(exitFile).open(QIODevice::WriteOnly);
        while (platform::waitForProcessExit(watch, 0) == platform::WaitResult::TimedOut) {
            if (!updater::processImagePath(watch).isEmpty()) continue;
            ++caught;
            EXPECT_EQ(guardParentProcess(QJsonValue(static_cast<double>(parent.id())), root_, 60000),
                      GuardOutcome::Clear);
            EXPECT_EQ(platform::waitForProcessExit(watch, 0), platform::WaitResult::Signalled);
            break;
        }
    }
    if (caught == 0) GTEST_SKIP() << "no ending process was caught with its executable unreadable";
}

// A live parent whose executable cannot be read (on Linux a kernel thread; on Windows a protected system
// process) cannot be identified: after the short wait for its end it is a mismatch, and it keeps running.
TEST_F(GuardTest, LiveParentWithAnUnreadableExecutableIsAMismatch) {
    std::vector<platform::ProcessId> ids;
    ASSERT_TRUE(platform::listProcessIds(ids));
    platform::ProcessId unreadable = 0;
    for (const platform::ProcessId id : ids) {
        const platform::ProcessHandle process =
            platform::openProcess(id, platform::ProcessAccess::WaitAndQuery);
        if (process.isOpen() && platform::waitForProcessExit(process, 0) == platform::WaitResult::TimedOut &&
            updater::processImagePath(process).isEmpty()) {
            unreadable = id;
            break;
        }
    }
    if (unreadable == 0) GTEST_SKIP() << "no live process with an unreadable executable can be opened here";

    const GuardOutcome outcome = guardParentProcess(QJsonValue(static_cast<double>(unreadable)), root_);

    EXPECT_EQ(outcome, GuardOutcome::ParentMismatch);
    EXPECT_EQ(static_cast<int>(guardExitCode(outcome)), 5);
    const platform::ProcessHandle after =
        platform::openProcess(unreadable, platform::ProcessAccess::WaitAndQuery);
    EXPECT_EQ(platform::waitForProcessExit(after, 0), platform::WaitResult::TimedOut);
}

TEST_F(GuardTest, ParentStillRunningAfterTheWaitCancelsAndIsLeftRunning) {
    ChildProcess parent = startFrom(QStringLiteral("Root/orvane.exe"));

    // The wait of 300 ms is far below the child's lifetime of 30000 ms, so the limit is reached
    // first.
    const GuardOutcome outcome = guardParentProcess(QJsonValue(static_cast<double>(parent.id())), root_, 300);

    EXPECT_EQ(outcome, GuardOutcome::ParentStillRunning);
    EXPECT_EQ(static_cast<int>(guardExitCode(outcome)), 6);
    EXPECT_EQ(guardMessage(outcome), kParentStillRunning);
    EXPECT_TRUE(isProcessRunning(parent.id()));
}

// ---- instance scan ------------------------------------------------------------------------------------

struct ScanCase {
    const char *name;
    const char *executable; // relative to the directory that holds "Root"
    // Passes the root to the scan in upper case while the process runs from the path as it was
    // created.
    bool rootInOtherCase;
    GuardOutcome expected;
};
void PrintTo(const ScanCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class InstanceScanTest : public GuardTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(InstanceScanTest, OnlyExecutablesDirectlyInTheRootBlock) {
    // Stays in scope to the end of the test, so the process is there during the scan and for the
    // last check.
    ChildProcess other = startFrom(QString::fromUtf8(GetParam().executable));
    ASSERT_TRUE(isProcessRunning(other.id()));

    const GuardOutcome outcome = scanForInstances(GetParam().rootInOtherCase ? root_.toUpper() : root_);

    EXPECT_EQ(outcome, GetParam().expected);
    // Only a refusal has an exit code and message to compare here; rows that expect Clear skip
    // this.
    if (outcome == GuardOutcome::InstanceRunning) {
        EXPECT_EQ(static_cast<int>(guardExitCode(outcome)), 7);
        EXPECT_EQ(guardMessage(outcome), kInstanceRunning);
    }
    EXPECT_TRUE(isProcessRunning(other.id()));
}

// The scan is wider than the parent guard in one respect: a program of any name directly in the
// root blocks, as "Root/tool.bin" shows. It is no deeper, so "Root/plugins/orvane.exe" does not
// count, and neither does a file one level above the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceScanTest,
    ::testing::Values(ScanCase{"Application", "Root/orvane.exe", false, GuardOutcome::InstanceRunning},
                      ScanCase{"AnyOtherProgram", "Root/tool.bin", false, GuardOutcome::InstanceRunning},
                      ScanCase{"RootInOtherLetterCase", "Root/tool.bin", true, GuardOutcome::InstanceRunning},
                      ScanCase{"Subdirectory", "Root/plugins/orvane.exe", false, GuardOutcome::Clear},
                      ScanCase{"RootNameAsPrefix", "Root2/orvane.exe", false, GuardOutcome::Clear},
                      ScanCase{"ParentOfTheRoot", "orvane.exe", false, GuardOutcome::Clear}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The scan runs in the driver, whose copy lies in the install root: its own process never counts, while
// any other process from the root still does.
TEST_F(GuardTest, ScanNeverCountsItsOwnProcess) {
    // The copy has to lie directly in the root, where any other process would block; started from
    // elsewhere, the driver would be passed over for its path and the test would show nothing.
    const QString driver = root_ + QStringLiteral("/orvane-app-driver");
    ASSERT_TRUE(QFile::copy(test::appDriverProgram(), driver));

    ChildProcess alone;
    ASSERT_TRUE(alone.start(driver, {QStringLiteral("scan"), root_}));
    ASSERT_TRUE(alone.process().waitForFinished(30000));
    // The exit code means something only after a normal exit, so this comes before it.
    EXPECT_EQ(alone.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(alone.process().exitCode(), 0) << alone.process().readAllStandardError().toStdString();

    // Started only after the first scan has finished, so that scan had no process but the driver
    // to find in this root.
    ChildProcess other = startFrom(QStringLiteral("Root/orvane.exe"));
    ChildProcess withOther;
    ASSERT_TRUE(withOther.start(driver, {QStringLiteral("scan"), root_}));
    ASSERT_TRUE(withOther.process().waitForFinished(30000));
    // 7 is the exit code of InstanceRunning. The same driver returned 0 before, so the difference
    // comes from the other process.
    EXPECT_EQ(withOther.process().exitCode(), 7);
}

// ---- image path ---------------------------------------------------------------------------------------

TEST_F(GuardTest, ImagePathOfALiveProcessAndOfAnEndedOne) {
    ChildProcess live = startFrom(QStringLiteral("Root/orvane.exe"));
    const platform::ProcessHandle liveHandle =
        platform::openProcess(static_cast<platform::ProcessId>(live.id()), platform::ProcessAccess::Query);
    // The path comes back with the system's own separators, while root_ uses forward slashes, so
    // it is converted before the comparison.
    EXPECT_EQ(QDir::fromNativeSeparators(updater::processImagePath(liveHandle)),
              root_ + QStringLiteral("/orvane.exe"));
    EXPECT_TRUE(liveHandle.isOpen()) << "the handle belongs to the caller and stays open";

    const test::EndedProcess ended;
    ASSERT_NE(ended.id(), 0);
    const platform::ProcessHandle endedHandle = platform::openProcess(
        static_cast<platform::ProcessId>(ended.id()), platform::ProcessAccess::WaitAndQuery);
    // The handle is opened with wait access for this line: the path must be asked for after the
    // exit, not while the process is still ending.
    ASSERT_EQ(platform::waitForProcessExit(endedHandle, 15000), platform::WaitResult::Signalled);
#ifndef Q_OS_WIN // Windows keeps the image name with the process object while a handle holds it.
    EXPECT_EQ(updater::processImagePath(endedHandle), QString());
#endif
}

} // namespace
} // namespace updater
