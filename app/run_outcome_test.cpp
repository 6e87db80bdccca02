#include "app/run_outcome.h"

#include "base/message_box.h"
#include "tests/support/helper_process.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/release_tree.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

// The outcome of a run in both modes. Recovery mode is also run end to end in tests/e2e/recovery_test.cpp;
// this covers what recovery alone never reaches: install mode, and a failure after which the record says
// "rolled-back".
namespace updater {
namespace {

// A row names what differs from the defaults.
struct Case {
    // Used as the test's name suffix, so letters, digits and underscores only, and no duplicates.
    const char *name;
    HelperMode mode;
    bool success = false;
    const char *phaseOnDisk = nullptr; // nullptr: no "phase" member
    // When false, the test alters the tree after the release has been written.
    bool rootVerifies = true;
    // Expected:
    bool warning = false; // a warning box (else an information box, or none)
    bool information = false;
    bool started = false; // the application was started
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

class RunOutcomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(layout.isValid());
        ASSERT_TRUE(logDirectory.isValid());
        QFile standin(test::standinProgram());
        ASSERT_TRUE(standin.open(QIODevice::ReadOnly));
        test::ReleaseTreeBuilder()
            .file(QStringLiteral("orvane.exe"), standin.readAll())
            .writeTo(layout.root());
        // The file was written as data, so on systems with permission bits it needs the execute
        // bit before it can be started.
        ASSERT_TRUE(QFile::setPermissions(layout.root() + QStringLiteral("/orvane.exe"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QString log() const { return logDirectory.path() + QStringLiteral("/standin.log"); }

    // Polls for the log, since a detached process gives no other signal. An expected start gets up
    // to 20 seconds to appear. Where none is expected, the wait is half a second, long enough to
    // notice a wrong start without slowing every row. The result is what was found, not what was
    // expected.
    bool started(bool expected) const {
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(log()) && clock.elapsed() < (expected ? 20000 : 500))
            QThread::msleep(20);
        return QFile::exists(log());
    }

    test::JobLayout layout;
    QTemporaryDir logDirectory;
    test::ScopedEnvironmentVariable logVariable{"ORVANE_STANDIN_LOG", log().toUtf8()};
};

// Keeps the parameter out of RunOutcomeTest, so the plain TEST_F test below can use the same
// fixture.
class RunOutcome : public RunOutcomeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RunOutcome, WritesTheResultShowsTheBoxAndRestartsAsTheRulesSay) {
    const Case &c = GetParam();
    QJsonObject record{{QStringLiteral("root"), layout.root()}};
    if (c.phaseOnDisk) record.insert(QStringLiteral("phase"), QString::fromLatin1(c.phaseOnDisk));
    ASSERT_TRUE(layout.writeJobRecord(record));
    if (!c.rootVerifies) test::writeTreeFile(layout.root(), QStringLiteral("lib/core.dll"), "changed");
    const QString message = c.success ? QString() : QStringLiteral("更新失败。");

    testing::internal::CaptureStderr();
    const ExitCode code =
        concludeRun(embeddedTrustAnchor(), c.mode, layout.jobDirectory(), layout.root(), c.success, message);
    const QString shown = QString::fromStdString(testing::internal::GetCapturedStderr());

    EXPECT_EQ(code, c.success ? ExitCode::Success : ExitCode::Failed);
    EXPECT_EQ(test::readTreeFile(layout.jobDirectory(), QStringLiteral("result.json")),
              "{\n    \"message\": \"" + message.toUtf8() +
                  "\",\n    \"success\": " + (c.success ? "true" : "false") + "\n}\n");
    QString expectedBox;
    if (c.warning) expectedBox = test::warningBox(message + kRecordsFooter + layout.jobDirectory());
    if (c.information)
        expectedBox = kMessageBoxTitle + QStringLiteral(" [information]\n") + kRecoveryChecked + u'\n';
    EXPECT_EQ(shown, expectedBox);
    EXPECT_EQ(started(c.started), c.started);
}

// Failure is the default, so failing rows leave out success. A restart after a failure needs both
// conditions: "rolled-back" with a matching root starts the application, while the same phase with
// a broken root, or "starting-new" with a good one, only warns. Designated initialisers must keep
// the order in which Case declares its members.
const Case kCases[] = {
    // Install success: the new release runs already; nothing is shown and nothing started.
    {.name = "InstallSuccess", .mode = HelperMode::Install, .success = true, .phaseOnDisk = "complete"},
    {.name = "RecoverySuccess",
     .mode = HelperMode::Recovery,
     .success = true,
     .phaseOnDisk = "rolled-back",
     .information = true,
     .started = true},
    // Recovery success starts the application without checking the root itself.
    {.name = "RecoverySuccessUnverifiedRoot",
     .mode = HelperMode::Recovery,
     .success = true,
     .phaseOnDisk = "rolled-back",
     .rootVerifies = false,
     .information = true,
     .started = true},
    {.name = "InstallFailedRolledBack",
     .mode = HelperMode::Install,
     .phaseOnDisk = "rolled-back",
     .warning = true,
     .started = true},
    {.name = "InstallFailedPrepared",
     .mode = HelperMode::Install,
     .phaseOnDisk = "prepared",
     .warning = true,
     .started = true},
    {.name = "InstallFailedRolledBackRootBroken",
     .mode = HelperMode::Install,
     .phaseOnDisk = "rolled-back",
     .rootVerifies = false,
     .warning = true},
    {.name = "InstallFailedStartingNew",
     .mode = HelperMode::Install,
     .phaseOnDisk = "starting-new",
     .warning = true},
    {.name = "InstallFailedComplete",
     .mode = HelperMode::Install,
     .phaseOnDisk = "complete",
     .warning = true},
    {.name = "InstallFailedNoPhase", .mode = HelperMode::Install, .warning = true},
    {.name = "InstallFailedPhaseInOtherCase",
     .mode = HelperMode::Install,
     .phaseOnDisk = "Prepared",
     .warning = true},
    {.name = "RecoveryFailedPrepared",
     .mode = HelperMode::Recovery,
     .phaseOnDisk = "prepared",
     .warning = true,
     .started = true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunOutcome, ::testing::ValuesIn(kCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// Compared as JSON values: text inside an array is not the phase.
TEST_F(RunOutcomeTest, APhaseThatIsNoTextNeverRestarts) {
    ASSERT_TRUE(layout.writeJobRecord(QByteArray("{\"phase\": [\"prepared\"]}")));
    restartAfterFailure(embeddedTrustAnchor(), layout.jobDirectory(), layout.root());
    EXPECT_FALSE(started(false));

    ASSERT_TRUE(layout.writeJobRecord(QByteArray("{\"phase\": \"prepared\"}")));
    restartAfterFailure(embeddedTrustAnchor(), layout.jobDirectory(), layout.root());
    EXPECT_TRUE(started(true));
}

} // namespace
} // namespace updater
