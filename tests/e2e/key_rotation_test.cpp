// A key rotation through the real helper programs, each release signed by the publisher's tool: release
// 1's helper trusts key A; release 2 is signed with A and carries a helper that trusts key B; release 3 is
// signed with B and installs over release 2; after that, an offer or a release signed with A is refused.
// The helpers that trust B are built from generated key units like the shipped one: release 2's
// (orvane-updater-rotation) also carries A as its predecessor, taken only for the release it is installed in
// and the one a rollback restores; release 3's (orvane-updater-rotationkey) carries B alone.

#include "base/file_io.h"
#include "job/install_transaction.h"
#include "job/update_job.h"
#include "publish/offer_writer.h"
#include "publish/publish_tool.h"
#include "publish/signing.h"
#include "tests/support/helper_process.h"
#include "tests/support/install_job.h"
#include "tests/support/processes.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <list>
#include <optional>

namespace updater {
namespace {

using test::InstallJob;

QString keyA() {
    return test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem"));
}
QString keyB() {
    return test::sourcePath(QStringLiteral("tests/keys/test-only-rotation-key.pem"));
}
QString publicKeyB() {
    return test::sourcePath(QStringLiteral("tests/keys/test-only-rotation-key.pub.b64"));
}
QString helperTrustingB() {
    return test::buildDirectory() + QStringLiteral("/tests/e2e/orvane-updater-rotationkey") +
           test::executableSuffix();
}
QString helperRotatingFromAToB() {
    return test::buildDirectory() + QStringLiteral("/tests/e2e/orvane-updater-rotation") +
           test::executableSuffix();
}

// Puts the program into the tree as its helper.
bool placeHelper(const QString &program, const QString &tree) {
    const QString helper = tree + QStringLiteral("/orvane-updater.exe");
    QFile::remove(helper);
    return QFile::copy(program, helper);
}

// Signs the tree with the publisher's tool, as the publisher would; the tool's sentences on failure.
QString signTree(const QString &tree, const QString &key, const QString &version, const QString &build,
                 const QStringList &more = {}) {
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    const int code = runPublishTool(QStringList{QStringLiteral("sign-tree"), QStringLiteral("--replace"),
                                                QStringLiteral("--key"), key, QStringLiteral("--version"),
                                                version, QStringLiteral("--build"), build} +
                                        more + QStringList{tree},
                                    outStream, errStream);
    errStream.flush();
    return code == kPublishDone ? QString() : (err.isEmpty() ? QStringLiteral("exit %1").arg(code) : err);
}

// Signs the tree that is installed now: the carried-over "settings.ini" is no file of the release.
QString signInstalled(const InstallJob &job, const QString &key, const QString &version, const QString &build) {
    const QString settings = job.root() + QStringLiteral("/settings.ini");
    const QByteArray kept = readFileLimited(settings, kRecordSizeCap);
    QFile::remove(settings);
    const QString problems = signTree(job.root(), key, version, build);
    QFile file(settings);
    if (!file.open(QIODevice::WriteOnly) || file.write(kept) != kept.size()) return QStringLiteral("settings");
    return problems;
}

// Writes the job record with the offer of the staged tree, signed with the key.
bool writeOffer(InstallJob &job, const QString &keyFile) {
    SigningKey key;
    if (!SigningKey::load(keyFile, key)) return false;
    job.offerStagedRelease();
    QByteArray envelope;
    if (!signOffer(offerPayload(job.offer), key, envelope)) return false;
    job.record.insert(QStringLiteral("offer"), offerRecordText(envelope));
    job.keepOfferText = true;
    return job.write();
}

class KeyRotationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(QFileInfo(helperTrustingB()).isExecutable()) << helperTrustingB().toStdString();
        ASSERT_TRUE(QFileInfo(helperRotatingFromAToB()).isExecutable()) << helperRotatingFromAToB().toStdString();
        // The stand-in confirms each start and keeps running, as in the install-mode tests.
        lifetime.emplace("ORVANE_STANDIN_LIFETIME_MS", "60000");
        mode.emplace("ORVANE_STANDIN_MODE", "confirm");
        ASSERT_TRUE(scratch.isValid());
        log.emplace("ORVANE_STANDIN_LOG", (scratch.path() + QStringLiteral("/starts.log")).toUtf8());
    }

    void TearDown() override {
        for (const InstallJob &job : jobs)
            stopReleaseOf(job);
    }

