// The publishing tool as the publisher runs it: what it makes must be exactly what the helper accepts,
// so every artefact is checked with the helper's own verification (the test key is the embedded key here).

#include "publish/publish_tool.h"

#include "base/file_io.h"
#include "release/tree_verification.h"
#include "tests/support/printers.h"
#include "tests/support/test_key.h"
#include "trust/offer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    }
}

} // namespace
} // namespace updater
