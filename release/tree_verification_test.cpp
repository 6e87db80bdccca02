/*
 * Checks verdicts on signed release trees written to a temporary directory: the rule, the sentence
 * and the file named. The fixture writes a valid tree, a test changes its files or its manifest,
 * and verify judges it again from the root down. Other tests load the manifest first and run the
 * listed-file half by itself, so that a reader can record the walk or change the tree in the
 * middle of it. A test that edits the manifest signs it again through a helper, because the rules
 * after the signature are reached only while the signature holds.
 */
#include "release/tree_verification.h"

#include "base/digest.h"
#include "release/manifest.h"
#include "tests/support/host_files.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"
#include "tests/support/test_key.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <utility>

namespace updater {
namespace {

// Builds the expected sentence from the exported constant, so that the tests compare the key named
// and do not repeat the wording.
QString fileCheckFailed(const QString &key) {
    return kFileCheckFailed + key;
}

// A temporary directory with a valid signed release tree at <temporary>/install.
class TreeVerificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on a tree that
        // could not be set up.
        ASSERT_TRUE(temporary.isValid());
        root = temporary.filePath(QStringLiteral("install"));
        written = builder.writeTo(root);
    }

    // Gathers one verdict in plain fields. The defaults describe no success, so an outcome that
    // was never taken does not pass for an intact tree.
    struct Outcome {
        bool ok = false;
        QString message;
        TreeRefusal rule = TreeRefusal::None;
        QString file; // the file the refusal names
        VerifiedManifest manifest;

        // Leaves manifest alone: it is filled by the check itself, or beforehand by a test that
        // loads it separately.
        void take(const TreeCheck &check) {
            ok = check.report(&message);
            rule = check.rule;
            file = check.file;
        }
    };

    // Runs the whole check, manifest pair first and listed files after it, with a fresh Outcome
    // each time. checkInstalledTree hands over the manifest only on success, so after a refusal
    // outcome.manifest is still the default one.
    Outcome verify(const QString &path) const {
        Outcome outcome;
        outcome.take(checkInstalledTree(embeddedTrustAnchor(), ReleasePurpose::New, path, outcome.manifest));
        return outcome;
    }

    // A link at path pointing to target.
    static void link(const QString &target, const QString &path) {
        // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to
        // be void. It leaves the helper only; the failure is recorded and the calling test goes
        // on.
        ASSERT_TRUE(test::makeSymbolicLink(target, path));
    }

    // GoogleTest builds a new fixture object for each test, so each has its own directory and
    // builder, and damage done by one test does not reach the next. Declared first, the directory
    // is destroyed after the other members.
    QTemporaryDir temporary;
    test::ReleaseTreeBuilder builder;
    // The manifest as the builder wrote it, kept to compare with the one that verification hands
    // out.
    ReleaseManifest written;
    QString root;
};

// A reader that wants no content and, when the walk begins reading the first file, changes the tree once:
// what the walk has not reached yet must be judged as it is when the walk gets there.
class ChangeDuringTheWalk final : public ListedFileReader {
  public:
    explicit ChangeDuringTheWalk(std::function<void()> change) : change_(std::move(change)) {}
    bool begin(const QString &) override {
        // begin may be called on several threads at once. call_once runs the change a single time
        // and holds any other caller until it is complete, so no reader goes on with a half-made
        // change.
        std::call_once(once_, change_);
        // Declining the content means that neither block nor end is called for the file. The walk
        // still reads and hashes it, so its verdict is not affected.
        return false;
    }
    void block(const QString &, const char *, qint64) override {}
    void end(const QString &, bool, const QByteArray &) override {}

  private:
    std::function<void()> change_;
    std::once_flag once_;
};

TEST_F(TreeVerificationTest, ValidTreeVerifiesAndHandsOutItsManifest) {
    const Outcome outcome = verify(root);
    ASSERT_TRUE(outcome.ok) << outcome.message.toStdString();
    EXPECT_TRUE(outcome.message.isEmpty());
    EXPECT_EQ(outcome.manifest.object(), written);
}

TEST_F(TreeVerificationTest, UnlistedFilesAndDirectoriesDoNotMatter) {
    test::writeTreeFile(root, QStringLiteral("logs/today.log"), "log");
    // This one lies beside a listed file, in a directory the walk does open: even there, only
    // listed names are looked up.
    test::writeTreeFile(root, QStringLiteral("lib/leftover-from-1.1.dll"), "old");
    test::writeTreeFile(root, QStringLiteral("user.ini"), "settings");
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("cache/empty")));
    // Links that the list does not reach are not looked at either.
    link(temporary.path(), root + QStringLiteral("/unlisted-link"));
    const Outcome outcome = verify(root);
    EXPECT_TRUE(outcome.ok) << outcome.message.toStdString();
}

