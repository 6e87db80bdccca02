// The command-line front-end as an application in another language uses it: the real program, run once
// per step, each run's one JSON line read back. A whole update goes through it against the test HTTPS
// server and the real helper, the new release confirming its start through it too.

#include "cli/update_command.h"

#include "client/next_start.h"
#include "client/package_download.h"
#include "client/update_cleanup.h"
#include "tests/support/helper_process.h"
#include "tests/support/install_job.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/serving_run.h"
#include "tests/support/update_feed.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

namespace updater {
namespace {

class UpdateCommandTest : public test::ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure()) return;
        QFile ca(feed->base() + QStringLiteral("/ca.pem"));
        ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
        ca.write(server.certificates().caPem());
        ca.close();
        config = feed->base() + QStringLiteral("/orvane-update.json");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("installRoot"), feed->root()},
                                             {QStringLiteral("dataFolder"), feed->dataFolder()},
                                             {QStringLiteral("source"), feed->source()},
                                             {QStringLiteral("caCertificates"), ca.fileName()}})
                       .toJson());
    }

    // Runs the program with the arguments and --config; expects this exit code and, as the last line, the
    // one result object, whose "results" it returns. Earlier lines go to progress.
    QJsonObject run(const QStringList &arguments, int exitCode, QList<QJsonObject> *progress = nullptr,
                    bool withConfig = true) {
        const test::ProgramResult result = test::runProgramServing(
            test::buildDirectory() + QStringLiteral("/cli/orvane-update-testkey") + test::executableSuffix(),
            withConfig ? arguments + QStringList{QStringLiteral("--config"), config} : arguments, feed->base());
        EXPECT_EXIT_CODE(result, exitCode);
        QList<QByteArray> lines = result.standardOutput.split('\n');
        EXPECT_TRUE(lines.size() >= 2 && lines.last().isEmpty()) << result.standardOutput.toStdString();
        if (!lines.isEmpty()) lines.removeLast();
        last = lines.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(lines.takeLast()).object();
        EXPECT_EQ(last.value(QStringLiteral("ok")).toBool(), exitCode == 0) << result.standardOutput.toStdString();
        EXPECT_EQ(last.value(QStringLiteral("verb")).toString(),
                  arguments.isEmpty() && withConfig ? QStringLiteral("--config") : arguments.value(0));
        EXPECT_EQ(last.value(QStringLiteral("code")).toString().isEmpty(), exitCode == 0);
        EXPECT_EQ(last.value(QStringLiteral("sentence")).toString().isEmpty(), exitCode == 0);
        for (const QByteArray &line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            EXPECT_TRUE(progress && object.contains(QStringLiteral("progress"))) << line.toStdString();
            if (progress) progress->append(object.value(QStringLiteral("progress")).toObject());
        }
        return last.value(QStringLiteral("results")).toObject();
    }
    QString code() const { return last.value(QStringLiteral("code")).toString(); }
    QString sentence() const { return last.value(QStringLiteral("sentence")).toString(); }

    QString config;
    QJsonObject last;
    // The program's own exit is not leak-checked: now and then, the per-thread error state of OpenSSL in
    // the network stack's threads is still allocated when it ends. The library's leaks are checked in
    // process by the tests of client/.
    test::ScopedEnvironmentVariable leaks{"LSAN_OPTIONS", "detect_leaks=0"};
};

