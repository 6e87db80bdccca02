// The install transaction around its launch callback: what the callback is given and when, how its
// message is joined with the rollback's, and what a failed save after a confirmed start leaves. The rows
// that need the real program and a real release (every refusal, the copies, the switch, a release that
// never confirms) are end-to-end tests in tests/e2e/install_mode_test.cpp.

#include "job/install_transaction.h"

#include "job/recovery.h"
#include "tests/support/immutable_directory.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>

namespace updater {
namespace {

using test::InstallJob;

// Stands for the launch's own sentence. The tests look for it unchanged inside the outcome's
// sentence, so its wording is free.
const QString kLaunchError = QStringLiteral("launch failed here.");

// Gives each test a job freshly written to disk and points LOCALAPPDATA at that job's folder,
// because the install derives the expected data folder from this variable. Members are destroyed
// in reverse order, so the variable goes before the job whose folder it names.
class InstallTransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(job.isValid());
        ASSERT_TRUE(job.write());
        localAppData.emplace("LOCALAPPDATA", job.localAppData().toUtf8());
    }

    InstallJob job;
    std::optional<test::ScopedEnvironmentVariable> localAppData;
    int launches = 0;
};

TEST_F(InstallTransactionTest, TheCallbackStartsTheInstalledNewReleaseAfterStartingNewIsSaved) {
    QString seenRoot, seenToken, seenPhase, seenVersion;
    const LaunchCallback launch = [&](const QString &root, const QString &token, QString *) {
        ++launches;
        seenRoot = root;
        seenToken = token;
        // The phase has to be read inside the callback: once runInstall has returned, the record
        // already says "complete", and the order of saving and launching could no longer be seen.
        seenPhase = job.savedPhase();
        seenVersion = test::releaseVersionOf(root);
        return true;
    };
    // A preset text, since an empty string could not show whether a successful install leaves the
    // message alone.
    QString message = QStringLiteral("untouched");

    EXPECT_TRUE(runInstall(embeddedTrustAnchor(), job.jobDirectory(), launch, &message));

    EXPECT_EQ(message, QStringLiteral("untouched"));
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(seenRoot, job.root());
    EXPECT_EQ(seenToken, job.token());
    EXPECT_EQ(seenPhase, QStringLiteral("starting-new"));
    EXPECT_EQ(seenVersion, QStringLiteral("1.1.0"));
    EXPECT_EQ(job.savedPhase(), QStringLiteral("complete"));
    // Success keeps the previous release: 1.1.0 runs from the root while 1.0.0 stays in
    // "old-version".
    EXPECT_EQ(test::releaseVersionOf(job.oldVersion()), QStringLiteral("1.0.0"));
}

TEST_F(InstallTransactionTest, ARefusedJobNeverReachesTheCallback) {
    // SetUp has already saved the record as "prepared", so the changed phase counts only after a
    // second write.
    job.record.insert(QStringLiteral("phase"), QStringLiteral("installing-new"));
    ASSERT_TRUE(job.write());
    const LaunchCallback launch = [&](const QString &, const QString &, QString *) {
        // Returns true so that a launch made by mistake would let the install go on; the count and
        // the unchanged phase below would both show it.
        return ++launches, true;
    };
    QString message;

    EXPECT_FALSE(runInstall(embeddedTrustAnchor(), job.jobDirectory(), launch, &message));

    EXPECT_EQ(message, kJobAlreadyStarted);
    EXPECT_EQ(launches, 0);
    EXPECT_EQ(job.savedPhase(), QStringLiteral("installing-new"));
}

