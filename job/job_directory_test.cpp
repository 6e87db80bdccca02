/*
 * Checks the path rules of JobDirectory as text alone, without creating a directory. Expected
 * values start from the working directory, so relative and absolute inputs can be compared with
 * the same result.
 */
#include "job/job_directory.h"

#include <QDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

TEST(JobDirectoryTest, IsMadeAbsoluteAndCleanOnce) {
    const QString base = QDir::currentPath();
    const QString expected = base + QStringLiteral("/Orvane更新恢复/") + kToken;
    // In the second row the double slash collapses, "x/./.." cancels out and the trailing slash
    // goes. The third row is resolved against the working directory, and the empty path must not
    // turn into it.
    const struct {
        QString given;
        QString expected;
    } cases[] = {
        {expected, expected},
        {base + QStringLiteral("//x/./../Orvane更新恢复/") + kToken + u'/', expected},
        {QStringLiteral("Orvane更新恢复/") + kToken, expected},
        {QString(), QString()},
    };
    for (const auto &testCase : cases)
        EXPECT_EQ(JobDirectory(testCase.given).path(), testCase.expected) << testCase.given.toStdString();
}

TEST(JobDirectoryTest, NamesEveryMemberAndTheRecoveryDirectory) {
    const QString games = QDir::currentPath() + QStringLiteral("/games");
    // The trailing slash is deliberate: the recovery directory must still lie beside "Orvane", not
    // in it. The static call below gives the same result without the slash.
    const JobDirectory job = JobDirectory::ofToken(games + QStringLiteral("/Orvane/"), kToken);
    const QString path = games + QStringLiteral("/Orvane更新恢复/") + kToken;
    EXPECT_EQ(job.path(), path);
    EXPECT_EQ(job.token(), kToken);
    EXPECT_EQ(job.recoveryDirectory(), games + QStringLiteral("/Orvane更新恢复"));
    EXPECT_EQ(JobDirectory::recoveryDirectoryBeside(games + QStringLiteral("/Orvane")),
              games + QStringLiteral("/Orvane更新恢复"));
    // The names are spelled out rather than taken from the constants, so a changed constant fails
    // here; jobs already on disk depend on these names.
    EXPECT_EQ(job.record(), path + QStringLiteral("/job.json"));
    EXPECT_EQ(job.lockFile(), path + QStringLiteral("/update.lock"));
    EXPECT_EQ(job.resultRecord(), path + QStringLiteral("/result.json"));
    EXPECT_EQ(job.staging(), path + QStringLiteral("/.ready-staging"));
    EXPECT_EQ(job.ready(), path + QStringLiteral("/ready"));
    EXPECT_EQ(job.helperDirectory(), path + QStringLiteral("/helper"));
    EXPECT_EQ(job.oldVersion(), path + QStringLiteral("/old-version"));
    EXPECT_EQ(job.failedVersion(), path + QStringLiteral("/failed-version"));
    EXPECT_EQ(job.dataBackup(), path + QStringLiteral("/data-backup"));
}

} // namespace
} // namespace updater
