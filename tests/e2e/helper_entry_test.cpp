// The real helper program from its command line to the locks: exit codes, the warning on standard error
// (the POSIX message box), and which lock files exist before and after a run.

#include "app/entry.h"
#include "base/platform.h"
#include "base/root_lock.h"
#include "tests/support/helper_process.h"
#include "tests/support/immutable_directory.h"
#include "tests/support/printers.h"
#include "tests/support/small_filesystem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace updater {
namespace {

using test::LockHolder;
using test::ProgramResult;
using test::runProgram;
using test::warningBox;

class HelperEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(layout.isValid());
        ASSERT_TRUE(QFileInfo(test::helperProgram()).isExecutable()) << test::helperProgram().toStdString();
    }

    QString rootLockFile() const { return rootLockFilePath(layout.root()); }
    bool writeValidRoot() const {
        return layout.writeJobRecord(QJsonObject{{QStringLiteral("root"), layout.root()}});
    }
    ProgramResult install(const QString &jobFile) const {
        return runProgram(test::helperProgram(), {QStringLiteral("--install"), jobFile});
    }
    ProgramResult install() const { return install(layout.jobFile()); }

    test::JobLayout layout;
};

TEST_F(HelperEntryTest, SelfTestAnywhereEndsAtOnceTouchingNothing) {
    ASSERT_TRUE(writeValidRoot());
    const LockHolder rootHeld(rootLockFile(), LockHolder::Mode::Hold); // would give 9 if the run went on
    ASSERT_TRUE(rootHeld.isLocked());
    const auto before = test::treeSnapshot(layout.parent());

    const QString selfTest = QStringLiteral("--self-test");
    const QString install = QStringLiteral("--install");
    const QStringList commandLines[] = {
        {selfTest},
        {install, layout.jobFile(), selfTest},
        {selfTest, install, layout.jobFile()},
        {install, selfTest},
        {QStringLiteral("x"), QStringLiteral("y"), selfTest, QStringLiteral("z")},
    };
    for (const QStringList &arguments : commandLines) {
        const ProgramResult result = runProgram(test::helperProgram(), arguments);
        EXPECT_EXIT_CODE(result, 0);
        EXPECT_EQ(result.errorText(), QString()) << arguments.join(QLatin1Char(' ')).toStdString();
    }
    EXPECT_EQ(test::treeSnapshot(layout.parent()), before);
}

TEST_F(HelperEntryTest, AJobPathNotNamedJobJsonEndsWithoutMessageOrLock) {
    // Each file exists and holds a valid record; only its name is wrong. Where the file system takes a name
    // for the record's own (Windows: letter case, a trailing space), the helper meets the record itself
    // under that spelling, and must refuse it just the same.
    ASSERT_TRUE(writeValidRoot());
    const char *names[] = {"Job.json", "job.json.bak", "JOB.JSON", "job.jso", "job.json "};
    for (const char *name : names) {
        const QString path = layout.jobDirectory() + QLatin1Char('/') + QString::fromUtf8(name);
        if (!QFileInfo::exists(path)) {
            ASSERT_TRUE(QFile::copy(layout.jobFile(), path)) << name;
        }
    }
    const auto before = test::treeSnapshot(layout.parent());

    for (const char *name : names) {
        const ProgramResult result =
            install(layout.jobDirectory() + QLatin1Char('/') + QString::fromUtf8(name));
        EXPECT_EXIT_CODE(result, 2);
        EXPECT_EQ(result.errorText(), QString()) << name;
        EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile())) << name;
    }
    EXPECT_EQ(test::treeSnapshot(layout.parent()), before);
}

TEST_F(HelperEntryTest, AJobLockHeldByALiveProcessGives3) {
    ASSERT_TRUE(writeValidRoot());
    const LockHolder held(layout.jobLockFile(), LockHolder::Mode::Hold);
    ASSERT_TRUE(held.isLocked());
    const auto before = test::treeSnapshot(layout.parent());

    const ProgramResult result = install();
    EXPECT_EXIT_CODE(result, 3);
    EXPECT_EQ(result.errorText(), warningBox(kJobLocked));
    // The holder's lock file is left as it was and the root lock was never taken.
    EXPECT_EQ(test::treeSnapshot(layout.parent()), before);
}

// A job lock file that cannot be written (a read-only job directory, a full disk) ends the run like a held
// lock: exit code 3 and the one sentence the caller knows for it, with nothing written and no result
// record, since no lock is held.
TEST_F(HelperEntryTest, AJobLockFileThatCannotBeWrittenGives3) {
    const struct {
        const char *name;
        bool full; // else read-only
    } cases[] = {{"read-only job directory", false}, {"full disk", true}};
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        std::unique_ptr<test::SmallFilesystem> disk;
        // Room for the record and the directory itself, and for nothing else.
        if (test.full) disk = std::make_unique<test::SmallFilesystem>(layout.jobDirectory(), 64 * 1024, 2);
        if (disk && !disk->isActive()) {
            ADD_FAILURE() << "no small file system could be mounted";
            continue;
        }
        ASSERT_TRUE(writeValidRoot());
        std::unique_ptr<test::ImmutableDirectory> readOnly;
        if (!test.full) {
            readOnly = std::make_unique<test::ImmutableDirectory>(layout.jobDirectory());
            ASSERT_TRUE(readOnly->isActive());
        }
        const auto before = test::treeSnapshot(layout.parent());

        const ProgramResult result = install();
        EXPECT_EXIT_CODE(result, 3);
        EXPECT_EQ(result.errorText(), warningBox(kJobLocked));
        EXPECT_EQ(test::treeSnapshot(layout.parent()), before) << "no lock file, no result record";
        readOnly.reset();
        disk.reset();
        EXPECT_TRUE(QFile::remove(layout.jobFile()) || test.full);
    }
}

