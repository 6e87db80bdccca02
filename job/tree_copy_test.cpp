/*
 * Checks the two tree copies on real directories below a temporary folder. The BackupTreeTest
 * cases build a source, run backupTree and compare the destination as a map from relative path to
 * content, in which a directory stands as "<dir>"; comparing whole maps also catches entries that
 * should not be there. The CarryOverTest cases build two signed release trees and run
 * carryOverLocalFiles, which verifies both and then hands over to backupTree with the listed files
 * excluded. A refused copy leaves what it had already written, and entries come in the order the
 * file system lists them, so the refusal tests expect no more than holds in any order.
 */
#include "job/tree_copy.h"

#include "release/tree_verification.h"
#include "tests/support/helper_process.h"
#include "tests/support/host_files.h"
#include "tests/support/posix_only.h"
#include "tests/support/printers.h"
#include "tests/support/release_tree.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace updater {
namespace {

// Makes the missing parent directories and replaces a file that exists. The bytes reach the file
// when QFile closes at the end of the function, so the tree is complete for the next call. A
// failed assertion ends this helper but not the test that called it.
void writeFile(const QString &path, const QByteArray &bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class BackupTreeTest : public ::testing::Test {
  protected:
    // Creates the source but neither the destination nor its parent "job", so a plain backupTree
    // call also has to make both.
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        source = temp.path() + QStringLiteral("/Quellbright");
        destination = temp.path() + QStringLiteral("/job/data-backup");
        ASSERT_TRUE(QDir().mkpath(source));
    }

    void sourceFile(const QString &relative, const QByteArray &bytes = "data") {
        writeFile(source + u'/' + relative, bytes);
    }

    QTemporaryDir temp;
    QString source;
    QString destination;
};

TEST_F(BackupTreeTest, EmptySourceGivesAnEmptyDestination) {
    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(backupTree(source, destination, {}, &message));
    EXPECT_EQ(message, QStringLiteral("untouched"));
    EXPECT_TRUE(QFileInfo(destination).isDir());
    // The directory was created, yet nothing was put in it: an empty source is a success, not an
    // unusable directory.
    EXPECT_TRUE(test::treeSnapshot(destination).isEmpty());
}

// One exclusion, "updates", is set against names that resemble it in case, in prefix and in depth,
// so that a looser or stricter comparison changes the expected map.
TEST_F(BackupTreeTest, CopiesEverythingButTheExcludedSubtreesInAnyCase) {
    sourceFile(QStringLiteral("settings.ini"), "volume=3");
    sourceFile(QStringLiteral(".hidden"), "dot file");
    sourceFile(QStringLiteral("saves/.cache/slot1.sav"), "slot one");
    sourceFile(QStringLiteral("存档/进度.dat"), "进度");
    sourceFile(QStringLiteral("updates/package.bin"), "big");
    // Case folding turns "Updates" into "updates", so the walk skips this directory at its own
    // entry and never sees x/y.bin. Where the file system ignores case, it is the same directory
    // as the one above.
    sourceFile(QStringLiteral("Updates/x/y.bin"), "big");
#ifndef Q_OS_WIN // There it would be the directory "updates" itself.
    // An exclusion is matched on the path before the kind of entry is looked at, so a plain file
    // of that name is skipped just as a directory is.
    sourceFile(QStringLiteral("UPDATES"), "a file of that name");
#endif
    // The whole relative path is compared: "updates2" is not "updates". A prefix test without the
    // separator would lose this file.
    sourceFile(QStringLiteral("updates2/keep.txt"), "kept");
    // The path compared here is "logs/updates", which differs from "updates", so the directory and
    // its file are copied.
    sourceFile(QStringLiteral("logs/updates/keep.log"), "only top-level updates is excluded");
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/empty")));
    // Links inside the excluded subtree never stop the copy.
    writeFile(temp.path() + QStringLiteral("/outside/secret.txt"), "outside the data folder");
    // This link would stop the copy anywhere else. It is never reached, because the walk does not
    // list an excluded directory.
    ASSERT_TRUE(test::makeSymbolicLink(temp.path() + QStringLiteral("/outside"),
                                       source + QStringLiteral("/updates/outside-link")));

    QString message;
    ASSERT_TRUE(backupTree(source, destination, {QStringLiteral("updates")}, &message))
        << message.toStdString();
    // No form of "updates" appears at the top level, not even as an empty directory: a skipped
    // directory is not created in the destination. "empty" does appear, because a directory is
    // made when its entry is met, whether or not it holds files.
    const QMap<QString, QByteArray> expected{
        {QStringLiteral(".hidden"), "dot file"},
        {QStringLiteral("empty"), "<dir>"},
        {QStringLiteral("logs"), "<dir>"},
        {QStringLiteral("logs/updates"), "<dir>"},
        {QStringLiteral("logs/updates/keep.log"), "only top-level updates is excluded"},
        {QStringLiteral("saves"), "<dir>"},
        {QStringLiteral("saves/.cache"), "<dir>"},
        {QStringLiteral("saves/.cache/slot1.sav"), "slot one"},
        {QStringLiteral("settings.ini"), "volume=3"},
        {QStringLiteral("updates2"), "<dir>"},
        {QStringLiteral("updates2/keep.txt"), "kept"},
        {QStringLiteral("存档"), "<dir>"},
        {QStringLiteral("存档/进度.dat"), "进度"},
    };
    EXPECT_EQ(test::treeSnapshot(destination), expected);
}

TEST_F(BackupTreeTest, KeepsPermissionBitsOfCopiedFiles) {
    sourceFile(QStringLiteral("tool.sh"), "#!/bin/sh\n");
    // The owner's execute bit is what a copy of the content alone would lose.
    ASSERT_TRUE(QFile::setPermissions(source + QStringLiteral("/tool.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(backupTree(source, destination, {}));
    // Compared with what the source reports rather than with the bits set above, since a file
    // system may not keep those exactly.
    EXPECT_EQ(QFile::permissions(destination + QStringLiteral("/tool.sh")),
              QFile::permissions(source + QStringLiteral("/tool.sh")));
}

// The link sits one level down, which shows that the message carries the path from the source,
// "a/linked", and not the bare name.
TEST_F(BackupTreeTest, ALinkStopsTheCopyWithItsPathAndNothingBelowItIsVisited) {
    // A link to a directory full of files: had the walk followed it, its files would appear in the backup.
    writeFile(temp.path() + QStringLiteral("/elsewhere/secret.txt"), "outside");
    sourceFile(QStringLiteral("a/first.txt"), "copied before the link");
    ASSERT_TRUE(test::makeSymbolicLink(temp.path() + QStringLiteral("/elsewhere"),
                                       source + QStringLiteral("/a/linked")));

    QString message;
    EXPECT_FALSE(backupTree(source, destination, {}, &message));
    EXPECT_EQ(message, kBackupUnsupportedEntry + QStringLiteral("a/linked"));
    const QMap<QString, QByteArray> copied = test::treeSnapshot(destination);
    EXPECT_FALSE(copied.contains(QStringLiteral("a/linked")));
    EXPECT_FALSE(copied.contains(QStringLiteral("a/linked/secret.txt")));
    // "a" is made before its entries are walked, so it is there in any case. Whether a/first.txt
    // was copied depends on the listing order within "a", so nothing is asked about it.
    EXPECT_TRUE(copied.contains(QStringLiteral("a")));
}

TEST_F(BackupTreeTest, LinksToFilesAndDanglingLinksAreRefusedToo) {
    sourceFile(QStringLiteral("real.txt"));
    ASSERT_TRUE(
        test::makeSymbolicLink(source + QStringLiteral("/real.txt"), source + QStringLiteral("/file-link")));
    QString message;
    EXPECT_FALSE(backupTree(source, destination, {}, &message));
    EXPECT_EQ(message, kBackupUnsupportedEntry + QStringLiteral("file-link"));

    // With the first link gone, the dangling one is the only entry that can be refused.
    ASSERT_TRUE(QFile::remove(source + QStringLiteral("/file-link")));
    ASSERT_TRUE(
        test::makeSymbolicLink(QStringLiteral("/does/not/exist"), source + QStringLiteral("/dangling")));
    // Uses a new destination because the first run may have copied real.txt before it met the
    // link. In the old one, that file could stop the copy with kCannotBackUpFile before the
    // dangling link was reached.
    EXPECT_FALSE(backupTree(source, temp.path() + QStringLiteral("/second"), {}, &message));
    EXPECT_EQ(message, kBackupUnsupportedEntry + QStringLiteral("dangling"));
}

// These are regular files, so the kind of entry cannot be the reason for the refusal; the path
// rule is. On Windows a trailing dot or space is dropped, "aux" is a device name whatever its
// extension, and ":" and "\" have a meaning of their own in a path.
TEST_F(BackupTreeTest, RefusesNamesThatAreUnsafeOnWindows) {
    ORVANE_POSIX_ONLY("Windows cannot create these names, so there is no such tree to refuse");
    for (const QString &name :
         {QStringLiteral("trailing."), QStringLiteral("trailing "), QStringLiteral("aux.txt"),
          QStringLiteral("a:b"), QStringLiteral("back\\slash"), QString(221, u'x')}) {
        // A fresh tree for each name keeps it the only file there, so the message can concern no
        // other entry.
        QTemporaryDir scratch;
        const QString from = scratch.path() + QStringLiteral("/from");
        writeFile(from + QStringLiteral("/dir/") + name, "x");
        QString message;
        EXPECT_FALSE(backupTree(from, scratch.path() + QStringLiteral("/to"), {}, &message))
            << name.toStdString();
        EXPECT_EQ(message, kBackupUnsupportedEntry + QStringLiteral("dir/") + name);
    }
}

// The directory "saves" is merged without complaint; the refusal comes from the file inside it,
// when the copy tries to create a target that exists.
TEST_F(BackupTreeTest, NeverOverwritesAnExistingTargetFile) {
    sourceFile(QStringLiteral("saves/slot1.sav"), "new content");
    writeFile(destination + QStringLiteral("/saves/slot1.sav"), "existing content");
    writeFile(destination + QStringLiteral("/saves/other.sav"), "other");

    QString message;
    CopyFault fault;
    // The message is for the user and the fault for logs: both name the entry, while the system's
    // error is in the fault alone.
    EXPECT_FALSE(backupTree(source, destination, {}, &message, &fault));
    EXPECT_EQ(message, kCannotBackUpFile + QStringLiteral("saves/slot1.sav"));
    EXPECT_EQ(fault.relativePath, QStringLiteral("saves/slot1.sav"));
    EXPECT_NE(fault.systemError, 0) << "the refused creation of the target has the system's error";
    // The whole destination is compared, so both the clashing file and its neighbour must still
    // have their old content.
    const QMap<QString, QByteArray> expected{
        {QStringLiteral("saves"), "<dir>"},
        {QStringLiteral("saves/other.sav"), "other"},
        {QStringLiteral("saves/slot1.sav"), "existing content"},
    };
    EXPECT_EQ(test::treeSnapshot(destination), expected);
}

// The counterpart of the refused overwrite: an existing directory is no obstacle as long as the
// file names inside it do not clash.
TEST_F(BackupTreeTest, MergesIntoExistingDirectories) {
    sourceFile(QStringLiteral("saves/slot1.sav"), "one");
    writeFile(destination + QStringLiteral("/saves/other.sav"), "other");
    ASSERT_TRUE(backupTree(source, destination, {}));
    EXPECT_EQ(test::treeSnapshot(destination).value(QStringLiteral("saves/slot1.sav")), "one");
    EXPECT_EQ(test::treeSnapshot(destination).value(QStringLiteral("saves/other.sav")), "other");
}

TEST_F(BackupTreeTest, NeverWritesThroughALinkInTheDestination) {
    sourceFile(QStringLiteral("saves/slot1.sav"), "one");
    const QString outside = temp.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(destination));
    // The link leads to a real directory, so creating saves/slot1.sav by its path would succeed
    // and land in "outside". The copy has to refuse at the directory, before any file is written.
    ASSERT_TRUE(test::makeSymbolicLink(outside, destination + QStringLiteral("/saves")));
    QString message;
    EXPECT_FALSE(backupTree(source, destination, {}, &message));
    // This sentence ends without a path, unlike the ones for links and files; the entry's path is
    // reported through CopyFault.
    EXPECT_EQ(message, kCannotCreateBackupDirectory);
    EXPECT_TRUE(test::treeSnapshot(outside).isEmpty());
}

// A copy cannot be resumed or repeated in place: its own earlier files count as existing targets.
// A caller that tries again needs a destination without them.
TEST_F(BackupTreeTest, ASecondRunIntoTheSameDestinationStopsAtTheFirstCopiedFile) {
    sourceFile(QStringLiteral("only.txt"), "x");
    ASSERT_TRUE(backupTree(source, destination, {}));
    QString message;
    EXPECT_FALSE(backupTree(source, destination, {}, &message));
    EXPECT_EQ(message, kCannotBackUpFile + QStringLiteral("only.txt"));
}

TEST_F(BackupTreeTest, RefusesSpecialFiles) {
    ORVANE_POSIX_ONLY("Windows file systems hold no named pipes or device files");
    // A named pipe is neither a link nor a directory, so it gets as far as the file branch and is
    // refused there by its kind, before the copy call. Opening a pipe to read it could block until
    // something writes to it.
    ASSERT_EQ(QProcess::execute(QStringLiteral("mkfifo"), {source + QStringLiteral("/pipe")}), 0);
    QString message;
    EXPECT_FALSE(backupTree(source, destination, {}, &message));
    EXPECT_EQ(message, kCannotBackUpFile + QStringLiteral("pipe"));
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/pipe")));
}

// One sentence covers all these cases, since each fails before the walk starts. The message is
// cleared between them so that the sentence of the previous case cannot satisfy the next check.
TEST_F(BackupTreeTest, RefusesAnUnusableSourceOrDestination) {
    QString message;
    // The source is checked before the destination is made, so a wrong source path leaves no empty
    // backup directory behind that could be taken for a finished one.
    EXPECT_FALSE(backupTree(temp.path() + QStringLiteral("/missing"), destination, {}, &message));
    EXPECT_EQ(message, kBackupDirectoryUnusable);
    EXPECT_FALSE(QFileInfo::exists(destination)) << "nothing is created for a missing source";

    sourceFile(QStringLiteral("file"));
    message.clear();
    EXPECT_FALSE(backupTree(source + QStringLiteral("/file"), destination, {}, &message));
    EXPECT_EQ(message, kBackupDirectoryUnusable);

    const QString linkedSource = temp.path() + QStringLiteral("/linked-source");
    ASSERT_TRUE(test::makeSymbolicLink(source, linkedSource));
    message.clear();
    // The link points to a usable directory, the same source that other cases copy; it is refused
    // for being a link.
    EXPECT_FALSE(backupTree(linkedSource, destination, {}, &message));
    EXPECT_EQ(message, kBackupDirectoryUnusable);

    const QString linkedParent = temp.path() + QStringLiteral("/linked-parent");
    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/real-parent")));
    ASSERT_TRUE(test::makeSymbolicLink(temp.path() + QStringLiteral("/real-parent"), linkedParent));
    message.clear();
    // Here the link is above the destination and not the destination itself. It counts all the
    // same, as the backup would otherwise land in "real-parent".
    EXPECT_FALSE(backupTree(source, linkedParent + QStringLiteral("/backup"), {}, &message));
    EXPECT_EQ(message, kBackupDirectoryUnusable);

    writeFile(temp.path() + QStringLiteral("/a-file"), "x");
    message.clear();
    // A directory cannot be made below a regular file, so this one fails in mkpath rather than in
    // the check for a plain directory.
    EXPECT_FALSE(backupTree(source, temp.path() + QStringLiteral("/a-file/backup"), {}, &message));
    EXPECT_EQ(message, kBackupDirectoryUnusable);
}

// An installed release 1.2.0 and a staged 1.3.0 that dropped the old release's plugin directory.
class CarryOverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        root = temp.path() + QStringLiteral("/Orvane");
        ready = temp.path() + QStringLiteral("/job/ready");
        // old.dll is listed by 1.2.0 but not by 1.3.0. A carry-over that excluded the new
        // release's files alone would copy it as if it belonged to the user.
        test::ReleaseTreeBuilder()
            .version(QStringLiteral("1.2.0"), 120)
            .file(QStringLiteral("plugins/legacy/old.dll"), "dropped in 1.3.0")
            .writeTo(root);
        test::ReleaseTreeBuilder()
            .version(QStringLiteral("1.3.0"), 130)
            .file(QStringLiteral("plugins/modern/new.dll"), "added in 1.3.0")
            .writeTo(ready);
        // Taken before a test adds anything, so an expected result can be written as this map plus
        // the entries that should arrive.
        readyBefore = test::treeSnapshot(ready);
    }

    QTemporaryDir temp;
    QString root;
    QString ready;
    QMap<QString, QByteArray> readyBefore;
};

TEST_F(CarryOverTest, CopiesOnlyWhatNeitherReleaseListsAndRevivesNoDroppedFile) {
    // These files are in neither manifest, and the install root still verifies with them present;
    // the carry-over depends on that.
    test::writeTreeFile(root, QStringLiteral("settings.ini"), "volume=3");
    test::writeTreeFile(root, QStringLiteral("screenshots/first.png"), "png");
    // The user's file shares a directory with a dropped release file. Exclusion works by file
    // path, so this one is copied while old.dll beside it is not.
    test::writeTreeFile(root, QStringLiteral("plugins/legacy/user-notes.txt"), "mine");
    // Differs from a listed file only in letter case: on the target system it is that file (and there it
    // cannot be made beside it).
#ifndef Q_OS_WIN
    test::writeTreeFile(root, QStringLiteral("README.TXT"), "same file on Windows");
#endif

    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(carryOverLocalFiles(embeddedTrustAnchor(), root, ready, &message)) << message.toStdString();
    EXPECT_EQ(message, QStringLiteral("untouched"));

    // Five entries are added to the new tree as it was. "plugins" is not among them because 1.3.0
    // already has it, for plugins/modern. The manifest and signature stay those of 1.3.0, as both
    // names are excluded; otherwise the copy would stop at them as existing targets.
    QMap<QString, QByteArray> expected = readyBefore;
    expected.insert(QStringLiteral("settings.ini"), "volume=3");
    expected.insert(QStringLiteral("screenshots"), "<dir>");
    expected.insert(QStringLiteral("screenshots/first.png"), "png");
    expected.insert(QStringLiteral("plugins/legacy"), "<dir>");
    expected.insert(QStringLiteral("plugins/legacy/user-notes.txt"), "mine");
    EXPECT_EQ(test::treeSnapshot(ready), expected);
}

// The exclusions hold the paths of listed files, not of their directories. So plugins/legacy is
// entered and created, then its one file, old.dll, is skipped.
TEST_F(CarryOverTest, ADirectoryOfDroppedReleaseFilesArrivesEmpty) {
    ASSERT_TRUE(carryOverLocalFiles(embeddedTrustAnchor(), root, ready));
    QMap<QString, QByteArray> expected = readyBefore;
    expected.insert(QStringLiteral("plugins/legacy"), "<dir>");
    EXPECT_EQ(test::treeSnapshot(ready), expected);
}

TEST_F(CarryOverTest, AnEditedReleaseFileStopsEverythingWithTheVerificationMessage) {
    // Without this file there would be nothing to carry over, and the unchanged snapshot below
    // would not prove that verification comes before copying.
    test::writeTreeFile(root, QStringLiteral("settings.ini"), "volume=3");
    test::writeTreeFile(root, QStringLiteral("lib/core.dll"), "edited by hand");
    QString message;
    EXPECT_FALSE(carryOverLocalFiles(embeddedTrustAnchor(), root, ready, &message));
    EXPECT_EQ(message, kFileCheckFailed + QStringLiteral("lib/core.dll"));
    EXPECT_EQ(test::treeSnapshot(ready), readyBefore);
}

// The install root is intact and passes first, so the message can come only from the check of the
// new tree.
TEST_F(CarryOverTest, AnUnverifiedNewTreeStopsEverything) {
    test::writeTreeFile(root, QStringLiteral("settings.ini"), "volume=3");
    test::writeTreeFile(ready, QStringLiteral("orvane.exe"), "tampered");
    // Taken again because the edit above is part of the starting state; the map from SetUp still
    // has the original orvane.exe.
    readyBefore = test::treeSnapshot(ready);
    QString message;
    EXPECT_FALSE(carryOverLocalFiles(embeddedTrustAnchor(), root, ready, &message));
    EXPECT_EQ(message, kFileCheckFailed + QStringLiteral("orvane.exe"));
    EXPECT_EQ(test::treeSnapshot(ready), readyBefore);
}

TEST_F(CarryOverTest, ALocalFileThatTheNewTreeAlreadyHoldsIsNotOverwritten) {
    test::writeTreeFile(root, QStringLiteral("settings.ini"), "from the installation");
    // Added after the tree was built, so the manifest of 1.3.0 does not list it. It is therefore
    // not excluded, the copy tries to create it, and the existing file stops it.
    test::writeTreeFile(ready, QStringLiteral("settings.ini"), "shipped beside the release");
    QString message;
    EXPECT_FALSE(carryOverLocalFiles(embeddedTrustAnchor(), root, ready, &message));
    // A sentence from the copy, not from verification: an unlisted file in the new tree does not
    // make that tree fail its check.
    EXPECT_EQ(message, kCannotBackUpFile + QStringLiteral("settings.ini"));
    EXPECT_EQ(test::readTreeFile(ready, QStringLiteral("settings.ini")), "shipped beside the release");
}

} // namespace
} // namespace updater