TEST_F(InstallTransactionTest, AFailedStartIsRolledBackAndTheMessagesJoinedWithoutSeparators) {
    // The callback writes through error unconditionally, so the transaction has to pass a string
    // even though runInstallOutcome takes no message.
    const LaunchCallback launch = [&](const QString &, const QString &, QString *error) {
        *error = kLaunchError;
        return false;
    };
    const InstallOutcome outcome = runInstallOutcome(embeddedTrustAnchor(), job.jobDirectory(), launch);

    EXPECT_EQ(outcome.rule, InstallRule::StartFailed);
    // The second half is the rollback's own rule; "recovery.none" means that the previous release
    // is back.
    EXPECT_EQ(ruleTrail(outcome.rule, outcome.step), QStringLiteral("install.start-failed/recovery.none"));
    // A rollback that succeeds adds no sentence, so only the prefix and the launch's sentence are
    // joined.
    EXPECT_EQ(outcome.sentence, kStartFailedRestored + kLaunchError);
    EXPECT_EQ(job.savedPhase(), QStringLiteral("rolled-back"));
    // Both renames were undone: 1.1.0 went from the root to "failed-version", then 1.0.0 from
    // "old-version" to the root, which leaves "old-version" gone.
    EXPECT_EQ(test::releaseVersionOf(job.root()), QStringLiteral("1.0.0"));
    EXPECT_EQ(test::releaseVersionOf(job.failedVersion()), QStringLiteral("1.1.0"));
    EXPECT_FALSE(QFileInfo::exists(job.oldVersion()));
}

TEST_F(InstallTransactionTest, AFailedStartWhoseRollbackFailsAppendsTheRecoveryMessage) {
    // Occupies the name that the rollback needs for the new release, so recovery stops before its
    // first rename.
    ASSERT_TRUE(QDir().mkpath(job.failedVersion()));
    const LaunchCallback launch = [&](const QString &, const QString &, QString *error) {
        *error = kLaunchError;
        return false;
    };
    const InstallOutcome outcome = runInstallOutcome(embeddedTrustAnchor(), job.jobDirectory(), launch);

    EXPECT_EQ(ruleTrail(outcome.rule, outcome.step),
              QStringLiteral("install.start-failed/recovery.failed-version-exists"));
    EXPECT_EQ(outcome.file, job.failedVersion()) << "the file the rollback refused at";
    EXPECT_EQ(outcome.sentence, kStartFailedKept + kLaunchError + kTargetChanged);
    // Recovery saves "rolled-back" only after its renames, so a refused rollback leaves the phase
    // at the launch and both trees where the switch put them.
    EXPECT_EQ(job.savedPhase(), QStringLiteral("starting-new"));
    EXPECT_EQ(test::releaseVersionOf(job.root()), QStringLiteral("1.1.0"));
    EXPECT_EQ(test::releaseVersionOf(job.oldVersion()), QStringLiteral("1.0.0"));
}

TEST_F(InstallTransactionTest, ACompletionThatCannotBeSavedLeavesTheNewReleaseInPlace) {
    // Declared outside the callback so that the lock still holds when the transaction tries to
    // save "complete" after the callback has returned.
    std::optional<test::ImmutableDirectory> locked;
    const LaunchCallback launch = [&](const QString &, const QString &, QString *) {
        locked.emplace(job.jobDirectory()); // the release came up; now the record cannot be saved
        // If the directory could not be locked, the launch counts as failed and the message check
        // below fails, so the test cannot pass without having blocked the save.
        return locked->isActive();
    };
    QString message;

    EXPECT_FALSE(runInstall(embeddedTrustAnchor(), job.jobDirectory(), launch, &message));
    locked.reset();

    EXPECT_EQ(message, kCompleteNotSaved);
    // The confirmed release is not rolled back for a failed save. The job stays open on disk,
    // though: recoverJob skips only "complete" and "rolled-back".
    EXPECT_EQ(job.savedPhase(), QStringLiteral("starting-new"));
    EXPECT_EQ(test::releaseVersionOf(job.root()), QStringLiteral("1.1.0"));
    EXPECT_EQ(test::releaseVersionOf(job.oldVersion()), QStringLiteral("1.0.0"));
    EXPECT_FALSE(QFileInfo::exists(job.failedVersion()));
}

} // namespace
} // namespace updater