    // A new job; the fixture keeps it to the end, so that what it started is stopped.
    InstallJob &newJob() {
        InstallJob &job = jobs.emplace_back();
        EXPECT_TRUE(job.isValid());
        return job;
    }

    void stopReleaseOf(const InstallJob &job) {
        for (const test::RunningProcess &process :
             test::processesRunningFrom(job.root(), scratch.path() + QStringLiteral("/starts.log")))
            test::stopProcess(process.id);
    }

    // Runs the helper that the installed release carries, copied out of it as the application does.
    test::ProgramResult installWithInstalledHelper(const InstallJob &job) {
        const QString copy = scratch.path() + QStringLiteral("/run-") + job.token() +
                             QStringLiteral("/orvane-updater.exe");
        EXPECT_TRUE(QDir().mkpath(QFileInfo(copy).path()));
        EXPECT_TRUE(QFile::copy(job.root() + QStringLiteral("/orvane-updater.exe"), copy));
        const test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", job.localAppData().toUtf8());
        return test::runProgram(copy, {QStringLiteral("--install"), job.jobFile()});
    }

    // A release signed with A (its helper trusting B, A its predecessor) offered with an offer signed with offerKey, over the
    // release installed in from: refused, at the offer's signature when A signed it and else at the new
    // release's; the installed release (installedVersion) kept.
    void expectRefusedAfterRotation(const InstallJob &from, const QString &offerKey, const QString &version,
                                    const QString &build, const QString &installedVersion) {
        InstallJob &after = jobOver(from);
        ASSERT_TRUE(after.isValid());
        ASSERT_TRUE(placeHelper(helperRotatingFromAToB(), after.ready()));
        ASSERT_EQ(signTree(after.ready(), keyA(), version, build,
                           {QStringLiteral("--next-public-key"), publicKeyB()}),
                  QString());
        ASSERT_TRUE(writeOffer(after, offerKey));
        const test::ProgramResult refused = installWithInstalledHelper(after);
        EXPECT_EXIT_CODE(refused, 8);
        EXPECT_TRUE(refused.errorText().contains(offerKey == keyA() ? kOfferSignatureInvalid
                                                                    : kReleaseSignatureInvalid))
            << refused.errorText().toStdString();
        EXPECT_EQ(after.savedPhase(), QStringLiteral("prepared"));
        EXPECT_EQ(test::releaseVersionOf(after.root()), installedVersion);
        stopReleaseOf(after);
    }

    // Both ways in for key A over the release installed in from: an offer signed with A, and a release signed
    // with A under an offer signed with B.
    void expectNothingSignedWithATaken(const InstallJob &from, const QString &version, const QString &build,
                                       const QString &installedVersion) {
        for (const auto &[name, offerKey] :
             {std::pair{"an offer signed with A", keyA()}, std::pair{"a release signed with A", keyB()}}) {
            SCOPED_TRACE(name);
            expectRefusedAfterRotation(from, offerKey, version, build, installedVersion);
        }
    }

    // Release 1 (helper trusting A) is installed; release 2, signed with A, carries the helper that trusts B
    // with A as its predecessor and installs through release 1's helper. The job of that install is returned.
    InstallJob &installRotationRelease() {
        InstallJob &first = newJob();
        EXPECT_TRUE(placeHelper(test::helperProgram(), first.root()));
        EXPECT_EQ(signInstalled(first, keyA(), QStringLiteral("1.0.0"), QStringLiteral("100")), QString());
        EXPECT_TRUE(placeHelper(helperRotatingFromAToB(), first.ready()));
        // Signed with A, release 2 is refused unless B is declared as the next release's key: without that,
        // its players could never take release 3. The tool reads both keys from the real programs.
        const QString stranded = signTree(first.ready(), keyA(), QStringLiteral("1.1.0"), QStringLiteral("110"));
        EXPECT_TRUE(stranded.startsWith(QStringLiteral("orvane-updater.exe: the helper trusts key ")))
            << stranded.toStdString();
        EXPECT_EQ(signTree(first.ready(), keyA(), QStringLiteral("1.1.0"), QStringLiteral("110"),
                           {QStringLiteral("--next-public-key"), publicKeyB()}),
                  QString());
        EXPECT_TRUE(writeOffer(first, keyA()));
        const test::ProgramResult second = installWithInstalledHelper(first);
        EXPECT_EXIT_CODE(second, 0);
        EXPECT_EQ(first.savedPhase(), QStringLiteral("complete"));
        stopReleaseOf(first);
        return first;
    }

