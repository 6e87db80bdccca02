// Crash points of the application's side: a preparation of an update job (orvane-app-driver prepare, the
// client library as the application runs it) under the file-system interposer. A kill just before or just
// after each of its file-system calls must never leave what a helper would be handed incomplete ("job.json"
// appears only beside a complete "ready" and helper copy), and must never block the next preparation. The
// order of its flushes is checked against what a power loss would keep.

#include "base/digest.h"
#include "client/job_preparation.h"
#include "release/tree_verification.h"
#include "tests/crashpoint/crash_outcome.h"
#include "tests/crashpoint/helper_under_interposer.h"
#include "tests/support/processes.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace updater {
namespace {

using test::FsCall;
using test::FsControl;
using test::HelperRun;

constexpr char kDownloadHost[] = "updates.orvane.test";

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class ClientCrashPointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        feed = std::make_unique<test::UpdateFeedFixture>(QString::fromLatin1(kDownloadHost));
        ASSERT_TRUE(feed->isValid());
        ASSERT_TRUE(verifyOffer(feed->envelope(), {QString::fromLatin1(kDownloadHost)}, offer));
        const QString sourceFile = feed->base() + QStringLiteral("/source.json");
        const QString offerFile = feed->base() + QStringLiteral("/offer.json");
        ASSERT_TRUE(writeFile(sourceFile, QJsonDocument(feed->source()).toJson()));
        ASSERT_TRUE(writeFile(offerFile, offer.envelope));
        arguments = {QStringLiteral("prepare"), feed->root(), feed->dataFolder(), sourceFile, offerFile,
                     feed->packagePath()};
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LOCALAPPDATA"), feed->localAppData());
        helperDigest = fileSha256Hex(feed->root() + QStringLiteral("/orvane-updater.exe"));
    }

    HelperRun prepareUnder(const FsControl &control) const {
        return test::runUnderInterposer(test::appDriverProgram(), arguments, environment, control);
    }

    QStringList jobDirectories() const {
        QStringList directories;
        for (const QString &name :
             QDir(feed->recoveryDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
            directories << feed->recoveryDirectory() + QLatin1Char('/') + name;
        return directories;
    }

    // Every job that has its record is one a helper may be handed: its "ready" must prove against its
    // signed manifest and its helper copy must be the installed helper. One line per broken job.
    QStringList incompleteJobsWithARecord() const {
        QStringList problems;
        for (const QString &directory : jobDirectories()) {
            if (!QFileInfo::exists(directory + QStringLiteral("/job.json"))) continue;
            ReleaseManifest manifest;
            QString message;
            if (!verifyInstalledTree(directory + QStringLiteral("/ready"), manifest, &message))
                problems << directory + QStringLiteral(": ready: ") + message;
            if (fileSha256Hex(directory + QStringLiteral("/helper/orvane-updater.exe")) != helperDigest)
                problems << directory + QStringLiteral(": the helper copy is not the installed helper");
        }
        return problems;
    }

    // The calls of one run with the temporary parent as "P" and the job's token as "T".
    QList<FsCall> normalised(QList<FsCall> calls) const {
        const QStringList jobs = jobDirectories();
        const QString token = jobs.isEmpty() ? QString() : QFileInfo(jobs.first()).fileName();
        for (FsCall &call : calls) {
            call.text.replace(feed->parent(), QStringLiteral("P"));
            if (!token.isEmpty()) call.text.replace(token, QStringLiteral("T"));
        }
        return calls;
    }

    std::unique_ptr<test::UpdateFeedFixture> feed;
    UpdateOffer offer;
    QStringList arguments;
    QProcessEnvironment environment;
    QByteArray helperDigest;
};

TEST_F(ClientCrashPointTest, OnePreparationFlushesWhatTheRecordReliesOnBeforeIt) {
    const HelperRun run = prepareUnder(FsControl::count());
    ASSERT_EQ(run.summary(), QStringLiteral("exit 0"));
    ASSERT_FALSE(run.calls.isEmpty());
    ASSERT_EQ(jobDirectories().size(), 1);

    const QStringList problems = test::preparationFlushProblems(normalised(run.calls));
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// Each point starts from an installation without jobs. After the kill, a new preparation in this process
// must succeed, and every job with a record must be complete.
TEST_F(ClientCrashPointTest, PreparationKilledBeforeAndAfterEveryCall) {
    const HelperRun baseline = prepareUnder(FsControl::count());
    ASSERT_EQ(baseline.summary(), QStringLiteral("exit 0"));
    const long calls = long(baseline.calls.size());
    ASSERT_GT(calls, 0);

    int points = 0;
    int passed = 0;
    for (long call = 1; call <= calls; ++call) {
        for (const FsControl &control : {FsControl::killBefore(call), FsControl::killAfter(call)}) {
            ASSERT_TRUE(QDir(feed->recoveryDirectory()).removeRecursively());
            ++points;
            const HelperRun run = prepareUnder(control);
            QStringList problems;
            if (!run.killed()) problems << QStringLiteral("not killed: ") + run.summary();
            problems << incompleteJobsWithARecord();

            PreparedJob job;
            QString message;
            if (!prepareUpdateJob({feed->root(), feed->dataFolder(), feed->source()}, offer,
                                  feed->packagePath(), 4242, job, nullptr, &message))
                problems << QStringLiteral("the next preparation fails: ") + message;
            // What the kill left is either a complete job or gone: nothing without a record remains.
            for (const QString &directory : jobDirectories()) {
                if (!QFileInfo::exists(directory + QStringLiteral("/job.json")))
                    problems << directory + QStringLiteral(" is left without a record");
            }
            problems << incompleteJobsWithARecord();
            if (problems.isEmpty())
                ++passed;
            else
                ADD_FAILURE() << control.describe().toStdString() << ": "
                              << problems.join(QStringLiteral("; ")).toStdString();
        }
    }
    std::printf("client crash points: %d points, %d passed\n", points, passed);
    EXPECT_EQ(passed, points);
}

} // namespace
} // namespace updater