TEST_F(UpdateCommandTest, AWholeUpdateRunsThroughTheCommandLine) {
    QJsonObject results = run({QStringLiteral("check")}, 0);
    EXPECT_TRUE(results.value(QStringLiteral("available")).toBool());
    EXPECT_EQ(results.value(QStringLiteral("version")).toString(), QStringLiteral("1.1.0"));
    EXPECT_EQ(results.value(QStringLiteral("build")).toInteger(), 110);
    const qint64 size = results.value(QStringLiteral("sizeBytes")).toInteger();

    // The first transfer is cut half-way: the step fails, and the next run resumes it.
    test::HttpsRoute cut = test::HttpsRoute::cut(feed->packageBytes(), size / 2);
    cut.cutAfterRequests = 1;
    server.setRoute("/orvane-1.1.0.package", cut);
    run({QStringLiteral("download")}, 1);
    EXPECT_FALSE(code().isEmpty());
    QList<QJsonObject> progress;
    results = run({QStringLiteral("download"), QStringLiteral("--progress")}, 0, &progress);
    EXPECT_TRUE(server.requests().last().contains("|bytes=")) << "not resumed";
    const QString package = results.value(QStringLiteral("packagePath")).toString();
    EXPECT_TRUE(QFileInfo(package).isFile());
    ASSERT_FALSE(progress.isEmpty());
    qint64 previous = 0;
    for (const QJsonObject &line : progress) {
        EXPECT_GE(line.value(QStringLiteral("bytes")).toInteger(), previous);
        EXPECT_EQ(line.value(QStringLiteral("total")).toInteger(), size);
        previous = line.value(QStringLiteral("bytes")).toInteger();
    }
    EXPECT_EQ(previous, size);

    // The application whose end the helper waits for; the new release the helper starts stays silent and
    // confirms through the front-end, as an application in any language would.
    test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
    test::ScopedEnvironmentVariable mode("ORVANE_STANDIN_MODE", "silent");
    test::ScopedEnvironmentVariable lifetime("ORVANE_STANDIN_LIFETIME_MS", "60000");
    test::ChildProcess application;
    ASSERT_TRUE(application.start(feed->root() + QStringLiteral("/orvane.exe"), {},
                                  {QStringLiteral("ORVANE_STANDIN_LIFETIME_MS=1500")}));
    results = run({QStringLiteral("prepare"), QStringLiteral("--application-pid"),
                   QString::number(application.id())},
                  0);
    const QString token = results.value(QStringLiteral("token")).toString();
    const QString job = results.value(QStringLiteral("jobDirectory")).toString();
    ASSERT_EQ(job, feed->recoveryDirectory() + u'/' + token);
    results = run({QStringLiteral("hand-over"), QStringLiteral("--job"), token}, 0);
    EXPECT_GT(results.value(QStringLiteral("helperPid")).toInteger(), 0);
    EXPECT_EQ(results.value(QStringLiteral("exitLimitMs")).toInteger(), 60000);

    // The new release's start: until the helper has started it, there is nothing to confirm.
    QElapsedTimer clock;
    clock.start();
    bool confirmed = false;
    while (!confirmed && clock.elapsed() < 90000) {
        const test::ProgramResult attempt = test::runProgramServing(
            test::buildDirectory() + QStringLiteral("/cli/orvane-update-testkey") + test::executableSuffix(),
            {QStringLiteral("confirm"), QStringLiteral("--update-token"), token}, feed->base());
        confirmed = attempt.exitCode == 0;
        if (!confirmed) {
            EXPECT_EQ(attempt.exitCode, 1);
            EXPECT_TRUE(attempt.standardOutput.contains("\"code\":\"cannot-confirm\""))
                << attempt.standardOutput.toStdString();
            QThread::msleep(200);
        }
    }
    ASSERT_TRUE(confirmed);
    waitForDetachedHelper(job);

    results = run({QStringLiteral("status"), QStringLiteral("--token"), token}, 0);
    EXPECT_EQ(results.value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    EXPECT_EQ(results.value(QStringLiteral("jobDirectory")).toString(), job);
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));
    results = run({QStringLiteral("clean-up"), QStringLiteral("--token"), token}, 0);
    EXPECT_TRUE(results.value(QStringLiteral("removed")).toArray().contains(package));
    EXPECT_FALSE(QFileInfo::exists(package));
    EXPECT_TRUE(QFileInfo::exists(job + QStringLiteral("/old-version")));
    results = run({QStringLiteral("check")}, 0);
    EXPECT_FALSE(results.value(QStringLiteral("available")).toBool()) << "1.1.0 is installed now";

    for (const test::RunningProcess &process : test::processesRunningFrom(feed->root(), {}))
        test::stopProcess(process.id);
}

