/*
 * Checks how chooseInvocation turns a command line into a mode and a job directory. One table
 * pairs argument lists with the expected result, and a single loop runs each row against the same
 * helper directory. The function works on the path text alone, so none of the paths has to exist
 * and no process, lock or job record is involved.
 */
#include "app/entry.h"

#include "tests/support/printers.h"

#include <QDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

// Absolute paths on this platform: "/" on Linux, the current drive ("C:/") on Windows.
const QString kRoot = QDir::rootPath();
// Stands first in the argument list and so counts towards the size of three that install mode
// requires; the recovery directory is not derived from it.
const QString kProgram = kRoot + QStringLiteral("opt/jobs/0123/helper/orvane-updater");
const QString kOwnDirectory = kRoot + QStringLiteral("opt/jobs/0123/helper");
// The expected parent of kOwnDirectory: QFileInfo takes "helper" as the file name, so
// absolutePath() leaves "opt/jobs/0123" under the root.
const QString kRecoveryJob = kRoot + QStringLiteral("opt/jobs/0123");

TEST(ChooseInvocation, ModeTable) {
    const QString install = QStringLiteral("--install");
    const QString selfTest = QStringLiteral("--self-test");
    // The non-ASCII directory name must come back unchanged in the install row.
    const QString job = kRoot + QStringLiteral("srv/Orvane更新恢复/abcd/job.json");
    const struct {
        const char *name;
        QStringList arguments;
        HelperMode mode;
        // Empty for SelfTest and Refused, which have no directory to work in.
        QString jobDirectory;
    } cases[] = {
        {"self-test alone", {kProgram, selfTest}, HelperMode::SelfTest, {}},
        {"self-test as the program path", {selfTest}, HelperMode::SelfTest, {}},
        {"self-test after a valid install line",
         {kProgram, install, job, selfTest},
         HelperMode::SelfTest,
         {}},
        {"self-test as the job path", {kProgram, install, selfTest}, HelperMode::SelfTest, {}},
        {"install",
         {kProgram, install, job},
         HelperMode::Install,
         kRoot + QStringLiteral("srv/Orvane更新恢复/abcd")},
        {"install resolves dot components",
         {kProgram, install, kRoot + QStringLiteral("srv/./x/../abcd/job.json")},
         HelperMode::Install,
         kRoot + QStringLiteral("srv/abcd")},
        {"install relative path",
         {kProgram, install, QStringLiteral("abcd/job.json")},
         HelperMode::Install,
         QDir::currentPath() + QStringLiteral("/abcd")},
        {"job file name in another case",
         {kProgram, install, kRoot + QStringLiteral("srv/abcd/Job.json")},
         HelperMode::Refused,
         {}},
        {"job file name with a further extension",
         {kProgram, install, kRoot + QStringLiteral("srv/abcd/job.json.bak")},
         HelperMode::Refused,
         {}},
        {"job path naming a directory",
         {kProgram, install, kRoot + QStringLiteral("srv/abcd/job.json/")},
         HelperMode::Refused,
         {}},
        {"no arguments", {kProgram}, HelperMode::Recovery, kRecoveryJob},
        {"empty argument list", {}, HelperMode::Recovery, kRecoveryJob},
        {"install without a path", {kProgram, install}, HelperMode::Recovery, kRecoveryJob},
        {"install flag in another case",
         {kProgram, QStringLiteral("--Install"), job},
         HelperMode::Recovery,
         kRecoveryJob},
        {"unknown flag with a path",
         {kProgram, QStringLiteral("--repair"), job},
         HelperMode::Recovery,
         kRecoveryJob},
        {"install with a further argument",
         {kProgram, install, job, QStringLiteral("x")},
         HelperMode::Recovery,
         kRecoveryJob},
        {"job path first", {kProgram, job, install}, HelperMode::Recovery, kRecoveryJob},
    };
    for (const auto &test : cases) {
        // Install rows get the helper directory too, so a result wrongly taken from it would
        // differ from the expected job directory.
        const Invocation invocation = chooseInvocation(test.arguments, kOwnDirectory);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // name tells which row failed.
        EXPECT_EQ(invocation.mode, test.mode) << test.name;
        EXPECT_EQ(invocation.jobDirectory, test.jobDirectory) << test.name;
    }
}

} // namespace
} // namespace updater