TEST_F(HelperEntryTest, AJobLockLeftByAnEndedProcessIsTakenOver) {
    ASSERT_TRUE(writeValidRoot());
    const LockHolder abandoned(layout.jobLockFile(), LockHolder::Mode::Abandon);
    ASSERT_TRUE(abandoned.isLocked());
    ASSERT_TRUE(QFileInfo::exists(layout.jobLockFile()));
    // A live holder of the root lock stops the run right after the job lock, whatever comes later.
    const LockHolder rootHeld(rootLockFile(), LockHolder::Mode::Hold);
    ASSERT_TRUE(rootHeld.isLocked());

    const ProgramResult result = install();
    EXPECT_EXIT_CODE(result, 9);
    EXPECT_EQ(result.errorText(), warningBox(kRootLocked));
    EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile())) << "taken over, then released";
}

// A lock file without an owner record, as a program that created the file before writing its record leaves
// it when killed in between (empty), or a torn write: held during the grace, then taken over, and nothing
// that blocks later runs (no removal marker) is left.
TEST_F(HelperEntryTest, LockFilesWithoutARecordAreTakenOverOnlyAfterTheGrace) {
    ASSERT_TRUE(writeValidRoot());
    const int grace = static_cast<int>(platform::kUnreadableLockGraceMs / 1000);
    const struct {
        const char *name;
        bool jobLock; // else the root lock
        QByteArray content;
        int ageSeconds;
        int exitCode;
    } cases[] = {
        {.name = "empty job lock, just written",
         .jobLock = true,
         .content = "",
         .ageSeconds = 0,
         .exitCode = 3},
        {.name = "empty job lock, older than the grace",
         .jobLock = true,
         .content = "",
         .ageSeconds = grace + 3,
         .exitCode = 9},
        {.name = "torn job lock, older than the grace",
         .jobLock = true,
         .content = "4",
         .ageSeconds = grace + 3,
         .exitCode = 9},
        {.name = "empty root lock, just written",
         .jobLock = false,
         .content = "",
         .ageSeconds = 0,
         .exitCode = 9},
        {.name = "empty root lock, older than the grace",
         .jobLock = false,
         .content = "",
         .ageSeconds = grace + 3,
         .exitCode = 8},
        {.name = "torn root lock, older than the grace",
         .jobLock = false,
         .content = "12345\norvane",
         .ageSeconds = grace + 3,
         .exitCode = 8},
    };
    // A file within the grace is written just before the run: a loaded machine may take seconds to start
    // the helper, and the grace has to outlast that start.
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const QString lockFile = test.jobLock ? layout.jobLockFile() : rootLockFile();
        QFile file(lockFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(test.content), test.content.size());
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-test.ageSeconds),
                                     QFileDevice::FileModificationTime));
        file.close();
        // Past the job lock, a live holder of the root lock ends the run (9); past both locks, the
        // transaction does, as the record is not a valid job (8).
        std::unique_ptr<LockHolder> rootHeld;
        if (test.jobLock) {
            rootHeld = std::make_unique<LockHolder>(rootLockFile(), LockHolder::Mode::Hold);
            ASSERT_TRUE(rootHeld->isLocked());
        }
        const auto before = test::treeSnapshot(layout.parent());
        const ProgramResult result = install();
        EXPECT_EXIT_CODE(result, test.exitCode);
        if (test.exitCode == 3 || (!test.jobLock && test.exitCode == 9)) {
            EXPECT_EQ(test::treeSnapshot(layout.parent()), before)
                << "a lock within the grace is left as it is";
        } else {
            EXPECT_FALSE(QFileInfo::exists(lockFile)) << "taken over, then released";
        }
        const QStringList leftOver =
            QDir(layout.parent()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) +
            QDir(layout.jobDirectory()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : leftOver)
            EXPECT_FALSE(name.contains(QStringLiteral(".rmlock")) || name.endsWith(QStringLiteral(".new")))
                << name.toStdString();
        QFile::remove(lockFile);
    }
}

