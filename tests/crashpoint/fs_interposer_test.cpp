// The interposer on its own, with small system programs whose calls are known: it counts each change once,
// stops the program just before or just after the chosen call, and makes a chosen call fail with the
// chosen error without making it.

#include "tests/crashpoint/helper_under_interposer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

struct Outcome {
    bool killed = false;
    int exitCode = -1;
    QByteArray log;
    QByteArray standardError;
};

// Runs a program in the directory with the interposer and these control variables ("KILL_BEFORE" -> "1"
// and so on), logging to "log" there.
Outcome runPreloaded(const QString &directory, const QString &program, const QStringList &arguments,
                     const QList<std::pair<const char *, QByteArray>> &control = {}) {
    const QString log = directory + QStringLiteral("/log");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), test::fsInterposerLibrary());
    environment.insert(QStringLiteral("ORVANE_FSCALL_LOG"), log);
    for (const auto &[name, value] : control)
        environment.insert(QStringLiteral("ORVANE_FSCALL_") + QLatin1StringView(name),
                           QString::fromLatin1(value));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    Outcome outcome;
    if (!process.waitForFinished(30000)) return outcome;
    outcome.killed = process.exitStatus() == QProcess::CrashExit;
    outcome.exitCode = process.exitCode();
    outcome.standardError = process.readAllStandardError();
    QFile file(log);
    if (file.open(QIODevice::ReadOnly)) outcome.log = file.readAll();
    return outcome;
}

class FsInterposerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        ASSERT_TRUE(QFileInfo::exists(test::fsInterposerLibrary()))
            << test::fsInterposerLibrary().toStdString();
    }
    QString path(const char *name) const {
        return directory.path() + QLatin1Char('/') + QLatin1StringView(name);
    }

    QTemporaryDir directory;
};

TEST_F(FsInterposerTest, CountsEachChangeOnceAndIgnoresReads) {
    ASSERT_TRUE(QDir().mkpath(path("from")));
    const Outcome outcome = runPreloaded(directory.path(), QStringLiteral("mv"), {path("from"), path("to")});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.standardError.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("from")));
    // mv renames with renameat2 (or renameat, or rename): one call, and nothing else changes the disk.
    const QList<QByteArray> lines = outcome.log.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 1) << outcome.log.toStdString();
    EXPECT_TRUE(lines.at(0).startsWith("1 rename")) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(0).endsWith("= 0")) << lines.at(0).toStdString();
}

// mkdir -p a/b, run in the test's directory, makes two directories: calls 1 and 2.
struct StopCase {
    const char *name;
    const char *variable;
    const char *call;
    bool firstExists;
    bool secondExists;
};

const StopCase kStops[] = {
    {.name = "KillBeforeFirst",
     .variable = "KILL_BEFORE",
     .call = "1",
     .firstExists = false,
     .secondExists = false},
    {.name = "KillAfterFirst",
     .variable = "KILL_AFTER",
     .call = "1",
     .firstExists = true,
     .secondExists = false},
    {.name = "KillBeforeSecond",
     .variable = "KILL_BEFORE",
     .call = "2",
     .firstExists = true,
     .secondExists = false},
    {.name = "KillAfterSecond",
     .variable = "KILL_AFTER",
     .call = "2",
     .firstExists = true,
     .secondExists = true},
};

void PrintTo(const StopCase &stop, std::ostream *out) {
    *out << stop.name;
}

class FsInterposerStopTest : public FsInterposerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(FsInterposerStopTest, StopsAtTheChosenSideOfTheCall) {
    const StopCase &stop = GetParam();
    const Outcome outcome =
        runPreloaded(directory.path(), QStringLiteral("mkdir"), {QStringLiteral("-p"), QStringLiteral("a/b")},
                     {{stop.variable, stop.call}});
    EXPECT_TRUE(outcome.killed) << outcome.standardError.toStdString();
    EXPECT_EQ(QFileInfo::exists(path("a")), stop.firstExists);
    EXPECT_EQ(QFileInfo::exists(path("a/b")), stop.secondExists);
    // The stopped call is logged with its mark, so that a test can tell which call it hit.
    const QByteArray mark = QByteArray(stop.call) + " mkdir";
    EXPECT_TRUE(outcome.log.contains(mark)) << outcome.log.toStdString();
    EXPECT_TRUE(outcome.log.contains(QByteArray(stop.variable).replace('_', '-')))
        << outcome.log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Calls, FsInterposerStopTest, ::testing::ValuesIn(kStops),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(FsInterposerTest, FailsTheChosenCallWithTheChosenErrorWithoutMakingIt) {
    const Outcome outcome =
        runPreloaded(directory.path(), QStringLiteral("mkdir"), {QStringLiteral("-p"), QStringLiteral("a/b")},
                     {{"FAIL", "2"}, {"ERRNO", "ENOSPC"}});
    EXPECT_FALSE(outcome.killed);
    EXPECT_NE(outcome.exitCode, 0);
    EXPECT_TRUE(outcome.standardError.contains("No space left on device"))
        << outcome.standardError.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("a")));
    EXPECT_FALSE(QFileInfo::exists(path("a/b")));
    EXPECT_TRUE(outcome.log.contains("FAIL 28")) << outcome.log.toStdString();
}

TEST_F(FsInterposerTest, ProgramsStartedByTheProgramRunWithoutIt) {
    // The shell loads the interposer and starts mkdir, which must neither count nor stop.
    const Outcome outcome = runPreloaded(directory.path(), QStringLiteral("sh"),
                                         {QStringLiteral("-c"), QStringLiteral("mkdir child; mkdir child2")},
                                         {{"KILL_BEFORE", "1"}});
    EXPECT_FALSE(outcome.killed);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.standardError.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("child")));
    EXPECT_TRUE(QFileInfo::exists(path("child2")));
}

} // namespace
} // namespace updater
