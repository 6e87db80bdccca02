/*
 * Checks building, signing and serialising a release manifest against real directories on disk.
 * The fixture lays out a small valid release; the tests on it compare the manifest with one
 * written out by hand, and publish the tree and run it through the client's own verification. A
 * table of damaged trees then checks the exact refusals, and a last test fixes the serialised
 * bytes.
 */
#include "publish/manifest_builder.h"

#include "base/digest.h"
#include "base/release_channel.h"
#include "publish/release_check.h"
#include "release/tree_verification.h"
#include "tests/support/host_files.h"
#include "tests/support/posix_only.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

// Takes the channel this build was compiled with, which the first test expects to be
// "stable-no-warmup".
const ReleaseIdentity kIdentity{QStringLiteral("2.0.1"), 201, releaseChannel};

// Gives each test its own tree, with files picked for cases that a directory walk easily gets
// wrong: nested folders, a hidden file, an empty file and a manifest's name below the root.
class ManifestBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An ASSERT in SetUp also keeps the test body from running, so no test writes into a
        // directory that could not be made.
        ASSERT_TRUE(temporary.isValid());
        root = temporary.filePath(QStringLiteral("release"));
        test::writeTreeFile(root, QStringLiteral("orvane.exe"), "application");
        test::writeTreeFile(root, QStringLiteral("orvane-updater.exe"), "helper");
        test::writeTreeFile(root, QStringLiteral("lib/platforms/q.dll"), "plugin");
        // Only the pair at the root is left out of the manifest. The same name in a subfolder is
        // an ordinary file and must be listed.
        test::writeTreeFile(root, QStringLiteral("docs/release-manifest.json"), "a document of that name");
        test::writeTreeFile(root, QStringLiteral(".hidden"), "hidden files are part of the release");
        // An empty file has a digest like any other and must not be taken for an unreadable one.
        test::writeTreeFile(root, QStringLiteral("empty.dat"), QByteArray());
    }

    // Removes the tree when the fixture is destroyed, after each test.
    QTemporaryDir temporary;
    QString root;
};

TEST_F(ManifestBuilderTest, ListsEveryFileWithItsDigestAndTheIdentity) {
    // An earlier manifest pair at the root is not listed.
    test::writeTreeFile(root, QStringLiteral("release-manifest.json"), "{}");
    test::writeTreeFile(root, QStringLiteral("release-manifest.sig"), "old");
    ReleaseManifest manifest;
    QString message;
    ASSERT_TRUE(buildReleaseManifest(root, kIdentity, manifest, &message)) << message.toStdString();

    // Digests are computed from the contents that SetUp wrote. The order of the members does not
    // matter, as QJsonObject compares by key.
    const QJsonObject expectedFiles{
        {QStringLiteral(".hidden"), QString::fromLatin1(sha256Hex("hidden files are part of the release"))},
        {QStringLiteral("docs/release-manifest.json"),
         QString::fromLatin1(sha256Hex("a document of that name"))},
        {QStringLiteral("empty.dat"), QString::fromLatin1(sha256Hex(""))},
        {QStringLiteral("lib/platforms/q.dll"), QString::fromLatin1(sha256Hex("plugin"))},
        {QStringLiteral("orvane-updater.exe"), QString::fromLatin1(sha256Hex("helper"))},
        {QStringLiteral("orvane.exe"), QString::fromLatin1(sha256Hex("application"))},
    };
    // The names and fixed values are spelled out, not taken from the code's constants, so that an
    // accidental change to the format fails here.
    const ReleaseManifest expected{
        {QStringLiteral("format"), QStringLiteral("orvane-release-v1")},
        {QStringLiteral("edition"), QStringLiteral("player")},
        {QStringLiteral("version"), QStringLiteral("2.0.1")},
        {QStringLiteral("build"), 201},
        {QStringLiteral("channel"), QStringLiteral("stable-no-warmup")},
        {QStringLiteral("runtime"), expectedFiles},
    };
    EXPECT_EQ(manifest, expected);
}

// Signs with the test key but verifies under the embedded trust anchor, so it relies on the test
// build embedding the public half of that key.
TEST_F(ManifestBuilderTest, PublishedTreeVerifies) {
    QString message;
    ASSERT_TRUE(publishReleaseManifest(root, kIdentity, test::testSigningKey(), &message))
        << message.toStdString();
    VerifiedManifest verified;
    ASSERT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, root, verified, &message))
        << message.toStdString();
    EXPECT_EQ(verified.identity().version, QStringLiteral("2.0.1"));
    // The file on disk must equal the verified object serialised again, byte for byte: what was
    // signed is exactly what releaseManifestText writes.
    EXPECT_EQ(test::readTreeFile(root, QStringLiteral("release-manifest.json")),
              releaseManifestText(verified.object()));

    // Publishing again over the pair it wrote gives the same manifest.
    ASSERT_TRUE(publishReleaseManifest(root, kIdentity, test::testSigningKey(), &message))
        << message.toStdString();
    // Holds only if the second run leaves the first run's pair out. Listing it would add two files
    // to the manifest.
    EXPECT_EQ(test::readManifest(root), verified.object());
}

