/*
 * Checks recovery on job layouts built on disk, with the previous release 1.2.0 in "old-version"
 * and 1.3.0 in the install root. The fixture builds both trees, a test writes a job record with
 * the phase it needs, changes one thing on disk or in the record, and runs recovery. recoverJob is
 * used where the caller's message matters, recoverJobOutcome where the exact rule and its step do.
 * The record takes its hash from the manifest in the install root at that moment, so it has to be
 * written before a test replaces or removes that tree.
 */
#include "job/recovery.h"

#include "base/digest.h"
#include "job/update_job.h"
#include "release/tree_verification.h"
#include "tests/support/helper_process.h"
#include "tests/support/host_files.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <gtest/gtest.h>

// The whole decision table runs through the real program in tests/e2e/recovery_test.cpp. These cases
// pin what the program cannot show: the message contract, and what counts as present on disk.
namespace updater {
namespace {

class RecoverJobTest : public ::testing::Test {
  protected:
    // A failed assertion here keeps the test body from running, so no case works on a half-built
    // layout. The root is removed first so that the 1.3.0 tree is written into an empty place.
    void SetUp() override {
        ASSERT_TRUE(layout.isValid());
        oldVersion = layout.jobDirectory() + QStringLiteral("/old-version");
        failedVersion = layout.jobDirectory() + QStringLiteral("/failed-version");
        ASSERT_TRUE(QDir(layout.root()).removeRecursively());
        test::ReleaseTreeBuilder().version(QStringLiteral("1.2.0"), 120).writeTo(oldVersion);
        test::ReleaseTreeBuilder().version(QStringLiteral("1.3.0"), 130).writeTo(layout.root());
    }

    // Hashes whatever manifest the install root holds now and records it as the new release.
    // Called with 1.3.0 in place, it makes the root recognisable to recovery; called after another
    // release was written there, it would name that one instead.
    void writeRecord(const QString &phase) {
        ASSERT_TRUE(layout.writeJobRecord(QJsonObject{
            {QStringLiteral("format"), QStringLiteral("orvane-update-job-v1")},
            {QStringLiteral("token"), QStringLiteral("0123456789abcdef0123456789abcdef")},
            {QStringLiteral("root"), layout.root()},
            {QStringLiteral("phase"), phase},
            {QStringLiteral("newManifestHash"),
             QString::fromLatin1(fileSha256Hex(layout.root() + QStringLiteral("/release-manifest.json")))},
        }));
    }