// A file of zero bytes is still opened and hashed, and the digest of no content has to equal the
// listed one. The tree goes to a second directory because the one from SetUp was written before
// empty.dat was added.
TEST_F(TreeVerificationTest, EmptyListedFileVerifies) {
    const QString other = temporary.filePath(QStringLiteral("other"));
    builder.file(QStringLiteral("empty.dat"), QByteArray()).writeTo(other);
    EXPECT_TRUE(verify(other).ok);
}

TEST_F(TreeVerificationTest, RootMustBeAPlainDirectory) {
    // Two ways to meet a link at the root: root-link is itself the link, while parent-link/install
    // ends in a plain directory with a link above it. The second is refused only because the whole
    // path is examined, not just its last component.
    link(root, temporary.filePath(QStringLiteral("root-link")));
    link(temporary.path(), temporary.filePath(QStringLiteral("parent-link")));
    const struct {
        const char *name;
        QString path;
    } cases[] = {
        {"missing root", temporary.filePath(QStringLiteral("missing"))},
        {"root is a file", root + QStringLiteral("/orvane.exe")},
        {"root is a link", temporary.filePath(QStringLiteral("root-link"))},
        {"root below a link", temporary.filePath(QStringLiteral("parent-link/install"))},
    };
    for (const auto &row : cases) {
        const Outcome outcome = verify(row.path);
        EXPECT_EQ(outcome.rule, TreeRefusal::RootNotPlain) << row.name;
        EXPECT_EQ(outcome.message, kRootNotPlain) << row.name;
        // The refusal names the root as the caller passed it, not the place a link leads to.
        EXPECT_EQ(outcome.file, row.path) << row.name;
    }
}

TEST_F(TreeVerificationTest, ManifestPairFilesAndTheirSizeCap) {
    const QByteArray text = builder.manifestText();
    // JSON allows trailing white space: the same manifest, padded to a chosen size.
    const auto padded = [&](qsizetype size) { return text + QByteArray(size - text.size(), ' '); };

    // 4194304 is 4 * 1024 * 1024, the largest size still read. The padding is signed along with
    // the text, so size is the only thing that differs from the next case, which is one byte
    // longer.
    test::resignManifestText(root, padded(4194304));
    EXPECT_TRUE(verify(root).ok) << "a manifest of exactly 4 MiB is read";

    test::resignManifestText(root, padded(4194305));
    EXPECT_EQ(verify(root).message, kReleaseSignatureInvalid) << "a larger one reads as empty";

    // Puts back a valid pair of normal size, so that the missing signature is the only reason left
    // for a refusal. The same is done again before the manifest file is removed.
    test::resignManifestText(root, text);
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/release-manifest.sig")));
    EXPECT_EQ(verify(root).message, kReleaseSignatureInvalid) << "no signature file";

    test::resignManifestText(root, text);
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/release-manifest.json")));
    EXPECT_EQ(verify(root).message, kReleaseSignatureInvalid) << "no manifest file";
}

TEST_F(TreeVerificationTest, ManifestRuleFailuresArePassedOnUnchanged) {
    // The key holds a ".." component, which a safe relative path may not have. The digest beside
    // it is well formed, so the key alone is what gets refused, before any listed file is looked
    // up.
    test::editFileList(root, [](ManifestFileList &files) {
        files.insert_or_assign(QStringLiteral("a/../b"), sha256Hex(""));
    });
    const Outcome outcome = verify(root);
    EXPECT_EQ(outcome.rule, TreeRefusal::ManifestRefused);
    EXPECT_EQ(outcome.message, kInvalidFileList);
    // For a refused manifest the file named is the manifest's own path, not the offending key
    // inside it.
    EXPECT_EQ(outcome.file, root + QStringLiteral("/release-manifest.json"));
}