// Each row makes one change to a good tree, so exactly one problem is expected.
TEST_F(ManifestBuilderTest, RefusesWhatTheHelperWouldRefuse) {
    // message is the whole text expected, path first. For "Orvane.exe" added beside "orvane.exe"
    // the problem is filed under "orvane.exe" and names the other spelling.
    const struct {
        const char *name;
        std::function<void(const QString &)> change;
        QString message;
        const char *posixOnly = nullptr; // why Windows cannot hold this row's tree
        // Set for the link to a file alone. The link to a directory runs without this check, so it
        // is not skipped where only links to files are unavailable.
        bool linkToFile = false;
    } cases[] = {
        {"a link to a file",
         [](const QString &tree) {
             ASSERT_TRUE(test::makeSymbolicLink(tree + QStringLiteral("/orvane.exe"),
                                                tree + QStringLiteral("/lib/alias.dll")));
         },
         QStringLiteral("lib/alias.dll: ") + kReleaseEntryIsLink, nullptr, true},
        {"a link to a directory",
         [](const QString &tree) {
             ASSERT_TRUE(
                 test::makeSymbolicLink(tree + QStringLiteral("/lib"), tree + QStringLiteral("/lib2")));
         },
         QStringLiteral("lib2: ") + kReleaseEntryIsLink},
        {"a name Windows cannot hold",
         [](const QString &tree) { test::writeTreeFile(tree, QStringLiteral("data/aux.txt"), "x"); },
         QStringLiteral("data/aux.txt: ") + kReservedName.arg(QStringLiteral("aux.txt")),
         "such a name opens a device on Windows"},
        {"names equal but for case",
         [](const QString &tree) { test::writeTreeFile(tree, QStringLiteral("Orvane.exe"), "x"); },
         QStringLiteral("orvane.exe: ") + kCaseDuplicate.arg(QStringLiteral("Orvane.exe")),
         "names differing in case only are one file on Windows"},
        {"no application",
         [](const QString &tree) { ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/orvane.exe"))); },
         QStringLiteral("orvane.exe: ") + kMissingProgram},
        {"an empty folder: the update would not bring it",
         [](const QString &tree) { ASSERT_TRUE(QDir(tree).mkpath(QStringLiteral("logs"))); },
         QStringLiteral("logs: ") + kEmptyFolder},
    };
    for (const auto &row : cases) {
        // Rows are skipped before their tree is made, because making it is what the platform
        // cannot do.
        if (row.posixOnly && test::skipPosixOnlyCase(row.name, row.posixOnly)) continue;
        if (row.linkToFile && test::skipCaseWithoutLinksToFiles(row.name)) continue;
        SCOPED_TRACE(row.name);
        // A new directory for each row, so that one row's damage cannot show up in the next.
        QTemporaryDir directory;
        const QString tree = directory.filePath(QStringLiteral("release"));
        test::ReleaseTreeBuilder()
            .onlyExecutables()
            .file(QStringLiteral("lib/core.dll"), "core")
            .writeTo(tree);
        // An ASSERT that fails inside change leaves only that lambda. The failure is recorded, and
        // the row still runs its checks below.
        row.change(tree);
        ReleaseManifest manifest;
        QString message;
        EXPECT_FALSE(buildReleaseManifest(tree, kIdentity, manifest, &message));
        // Compares the full text, so a second, unexpected problem would fail the row too, as it
        // would add a line.
        EXPECT_EQ(message, row.message);
        // A refused build must not hand out a partly filled manifest.
        EXPECT_TRUE(manifest.isEmpty());
    }
    // A missing directory is a problem of the whole tree, so the message is the reason alone, with
    // no path in front.
    ReleaseManifest manifest;
    QString message;
    EXPECT_FALSE(
        buildReleaseManifest(temporary.filePath(QStringLiteral("missing")), kIdentity, manifest, &message));
    EXPECT_EQ(message, kReleaseDirectoryUnusable);
}

// The members are given out of order on purpose: "version" comes first here and last in the text.
TEST(ReleaseManifestText, IndentedSortedUtf8WithALineFeedAfterEachLine) {
    const ReleaseManifest manifest{
        {QStringLiteral("version"), QStringLiteral("1.0")},
        {QStringLiteral("runtime"), QJsonObject{{QString::fromUtf8("数据.bin"), QStringLiteral("00")}}},
        {QStringLiteral("build"), 7},
    };
    EXPECT_EQ(releaseManifestText(manifest), QByteArray("{\n"
                                                        "    \"build\": 7,\n"
                                                        "    \"runtime\": {\n"
                                                        "        \"数据.bin\": \"00\"\n"
                                                        "    },\n"
                                                        "    \"version\": \"1.0\"\n"
                                                        "}\n"));
}

} // namespace
} // namespace updater