    // Release 3, signed with B and carrying the helper that trusts B alone, ready over release 2 (installed
    // in the root of from) with an offer signed with B.
    InstallJob &thirdReleaseOver(const InstallJob &from) {
        InstallJob &third = jobOver(from);
        EXPECT_TRUE(third.isValid());
        EXPECT_TRUE(placeHelper(helperTrustingB(), third.ready()));
        EXPECT_EQ(signTree(third.ready(), keyB(), QStringLiteral("1.2.0"), QStringLiteral("120")), QString());
        EXPECT_TRUE(writeOffer(third, keyB()));
        return third;
    }

    // A new job over the release installed in the root of from.
    InstallJob &jobOver(const InstallJob &from) {
        InstallJob &job = newJob();
        EXPECT_TRUE(QDir(job.root()).removeRecursively());
        EXPECT_TRUE(test::copyTree(from.root(), job.root()));
        return job;
    }

    QTemporaryDir scratch;
    std::optional<test::ScopedEnvironmentVariable> lifetime;
    std::optional<test::ScopedEnvironmentVariable> mode;
    std::optional<test::ScopedEnvironmentVariable> log;
    std::list<InstallJob> jobs;
};


// The rotation release installs through release 1's helper. Afterwards its helper, which takes A for the
// release it is installed in, takes A for nothing new: an offer signed with A is refused at the offer's
// signature, a release signed with A under an offer signed with B at the release's.
TEST_F(KeyRotationTest, TheRotationReleaseInstallsAndKeyAIsRefusedAfterIt) {
    const InstallJob &first = installRotationRelease();
    ASSERT_EQ(test::releaseVersionOf(first.root()), QStringLiteral("1.1.0"));
    expectNothingSignedWithATaken(first, QStringLiteral("1.2.0"), QStringLiteral("120"), QStringLiteral("1.1.0"));
}

// The whole rotation: release 3, signed with B, installs over release 2 (signed with A) through release 2's
// helper, and then nothing signed with A is taken.
TEST_F(KeyRotationTest, ThreeReleasesRotateFromKeyAToKeyB) {
    const InstallJob &first = installRotationRelease();
    ASSERT_EQ(test::releaseVersionOf(first.root()), QStringLiteral("1.1.0"));

    InstallJob &third = thirdReleaseOver(first);
    const test::ProgramResult installed = installWithInstalledHelper(third);
    EXPECT_EXIT_CODE(installed, 0);
    EXPECT_EQ(third.savedPhase(), QStringLiteral("complete"));
    ASSERT_EQ(test::releaseVersionOf(third.root()), QStringLiteral("1.2.0"));
    stopReleaseOf(third);

    // After the rotation, key A signs nothing that release 3's helper takes: neither an offer signed with A,
    // nor a release signed with A offered under B.
    expectNothingSignedWithATaken(third, QStringLiteral("1.3.0"), QStringLiteral("130"), QStringLiteral("1.2.0"));
}

// Release 3 never confirms its start: release 2's helper restores release 2, still signed with A, proves it
// again before it starts it, and starts it.
TEST_F(KeyRotationTest, ARollbackDuringTheRotationRestoresTheReleaseSignedWithA) {
    const InstallJob &first = installRotationRelease();
    ASSERT_EQ(test::releaseVersionOf(first.root()), QStringLiteral("1.1.0"));

    InstallJob &third = thirdReleaseOver(first);
    mode.reset();
    mode.emplace("ORVANE_STANDIN_MODE", "exit");
    const test::ProgramResult failed = installWithInstalledHelper(third);
    EXPECT_TRUE(failed.errorText().contains(kStartFailedRestored)) << failed.errorText().toStdString();
    EXPECT_EQ(third.savedPhase(), QStringLiteral("rolled-back"));
    EXPECT_EQ(test::releaseVersionOf(third.root()), QStringLiteral("1.1.0"));
    const QList<test::RunningProcess> running =
        test::processesRunningFrom(third.root(), scratch.path() + QStringLiteral("/starts.log"));
    ASSERT_EQ(running.size(), 1);
    EXPECT_EQ(running.first().arguments, QStringList());
}

} // namespace
} // namespace updater