// Each row breaks one listed file; "lib/core.dll" sorts after "data/assets/pack.bin", so the rows that
// break it also show that the files before it passed.
TEST_F(TreeVerificationTest, ListedFileFailures) {
    const struct {
        const char *name;
        QString key;
        TreeRefusal rule;
        // outside is a directory next to the tree, in the same temporary directory, so files can
        // be moved there with a plain rename and then linked back.
        std::function<void(const QString &root, const QString &outside)> breakIt;
        // Set where the row needs a link to a file; such rows are skipped on a host that cannot
        // make one. Links to directories need no such flag.
        bool linkToFile = false;
        // Broken while the first file in key order is read, after the walk has begun (the tree is small,
        // so one worker takes its files in key order; the broken file comes later).
        bool duringTheWalk = false;
    } cases[] = {
        {"missing", QStringLiteral("lib/core.dll"), TreeRefusal::NotPlainFile,
         [](const QString &tree, const QString &) {
             ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/lib/core.dll")));
         }},
        {"a directory in its place", QStringLiteral("lib/core.dll"), TreeRefusal::NotPlainFile,
         [](const QString &tree, const QString &) {
             // The file has to go first, since no directory can be made under a name that is
             // taken. The walk opens the name, finds no regular file and gives the same rule as
             // for a missing one.
             ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/lib/core.dll")));
             ASSERT_TRUE(QDir(tree).mkpath(QStringLiteral("lib/core.dll")));
         }},
        {"other content", QStringLiteral("lib/core.dll"), TreeRefusal::ContentMismatch,
         [](const QString &tree, const QString &) {
             test::writeTreeFile(tree, QStringLiteral("lib/core.dll"), "tampered");
         }},
        {"a link to a correct copy", QStringLiteral("lib/core.dll"), TreeRefusal::NotPlainFile,
         [](const QString &tree, const QString &outside) {
             // The content reached through the link has the listed digest, so hashing would pass
             // it. Only the check that the name itself is no link can refuse it.
             const QString file = tree + QStringLiteral("/lib/core.dll");
             ASSERT_TRUE(QFile::copy(file, outside + QStringLiteral("/core.dll")));
             ASSERT_TRUE(QFile::remove(file));
             ASSERT_TRUE(test::makeSymbolicLink(outside + QStringLiteral("/core.dll"), file));
         },
         true},
        {"in a directory that is a link to a correct copy", QStringLiteral("lib/core.dll"),
         TreeRefusal::BelowLink,
         [](const QString &tree, const QString &outside) {
             // The file inside is still plain and correct. DirectoryChain refuses to open lib
             // because it is a link, so holderOf returns nullptr, and that is what gives BelowLink
             // instead of NotPlainFile.
             ASSERT_TRUE(QDir().rename(tree + QStringLiteral("/lib"), outside + QStringLiteral("/lib")));
             ASSERT_TRUE(
                 test::makeSymbolicLink(outside + QStringLiteral("/lib"), tree + QStringLiteral("/lib")));
         }},
        {"deeper below a directory that is a link", QStringLiteral("data/assets/pack.bin"),
         TreeRefusal::BelowLink,
         [](const QString &tree, const QString &outside) {
             // Here the link is two levels above the file. The chain wants data and data/assets,
             // is refused at data and stops with 0 of 2 directories open, so holderOf returns
             // nullptr without trying assets.
             ASSERT_TRUE(QDir().rename(tree + QStringLiteral("/data"), outside + QStringLiteral("/data")));
             ASSERT_TRUE(
                 test::makeSymbolicLink(outside + QStringLiteral("/data"), tree + QStringLiteral("/data")));
         }},
        {"a link put in a file's place during the walk", QStringLiteral("orvane.exe"),
         TreeRefusal::NotPlainFile,
         [](const QString &tree, const QString &outside) {
             // Only the name's place is changed; the content behind the link is still right. The
             // walk has not opened orvane.exe when the change is made, so it meets the link when
             // it gets there.
             ASSERT_TRUE(QDir().rename(tree + QStringLiteral("/orvane.exe"),
                                       outside + QStringLiteral("/orvane.exe")));
             ASSERT_TRUE(test::makeSymbolicLink(outside + QStringLiteral("/orvane.exe"),
                                                tree + QStringLiteral("/orvane.exe")));
         },
         true, true},
        {"a link put in a directory's place during the walk", QStringLiteral("lib/core.dll"),
         TreeRefusal::BelowLink,
         [](const QString &tree, const QString &outside) {
             // The first file read sorts no later than data/assets/pack.bin, so the worker has not
             // opened lib yet. Had it been open already, the walk would have gone on in the
             // directory it held.
             ASSERT_TRUE(QDir().rename(tree + QStringLiteral("/lib"), outside + QStringLiteral("/lib")));
             ASSERT_TRUE(
                 test::makeSymbolicLink(outside + QStringLiteral("/lib"), tree + QStringLiteral("/lib")));
         },
         false, true},
        {"the first of several, in key order", QStringLiteral("data/assets/pack.bin"),
         TreeRefusal::ContentMismatch,
         [](const QString &tree, const QString &) {
             // The files are damaged in the reverse of key order, so the expected answer follows
             // from the keys and not from the order of the writes.
             test::writeTreeFile(tree, QStringLiteral("orvane.exe"), "tampered");
             test::writeTreeFile(tree, QStringLiteral("lib/core.dll"), "tampered");
             test::writeTreeFile(tree, QStringLiteral("data/assets/pack.bin"), "tampered");
         }},
    };
    for (const auto &row : cases) {
        if (row.linkToFile && test::skipCaseWithoutLinksToFiles(row.name)) continue;
        SCOPED_TRACE(row.name);
        QTemporaryDir directory;
        const QString tree = directory.filePath(QStringLiteral("tree"));
        const QString outside = directory.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(outside));
        // Each row gets a tree of its own, and the check below shows that it was intact before the
        // row broke it.
        builder.writeTo(tree);
        ASSERT_TRUE(verify(tree).ok);
        Outcome outcome;
        if (row.duringTheWalk) {
            // The change is made while the first file is being read, after that file was opened
            // and examined. A row that broke the first file itself would come too late, so its key
            // must sort after the first one.
            ASSERT_LT(builder.files().firstKey(), row.key);
            // The manifest is loaded before the walk because the reader can only be passed to the
            // listed-file half. The tree is still whole at this point; the reader breaks it during
            // checkListedFiles.
            ASSERT_TRUE(loadInstalledManifest(embeddedTrustAnchor(), ReleasePurpose::New, tree,
                                              outcome.manifest, nullptr, nullptr));
            ChangeDuringTheWalk change([&] { row.breakIt(tree, outside); });
            outcome.take(checkListedFiles(tree, outcome.manifest, &change));
        } else {
            row.breakIt(tree, outside);
            outcome = verify(tree);
        }
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.rule, row.rule);
        EXPECT_EQ(outcome.message, fileCheckFailed(row.key));
        EXPECT_EQ(outcome.file, row.key);
    }
}