    test::JobLayout layout;
    QString oldVersion;
    QString failedVersion;
};

TEST_F(RecoverJobTest, SuccessLeavesTheMessageAlone) {
    writeRecord(QStringLiteral("starting-new"));
    // Starts non-empty, so that clearing the message on success would show up as well as writing
    // to it.
    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(recoverJob(embeddedTrustAnchor(), layout.jobDirectory(), &message));
    EXPECT_EQ(message, QStringLiteral("untouched"));
    // The two renames seen from the job directory: 1.3.0 went from the root to "failed-version",
    // and 1.2.0 left "old-version" for the root.
    EXPECT_TRUE(QFileInfo(failedVersion).isDir());
    EXPECT_FALSE(QFileInfo::exists(oldVersion));
}

TEST_F(RecoverJobTest, AFinalPhaseLooksAtNothing) {
    // A broken previous release is not even looked at once the record is final.
    test::writeTreeFile(oldVersion, QStringLiteral("lib/core.dll"), "changed");
    for (const QString &phase : {QStringLiteral("complete"), QStringLiteral("rolled-back")}) {
        writeRecord(phase);
        // Taken after the record is written, so the test's own write cannot count as a change made
        // by recovery.
        const auto before = test::treeSnapshot(layout.parent());
        QString message;
        EXPECT_TRUE(recoverJob(embeddedTrustAnchor(), layout.jobDirectory(), &message))
            << phase.toStdString();
        EXPECT_EQ(message, QString());
        EXPECT_EQ(test::treeSnapshot(layout.parent()), before);
    }
}

TEST_F(RecoverJobTest, AnInvalidRecordPassesItsMessageOn) {
    writeRecord(QStringLiteral("starting-new"));
    QByteArray bytes = test::readTreeFile(layout.jobDirectory(), QStringLiteral("job.json"));
    // Edits the raw bytes of a record that was valid, so the format name is the one thing wrong
    // with it and FormatUnknown the one rule that can answer.
    bytes.replace("orvane-update-job-v1", "orvane-update-job-v2");
    ASSERT_TRUE(layout.writeJobRecord(bytes));
    const RecoveryOutcome outcome = recoverJobOutcome(embeddedTrustAnchor(), layout.jobDirectory());
    EXPECT_EQ(outcome.rule, RecoveryRefusal::RecordRefused);
    EXPECT_EQ(outcome.step, (decltype(outcome.step)(JobRecordRefusal::FormatUnknown)));
    EXPECT_EQ(outcome.sentence, kJobRecordInvalid);
    EXPECT_TRUE(QFileInfo(oldVersion).isDir());
}

TEST_F(RecoverJobTest, AnOldVersionReachedThroughALinkIsNotTrusted) {
    writeRecord(QStringLiteral("starting-new"));
    const QString real = layout.parent() + QStringLiteral("/elsewhere");
    // The complete 1.2.0 tree stays intact behind the link. Its content would still verify if the
    // link were followed, so the refusal can come from the link alone.
    ASSERT_TRUE(QDir().rename(oldVersion, real));
    ASSERT_TRUE(test::makeSymbolicLink(real, oldVersion));
    const RecoveryOutcome outcome = recoverJobOutcome(embeddedTrustAnchor(), layout.jobDirectory());
    EXPECT_EQ(outcome.rule, RecoveryRefusal::PreviousUnverified);
    EXPECT_EQ(outcome.step, (decltype(outcome.step)(TreeRefusal::RootNotPlain)));
    EXPECT_EQ(outcome.file, oldVersion);
    EXPECT_EQ(outcome.sentence, kRootNotPlain);
    EXPECT_TRUE(QFileInfo(layout.root()).isDir());
    // The previous release is checked before the new one is moved aside: a refusal here must leave
    // the root occupied and "failed-version" absent.
    EXPECT_FALSE(QFileInfo::exists(failedVersion));
}

// A release in the install root that the record does not name as the new one is someone else's: nothing
// moves, whether the record names no new release or the root holds another.
TEST_F(RecoverJobTest, OnlyTheRecordedNewReleaseIsTakenOutOfTheRoot) {
    writeRecord(QStringLiteral("starting-new"));
    QByteArray bytes = test::readTreeFile(layout.jobDirectory(), QStringLiteral("job.json"));
    QJsonObject record = QJsonDocument::fromJson(bytes).object();
    // An empty hash must not match anything: without a recorded hash there is no proof that the
    // tree in the root is this job's, even though it is 1.3.0 here.
    record.remove(QStringLiteral("newManifestHash"));
    ASSERT_TRUE(layout.writeJobRecord(record));
    const auto before = test::treeSnapshot(layout.parent());
    RecoveryOutcome outcome = recoverJobOutcome(embeddedTrustAnchor(), layout.jobDirectory());
    EXPECT_EQ(outcome.rule, RecoveryRefusal::NoNewReleaseNamed);
    EXPECT_EQ(outcome.sentence, kTargetChanged);
    EXPECT_EQ(test::treeSnapshot(layout.parent()), before);

    writeRecord(QStringLiteral("starting-new"));
    // Written after the record, which therefore still holds the hash of 1.3.0 while the root now
    // holds 1.4.0. In the opposite order the two would match and recovery would move the tree.
    test::ReleaseTreeBuilder().version(QStringLiteral("1.4.0"), 140).writeTo(layout.root());
    const auto third = test::treeSnapshot(layout.parent());
    outcome = recoverJobOutcome(embeddedTrustAnchor(), layout.jobDirectory());
    EXPECT_EQ(outcome.rule, RecoveryRefusal::RootNotNewRelease);
    EXPECT_EQ(outcome.sentence, kTargetChanged);
    EXPECT_EQ(test::treeSnapshot(layout.parent()), third);
}

// A dangling link is something on disk, not an empty place: as the install root or as "failed-version"
// it is a target changed by someone else, never a free name to rename onto.
TEST_F(RecoverJobTest, ADanglingLinkCountsAsPresent) {
    writeRecord(QStringLiteral("starting-new"));
    // QFileInfo::exists follows links and answers false for this one, so a check built on it alone
    // would take the name as free.
    ASSERT_TRUE(test::makeSymbolicLink(layout.parent() + QStringLiteral("/nowhere"), failedVersion));
    RecoveryOutcome outcome = recoverJobOutcome(embeddedTrustAnchor(), layout.jobDirectory());
    EXPECT_EQ(outcome.rule, RecoveryRefusal::FailedVersionExists);
    EXPECT_EQ(outcome.sentence, kTargetChanged);
    EXPECT_TRUE(QFileInfo(oldVersion).isDir());

    // Removes the link itself. The record from the first half stays in use: its hash was read
    // while the root still held 1.3.0.
    ASSERT_TRUE(QFile::remove(failedVersion));
    ASSERT_TRUE(QDir(layout.root()).removeRecursively());
    ASSERT_TRUE(test::makeSymbolicLink(layout.parent() + QStringLiteral("/nowhere"), layout.root()));
    outcome = recoverJobOutcome(embeddedTrustAnchor(), layout.jobDirectory());
    EXPECT_EQ(outcome.rule, RecoveryRefusal::RootNotPlain);
    EXPECT_EQ(outcome.sentence, kTargetChanged);
    EXPECT_TRUE(QFileInfo(oldVersion).isDir());
    // Asks for the link itself, since exists() would be false whether the link was left in place
    // or moved.
    EXPECT_TRUE(QFileInfo(layout.root()).isSymLink());
}

} // namespace
} // namespace updater
