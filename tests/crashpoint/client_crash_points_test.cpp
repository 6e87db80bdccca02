// Crash points of the application's side: a preparation of an update job (orvane-app-driver prepare, the
// client library as the application runs it) under the file-system interposer. A kill just before or just
// after each of its file-system calls must never leave what a helper would be handed incomplete ("job.json"
// appears only beside a complete "ready" and helper copy), and must never block the next preparation. The
// order of its flushes is checked against what a power loss would keep. The clean-up after a confirmed
// update (orvane-app-driver clean-up) is killed the same way: it must never leave a job that has its record
// but lacks a tree, never touch a job that is locked or needs recovery or the way back of the current one,
// and a second clean-up and a new preparation must succeed after it. After a killed preparation the
// application's next start must not report a false outcome. The download of the package
// (orvane-app-driver download) is killed the same way: a file under the package's final name is always
// whole, and a new download completes after it.

#include "base/digest.h"
#include "client/job_lock.h"
#include "client/job_preparation.h"
#include "client/next_start.h"
#include "client/package_download.h"
#include "client/update_cleanup.h"
#include "job/update_job.h"
#include "release/tree_verification.h"
#include "tests/crashpoint/crash_outcome.h"
#include "tests/crashpoint/helper_under_interposer.h"
#include "tests/support/helper_process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/processes.h"
#include "tests/support/update_feed.h"
#include "trust/offer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>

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
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {QString::fromLatin1(kDownloadHost)},
                                offer));
        const QString sourceFile = feed->base() + QStringLiteral("/source.json");
        const QString offerFile = feed->base() + QStringLiteral("/offer.json");
        ASSERT_TRUE(writeFile(sourceFile, QJsonDocument(feed->source()).toJson()));
        ASSERT_TRUE(writeFile(offerFile, offer.envelope));
        arguments = {QStringLiteral("prepare"), feed->root(), feed->dataFolder(), sourceFile, offerFile,
                     feed->packagePath()};
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LOCALAPPDATA"), feed->localAppData());
        // The recovery helpers that this process's inspections start use the installation's data folder.
        qputenv("LOCALAPPDATA", feed->localAppData().toLocal8Bit());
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
            VerifiedManifest manifest;
            QString message;
            if (!verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New,
                                     directory + QStringLiteral("/ready"), manifest, &message))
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

            // The next start of the application: nothing was handed over, so nothing may read as updated
            // or as an update still running; a rollback can only say that nothing was installed. A job that
            // needs recovery gets its helper; the start after that one reports on it.
            QString message;
            for (int start = 0; start < 2; ++start) {
                UpdateReport report;
                if (!inspectUpdateJobs({feed->root(), feed->dataFolder(), feed->source()}, QString(), {},
                                       report, &message)) {
                    problems << QStringLiteral("the next start's inspection fails: ") + message;
                } else if (report.outcome == UpdateOutcome::RecoveryStarted && start == 0) {
                    test::ClientTest::waitForDetachedHelper(report.jobDirectory);
                    continue;
                } else if (report.outcome != UpdateOutcome::None &&
                           (report.outcome != UpdateOutcome::RolledBack ||
                            report.message != kNeverInstalled)) {
                    problems << QStringLiteral("the next start reports outcome ") +
                                    QString::number(int(report.outcome)) + QStringLiteral(": ") +
                                    report.message;
                }
                break;
            }

            PreparedJob job;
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

// What updates leave in the recovery directory and "updates" before a clean-up: the current job (complete,
// with its way back and a staging left-over), an older complete job, a rolled-back one, one that needs
// recovery, a complete one whose helper still holds its lock, an interrupted preparation, and downloads.
class CleanupCrashPointTest : public ClientCrashPointTest {
  protected:
    static constexpr char kCurrent[] = "cccccccccccccccccccccccccccccccc";
    static constexpr char kNeedsRecovery[] = "33333333333333333333333333333333";
    static constexpr char kLocked[] = "44444444444444444444444444444444";
    static constexpr char kRolledBack[] = "22222222222222222222222222222222";
    static constexpr char kOlderComplete[] = "11111111111111111111111111111111";

    static bool put(const QString &path, const QByteArray &bytes = "x") {
        return QDir().mkpath(QFileInfo(path).absolutePath()) && writeFile(path, bytes);
    }