// The files are examined on several threads at once, yet the message is always the one that a walk in
// key order, stopping at the first failure, gives. In each setup the first failing file is found either
// slowly (a large file wrong only in its last byte) or at once (missing) while files after it fail in
// other ways, some found sooner; every run must name the same file.
TEST_F(TreeVerificationTest, SeveralBadFilesAlwaysReportTheFirstInKeyOrder) {
    // Sizes grow with the index: file 0 is "0" repeated 100 times, 100 bytes, and file 39 is "39"
    // repeated 1543 times, 3086 bytes. They all sort before c/large.bin and stay intact.
    for (int index = 0; index < 40; ++index)
        builder.file(QStringLiteral("b/small-%1.dat").arg(index, 2, 10, QLatin1Char('0')),
                     QByteArray::number(index).repeated(100 + index * 37));
    builder.file(QStringLiteral("c/large.bin"), QByteArray(2 << 20, 'L'));
    builder.file(QStringLiteral("y/late.bin"), QByteArray(1 << 20, 'Y'));

    const struct {
        const char *name;
        QString firstBad;
        std::function<void(const QString &tree)> breakIt;
    } setups[] = {
        {"slow first failure", QStringLiteral("c/large.bin"),
         [](const QString &tree) {
             // The length stays at 2 MiB, so nothing but the digest of the whole content can tell
             // the files apart. The key sorts before data/, lib/, orvane.exe and y/, so it must be
             // named even if those failures are found earlier.
             QByteArray large(2 << 20, 'L');
             large[large.size() - 1] = 'M';
             test::writeTreeFile(tree, QStringLiteral("c/large.bin"), large);
             ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/lib/core.dll")));
             // A link in the program's place (to a folder, which every host shows as a link).
             const QString program = tree + QStringLiteral("/orvane.exe");
             ASSERT_TRUE(QFile::remove(program));
             ASSERT_TRUE(test::makeSymbolicLink(tree + QStringLiteral("/data"), program));
             // Half the size of the first failure: a second worker finds this one first.
             QByteArray late(1 << 20, 'Y');
             late[0] = 'Z';
             test::writeTreeFile(tree, QStringLiteral("y/late.bin"), late);
         }},
        {"fast first failure after a slow good file", QStringLiteral("lib/core.dll"),
         [](const QString &tree) {
             // c/large.bin stays intact in this setup and sorts before this file. The missing file
             // may be noticed at once, but it is the answer only after the large one has been read
             // through and has passed.
             ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/lib/core.dll")));
             test::writeTreeFile(tree, QStringLiteral("orvane.exe"), "tampered");
             QByteArray late(1 << 20, 'Y');
             late[0] = 'Z';
             test::writeTreeFile(tree, QStringLiteral("y/late.bin"), late);
             ASSERT_TRUE(QFile::remove(tree + QStringLiteral("/readme.txt")));
             ASSERT_TRUE(QDir(tree).mkpath(QStringLiteral("readme.txt")));
         }},
    };
    for (const auto &setup : setups) {
        SCOPED_TRACE(setup.name);
        const QString tree = temporary.filePath(QString::fromLatin1(setup.name).replace(u' ', u'-'));
        builder.writeTo(tree);
        ASSERT_TRUE(verify(tree).ok);
        setup.breakIt(tree);
        // How the threads interleave differs from run to run, so a single pass would prove little.
        // The tree is not changed between runs, and the answer has to stay the same.
        for (int run = 0; run < 50; ++run) {
            const Outcome outcome = verify(tree);
            ASSERT_FALSE(outcome.ok) << "run " << run;
            ASSERT_EQ(outcome.message, fileCheckFailed(setup.firstBad)) << "run " << run;
        }
    }
}

