// The update library as an application developer gets it: installed with `cmake --install`, found with
// find_package(OrvaneUpdate), linked as Orvane::client, with the trusted key chosen in the consumer's
// configuration. The example application is built that way and then updates itself, end to end.

#include "base/digest.h"
#include "base/release_channel.h"
#include "publish/manifest_builder.h"
#include "publish/package_writer.h"
#include "tests/support/helper_process.h"
#include "tests/support/install_job.h"
#include "tests/support/processes.h"
#include "tests/support/serving_run.h"
#include "tests/support/test_key.h"
#include "tests/support/update_feed.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace updater {
namespace {

test::ProgramResult cmake(const QStringList &arguments) {
    return test::runProgram(QStringLiteral(ORVANE_CMAKE_COMMAND), arguments, {}, 240000);
}

class ConsumerTest : public test::ClientTest {
  protected:
    // One installation of this build for every test.
    static void SetUpTestSuite() {
        ClientTest::SetUpTestSuite();
        prefix_ = new QTemporaryDir;
        installResult_ = new test::ProgramResult(
            cmake({QStringLiteral("--install"), test::buildDirectory(), QStringLiteral("--prefix"), prefix()}));
    }
    static void TearDownTestSuite() {
        delete installResult_;
        delete prefix_;
    }
    static QString prefix() { return prefix_->path() + QStringLiteral("/prefix"); }

    void SetUp() override {
        ClientTest::SetUp();
        if (HasFatalFailure()) return;
        EXPECT_EXIT_CODE(*installResult_, 0);
        ASSERT_TRUE(QFileInfo::exists(prefix() + QStringLiteral("/include/orvane/client/update_check.h")));
    }

    // Configures the example against the installed package with these extra settings.
    test::ProgramResult configureExample(const QString &buildDirectory, const QStringList &settings) {
        return cmake(QStringList{QStringLiteral("-S"), QStringLiteral(ORVANE_EXAMPLE_SOURCE_DIR),
                                 QStringLiteral("-B"), buildDirectory, QStringLiteral("-G"),
                                 QStringLiteral(ORVANE_CMAKE_GENERATOR),
                                 QStringLiteral("-DCMAKE_CXX_COMPILER=") + QStringLiteral(ORVANE_CXX_COMPILER),
                                 QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix()} +
                     settings);
    }

    // Puts the example in both releases as "orvane.exe", signs them again and packs 1.1.0 again.
    void installExample(const QString &program) {
        for (const auto &[tree, version, build] :
             {std::tuple{feed->root(), QStringLiteral("1.0.0"), 100},
              std::tuple{feed->newRelease(), QStringLiteral("1.1.0"), 110}}) {
            const QString target = tree + QStringLiteral("/orvane.exe");
            ASSERT_TRUE(QFile::remove(target) && QFile::copy(program, target));
            ASSERT_TRUE(publishReleaseManifest(tree, {version, build, QString(releaseChannel)},
                                               test::testSigningKey()));
        }
        ASSERT_TRUE(QFile::remove(feed->packagePath()));
        PackageSummary summary;
        QString message;
        ASSERT_TRUE(writePackage(feed->newRelease(), feed->packagePath(), summary, &message))
            << message.toStdString();
        feed->offer.sizeBytes = summary.sizeBytes;
        feed->offer.expandedBytes = summary.expandedBytes;
        feed->offer.sha256 = summary.sha256;
        feed->offer.manifestSha256 = fileSha256Hex(feed->newRelease() + QStringLiteral("/release-manifest.json"));
        publish();
    }