TEST_F(UpdateCommandTest, ACommandLineItDoesNotUnderstandIsRefusedWithOneJsonLine) {
    struct Case {
        QStringList arguments;
        bool withConfig;
        QString sentence;
    };
    const Case cases[] = {
        {{QStringLiteral("upgrade")}, true, kUsageUnknownVerb},
        {{}, true, kUsageUnknownVerb},
        {{QStringLiteral("check"), QStringLiteral("--bogus")}, true, kUsageBadOption},
        {{QStringLiteral("check"), QStringLiteral("extra")}, true, kUsageBadOption},
        {{QStringLiteral("check"), QStringLiteral("--progress")}, true, kUsageBadOption},
        {{QStringLiteral("check")}, false, kUsageNoSource},
        {{QStringLiteral("check"), QStringLiteral("--config"), feed->base() + QStringLiteral("/missing.json")}, false,
         kUsageConfigUnreadable},
        {{QStringLiteral("prepare")}, true, kUsageMissingOption},
        {{QStringLiteral("prepare"), QStringLiteral("--application-pid"), QStringLiteral("x")}, true,
         kUsageMissingOption},
        {{QStringLiteral("hand-over"), QStringLiteral("--job"), QStringLiteral("../../etc")}, true,
         kUsageMissingOption},
        {{QStringLiteral("clean-up")}, true, kUsageMissingOption},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        run(c.arguments, 2, nullptr, c.withConfig);
        EXPECT_EQ(code(), QStringLiteral("usage"));
        EXPECT_EQ(sentence(), c.sentence);
    }
}

TEST_F(UpdateCommandTest, EachFailedStepSaysWhichFailureItWas) {
    // A malformed token cannot be confirmed; a start without one has nothing to confirm.
    run({QStringLiteral("confirm"), QStringLiteral("--update-token"), QStringLiteral("not-a-token")}, 1);
    EXPECT_EQ(code(), QStringLiteral("cannot-confirm"));
    EXPECT_EQ(sentence(), kCannotConfirmStart);
    EXPECT_FALSE(run({QStringLiteral("confirm")}, 0).value(QStringLiteral("confirmed")).toBool());
    // Nothing downloaded yet.
    run({QStringLiteral("prepare"), QStringLiteral("--application-pid"), QStringLiteral("1")}, 1);
    EXPECT_EQ(code(), QStringLiteral("not-downloaded"));
    EXPECT_EQ(sentence(), kNotDownloaded);
    // A job that does not exist.
    run({QStringLiteral("hand-over"), QStringLiteral("--job"), QString(32, u'a')}, 1);
    EXPECT_EQ(code(), QStringLiteral("job-invalid"));
    EXPECT_EQ(sentence(), kNoJob);
    // No confirmed success to clean up after.
    run({QStringLiteral("clean-up"), QStringLiteral("--token"), QString(32, u'a')}, 1);
    EXPECT_EQ(code(), QStringLiteral("not-confirmed"));
    EXPECT_EQ(sentence(), kCleanupNotConfirmed);
    // The package on the server is not the offer's.
    QByteArray damaged = feed->packageBytes();
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
    server.setRoute("/orvane-1.1.0.package", test::HttpsRoute::serve(damaged));
    run({QStringLiteral("download")}, 1);
    EXPECT_EQ(code(), QStringLiteral("damaged"));
    EXPECT_EQ(sentence(), kDownloadDamaged);
    // The feed is missing.
    server.setRoute("/feed.json", test::HttpsRoute::withStatus(404));
    run({QStringLiteral("check")}, 1);
    EXPECT_EQ(code(), QStringLiteral("bad-status"));
    EXPECT_FALSE(last.value(QStringLiteral("sentence")).toString().isEmpty());
}

TEST_F(UpdateCommandTest, AHaltedRolloutWithholdsTheOfferFromEveryStep) {
    // Share 0: the release is halted. The steps one by one honour it as the library's delivery does: the
    // offer is newer but not available, and nothing is downloaded or prepared.
    feed->offer.rollout.staged = true;
    feed->offer.rollout.percent = 0;
    publish();
    for (const QStringList &arguments :
         {QStringList{QStringLiteral("check")}, QStringList{QStringLiteral("download")},
          QStringList{QStringLiteral("prepare"), QStringLiteral("--application-pid"), QStringLiteral("1")}}) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const QJsonObject results = run(arguments, 0);
        EXPECT_FALSE(results.value(QStringLiteral("available")).toBool());
        EXPECT_TRUE(results.value(QStringLiteral("withheldByRollout")).toBool());
        EXPECT_EQ(results.value(QStringLiteral("rolloutPercent")).toDouble(), 0.0);
    }
    EXPECT_TRUE(QDir(feed->updatesDirectory()).entryList({QStringLiteral("*.package*")}, QDir::Files).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(feed->recoveryDirectory()));
    // Let out to everyone again, the same release is available.
    feed->offer.rollout.percent = 100;
    publish();
    EXPECT_TRUE(run({QStringLiteral("check")}, 0).value(QStringLiteral("available")).toBool());
}

} // namespace
} // namespace updater
