// Clean-up after a confirmed update: exactly what the policy names goes, nothing of a job whose lock is
// held, of a job that still needs recovery, or that is not the library's.

#include "client/update_cleanup.h"

#include "base/file_io.h"
#include "client/job_lock.h"
#include "job/update_job.h"
#include "tests/support/helper_process.h"
#include "tests/support/printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace updater {
namespace {

// Thirty-two characters like the digit tokens below, and it sorts after them, so this job comes
// behind the numbered ones in the name-sorted listings the tests compare.
const QString kCurrent = QStringLiteral("cccccccccccccccccccccccccccccccc");

// Gives each test its own temporary tree with an installation and a data folder side by side, and
// builds job directories in the recovery directory that recoveryDirectory derives from them. The
// tests then run the real clean-up on these files and compare what is left on disk.
class UpdateCleanupTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no clean-up ever starts on paths
    // built from an invalid temporary directory.
    void SetUp() override {
        ASSERT_TRUE(base_.isValid());
        installation_.installRoot = base_.path() + QStringLiteral("/Games/Orvane");
        installation_.dataFolder = base_.path() + QStringLiteral("/LocalAppData/Quellbright");
        recovery_ = recoveryDirectory(installation_);
        write(installation_.installRoot + QStringLiteral("/orvane.exe"));
    }

