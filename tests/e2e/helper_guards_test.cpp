// The real helper program and the process guards: the application named in the record, and other
// processes running from the install root. The helper only looks and waits, so every process the tests
// start must still run after a refusal.

#include "app/process_guards.h"
#include "base/root_lock.h"
#include "tests/support/helper_process.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"

#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::ChildProcess;
using test::isProcessRunning;
using test::ProgramResult;
using test::runProgram;
using test::warningBox;

class HelperGuardsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(layout.isValid());
        ASSERT_TRUE(QFileInfo(test::helperProgram()).isExecutable()) << test::helperProgram().toStdString();
    }

    // A copy of the stand-in at a path relative to the layout's parent directory P, running for lifetimeMs.
    ChildProcess startFrom(const QString &relativePath, int lifetimeMs = 60000) {
        const QFileInfo target(layout.parent() + QLatin1Char('/') + relativePath);
        ChildProcess child;
        EXPECT_TRUE(test::installStandin(target.absolutePath(), target.fileName()));
        EXPECT_TRUE(child.start(target.absoluteFilePath(), {},
                                {QStringLiteral("ORVANE_STANDIN_LIFETIME_MS=%1").arg(lifetimeMs)}));
        return child;
    }

    bool writeRecord(const QJsonValue &parentPid) const {
        QJsonObject record{{QStringLiteral("root"), layout.root()}};
        if (!parentPid.isUndefined()) record.insert(QStringLiteral("parentPid"), parentPid);
        return layout.writeJobRecord(record);
    }

    ProgramResult install() const {
        return runProgram(test::helperProgram(), {QStringLiteral("--install"), layout.jobFile()});
    }

    void expectLocksReleasedAndNoResult() const {
        EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile()));
        EXPECT_FALSE(QFileInfo::exists(rootLockFilePath(layout.root())));
        EXPECT_FALSE(QFileInfo::exists(layout.jobDirectory() + QStringLiteral("/result.json")));
    }

    test::JobLayout layout;
};

TEST_F(HelperGuardsTest, AParentThatIsNotTheApplicationOfTheRootGives5AndKeepsRunning) {
    ChildProcess parent = startFrom(QStringLiteral("elsewhere/orvane.exe"));
    ASSERT_TRUE(isProcessRunning(parent.id()));
    ASSERT_TRUE(writeRecord(static_cast<double>(parent.id())));

    const ProgramResult result = install();

    EXPECT_EXIT_CODE(result, 5);
    EXPECT_EQ(result.errorText(), warningBox(kParentMismatch));
    EXPECT_TRUE(isProcessRunning(parent.id()));
    expectLocksReleasedAndNoResult();
}

// The application in the root ends a little after the helper has started: the helper waits for it and
// goes on past both guards (to the transaction, which this record does not satisfy).
TEST_F(HelperGuardsTest, TheApplicationOfTheRootIsWaitedFor) {
    ChildProcess parent = startFrom(QStringLiteral("root/orvane.exe"), 3000);
    ASSERT_TRUE(isProcessRunning(parent.id()));
    ASSERT_TRUE(writeRecord(static_cast<double>(parent.id())));

    const ProgramResult result = install();

    EXPECT_EXIT_CODE(result, 8);
    EXPECT_FALSE(isProcessRunning(parent.id())) << "the helper went on before the application had ended";
}

TEST_F(HelperGuardsTest, AnotherProgramRunningFromTheRootGives7InEitherMode) {
    ChildProcess other = startFrom(QStringLiteral("root/tool.bin"));
    ASSERT_TRUE(isProcessRunning(other.id()));
    const QString recoveryHelper = layout.installRecoveryHelper();
    ASSERT_FALSE(recoveryHelper.isEmpty());

    // In install mode a parent that names no process is not waited for, and the scan follows.
    for (const QJsonValue &parentPid : {QJsonValue(QJsonValue::Undefined), QJsonValue(0)}) {
        ASSERT_TRUE(writeRecord(parentPid));
        const ProgramResult result = install();
        EXPECT_EXIT_CODE(result, 7);
        EXPECT_EQ(result.errorText(), warningBox(kInstanceRunning));
        expectLocksReleasedAndNoResult();
    }

    const ProgramResult recovery = runProgram(recoveryHelper, {});
    EXPECT_EXIT_CODE(recovery, 7);
    EXPECT_EQ(recovery.errorText(), warningBox(kInstanceRunning));
    expectLocksReleasedAndNoResult();

    EXPECT_TRUE(isProcessRunning(other.id()));
}

TEST_F(HelperGuardsTest, AProgramRunningFromASubdirectoryOfTheRootDoesNotBlock) {
    ChildProcess other = startFrom(QStringLiteral("root/tools/orvane.exe"));
    ASSERT_TRUE(isProcessRunning(other.id()));
    ASSERT_TRUE(writeRecord(QJsonValue(QJsonValue::Undefined)));

    const ProgramResult result = install();

    EXPECT_EXIT_CODE(result, 8);
    EXPECT_TRUE(isProcessRunning(other.id()));
}

} // namespace
} // namespace updater