    static QTemporaryDir *prefix_;
    static test::ProgramResult *installResult_;
};

QTemporaryDir *ConsumerTest::prefix_ = nullptr;
test::ProgramResult *ConsumerTest::installResult_ = nullptr;

TEST_F(ConsumerTest, TheExampleBuildsAgainstTheInstalledPackageAndUpdatesItself) {
    const QString build = feed->base() + QStringLiteral("/example-build");
    const test::ProgramResult configured =
        configureExample(build, {QStringLiteral("-DORVANE_TRUSTED_PUBLIC_KEY=test-key-do-not-ship")});
    EXPECT_EXIT_CODE(configured, 0);
    const test::ProgramResult built = cmake({QStringLiteral("--build"), build});
    ASSERT_EQ(built.exitCode, 0) << built.standardOutput.toStdString() << built.errorText().toStdString();
    installExample(build + QStringLiteral("/example-application"));
    if (HasFatalFailure()) return;

    // The application's environment, which the helper passes on to the new release it starts.
    const QString sourceFile = feed->base() + QStringLiteral("/update-source.json");
    QFile source(sourceFile);
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(QJsonDocument(feed->source()).toJson());
    source.close();
    const QString caFile = feed->base() + QStringLiteral("/ca.pem");
    QFile ca(caFile);
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(server.certificates().caPem());
    ca.close();
    test::ScopedEnvironmentVariable localAppData("LOCALAPPDATA", feed->localAppData().toUtf8());
    test::ScopedEnvironmentVariable sourceVariable("ORVANE_EXAMPLE_SOURCE", sourceFile.toUtf8());
    test::ScopedEnvironmentVariable caVariable("ORVANE_EXAMPLE_CA", caFile.toUtf8());
    // Its exit is not leak-checked: now and then, OpenSSL's per-thread error state in the network stack's
    // threads is still allocated when it ends. The library's leaks are checked in process by client/'s tests.
    test::ScopedEnvironmentVariable leaks("LSAN_OPTIONS", "detect_leaks=0");

    const test::ProgramResult handOver = test::runProgramServing(feed->root() + QStringLiteral("/orvane.exe"), {}, feed->base());
    EXPECT_EXIT_CODE(handOver, 0);
    ASSERT_TRUE(handOver.errorText().contains(QStringLiteral("handed over 1.1.0 to the helper")))
        << handOver.errorText().toStdString();

    // The helper installs 1.1.0 and starts it; the new start confirms, sees "Updated" and cleans up, which
    // removes the download.
    const QStringList jobs = QDir(feed->recoveryDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(jobs.size(), 1);
    const QString job = feed->recoveryDirectory() + u'/' + jobs.first();
    waitForDetachedHelper(job);
    const QString download = feed->updatesDirectory() + u'/' + QString::fromLatin1(feed->offer.sha256) +
                             QStringLiteral(".package");
    QElapsedTimer clock;
    clock.start();
    while (QFileInfo::exists(download) && clock.elapsed() < 60000) QThread::msleep(100);
    QFile result(job + QStringLiteral("/result.json"));
    ASSERT_TRUE(result.open(QIODevice::ReadOnly)) << "the helper's output: " << [&] {
        QFile err(feed->base() + QStringLiteral("/stderr.txt"));
        return err.open(QIODevice::ReadOnly) ? err.readAll().toStdString() : std::string();
    }();
    EXPECT_EQ(result.readAll(), "{\n    \"message\": \"\",\n    \"success\": true\n}\n");
    EXPECT_EQ(test::releaseVersionOf(feed->root()), QStringLiteral("1.1.0"));
    EXPECT_FALSE(QFileInfo::exists(download)) << "the new release did not clean up";
    EXPECT_TRUE(QFileInfo::exists(job + QStringLiteral("/old-version"))); // kept until the next update
}

TEST_F(ConsumerTest, AConsumerWithoutAUsableKeyIsToldSoWhenItConfigures) {
    for (const QStringList &settings :
         {QStringList{}, QStringList{QStringLiteral("-DORVANE_TRUSTED_PUBLIC_KEY=test")},
          QStringList{QStringLiteral("-DORVANE_TRUSTED_PUBLIC_KEY=") + QString(96, u'!')}}) {
        const test::ProgramResult configured =
            configureExample(feed->base() + QStringLiteral("/no-key-build"), settings);
        EXPECT_NE(configured.exitCode, 0);
        EXPECT_TRUE(configured.errorText().contains(QStringLiteral("ORVANE_TRUSTED_PUBLIC_KEY")))
            << configured.errorText().toStdString();
        QDir(feed->base() + QStringLiteral("/no-key-build")).removeRecursively();
    }
}

} // namespace
} // namespace updater
