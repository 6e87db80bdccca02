// The publishing tool as the publisher runs it: what it makes must be exactly what the helper accepts,
// so every artefact is checked with the helper's own verification (the test key is the embedded key here).

#include "publish/publish_tool.h"

#include "base/file_io.h"
#include "package/package_staging.h"
#include "release/tree_verification.h"
#include "tests/support/host_files.h"
#include "tests/support/printers.h"
#include "tests/support/processes.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun runTool(const QStringList &arguments) {
    ToolRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.exitCode = runPublishTool(arguments, out, err);
    out.flush();
    err.flush();
    return run;
}

void writeFile(const QString &path, const QByteArray &bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class PublishToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        release = directory.path() + QStringLiteral("/release");
        writeFile(release + QStringLiteral("/orvane.exe"), "application");
        writeFile(release + QStringLiteral("/orvane-updater.exe"), "helper");
        writeFile(release + QStringLiteral("/data/levels.dat"), QByteArray(1000, 'x'));
        package = directory.path() + QStringLiteral("/orvane.package");
        writeFile(package, "package bytes");
    }

    QString testKey() const {
        return test::sourcePath(QStringLiteral("tests/keys/test-only-release-key.pem"));
    }

    void signRelease() {
        const ToolRun run = runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(),
                                     QStringLiteral("--version"), QStringLiteral("2.3.4"),
                                     QStringLiteral("--build"), QStringLiteral("234"), release});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }

    // Packs the signed release into packagePath and writes the envelope of its offer, as the feed serves
    // it, to envelopePath.
    void packAndOffer(const QString &packagePath, const QString &envelopePath, ToolRun &packed) {
        packed = runTool({QStringLiteral("package"), release, packagePath});
        ASSERT_EQ(packed.exitCode, 0) << packed.err.toStdString();
        const ToolRun offered =
            runTool({QStringLiteral("offer"), QStringLiteral("--key"), testKey(), QStringLiteral("--tree"),
                     release, QStringLiteral("--package"), packagePath, QStringLiteral("--url"),
                     QStringLiteral("https://updates.example.com/orvane/2.3.4.package"),
                     QStringLiteral("--out"), envelopePath});
        ASSERT_EQ(offered.exitCode, 0) << offered.err.toStdString();
    }

    QTemporaryDir directory;
    QString release;
    QString package;
};

TEST_F(PublishToolTest, SignTreeMakesATreeTheHelperVerifies) {
    const ToolRun run =
        runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
                 QStringLiteral("2.3.4"), QStringLiteral("--build"), QStringLiteral("234"), release});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    ReleaseManifest manifest;
    QString message;
    ASSERT_TRUE(verifyInstalledTree(release, manifest, &message)) << message.toStdString();
    EXPECT_EQ(manifest.value(QStringLiteral("version")).toString(), QStringLiteral("2.3.4"));
    EXPECT_EQ(manifest.value(QStringLiteral("build")).toDouble(), 234.0);
    EXPECT_EQ(manifest.value(QStringLiteral("channel")).toString(), QStringLiteral("stable-no-warmup"));
    EXPECT_EQ(manifest.value(QStringLiteral("runtime")).toObject().keys(),
              (QStringList{QStringLiteral("data/levels.dat"), QStringLiteral("orvane-updater.exe"),
                           QStringLiteral("orvane.exe")}));
}