TEST_F(TreeVerificationTest, MessageNamesTheKeyAsWritten) {
    const QString other = temporary.filePath(QStringLiteral("other"));
    // Outside ASCII, a name takes the conversion branch of utf8Into before it is looked up. The
    // message is built from the key itself, so the capitals, the space and the Chinese characters
    // come back unchanged.
    const QString key = QString::fromUtf8("Data/数据 Pack.bin");
    builder.file(key, "payload").writeTo(other);
    ASSERT_TRUE(QFile::remove(other + u'/' + key));
    EXPECT_EQ(verify(other).message, fileCheckFailed(key));
}

TEST_F(TreeVerificationTest, DigestFollowedByALineFeedIsAMismatch) {
    // The listed digest becomes 65 characters long, while the computed one has 64. The manifest
    // still loads, and the comparison covers the full length, so the extra character is not
    // trimmed and the file fails.
    test::editFileList(root, [](ManifestFileList &files) { files.at(QStringLiteral("readme.txt")) += '\n'; });
    EXPECT_EQ(verify(root).message, fileCheckFailed(QStringLiteral("readme.txt")));
}

TEST_F(TreeVerificationTest, RepeatedKeyInTheManifestTextKeepsTheLaterDigest) {
    const QString right =
        QString::fromLatin1(sha256Hex(test::readTreeFile(root, QStringLiteral("readme.txt"))));
    const QString wrong = QString::fromLatin1(sha256Hex("something else"));
    const QByteArray text = builder.manifestText();
    const QByteArray member = "\"readme.txt\": \"" + right.toLatin1() + '"';
    // Guards the replacement below: if the member were not found as spelled here, replace would
    // leave the text unchanged, and the first of the two cases would pass without any repeated
    // key.
    ASSERT_TRUE(text.contains(member));

    // Replaces the one member by two with the same key, first before later. With (wrong, right)
    // the tree verifies and with (right, wrong) it fails, so the later digest is the one that
    // counts.
    const auto withRepeat = [&](const QString &first, const QString &later) {
        QByteArray repeated = text;
        return repeated.replace(member, "\"readme.txt\": \"" + first.toLatin1() +
                                            "\",\n        \"readme.txt\": \"" + later.toLatin1() + '"');
    };
    test::resignManifestText(root, withRepeat(wrong, right));
    EXPECT_TRUE(verify(root).ok);
    test::resignManifestText(root, withRepeat(right, wrong));
    EXPECT_EQ(verify(root).message, fileCheckFailed(QStringLiteral("readme.txt")));
}

