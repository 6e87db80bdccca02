#include "base/file_io.h"

#include "tests/support/host_files.h"
#include "tests/support/immutable_directory.h"
#include "tests/support/printers.h"
#include "tests/support/small_filesystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace updater {
namespace {

class FileIoTest : public ::testing::Test {
  protected:
    QString path(const QString &name) const { return directory.filePath(name); }

    void write(const QString &name, const QByteArray &bytes) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray content(const QString &name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    QStringList entries() const {
        return QDir(directory.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir directory;
};

TEST_F(FileIoTest, ReadsAFileOfExactlyTheCapButNotOneByteMore) {
    const QByteArray atCap(kRecordSizeCap, 'a');
    write(QStringLiteral("at-cap"), atCap);
    write(QStringLiteral("over-cap"), atCap + 'b');

    EXPECT_EQ(readFileLimited(path(QStringLiteral("at-cap")), kRecordSizeCap), atCap);
    EXPECT_TRUE(readFileLimited(path(QStringLiteral("over-cap")), kRecordSizeCap).isEmpty());
    EXPECT_EQ(readFileLimited(path(QStringLiteral("over-cap")), kRecordSizeCap + 1).size(),
              kRecordSizeCap + 1);
}

// Neither the one byte read past the cap nor the buffer may be sized from the cap itself: the largest cap
// would overflow, and a generous one would be allocated in full for a small file.
TEST_F(FileIoTest, TheLargestCapReadsASmallFile) {
    write(QStringLiteral("small"), "small content");
    for (const qint64 cap : {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max() - 1})
        EXPECT_EQ(readFileLimited(path(QStringLiteral("small")), cap), "small content") << cap;
}

// The cap holds for the bytes actually read, not for the size the file reports: a /proc file reports
// size 0 whatever it holds, so a read trusting that size would return its first cap bytes as the content.
TEST_F(FileIoTest, ContentBeyondTheReportedSizeStillCountsAgainstTheCap) {
    const QString understated = QStringLiteral("/proc/self/status");
    if (!QFileInfo::exists(understated) || QFileInfo(understated).size() != 0)
        GTEST_SKIP() << "no file here reports a size below its content";

    const QByteArray whole = readFileLimited(understated, kRecordSizeCap);
    ASSERT_GT(whole.size(), 16);
    EXPECT_TRUE(whole.startsWith("Name:"));
    EXPECT_TRUE(readFileLimited(understated, 16).isEmpty());
}

TEST_F(FileIoTest, MissingEmptyAndDirectoryReadAsEmpty) {
    write(QStringLiteral("empty"), {});
    ASSERT_TRUE(QDir(directory.path()).mkdir(QStringLiteral("folder")));

    EXPECT_TRUE(readFileLimited(path(QStringLiteral("missing")), kRecordSizeCap).isEmpty());
    EXPECT_TRUE(readFileLimited(path(QStringLiteral("empty")), kRecordSizeCap).isEmpty());
    EXPECT_TRUE(readFileLimited(path(QStringLiteral("folder")), kRecordSizeCap).isEmpty());
}

TEST_F(FileIoTest, SaveCreatesAndReplacesWholeFilesLeavingNoTemporaryFile) {
    QString message = QStringLiteral("untouched");
    ASSERT_TRUE(saveFileAtomically(path(QStringLiteral("record.json")), "first", &message));
    ASSERT_TRUE(saveFileAtomically(path(QStringLiteral("record.json")), "second", &message));

    EXPECT_EQ(content(QStringLiteral("record.json")), "second");
    EXPECT_EQ(message, QStringLiteral("untouched"));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("record.json")});
}

TEST_F(FileIoTest, SaveIntoAMissingDirectoryFailsAndCreatesNothing) {
    const QString target = path(QStringLiteral("missing/record.json"));
    QString message;
    EXPECT_FALSE(saveFileAtomically(target, "bytes", &message));
    EXPECT_EQ(message, kCannotSave + target);
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_FALSE(saveFileAtomically(target, "bytes")); // the message is optional
}

TEST_F(FileIoTest, SaveOverAFileInAnUnwritableDirectoryLeavesItUnchanged) {
    write(QStringLiteral("record.json"), "old content");
    const test::ImmutableDirectory frozen(directory.path());
    if (!frozen.isActive()) GTEST_SKIP() << "chattr +i is not available here";

    // The path is reported exactly as passed, not cleaned or made absolute.
    const QString target = directory.path() + QStringLiteral("/./record.json");
    QString message;
    EXPECT_FALSE(saveFileAtomically(target, "new content", &message));
    EXPECT_EQ(message, kCannotSave + target);
    EXPECT_EQ(content(QStringLiteral("record.json")), "old content");
    EXPECT_EQ(entries(), QStringList{QStringLiteral("record.json")});
}

// A save small enough to sit in a write buffer meets the full disk only when that buffer is written out,
// after the last write call: the failure must still end the save before the rename.
TEST_F(FileIoTest, SaveOnAFullDiskFailsAndLeavesTheOldContent) {
    const QString mountPoint = path(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    const test::SmallFilesystem filesystem(mountPoint, 64 * 1024, 16);
    if (!filesystem.isActive()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const QString target = mountPoint + QStringLiteral("/record.json");
    ASSERT_TRUE(saveFileAtomically(target, "old content"));
    {
        QFile filler(mountPoint + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) {
        }
    }

    QString message;
    EXPECT_FALSE(saveFileAtomically(target, "new content", &message));
    EXPECT_EQ(message, kCannotSave + target);
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "old content");
}

TEST_F(FileIoTest, LeftOverSaveFilesAreRecognisedByTheirExactNameForm) {
    const QString target = QStringLiteral("job.json");
    const struct {
        const char *name;
        bool leftOver;
    } cases[] = {
        {"job.json.Ab3xZ9", true},     {"job.json.000000", true},   {"job.json.Ab3xZ", false},
        {"job.json.Ab3xZ90", false},   {"job.json-Ab3xZ9", false},  {"job.json.Ab3x-9", false},
        {"job.json.Ab3x.9", false},    {"Job.json.Ab3xZ9", false},  {"job.json", false},
        {"job.json.cnaqbm", true},     {"job.json.cnAqBM", true},   {"job.json.bak", false},
        {"result.json.Ab3xZ9", false}, {"xjob.json.Ab3xZ9", false},
    };
    for (const auto &test : cases)
        EXPECT_EQ(isLeftOverSaveFile(target, QString::fromLatin1(test.name)), test.leftOver) << test.name;
}

// A save killed between creating its temporary file and renaming it leaves that file; the next save of the
// same record removes it and nothing else: other records' files, directories and links of that name form,
// and user files stay.
TEST_F(FileIoTest, RemovesOnlyTheLeftOverSaveFilesOfTheRecord) {
    write(QStringLiteral("job.json"), "record");
    write(QStringLiteral("job.json.Ab3xZ9"), "{\"phase\": \"moving");
    write(QStringLiteral("job.json.q1w2e3"), "");
    write(QStringLiteral("result.json.Ab3xZ9"), "other record");
    write(QStringLiteral("job.json.bak"), "user file");
    ASSERT_TRUE(QDir(directory.path()).mkdir(QStringLiteral("job.json.dir123")));
    // A link to the record itself where links to files show, else one to the directory.
    const QString linkTarget =
        test::linksToFilesShown() ? QStringLiteral("job.json") : QStringLiteral("job.json.dir123");
    ASSERT_TRUE(test::makeSymbolicLink(path(linkTarget), path(QStringLiteral("job.json.lnk123"))));

    removeLeftOverSaveFiles(path(QStringLiteral("job.json")));
    QStringList expected{QStringLiteral("job.json"), QStringLiteral("job.json.bak"),
                         QStringLiteral("job.json.dir123"), QStringLiteral("job.json.lnk123"),
                         QStringLiteral("result.json.Ab3xZ9")};
    QStringList remaining = entries();
    remaining.sort();
    EXPECT_EQ(remaining, expected);
    EXPECT_EQ(content(QStringLiteral("job.json")), "record");
}

// Whatever stands at a name takes it, a link whose target is gone included: writing or renaming there would
// go through the link or fail.
TEST_F(FileIoTest, PathExistsForEveryKindOfEntryAndADanglingLink) {
    write(QStringLiteral("file"), "bytes");
    ASSERT_TRUE(QDir(directory.path()).mkdir(QStringLiteral("directory")));
    ASSERT_TRUE(
        test::makeSymbolicLink(path(QStringLiteral("directory")), path(QStringLiteral("to-directory"))));
    for (const char *name : {"file", "directory", "to-directory"})
        EXPECT_TRUE(pathExists(path(QString::fromLatin1(name)))) << name;
    if (!test::skipCaseWithoutLinksToFiles("dangling link")) {
        ASSERT_TRUE(test::makeSymbolicLink(path(QStringLiteral("gone")), path(QStringLiteral("dangling"))));
        EXPECT_TRUE(pathExists(path(QStringLiteral("dangling"))));
    }
    EXPECT_FALSE(pathExists(path(QStringLiteral("gone"))));
    EXPECT_FALSE(pathExists(path(QStringLiteral("directory/missing"))));
}

} // namespace
} // namespace updater