TEST_F(HelperEntryTest, ARootLockHeldByALiveProcessGives9AndReleasesTheJobLock) {
    ASSERT_TRUE(writeValidRoot());
    const LockHolder rootHeld(rootLockFile(), LockHolder::Mode::Hold);
    ASSERT_TRUE(rootHeld.isLocked());
    ASSERT_EQ(QFileInfo(rootLockFile()).absolutePath(), layout.parent());

    const ProgramResult result = install();
    EXPECT_EXIT_CODE(result, 9);
    EXPECT_EQ(result.errorText(), warningBox(kRootLocked));
    EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile()));
    EXPECT_TRUE(QFileInfo::exists(rootLockFile()));
}

TEST_F(HelperEntryTest, AJobRecordOfExactlyTheCapIsReadAndOneByteMoreIsNot) {
    const LockHolder rootHeld(rootLockFile(), LockHolder::Mode::Hold);
    ASSERT_TRUE(rootHeld.isLocked());
    const QByteArray record = "{\"root\": \"" + layout.root().toUtf8() + "\"}";
    QByteArray atCap = record;
    atCap.append(4194304 - record.size(), ' '); // JSON allows trailing white space

    ASSERT_TRUE(layout.writeJobRecord(atCap));
    ASSERT_EQ(QFileInfo(layout.jobFile()).size(), 4194304);
    ProgramResult result = install();
    EXPECT_EXIT_CODE(result, 9); // the record was read: the run went on to the root lock
    EXPECT_EQ(result.errorText(), warningBox(kRootLocked));

    ASSERT_TRUE(layout.writeJobRecord(atCap + ' '));
    result = install();
    EXPECT_EXIT_CODE(result, 4);
    EXPECT_EQ(result.errorText(), warningBox(kNoJobRecord));
    EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile()));
}

TEST_F(HelperEntryTest, AJobRecordWithoutANonEmptyRootStringGives4) {
    const QByteArray root = layout.root().toUtf8();
    const struct {
        const char *name;
        QByteArray record;
    } cases[] = {
        {"root is a number", "{\"root\": 12}"},
        {"root is null", "{\"root\": null}"},
        {"root is empty", "{\"root\": \"\"}"},
        {"root is an array", "{\"root\": [\"" + root + "\"]}"},
        {"root missing", "{\"Root\": \"" + root + "\"}"},
        {"top level is an array", "[{\"root\": \"" + root + "\"}]"},
        {"not JSON", "root=" + root},
        {"truncated", "{\"root\": \"" + root + "\""},
        {"empty file", ""},
    };
    for (const auto &test : cases) {
        ASSERT_TRUE(layout.writeJobRecord(test.record)) << test.name;
        const ProgramResult result = install();
        EXPECT_EXIT_CODE(result, 4);
        EXPECT_EQ(result.errorText(), warningBox(kNoJobRecord)) << test.name;
        EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile())) << test.name;
        EXPECT_FALSE(QFileInfo::exists(rootLockFile())) << test.name;
    }

    ASSERT_TRUE(QFile::remove(layout.jobFile()));
    const ProgramResult missing = install();
    EXPECT_EXIT_CODE(missing, 4);
    EXPECT_EQ(missing.errorText(), warningBox(kNoJobRecord));
}

TEST_F(HelperEntryTest, BothLocksAreReleasedWhenTheRunEnds) {
    ASSERT_TRUE(writeValidRoot());
    const ProgramResult result = install();
    EXPECT_TRUE(result.finished);
    EXPECT_FALSE(result.crashed);
    EXPECT_FALSE(QFileInfo::exists(layout.jobLockFile()));
    EXPECT_FALSE(QFileInfo::exists(rootLockFile()));
}

TEST_F(HelperEntryTest, RecoveryWorksInTheParentOfTheHelpersDirectory) {
    const QString helper = layout.installRecoveryHelper();
    ASSERT_FALSE(helper.isEmpty());
    ASSERT_TRUE(writeValidRoot());
    // With the job lock held, a run that picked this job directory ends with 3.
    const LockHolder held(layout.jobLockFile(), LockHolder::Mode::Hold);
    ASSERT_TRUE(held.isLocked());

    const QString install = QStringLiteral("--install");
    const QStringList commandLines[] = {
        {},
        {install},
        {QStringLiteral("--Install"), layout.jobFile()},
        {install, layout.jobFile(), QStringLiteral("extra")},
    };
    for (const QStringList &arguments : commandLines) {
        // Run from elsewhere: the job directory follows the program's location, not the current directory.
        const ProgramResult result = runProgram(helper, arguments, layout.root());
        EXPECT_EXIT_CODE(result, 3);
        EXPECT_EQ(result.errorText(), warningBox(kJobLocked))
            << arguments.join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(HelperEntryTest, ARelativeJobPathIsResolvedAgainstTheCurrentDirectory) {
    ASSERT_TRUE(writeValidRoot());
    const LockHolder held(layout.jobLockFile(), LockHolder::Mode::Hold);
    ASSERT_TRUE(held.isLocked());

    const ProgramResult result =
        runProgram(test::helperProgram(), {QStringLiteral("--install"), QStringLiteral("job.json")},
                   layout.jobDirectory());
    EXPECT_EXIT_CODE(result, 3);
    EXPECT_EQ(result.errorText(), warningBox(kJobLocked));
}

} // namespace
} // namespace updater
