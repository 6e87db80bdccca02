// The publisher's preflight against the helper's own verdicts: every tree or identity it refuses is one the
// helper refuses too (its tree verification, its offer check), and what it accepts the helper verifies.

#include "publish/release_check.h"

#include "base/digest.h"
#include "base/release_channel.h"
#include "publish/manifest_builder.h"
#include "release/tree_verification.h"
#include "tests/support/host_files.h"
#include "tests/support/posix_only.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"
#include "tests/support/test_offer.h"
#include "trust/offer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace updater {
namespace {

// Shared by the scan and the signing, so that within a row the tree alone decides both verdicts.
const ReleaseIdentity kIdentity{QStringLiteral("2.0.1"), 201, QString(releaseChannel)};

// Signs whatever regular files the directory holds (links to files included), as a publisher without the
// preflight would have, so that the helper's verification gives its own verdict on the tree.
void signCarelessly(const QString &tree) {
    ManifestFileList files;
    QDirIterator entries(tree, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        // The tree path is expected without a final slash; the extra one skips the separator,
        // leaving a key relative to the tree.
        const QString key = path.mid(tree.size() + 1);
        if (key == kReleaseManifestFileName || key == kReleaseSignatureFileName) continue;
        // The digests are taken from the real contents, so a later refusal comes from the rule
        // under test and not from a digest that does not match.
        files.emplace(key, fileSha256Hex(path));
    }
    test::resignManifest(tree, releaseManifestObject(kIdentity, files));
}

TEST(ReleasePreflight, EveryTreeItRefusesTheHelperRefuses) {
    // Each row starts from the same small tree, makes one change to it and names the single
    // problem expected. The file must match exactly, the rule only by its beginning, so a row need
    // not repeat a whole sentence.
    const struct {
        const char *name;
        std::function<void(const QString &)> change;
        QString file;
        QString rule;                    // the start of the rule's sentence
        const char *posixOnly = nullptr; // why Windows cannot hold this row's tree
        // Marks a row that needs a link to a file, so that it can be skipped on a machine where
        // such links cannot be made.
        bool linkToFile = false;
    } rows[] = {
        {"name ends in a space", [](const QString &t) { test::writeTreeFile(t, QStringLiteral("a "), "x"); },
         QStringLiteral("a "), kNameEndsInSpace.arg(QStringLiteral("a ")),
         "Windows drops a final space from a name"},
        {"name ends in a dot", [](const QString &t) { test::writeTreeFile(t, QStringLiteral("d./f"), "x"); },
         QStringLiteral("d."), kNameEndsInDot.arg(QStringLiteral("d.")),
         "Windows drops a final dot from a name"},
        {"reserved device name",
         [](const QString &t) { test::writeTreeFile(t, QStringLiteral("lib/LPT1.dll"), "x"); },
         QStringLiteral("lib/LPT1.dll"), QStringLiteral("name \"LPT1.dll\" is a reserved device name"),
         "such a name opens a device on Windows"},
        {"forbidden character", [](const QString &t) { test::writeTreeFile(t, QStringLiteral("a|b"), "x"); },
         QStringLiteral("a|b"), QStringLiteral("name \"a|b\" holds \"|\""),
         "Windows cannot hold the character in a name"},
        {"control character",
         [](const QString &t) { test::writeTreeFile(t, QStringLiteral("tab\there"), "x"); },
         QStringLiteral("tab\there"), QStringLiteral("name \"tab\there\" holds U+0009"),
         "Windows cannot hold the character in a name"},
        {"colon", [](const QString &t) { test::writeTreeFile(t, QStringLiteral("a:b"), "x"); },
         QStringLiteral("a:b"), QStringLiteral("name holds \":\""),
         "Windows cannot hold the character in a name"},
        {"path of 221 units",
         [](const QString &t) {
             // 100 + 1 + 120 units make 221, one over the limit of 220. The path is split in two
             // because common file systems hold no single name of more than 255, and each part
             // stays well below that.
             test::writeTreeFile(t, QString(100, u'd') + u'/' + QString(120, u'f'), "x");
         },
         QString(100, u'd') + u'/' + QString(120, u'f'), kPathTooLong.arg(221).arg(220)},
        {"case duplicate",
         [](const QString &t) { test::writeTreeFile(t, QStringLiteral("lib/CORE.dll"), "x"); },
         QStringLiteral("lib/core.dll"), QStringLiteral("differs only in letter case from \"lib/CORE.dll\""),
         "names differing in case only are one file on Windows"},
        {"file that is a folder of another after case folding",
         [](const QString &t) { test::writeTreeFile(t, QStringLiteral("LIB"), "x"); }, QStringLiteral("LIB"),
         QStringLiteral("is a file, and also a folder of \"lib/core.dll\""),
         "names differing in case only are one file on Windows"},
        {"manifest pair name in another case",
         [](const QString &t) { test::writeTreeFile(t, QStringLiteral("Release-Manifest.json"), "x"); },
         QStringLiteral("Release-Manifest.json"), QStringLiteral("has the name of the manifest pair")},
        {"no application",
         [](const QString &t) { ASSERT_TRUE(QFile::remove(t + QStringLiteral("/orvane.exe"))); },
         QStringLiteral("orvane.exe"), QStringLiteral("missing: every release holds")},
        {"a link",
         [](const QString &t) {
             // The link points at a file that exists, so the careless signing can hash it like any
             // other. A failed assertion here leaves only the lambda, not the test; the row would
             // run on with the failure recorded.
             ASSERT_TRUE(test::makeSymbolicLink(t + QStringLiteral("/lib/core.dll"),
                                                t + QStringLiteral("/alias.dll")));
         },
         QStringLiteral("alias.dll"), QStringLiteral("is a link"), nullptr, true},
    };
    for (const auto &row : rows) {
        if (row.posixOnly && test::skipPosixOnlyCase(row.name, row.posixOnly)) continue;
        if (row.linkToFile && test::skipCaseWithoutLinksToFiles(row.name)) continue;
        SCOPED_TRACE(row.name);
        // A new directory for each row, removed when the row ends, so that no change leaks into
        // the next one.
        QTemporaryDir directory;
        const QString tree = directory.filePath(QStringLiteral("release"));
        // The library file is what the letter case rows collide with: "lib/CORE.dll" duplicates
        // it, and a file "LIB" clashes with its folder.
        test::ReleaseTreeBuilder()
            .onlyExecutables()
            .file(QStringLiteral("lib/core.dll"), "core")
            .writeTo(tree);
        // The scan is to see a tree as it is before signing. The careless signing further down
        // writes a new pair for the changed tree.
        ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/release-manifest.json")));
        ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/release-manifest.sig")));
        row.change(tree);

        ReleaseScan scan;
        EXPECT_FALSE(scanReleaseTree(tree, kIdentity, scan));
        // Exactly one problem also proves that nothing is told twice: "d./f" must give the folder
        // "d." and no second line for the file. value() returns an empty problem for an index out
        // of range, so the message can be built whatever the list holds.
        ASSERT_EQ(scan.problems.size(), 1) << problemLine(scan.problems.value(0)).toStdString() << " ... "
                                           << problemLine(scan.problems.value(1)).toStdString();
        // In the case duplicate row the capital C sorts before the small one, so "lib/CORE.dll" is
        // the name met first and the problem is about "lib/core.dll".
        EXPECT_EQ(scan.problems.first().file, row.file);
        EXPECT_TRUE(scan.problems.first().rule.startsWith(row.rule))
            << scan.problems.first().rule.toStdString();

        // Signing comes after the scan and takes in the row's change, so the helper gets a
        // complete signed tree and has only the broken rule left to refuse.
        signCarelessly(tree);
        VerifiedManifest manifest;
        EXPECT_FALSE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, tree, manifest))
            << "the helper accepts what the publisher refused";
    }

    // The tree without any change: the publisher accepts it, and so does the helper.
    QTemporaryDir directory;
    const QString tree = directory.filePath(QStringLiteral("release"));
    test::ReleaseTreeBuilder().writeTo(tree);
    ReleaseScan scan;
    // The counterpart of the rows: without it, a scan and a helper that refused everything would
    // pass the test.
    EXPECT_TRUE(scanReleaseTree(tree, kIdentity, scan)) << problemLine(scan.problems.value(0)).toStdString();
    QString message;
    // Here the publisher's real signing function is used instead of the careless one. It must
    // succeed, or the verification below would have nothing to judge.
    ASSERT_TRUE(publishReleaseManifest(tree, kIdentity, test::testSigningKey(), &message))
        << message.toStdString();
    VerifiedManifest manifest;
    EXPECT_TRUE(verifyInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, tree, manifest, &message))
        << message.toStdString();
}