    bool job(const char *token, const QString &phase, std::initializer_list<const char *> trees) const {
        const QString directory = feed->recoveryDirectory() + QLatin1Char('/') + QLatin1String(token);
        bool ok = put(directory + QStringLiteral("/helper/orvane-updater.exe"));
        if (!phase.isEmpty())
            ok = ok && put(directory + QStringLiteral("/job.json"),
                           serializeUpdateJob(
                               UpdateJob(QJsonObject{{QStringLiteral("phase"), phase},
                                                     {QStringLiteral("token"), QLatin1String(token)}})));
        for (const char *tree : trees) {
            const QString base = directory + QLatin1Char('/') + QLatin1String(tree);
            ok = ok && put(base + QStringLiteral("/orvane.exe")) && put(base + QStringLiteral("/data/a.pak"));
        }
        return ok;
    }

    // Lays the directories out afresh and has another process hold the locked job's lock.
    bool layOut() {
        locker.reset();
        if (!QDir(feed->recoveryDirectory()).removeRecursively() ||
            !QDir(feed->updatesDirectory()).removeRecursively())
            return false;
        const QString current = feed->recoveryDirectory() + QLatin1Char('/') + QLatin1String(kCurrent);
        if (!job(kCurrent, QStringLiteral("complete"), {"old-version", "data-backup", ".ready-staging"}) ||
            !put(current + QStringLiteral("/result.json")) ||
            !job(kOlderComplete, QStringLiteral("complete"), {"old-version", "data-backup"}) ||
            !job(kRolledBack, QStringLiteral("rolled-back"), {"failed-version", "data-backup"}) ||
            !job(kNeedsRecovery, QStringLiteral("installing-new"), {"old-version", "data-backup"}) ||
            !job(kLocked, QStringLiteral("complete"), {"old-version"}) ||
            !job("55555555555555555555555555555555", QString(), {".ready-staging"}) ||
            !put(feed->updatesDirectory() + QStringLiteral("/aaaa.package")) ||
            !put(feed->updatesDirectory() + QStringLiteral("/bbbb.package.partial")) ||
            !put(feed->updatesDirectory() + QStringLiteral("/keep.txt")))
            return false;
        // The current job is the newest complete one, the way back of the release running now.
        QFile older(feed->recoveryDirectory() + QLatin1Char('/') + QLatin1String(kOlderComplete) +
                    QStringLiteral("/job.json"));
        if (!older.open(QIODevice::ReadWrite) ||
            !older.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime))
            return false;
        older.close();
        locker = std::make_unique<test::LockHolder>(
            jobLockPath(feed->recoveryDirectory() + QLatin1Char('/') + QLatin1String(kLocked)),
            test::LockHolder::Mode::Hold);
        return locker->isLocked();
    }

    // Every job directory (hidden trash left aside) by name, with its tree. A lock file's content is its
    // holder's record, which differs between layouts.
    std::map<QString, QMap<QString, QByteArray>> jobs() const {
        std::map<QString, QMap<QString, QByteArray>> trees;
        for (const QString &name :
             QDir(feed->recoveryDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            auto tree = test::treeSnapshot(feed->recoveryDirectory() + QLatin1Char('/') + name);
            const auto lock = tree.find(QStringLiteral("update.lock"));
            if (lock != tree.end()) *lock = "<lock>";
            trees[name] = tree;
        }
        return trees;
    }

    // The current job as the way back needs it: everything but its staging left-over.
    static QMap<QString, QByteArray> wayBack(QMap<QString, QByteArray> tree) {
        tree.removeIf(
            [](const auto &entry) { return entry.key().startsWith(QLatin1String(".ready-staging")); });
        return tree;
    }

    // The two clean-ups: after the current job's confirmed success, and after the rolled-back job's rollback
    // (then that job is kept for diagnosis and the newest complete job, the current one, is the way back).
    enum class Kind { AfterUpdate, AfterRollback };

    HelperRun cleanUpUnder(Kind kind, const FsControl &control) const {
        const QStringList cleanUpArguments =
            kind == Kind::AfterUpdate
                ? QStringList{QStringLiteral("clean-up"), feed->root(), feed->dataFolder(),
                              QLatin1String(kCurrent)}
                : QStringList{QStringLiteral("clean-up-rollback"), feed->root(), feed->dataFolder(),
                              feed->recoveryDirectory() + QLatin1Char('/') + QLatin1String(kRolledBack)};
        return test::runUnderInterposer(test::appDriverProgram(), cleanUpArguments, environment, control);
    }

    bool cleanUpHere(Kind kind, QString *message) const {
        const Installation installation{feed->root(), feed->dataFolder(), feed->source()};
        CleanupResult result;
        return kind == Kind::AfterUpdate
                   ? cleanUpAfterUpdate(installation, QLatin1String(kCurrent), result, message)
                   : cleanUpAfterRollback(installation,
                                          feed->recoveryDirectory() + QLatin1Char('/') +
                                              QLatin1String(kRolledBack),
                                          result, message);
    }

    QStringList recoveryEntries() const {
        return QDir(feed->recoveryDirectory())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QStringList updatesEntries() const {
        return QDir(feed->updatesDirectory())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Each point starts from the full layout. After the kill: the locked job and the one that needs recovery
    // are untouched, the current job's way back is whole (and after a rollback the failed job too), every
    // job that has its record is whole (a removal cut short leaves only a ".removing-" tree or a directory
    // without a record, which reads as an interrupted preparation), and a second clean-up and a new
    // preparation succeed, the clean-up ending where an uncut one does.
    void killAtEveryCall(Kind kind, const char *label) {
        ASSERT_TRUE(layOut());
        const auto before = jobs();
        const HelperRun baseline = cleanUpUnder(kind, FsControl::count());
        ASSERT_EQ(baseline.summary(), QStringLiteral("exit 0"));
        const long calls = long(baseline.calls.size());
        ASSERT_GT(calls, 0);
        const QStringList expectedRecovery = recoveryEntries();
        const QStringList expectedUpdates = updatesEntries();
        const QString current = QLatin1String(kCurrent);
        QStringList untouched{QLatin1String(kNeedsRecovery), QLatin1String(kLocked)};
        if (kind == Kind::AfterRollback) untouched << QLatin1String(kRolledBack);
        for (const QString &name : untouched)
            ASSERT_TRUE(expectedRecovery.contains(name)) << name.toStdString();
        ASSERT_TRUE(expectedRecovery.contains(current));
        // Both remove the older complete job and the interrupted preparation: the points cover removals.
        ASSERT_FALSE(expectedRecovery.contains(QLatin1String(kOlderComplete)));
        ASSERT_FALSE(expectedRecovery.contains(QStringLiteral("55555555555555555555555555555555")));

        int points = 0;
        int passed = 0;
        for (long call = 1; call <= calls; ++call) {
            for (const FsControl &control : {FsControl::killBefore(call), FsControl::killAfter(call)}) {
                ASSERT_TRUE(layOut());
                ++points;
                const HelperRun run = cleanUpUnder(kind, control);
                QStringList problems;
                if (!run.killed()) problems << QStringLiteral("not killed: ") + run.summary();
                const auto after = jobs();
                for (const QString &kept : untouched) {
                    if (after.count(kept) == 0 || after.at(kept) != before.at(kept))
                        problems << kept + QStringLiteral(" was touched");
                }
                if (after.count(current) == 0 || wayBack(after.at(current)) != wayBack(before.at(current)))
                    problems << QStringLiteral("the current job's way back is not whole");
                for (const auto &[name, tree] : after) {
                    if (tree.contains(QStringLiteral("job.json")) &&
                        (before.count(name) == 0 || (name != current && tree != before.at(name))))
                        problems << name + QStringLiteral(" has its record but is not whole");
                }

                QString message;
                if (!cleanUpHere(kind, &message))
                    problems << QStringLiteral("the second clean-up fails: ") + message;
                if (recoveryEntries() != expectedRecovery)
                    problems << QStringLiteral("the second clean-up leaves ") +
                                    recoveryEntries().join(QLatin1Char(' '));
                if (updatesEntries() != expectedUpdates)
                    problems << QStringLiteral("updates holds ") + updatesEntries().join(QLatin1Char(' '));
                PreparedJob job;
                if (!prepareUpdateJob({feed->root(), feed->dataFolder(), feed->source()}, offer,
                                      feed->packagePath(), 4242, job, nullptr, &message))
                    problems << QStringLiteral("the next preparation fails: ") + message;
                else
                    problems << incompleteJobsWithARecord().filter(job.token);
                if (problems.isEmpty())
                    ++passed;
                else
                    ADD_FAILURE() << control.describe().toStdString() << ": "
                                  << problems.join(QStringLiteral("; ")).toStdString();
            }
        }
        locker.reset();
        std::printf("%s crash points: %d points, %d passed\n", label, points, passed);
        EXPECT_EQ(passed, points);
    }

    std::unique_ptr<test::LockHolder> locker;
};

TEST_F(CleanupCrashPointTest, CleanUpAfterUpdateKilledBeforeAndAfterEveryCall) {
    killAtEveryCall(Kind::AfterUpdate, "client clean-up after an update");
}

TEST_F(CleanupCrashPointTest, CleanUpAfterRollbackKilledBeforeAndAfterEveryCall) {
    killAtEveryCall(Kind::AfterRollback, "client clean-up after a rollback");
}

// The download (orvane-app-driver download) from this process's HTTPS server, which answers while the
// killed driver runs (the runs turn this thread's event loop). Each point starts without "updates". After
// the kill, a file under the package's final name is whole, and a new download in this process completes
// with the offer's package and leaves "updates" as an uncut download does: nothing the kill left blocks it.
class DownloadCrashPointTest : public test::ClientTest {
  protected:
    void SetUp() override {
        test::ClientTest::SetUp();
        // A download does not look inside the package: a small file of its own, described by the offer,
        // keeps the points few (every write of a chunk is one) and still spans several chunks.
        QByteArray package;
        for (int i = 0; package.size() < 150000; ++i)
            package += QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256);
        feed->offer.sizeBytes = package.size();
        feed->offer.sha256 = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
        server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::serve(package));
        packageDigest = feed->offer.sha256;
        packageSize = package.size();
        ASSERT_TRUE(verifyOffer(embeddedTrustAnchor(), feed->envelope(), {server.host()}, offer));
        const QString offerFile = feed->base() + QStringLiteral("/offer.json");
        const QString caFile = feed->base() + QStringLiteral("/ca.pem");
        ASSERT_TRUE(writeFile(offerFile, offer.envelope));
        ASSERT_TRUE(writeFile(caFile, server.certificates().caPem()));
        arguments = {QStringLiteral("download"), feed->dataFolder(), offerFile, caFile, server.host()};
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LOCALAPPDATA"), feed->localAppData());
    }

    HelperRun downloadUnder(const FsControl &control) const {
        return test::runUnderInterposer(test::appDriverProgram(), arguments, environment, control, true);
    }

    // Empty when the file is the offer's package, else what is wrong with it.
    QString packageProblem(const QString &path) const {
        const QFileInfo file(path);
        if (file.size() != packageSize)
            return path + QStringLiteral(" has ") + QString::number(file.size()) + QStringLiteral(" bytes");
        if (fileSha256Hex(path) != packageDigest) return path + QStringLiteral(" has another SHA-256");
        return {};
    }

    QStringList updatesEntries() const {
        return QDir(feed->updatesDirectory())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    UpdateOffer offer;
    QStringList arguments;
    QProcessEnvironment environment;
    QByteArray packageDigest;
    qint64 packageSize = 0;
};

TEST_F(DownloadCrashPointTest, DownloadKilledBeforeAndAfterEveryCall) {
    const HelperRun baseline = downloadUnder(FsControl::count());
    ASSERT_EQ(baseline.summary(), QStringLiteral("exit 0"));
    const long calls = long(baseline.calls.size());
    ASSERT_GT(calls, 0);
    const QString finalPath = downloadedPackagePath(feed->updatesDirectory(), DownloadTarget::package(offer));
    ASSERT_EQ(QString::fromUtf8(baseline.program.standardOutput).trimmed(), finalPath);
    ASSERT_EQ(packageProblem(finalPath), QString());
    const QStringList expectedUpdates = updatesEntries();

    int points = 0;
    int passed = 0;
    for (long call = 1; call <= calls; ++call) {
        for (const FsControl &control : {FsControl::killBefore(call), FsControl::killAfter(call)}) {
            ASSERT_TRUE(QDir(feed->updatesDirectory()).removeRecursively());
            ++points;
            const HelperRun run = downloadUnder(control);
            QStringList problems;
            if (!run.killed()) problems << QStringLiteral("not killed: ") + run.summary();
            if (QFileInfo::exists(finalPath)) {
                const QString problem = packageProblem(finalPath);
                if (!problem.isEmpty()) problems << QStringLiteral("after the kill ") + problem;
            }

            QString packagePath;
            QString message;
            if (!downloadPackage(DownloadTarget::package(offer), {server.host()}, feed->updatesDirectory(),
                                 options, {}, packagePath, &message))
                problems << QStringLiteral("the next download fails: ") + message;
            else if (packagePath != finalPath)
                problems << QStringLiteral("the next download yields ") + packagePath;
            else if (const QString problem = packageProblem(packagePath); !problem.isEmpty())
                problems << QStringLiteral("the next download yields a package that ") + problem;
            if (updatesEntries() != expectedUpdates)
                problems << QStringLiteral("updates holds ") + updatesEntries().join(QLatin1Char(' '));
            if (problems.isEmpty())
                ++passed;
            else
                ADD_FAILURE() << control.describe().toStdString() << ": "
                              << problems.join(QStringLiteral("; ")).toStdString();
        }
    }
    std::printf("client download crash points: %d points, %d passed\n", points, passed);
    EXPECT_EQ(passed, points);
}

} // namespace
} // namespace updater