    // Makes the missing parent directories and truncates a file that already exists, which is how
    // tests replace a job's record after job() made it. A failed ASSERT leaves only this function:
    // the test is marked failed but carries on.
    void write(const QString &path, const QByteArray &bytes = "x") {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A job as an update leaves it: record, result, helper copy, and the named trees.
    QString job(const QString &token, const QString &phase, std::initializer_list<const char *> trees) {
        const QString directory = recovery_ + QLatin1Char('/') + token;
        // An empty phase writes no record at all, which makes the directory look like an
        // interrupted preparation.
        if (!phase.isEmpty())
            write(directory + QStringLiteral("/job.json"),
                  serializeUpdateJob(UpdateJob(
                      QJsonObject{{QStringLiteral("phase"), phase}, {QStringLiteral("token"), token}})));
        // Written for every job, so the directory exists even when there is neither a record nor a
        // tree.
        write(directory + QStringLiteral("/helper/orvane-updater.exe"));
        for (const char *tree : trees)
            write(directory + QLatin1Char('/') + QLatin1String(tree) + QStringLiteral("/orvane.exe"));
        return directory;
    }

    // Deletes everything below it when the fixture goes. Lock holders are locals of the test
    // bodies, so they are released before that.
    QTemporaryDir base_;
    Installation installation_;
    QString recovery_;
};

// Puts one example of each case side by side and runs the clean-up once, so that a rule that
// reaches too far shows up as a missing neighbour.
TEST_F(UpdateCleanupTest, RemovesExactlyWhatThePolicyNames) {
    const QString current = job(kCurrent, QStringLiteral("complete"), {"old-version", "data-backup"});
    write(current + QStringLiteral("/result.json"));
    // The only part of the current job that may go; the result written just before it has to stay.
    write(current + QStringLiteral("/.ready-staging/readme.txt"));
    const QString olderComplete = job(QStringLiteral("11111111111111111111111111111111"),
                                      QStringLiteral("complete"), {"old-version", "data-backup"});
    const QString olderRolledBack =
        job(QStringLiteral("22222222222222222222222222222222"), QStringLiteral("rolled-back"),
            {"failed-version", "data-backup", "ready"});
    // The phase is not final, so this job must keep its trees although its lock is free.
    const QString needsRecovery = job(QStringLiteral("33333333333333333333333333333333"),
                                      QStringLiteral("installing-new"), {"old-version", "data-backup"});
    // The phase alone would have this job removed; only the lock taken below protects it.
    const QString lockedFinal =
        job(QStringLiteral("44444444444444444444444444444444"), QStringLiteral("complete"), {"old-version"});
    const QString abandoned =
        job(QStringLiteral("55555555555555555555555555555555"), QString(), {".ready-staging"});
    // Stands for a removal that was cut short after the rename; the clean-up has to finish it.
    write(recovery_ + QStringLiteral("/.removing-66666666666666666666666666666666/old-version/a.dll"));
    // Neither a job nor a removal left-over, so it has to survive and must not be reported as kept
    // either.
    write(recovery_ + QStringLiteral("/notes/mine.txt"));
    const QString updates = installation_.dataFolder + QStringLiteral("/updates");
    write(updates + QStringLiteral("/aaaa.package"));
    write(updates + QStringLiteral("/bbbb.package.partial"));
    write(updates + QStringLiteral("/keep.txt"));
    write(installation_.dataFolder + QStringLiteral("/saves/slot1.sav"));
    // The lock must be held before the snapshots are taken: whatever taking it may create then
    // belongs to the "before" state and does not count as a change.
    test::LockHolder helper(jobLockPath(lockedFinal), test::LockHolder::Mode::Hold);
    ASSERT_TRUE(helper.isLocked());
    const auto lockedBefore = test::treeSnapshot(lockedFinal);
    const auto recoveryBefore = test::treeSnapshot(needsRecovery);

    CleanupResult result;
    QString message;
    ASSERT_TRUE(cleanUpAfterUpdate(installation_, kCurrent, result, &message)) << message.toStdString();

    // Hidden matters on Unix, where names with a leading dot are otherwise left out and a
    // surviving ".removing-" tree would go unnoticed. The expected names are in sorted order.
    EXPECT_EQ(QDir(recovery_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringLiteral("33333333333333333333333333333333 44444444444444444444444444444444 "
                             "cccccccccccccccccccccccccccccccc notes")
                  .split(QLatin1Char(' ')));
    // The full listing shows both sides at once: ".ready-staging" is gone, and the record, result,
    // helper and way back are all there.
    EXPECT_EQ(QDir(current).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringLiteral("data-backup helper job.json old-version result.json").split(QLatin1Char(' ')));
    EXPECT_EQ(test::treeSnapshot(lockedFinal), lockedBefore);
    EXPECT_EQ(test::treeSnapshot(needsRecovery), recoveryBefore);
    EXPECT_EQ(QDir(updates).entryList(QDir::Files), QStringList{QStringLiteral("keep.txt")});
    EXPECT_TRUE(QFileInfo::exists(installation_.dataFolder + QStringLiteral("/saves/slot1.sav")));
    EXPECT_TRUE(QFileInfo::exists(installation_.installRoot + QStringLiteral("/orvane.exe")));
    EXPECT_TRUE(result.removed.contains(olderComplete));
    EXPECT_TRUE(result.removed.contains(olderRolledBack));
    EXPECT_TRUE(result.removed.contains(abandoned));
    // Compared whole and in order, unlike the removed list: "333…" before "444…", with neither the
    // current job nor "notes" among them.
    EXPECT_EQ(result.kept, (QStringList{needsRecovery, lockedFinal}));
}

// Each row sets up the current job in a state that is not a confirmed success and expects the same
// refusal with the disk unchanged.
TEST_F(UpdateCleanupTest, NothingGoesBeforeTheUpdateIsAConfirmedSuccess) {
    // This older job and the package below are things a confirmed success would remove; without
    // them an unchanged disk would prove nothing.
    job(QStringLiteral("11111111111111111111111111111111"), QStringLiteral("complete"), {"old-version"});
    write(installation_.dataFolder + QStringLiteral("/updates/aaaa.package"));
    // An empty phase means that no directory is made for the current token, not a directory
    // without a record.
    const struct {
        const char *name;
        QString phase;
        bool locked;
    } cases[] = {
        {"still starting", QStringLiteral("starting-new"), false},
        {"rolled back", QStringLiteral("rolled-back"), false},
        {"complete but its helper still runs", QStringLiteral("complete"), true},
        {"no such job", QString(), false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        if (!row.phase.isEmpty()) job(kCurrent, row.phase, {"old-version"});
        // Owned outside the if block so that the lock lasts through the clean-up and the
        // comparison, yet can be released before the row ends.
        std::unique_ptr<test::LockHolder> holder;
        if (row.locked) {
            holder = std::make_unique<test::LockHolder>(jobLockPath(recovery_ + QLatin1Char('/') + kCurrent),
                                                        test::LockHolder::Mode::Hold);
            ASSERT_TRUE(holder->isLocked());
        }
        // Covers the whole temporary tree, installation and data folder included, and is taken
        // after the lock is held.
        const auto before = test::treeSnapshot(base_.path());
        CleanupResult result;
        QString message;
        EXPECT_FALSE(cleanUpAfterUpdate(installation_, kCurrent, result, &message));
        EXPECT_EQ(message, kCleanupNotConfirmed);
        EXPECT_EQ(test::treeSnapshot(base_.path()), before);
        EXPECT_TRUE(result.removed.isEmpty());
        // The lock goes first because Windows does not normally delete a file that is still open.
        // The job must be gone before the next row: the third row leaves phase "complete", and
        // with its lock free the "no such job" row would find a confirmed success.
        holder.reset();
        QDir(recovery_ + QLatin1Char('/') + kCurrent).removeRecursively();
    }
}

// A record whose offer names this package and delta digest, as prepareUpdateJob writes it.
QByteArray recordWithOffer(const QString &token, const QByteArray &packageSha, const QByteArray &deltaSha) {
    // The package and delta digests are what ties downloads to this release. The two manifest
    // digests are fillers of the same length, with letters that match no download in the tests.
    const QJsonObject payload{
        {QStringLiteral("sha256"), QString::fromLatin1(packageSha)},
        {QStringLiteral("manifestSha256"), QString(64, u'e')},
        {QStringLiteral("deltas"),
         QJsonArray{QJsonObject{{QStringLiteral("fromManifestSha256"), QString(64, u'f')},
                                {QStringLiteral("sha256"), QString::fromLatin1(deltaSha)},
                                {QStringLiteral("url"), QStringLiteral("https://example.com/d")},
                                {QStringLiteral("sizeBytes"), 10},
                                {QStringLiteral("expandedBytes"), 10}}}}};
    // There are two layers of Base64: the payload's JSON is encoded into the envelope, and the
    // envelope's JSON is encoded again into the record's "offer". Reading the digests back means
    // undoing both.
    const QJsonObject envelope{
        {QStringLiteral("payload"),
         QString::fromLatin1(QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64())}};
    return serializeUpdateJob(UpdateJob(QJsonObject{
        {QStringLiteral("phase"), QStringLiteral("rolled-back")},
        {QStringLiteral("token"), token},
        {QStringLiteral("offer"),
         QString::fromLatin1(QJsonDocument(envelope).toJson(QJsonDocument::Compact).toBase64())}}));
}

// Differs from the clean-up after a success in two ways checked here: one older complete job stays
// as the way back, and only the failed release's downloads go.
TEST_F(UpdateCleanupTest, AfterARollbackOnlyTheFailedJobAndTheNewestCompleteJobStay) {
    const QByteArray packageSha(64, 'a'), deltaSha(64, 'd'), otherSha(64, '9');
    // Made without a record, because the next line writes one that carries an offer, which job()
    // cannot do.
    const QString failed = job(kCurrent, {}, {"failed-version", "data-backup"});
    write(failed + QStringLiteral("/job.json"), recordWithOffer(kCurrent, packageSha, deltaSha));
    const QString newestComplete = job(QStringLiteral("11111111111111111111111111111111"),
                                       QStringLiteral("complete"), {"old-version", "data-backup"});
    // Written after the newer job and with the higher token, so neither creation order nor taking
    // the last name would pick the right one.
    const QString olderComplete = job(QStringLiteral("22222222222222222222222222222222"),
                                      QStringLiteral("complete"), {"old-version", "data-backup"});
    const QString olderFailed = job(QStringLiteral("33333333333333333333333333333333"),
                                    QStringLiteral("rolled-back"), {"failed-version", "data-backup"});
    const QString needsRecovery = job(QStringLiteral("44444444444444444444444444444444"),
                                      QStringLiteral("moving-old"), {"old-version"});
    const QString lockedFailed = job(QStringLiteral("55555555555555555555555555555555"),
                                     QStringLiteral("rolled-back"), {"failed-version"});
    const QString abandoned =
        job(QStringLiteral("66666666666666666666666666666666"), QString(), {".ready-staging"});
    // Ages: the record times tell which complete job is newest.
    for (const auto &[directory, age] : {std::pair{olderComplete, 3}, std::pair{newestComplete, 2}}) {
        // ReadWrite keeps the record's content, which WriteOnly would truncate. Ages 3 and 2 give
        // 10800 and 7200 seconds ago, so newestComplete is an hour younger.
        QFile record(directory + QStringLiteral("/job.json"));
        ASSERT_TRUE(record.open(QIODevice::ReadWrite));
        ASSERT_TRUE(record.setFileTime(QDateTime::currentDateTime().addSecs(-3600 * age),
                                       QFileDevice::FileModificationTime));
    }
    const QString updates = installation_.dataFolder + QStringLiteral("/updates");
    // Downloads are named by the digest of the artefact, so a delta also ends in ".package".
    const auto download = [&](const QByteArray &sha, const char *suffix) {
        return updates + u'/' + QString::fromLatin1(sha) + QLatin1String(suffix);
    };
    write(download(packageSha, ".package"));
    write(download(packageSha, ".package.partial"));
    write(download(deltaSha, ".package"));
    // Belongs to another release, so it stays here, although the clean-up after a success would
    // take any partial package.
    write(download(otherSha, ".package.partial"));
    write(updates + QStringLiteral("/update-policy.json"));
    test::LockHolder helper(jobLockPath(lockedFailed), test::LockHolder::Mode::Hold);
    ASSERT_TRUE(helper.isLocked());

    CleanupResult result;
    QString message;
    ASSERT_TRUE(cleanUpAfterRollback(installation_, failed, result, &message)) << message.toStdString();
    for (const QString &gone : {olderComplete, olderFailed, abandoned, download(packageSha, ".package"),
                                download(packageSha, ".package.partial"), download(deltaSha, ".package")}) {
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
        EXPECT_TRUE(result.removed.contains(gone)) << gone.toStdString();
    }
    // Looks for the trees inside the jobs where they matter, since a job directory could survive
    // without its way back.
    for (const QString &kept :
         {failed + QStringLiteral("/failed-version"), failed + QStringLiteral("/data-backup"),
          newestComplete + QStringLiteral("/old-version"), needsRecovery, lockedFailed,
          download(otherSha, ".package.partial"), updates + QStringLiteral("/update-policy.json")})
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    EXPECT_TRUE(result.kept.contains(needsRecovery));
    EXPECT_TRUE(result.kept.contains(lockedFailed));

    // The next attempt removes the failed job kept for diagnosis, but not one whose lock is held.
    EXPECT_EQ(removeRolledBackJobs(recovery_), QStringList{failed});
    EXPECT_TRUE(QFileInfo::exists(lockedFailed));
}

// Covers both refusals in turn on the same job. Neither is an error: the call returns true and
// leaves everything, where cleanUpAfterUpdate would return false.
TEST_F(UpdateCleanupTest, AfterARollbackNothingIsRemovedWhenTheJobIsNotRolledBackOrIsLocked) {
    const QString failed = job(kCurrent, QStringLiteral("starting-new"), {"old-version"});
    // Unlocked and rolled back, so a clean-up that went ahead would remove it.
    const QString older = job(QStringLiteral("33333333333333333333333333333333"),
                              QStringLiteral("rolled-back"), {"failed-version"});
    CleanupResult result;
    ASSERT_TRUE(cleanUpAfterRollback(installation_, failed, result));
    // Turns the phase into "rolled-back", which leaves the lock as the only reason to refuse the
    // second call.
    write(failed + QStringLiteral("/job.json"),
          recordWithOffer(kCurrent, QByteArray(64, 'a'), QByteArray(64, 'd')));
    test::LockHolder helper(jobLockPath(failed), test::LockHolder::Mode::Hold);
    ASSERT_TRUE(helper.isLocked());
    ASSERT_TRUE(cleanUpAfterRollback(installation_, failed, result));
    EXPECT_TRUE(result.removed.isEmpty());
    // The directory still being there speaks for both calls, whatever the second one does with the
    // result of the first.
    EXPECT_TRUE(QFileInfo::exists(older));
}

} // namespace
} // namespace updater