// What a reader of the listed files sees: every file it asks for, block by block and whole, ended intact
// exactly when its content has the listed digest; a damaged file is ended as not intact and fails the walk.
TEST_F(TreeVerificationTest, AReaderSeesEachListedFileAsItIsHashed) {
    class Recorder final : public ListedFileReader {
      public:
        bool begin(const QString &key) override {
            // Different files are handed over on several threads at once, and the containers are
            // shared between them, so each call takes the lock.
            const std::lock_guard lock(mutex);
            begun.append(key);
            return key != QStringLiteral("readme.txt"); // one file's content is not wanted
        }
        void block(const QString &key, const char *data, qint64 size) override {
            const std::lock_guard lock(mutex);
            // Appending is enough to rebuild a file: its blocks arrive in order on one thread, and
            // blocks of other files go to other entries.
            content[key].append(data, size);
        }
        void end(const QString &key, bool intact, const QByteArray &sha256Hex) override {
            const std::lock_guard lock(mutex);
            ended[key] = {intact, sha256Hex};
        }
        std::mutex mutex;
        QStringList begun;
        QMap<QString, QByteArray> content;
        QMap<QString, std::pair<bool, QByteArray>> ended;
    };

    VerifiedManifest manifest;
    ASSERT_TRUE(
        loadInstalledManifest(embeddedTrustAnchor(), ReleasePurpose::New, root, manifest, nullptr, nullptr));
    Recorder intact;
    EXPECT_TRUE(verifyListedFiles(root, manifest, &intact, nullptr, nullptr));
    const auto files = builder.files();
    // The order of the begin calls depends on the threads, so it is sorted before the comparison
    // with the map's ascending keys. Equal lists also show that no file was offered twice.
    intact.begun.sort();
    EXPECT_EQ(intact.begun, QStringList(files.keys()));
    for (auto file = files.begin(); file != files.end(); ++file) {
        SCOPED_TRACE(file.key().toStdString());
        if (file.key() == QStringLiteral("readme.txt")) {
            // The declined file was offered, as the list of begun keys shows, but neither its
            // content nor its end was handed over.
            EXPECT_FALSE(intact.content.contains(file.key()));
            EXPECT_FALSE(intact.ended.contains(file.key()));
            continue;
        }
        EXPECT_EQ(intact.content.value(file.key()), file.value());
        EXPECT_EQ(intact.ended.value(file.key()), std::pair(true, sha256Hex(file.value())));
    }

    // The manifest loaded above is used again, so the new content is set against the digest listed
    // before the damage.
    test::writeTreeFile(root, QStringLiteral("lib/core.dll"), "tampered");
    Recorder damaged;
    TreeRefusal rule = TreeRefusal::None;
    QString message;
    EXPECT_FALSE(verifyListedFiles(root, manifest, &damaged, &rule, &message));
    EXPECT_EQ(rule, TreeRefusal::ContentMismatch);
    EXPECT_EQ(message, fileCheckFailed(QStringLiteral("lib/core.dll")));
    // The digest handed to end is the one computed from the content read, not the listed one.
    // Other files are not asserted here, since those after the failing one may be left unread.
    EXPECT_EQ(damaged.ended.value(QStringLiteral("lib/core.dll")), std::pair(false, sha256Hex("tampered")));
}

// One listed file judged alone: the others' faults do not count, and a key the list lacks is refused.
TEST_F(TreeVerificationTest, OneListedFileAlone) {
    VerifiedManifest manifest;
    ASSERT_TRUE(
        loadInstalledManifest(embeddedTrustAnchor(), ReleasePurpose::New, root, manifest, nullptr, nullptr));
    // Two listed files are broken at once. A check of the whole list would name only lib/core.dll,
    // the first in key order, while judging by key gives each its own rule.
    test::writeTreeFile(root, QStringLiteral("lib/core.dll"), "tampered");
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/readme.txt")));
    const struct {
        const char *key;
        bool intact;
        TreeRefusal rule;
    } cases[] = {
        {"orvane.exe", true, TreeRefusal::None},
        {"lib/core.dll", false, TreeRefusal::ContentMismatch},
        {"readme.txt", false, TreeRefusal::NotPlainFile},
        {"unlisted.txt", false, TreeRefusal::NotPlainFile},
    };
    for (const auto &row : cases) {
        // Starts at a value that success must overwrite: the row for orvane.exe expects None, so
        // it fails if the rule is left unwritten.
        TreeRefusal rule = TreeRefusal::ContentMismatch;
        EXPECT_EQ(verifyListedFile(root, manifest, QString::fromLatin1(row.key), &rule), row.intact)
            << row.key;
        EXPECT_EQ(rule, row.rule) << row.key;
    }
}

} // namespace
} // namespace updater