// Versions and builds the preflight refuses are those the client's offer check refuses, and the other way
// round; the channel is the one the offer, the source and staging demand.
TEST(ReleasePreflight, IdentityRulesAreTheOfferCheck) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The rows carry no expected verdict; they only have to get the same one from both sides. The
    // two largest builds are 2^53 - 1 and 2^53, the edge up to which a double tells whole numbers
    // apart.
    const struct {
        QString version;
        qint64 build;
    } rows[] = {
        {QStringLiteral("1.0"), 1},
        {QStringLiteral("1.2.3.4"), 9007199254740991},
        {QStringLiteral("000001.0"), 5},
        {QString(), 1},
        {QStringLiteral("1"), 1},
        {QStringLiteral("v1.0"), 1},
        {QStringLiteral("1.0.0-beta.1"), 1},
        {QStringLiteral("1.0.0+5"), 1},
        {QStringLiteral("banana"), 1},
        {QStringLiteral("1.2.3.4.5"), 1},
        {QStringLiteral("1234567.0"), 1},
        {QStringLiteral("1.0"), 0},
        {QStringLiteral("1.0"), -3},
        {QStringLiteral("1.0"), 9007199254740992},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.version.toStdString() + " build " + std::to_string(row.build));
        // The channel is always the accepted one, so only the version and the build can cause a
        // problem.
        const bool publisherAccepts =
            identityProblems({row.version, row.build, QString(releaseChannel)}).isEmpty();
        // Everything but the version and build stays as in the sample, and the offer is signed
        // after they are set, so a bad signature cannot be what the client refuses.
        OfferRelease release = test::sampleOfferRelease(now);
        release.version = row.version;
        release.build = row.build;
        UpdateOffer offer;
        const bool clientAccepts =
            verifyOffer(embeddedTrustAnchor(), test::signOfferWithTestKey(offerPayload(release)),
                        {QString(test::kTestDownloadHost)}, offer);
        EXPECT_EQ(publisherAccepts, clientAccepts);
    }
    // The version and build are good in both calls, so the one problem is the channel. The second
    // value shows that a longer name is refused as well.
    EXPECT_EQ(identityProblems({QStringLiteral("1.0"), 1, QStringLiteral("beta")}).size(), 1);
    EXPECT_EQ(identityProblems({QStringLiteral("1.0"), 1, QStringLiteral("Stable-no-warmup")}).size(), 1);
}

} // namespace
} // namespace updater