TEST_F(PublishToolTest, OfferNamesTheSignedTreeAndThePackageAndVerifies) {
    ASSERT_EQ(
        runTool({QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
                 QStringLiteral("2.3.4"), QStringLiteral("--build"), QStringLiteral("234"), release})
            .exitCode,
        0);
    const ToolRun run = runTool(
        {QStringLiteral("offer"), QStringLiteral("--key"), testKey(), QStringLiteral("--tree"), release,
         QStringLiteral("--package"), package, QStringLiteral("--url"),
         QStringLiteral("https://updates.example.com/orvane/2.3.4.package"), QStringLiteral("--base64")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    // The job record's text: Base64 on one line.
    const QByteArray text = run.out.trimmed().toLatin1();
    const QByteArray envelope = QByteArray::fromBase64(text, QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_FALSE(envelope.isEmpty());
    UpdateOffer offer;
    QString message;
    ASSERT_TRUE(verifyOffer(envelope, {QStringLiteral("updates.example.com")}, offer, &message))
        << message.toStdString();
    EXPECT_EQ(offer.version, QStringLiteral("2.3.4"));
    EXPECT_EQ(offer.build, 234);
    EXPECT_EQ(offer.sizeBytes, 13);
    EXPECT_EQ(offer.sha256, fileSha256Hex(package));
    EXPECT_EQ(offer.manifestSha256, fileSha256Hex(release + QStringLiteral("/release-manifest.json")));
    EXPECT_EQ(offer.expandedBytes, 1000 + 11 + 6);
}

TEST_F(PublishToolTest, PackageWithItsOfferStagesIntoTheSignedTree) {
    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/out/orvane-2.3.4.package");
    const QString envelopePath = directory.path() + QStringLiteral("/out/offer-envelope.json");
    ASSERT_TRUE(QDir().mkpath(directory.path() + QStringLiteral("/out")));
    ToolRun packed;
    ASSERT_NO_FATAL_FAILURE(packAndOffer(packagePath, envelopePath, packed));

    // The printed numbers are the package file's own.
    const QByteArray sha256 = fileSha256Hex(packagePath);
    ASSERT_EQ(sha256.size(), 64);
    EXPECT_EQ(packed.out, QStringLiteral("sizeBytes %1\nsha256 %2\nexpandedBytes %3\n")
                              .arg(QFileInfo(packagePath).size())
                              .arg(QString::fromLatin1(sha256))
                              .arg(1000 + 11 + 6));
    EXPECT_TRUE(packed.err.isEmpty());

    // The application's side: verify the envelope as downloaded, then stage the package it names.
    UpdateOffer offer;
    QString message;
    ASSERT_TRUE(verifyOffer(readFileLimited(envelopePath, kMaxEnvelopeSize),
                            {QStringLiteral("updates.example.com")}, offer, &message))
        << message.toStdString();
    EXPECT_EQ(offer.sizeBytes, QFileInfo(packagePath).size());
    EXPECT_EQ(offer.sha256, sha256);
    EXPECT_EQ(offer.expandedBytes, 1000 + 11 + 6);
    const QString staging = directory.path() + QStringLiteral("/job/ready");
    ASSERT_TRUE(stagePackage(packagePath, staging, offer, &message)) << message.toStdString();

    ReleaseManifest manifest;
    ASSERT_TRUE(verifyInstalledTree(staging, manifest, &message)) << message.toStdString();
    EXPECT_EQ(manifest.value(QStringLiteral("version")).toString(), QStringLiteral("2.3.4"));
    for (const QString &file : {QStringLiteral("orvane.exe"), QStringLiteral("orvane-updater.exe"),
                                QStringLiteral("data/levels.dat"), QStringLiteral("release-manifest.json"),
                                QStringLiteral("release-manifest.sig")})
        EXPECT_EQ(readFileLimited(staging + u'/' + file, 100000),
                  readFileLimited(release + u'/' + file, 100000))
            << file.toStdString();
}

TEST_F(PublishToolTest, PackageNeverReplacesAnExistingFile) {
    signRelease();
    const ToolRun run = runTool({QStringLiteral("package"), release, package});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(package)) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(readFileLimited(package, 1000), QByteArray("package bytes"));

    // Nor a link that points nowhere yet: saving through it would create its target.
    const QString link = directory.path() + QStringLiteral("/link.package");
    const QString linkTarget = directory.path() + QStringLiteral("/elsewhere.package");
    ASSERT_TRUE(test::makeSymbolicLink(linkTarget, link));
    EXPECT_EQ(runTool({QStringLiteral("package"), release, link}).exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(linkTarget));
}

// The application's side as the demo runs it: orvane-app-driver verifies the downloaded envelope against
// the allowed hosts and stages the package, in a process of its own.
TEST_F(PublishToolTest, ApplicationDriverStagesWhatTheToolPublished) {
    signRelease();
    const QString packagePath = directory.path() + QStringLiteral("/orvane-2.3.4.package");
    const QString envelopePath = directory.path() + QStringLiteral("/offer-envelope.json");
    ToolRun packed;
    ASSERT_NO_FATAL_FAILURE(packAndOffer(packagePath, envelopePath, packed));
    const QString staged = directory.path() + QStringLiteral("/staged");
    const QString host = QStringLiteral("updates.example.com");

    // In order: the staged row creates the directory that the last row finds.
    const struct {
        const char *name;
        QStringList arguments;
        int exitCode;
        QString err;     // the start of standard error (a whole sentence with its line feed)
        bool treeStaged; // afterwards the staging directory holds the verified release
    } cases[] = {
        {"no allowed host",
         {QStringLiteral("stage"), packagePath, envelopePath, staged},
         2,
         QStringLiteral("usage: "),
         false},
        {"download host not allowed",
         {QStringLiteral("stage"), packagePath, envelopePath, staged, QStringLiteral("cdn.example.com")},
         1,
         QStringLiteral("更新下载地址或校验信息无效。\n"),
         false},
        {"offer file is not an envelope",
         {QStringLiteral("stage"), packagePath, packagePath, staged, host},
         1,
         QStringLiteral("更新清单签名无效，已保留当前版本。\n"),
         false},
        {"package is not the offered one",
         {QStringLiteral("stage"), envelopePath, envelopePath, staged, host},
         1,
         QStringLiteral("下载包大小或 SHA-256 校验失败。\n"),
         false},
        {"staged", {QStringLiteral("stage"), packagePath, envelopePath, staged, host}, 0, QString(), true},
        {"staging directory exists",
         {QStringLiteral("stage"), packagePath, envelopePath, staged, host},
         1,
         QStringLiteral("更新暂存目录不可用。\n"),
         true},
    };
    for (const auto &test : cases) {
        QProcess driver;
        driver.start(test::appDriverProgram(), test.arguments);
        ASSERT_TRUE(driver.waitForFinished(60000)) << test.name;
        const QString err = QString::fromUtf8(driver.readAllStandardError());
        EXPECT_EQ(driver.exitStatus(), QProcess::NormalExit) << test.name;
        EXPECT_EQ(driver.exitCode(), test.exitCode) << test.name << ": " << err.toStdString();
        if (test.err.isEmpty())
            EXPECT_TRUE(err.isEmpty()) << test.name << ": " << err.toStdString();
        else
            EXPECT_TRUE(err.startsWith(test.err)) << test.name << ": " << err.toStdString();
        if (test.treeStaged) {
            ReleaseManifest manifest;
            QString message;
            EXPECT_TRUE(verifyInstalledTree(staged, manifest, &message))
                << test.name << ": " << message.toStdString();
        } else {
            EXPECT_FALSE(QFileInfo::exists(staged)) << test.name;
        }
    }
}

TEST_F(PublishToolTest, KeygenMakesAUsableKeyAndNeverReplacesOne) {
    const QString privateKey = directory.path() + QStringLiteral("/release.pem");
    const QString publicKey = directory.path() + QStringLiteral("/release.pub.b64");
    const ToolRun made = runTool({QStringLiteral("keygen"), privateKey, publicKey});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QByteArray publicText = readFileLimited(publicKey, 1000);
    EXPECT_EQ(publicText.size(), 96);
    EXPECT_EQ(made.out.trimmed().toLatin1(), publicText);

    const ToolRun shown = runTool({QStringLiteral("public-key"), QStringLiteral("--key"), privateKey});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out.trimmed().toLatin1(), publicText);

    const QByteArray pemBefore = readFileLimited(privateKey, 100000);
    const ToolRun again = runTool({QStringLiteral("keygen"), privateKey, publicKey});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_FALSE(again.err.isEmpty());
    EXPECT_EQ(readFileLimited(privateKey, 100000), pemBefore);
}

TEST_F(PublishToolTest, RefusesWhatItCannotDoWithoutWritingAnything) {
    const struct {
        const char *name;
        QStringList arguments;
        int exitCode;
    } cases[] = {
        {"no command", {}, 2},
        {"unknown command", {QStringLiteral("sign")}, 2},
        {"unknown option",
         {QStringLiteral("sign-tree"), QStringLiteral("--colour"), QStringLiteral("x"), release},
         2},
        {"sign-tree without build",
         {QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
          QStringLiteral("1.0"), release},
         2},
        {"build not a number",
         {QStringLiteral("sign-tree"), QStringLiteral("--key"), testKey(), QStringLiteral("--version"),
          QStringLiteral("1.0"), QStringLiteral("--build"), QStringLiteral("x"), release},
         1},
        {"missing key file",
         {QStringLiteral("sign-tree"), QStringLiteral("--key"),
          directory.path() + QStringLiteral("/none.pem"), QStringLiteral("--version"), QStringLiteral("1.0"),
          QStringLiteral("--build"), QStringLiteral("1"), release},
         1},
        {"offer for an unsigned tree",
         {QStringLiteral("offer"), QStringLiteral("--key"), testKey(), QStringLiteral("--tree"), release,
          QStringLiteral("--package"), package, QStringLiteral("--url"),
          QStringLiteral("https://a.example/p")},
         1},
        {"package without its output", {QStringLiteral("package"), release}, 2},
        {"package with one argument too many",
         {QStringLiteral("package"), release, directory.path() + QStringLiteral("/new.package"),
          QStringLiteral("x")},
         2},
        {"package of an unsigned tree",
         {QStringLiteral("package"), release, directory.path() + QStringLiteral("/new.package")},
         1},
        {"offer valid too long",
         {QStringLiteral("offer"), QStringLiteral("--key"), testKey(), QStringLiteral("--tree"), release,
          QStringLiteral("--package"), package, QStringLiteral("--url"),
          QStringLiteral("https://a.example/p"), QStringLiteral("--days"), QStringLiteral("91")},
         1},
    };
    for (const auto &test : cases) {
        const ToolRun run = runTool(test.arguments);
        EXPECT_EQ(run.exitCode, test.exitCode) << test.name;
        EXPECT_FALSE(run.err.isEmpty()) << test.name;
        EXPECT_TRUE(run.out.isEmpty()) << test.name;
        EXPECT_FALSE(QFileInfo::exists(release + QStringLiteral("/release-manifest.json"))) << test.name;
        EXPECT_FALSE(QFileInfo::exists(directory.path() + QStringLiteral("/new.package"))) << test.name;
    }
}

} // namespace
} // namespace updater
