/*
 * Checks the two path predicates and the conversion to an absolute path, mostly through tables of
 * cases. The relative-path rows are judged as text alone and touch no disk, while the directory
 * rows run against a temporary tree of directories and links that the fixture builds anew for each
 * test. Both kinds share one row type and report a mismatch by its row name. One test changes the
 * process-wide current directory and has to put it back before its tree is removed.
 */
#include "release/path_rules.h"

#include "tests/support/host_files.h"
#include "tests/support/printers.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

// In the SafeRelativePath tables path is the complete input; in the PlainDirectoryTest table it is
// a suffix joined below the fixture's root. safe is the boolean expected from the predicate under
// test, so a row does not show which PathFault caused a refusal.
struct PathCase {
    const char *name;
    QString path;
    bool safe;
};

// Builds a single component that breaks no rule except, when long enough, the length limit, so the
// refusal at 221 units can come only from kMaxRelativePathLength.
QString letters(qsizetype count) {
    return QString(count, u'a');
}

TEST(SafeRelativePath, Table) {
    const QString astral = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    // The limit counts separators and UTF-16 units: 100 + 1 + 119 gives 220 and passes, 218
    // letters plus the surrogate pair also give 220, and 219 plus the pair give 221 and are
    // refused. Near misses of device names pin the stem test: "con1" has four units but does not
    // start with com or lpt, and the stem "com10" has five.
    const PathCase cases[] = {
        {"plain file", QStringLiteral("orvane.exe"), true},
        {"nested", QStringLiteral("lib/platforms/qwindows.dll"), true},
        {"empty", QString(), false},
        {"220 units", letters(220), true},
        {"221 units", letters(221), false},
        {"220 units over components", letters(100) + u'/' + letters(119), true},
        {"astral character counts twice, 220", letters(218) + astral, true},
        {"astral character counts twice, 221", letters(219) + astral, false},
        {"leading slash", QStringLiteral("/a"), false},
        {"trailing slash", QStringLiteral("a/"), false},
        {"doubled slash", QStringLiteral("a//b"), false},
        {"dot first", QStringLiteral("./a"), false},
        {"dot inside", QStringLiteral("a/./b"), false},
        {"dot dot inside", QStringLiteral("a/../b"), false},
        {"dot dot alone", QStringLiteral(".."), false},
        {"dot alone", QStringLiteral("."), false},
        {"backslash", QStringLiteral("a\\b"), false},
        {"bin backslash", QStringLiteral("bin\\x.dll"), false},
        {"drive absolute", QStringLiteral("C:/x"), false},
        {"drive relative", QStringLiteral("C:x"), false},
        {"stream", QStringLiteral("a:b"), false},
        {"trailing dot", QStringLiteral("name."), false},
        {"trailing dot in directory", QStringLiteral("dir./file"), false},
        {"trailing space", QStringLiteral("name "), false},
        {"trailing space in directory", QStringLiteral("dir /file"), false},
        {"leading dot", QStringLiteral(".config"), true},
        {"leading space", QStringLiteral(" name"), true},
        {"inner dots", QStringLiteral("a.b.c"), true},
        {"less than", QStringLiteral("a<b"), false},
        {"greater than", QStringLiteral("a>b"), false},
        {"quote", QStringLiteral("a\"b"), false},
        {"bar", QStringLiteral("a|b"), false},
        {"question mark", QStringLiteral("dir/a?b"), false},
        {"star", QStringLiteral("*.dll"), false},
        {"tab", QStringLiteral("a\tb"), false},
        {"line feed", QStringLiteral("a\nb"), false},
        {"line feed at the end", QStringLiteral("a\n"), false},
        {"unit separator", QStringLiteral("a\x1f"), false},
        {"nul", QString(QStringLiteral("a")) + QChar(u'\0') + u'b', false},
        {"replacement character", QString(QStringLiteral("a")) + QChar(0xFFFD), false},
        {"delete is an ordinary character", QStringLiteral("a\x7f"), true},
        {"accented", QString::fromUtf8("é.txt"), true},
        {"other script", QString::fromUtf8("数据/文件.bin"), true},
        {"con", QStringLiteral("con"), false},
        {"CON", QStringLiteral("CON"), false},
        {"Con.txt", QStringLiteral("Con.txt"), false},
        {"nul.tar.gz", QStringLiteral("nul.tar.gz"), false},
        {"prn", QStringLiteral("prn"), false},
        {"com1", QStringLiteral("com1"), false},
        {"COM9.log", QStringLiteral("COM9.log"), false},
        {"lpt0", QStringLiteral("lpt0"), false},
        {"com superscript one", QString::fromUtf8("com¹"), false},
        {"LPT superscript three", QString::fromUtf8("LPT³.x"), false},
        {"device in the middle", QStringLiteral("dir/aux/file"), false},
        {"device at the end", QStringLiteral("dir/lpt2.txt"), false},
        {"console", QStringLiteral("console"), true},
        {"con1", QStringLiteral("con1"), true},
        {"com10", QStringLiteral("com10"), true},
        {"comx", QStringLiteral("comx"), true},
        {"auxiliary", QStringLiteral("auxiliary"), true},
        {"lpt", QStringLiteral("lpt"), true},
        {"nul_file", QStringLiteral("nul_file"), true},
        {"com superscript four", QString::fromUtf8("com⁴"), true},
        {"device name as an extension", QStringLiteral("file.con"), true},
    };
    for (const PathCase &row : cases)
        EXPECT_EQ(isSafeRelativePath(row.path), row.safe) << row.name << ": " << row.path.toStdString();
}

// A lone surrogate is no character: a pattern finds no match at all in text that holds one, so a check
// made of patterns that refuse would pass a device name or a forbidden character beside it. Such text is
// refused whatever else it holds; a well-formed pair is an ordinary character.
TEST(SafeRelativePath, RefusesTextThatIsNotWellFormedUtf16) {
    // Either unit alone is malformed, and so is low before high. High followed by low encodes
    // U+10000, an ordinary character that passes.
    const QChar high(char16_t(0xD800));
    const QChar low(char16_t(0xDC00));
    // The first two rows also break a component rule, so they would be refused even without the
    // UTF-16 check. The other refused rows break no further rule and depend on that check alone.
    const PathCase cases[] = {
        {"device name before a lone high surrogate", QStringLiteral("con.") + high, false},
        {"forbidden character before a lone high surrogate", QStringLiteral("a*") + high, false},
        {"lone high surrogate alone", QString(high), false},
        {"lone low surrogate in a directory", QString(low) + QStringLiteral("/a.txt"), false},
        {"low before high", QString(low) + high, false},
        {"high surrogate at the end of a plain name", QStringLiteral("data/a") + high, false},
        {"a pair", QStringLiteral("data/") + high + low, true},
    };
    // The path stays out of the message because a lone surrogate has no faithful UTF-8 form; the
    // row name has to identify the case.
    for (const PathCase &row : cases)
        EXPECT_EQ(isSafeRelativePath(row.path), row.safe) << row.name;
}

// A temporary tree with a real directory, links to it and a file:
//   real/sub/deeper   a directory chain
//   link     -> real
//   sublink  -> real/sub
//   file     a regular file
//   filelink -> file      (where links to files show as links)
//   dangling -> missing   (likewise)
class PlainDirectoryTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no case is judged against a
    // half-built tree.
    void SetUp() override {
        ASSERT_TRUE(temporary.isValid());
        root = temporary.path();
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("real/sub/deeper")));
        ASSERT_TRUE(test::makeSymbolicLink(root + QStringLiteral("/real"), root + QStringLiteral("/link")));
        ASSERT_TRUE(
            test::makeSymbolicLink(root + QStringLiteral("/real/sub"), root + QStringLiteral("/sublink")));
        QFile file(root + QStringLiteral("/file"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Returning here leaves filelink and dangling uncreated, so the table has to skip their
        // rows on such a host.
        if (!test::linksToFilesShown()) return;
        ASSERT_TRUE(
            test::makeSymbolicLink(root + QStringLiteral("/file"), root + QStringLiteral("/filelink")));
        ASSERT_TRUE(
            test::makeSymbolicLink(root + QStringLiteral("/missing"), root + QStringLiteral("/dangling")));
    }

    // Removes the tree when the fixture object is destroyed, after each test.
    QTemporaryDir temporary;
    QString root;
};

TEST_F(PlainDirectoryTest, Table) {
    // A trailing separator is trimmed before the link query, so "link/" is examined as the link
    // itself. For "sublink/.." the walk first examines the whole path, then its written parent
    // "sublink", and refuses there. The file, missing and file-link rows already fail the initial
    // isDir test.
    const PathCase cases[] = {
        {"real directory", QStringLiteral("real"), true},
        {"nested real directory", QStringLiteral("real/sub/deeper"), true},
        {"trailing separator", QStringLiteral("real/sub/"), true},
        {"doubled separator", QStringLiteral("real//sub"), true},
        {"dot dot without links", QStringLiteral("real/sub/../sub"), true},
        {"link to a directory", QStringLiteral("link"), false},
        {"below a link", QStringLiteral("link/sub/deeper"), false},
        {"link with a trailing separator", QStringLiteral("link/"), false},
        {"link followed by dot", QStringLiteral("link/."), false},
        // Physically this is real/, written through the link: refused, the path names a link.
        {"link followed by dot dot", QStringLiteral("sublink/.."), false},
        {"file", QStringLiteral("file"), false},
        {"missing", QStringLiteral("missing"), false},
        {"link to a file", QStringLiteral("filelink"), false},
        {"dangling link", QStringLiteral("dangling"), false},
    };
    const QStringList linksToFiles{QStringLiteral("filelink"), QStringLiteral("dangling")};
    for (const PathCase &row : cases) {
        // Without the skip, an uncreated link would be refused as a missing path, and the row
        // would pass without testing a link.
        if (linksToFiles.contains(row.path) && test::skipCaseWithoutLinksToFiles(row.name)) continue;
        EXPECT_EQ(isPlainDirectory(root + u'/' + row.path), row.safe) << row.name;
    }
    // The walk climbs from root to the volume root, so this and the true rows above need a
    // temporary directory with no link among its ancestors.
    EXPECT_TRUE(isPlainDirectory(root));
    // Made absolute, an empty path would name the current directory, so it has to be refused
    // before that step.
    EXPECT_FALSE(isPlainDirectory(QString()));
}

TEST_F(PlainDirectoryTest, VolumeRootIsPlain) {
    // Here the path is no longer than its root part, so its separator is kept and the walk ends
    // after one examination.
    EXPECT_TRUE(isPlainDirectory(QDir::rootPath()));
}

TEST_F(PlainDirectoryTest, RelativePathsStartAtTheCurrentDirectory) {
    // The current directory belongs to the whole process. Results are therefore collected in
    // locals, with no assertion that could return early, until the old directory is restored.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root));
    const bool plain = isPlainDirectory(QStringLiteral("real/sub"));
    const bool throughLink = isPlainDirectory(QStringLiteral("link/sub"));
    const bool dot = isPlainDirectory(QStringLiteral("."));
    const QString absolute = absolutePathAsWritten(QStringLiteral("a/../b"));
    // Has to happen before the fixture removes the tree: Windows does not delete a directory that
    // is a process's current one.
    ASSERT_TRUE(QDir::setCurrent(previous));
    EXPECT_TRUE(plain);
    EXPECT_FALSE(throughLink);
    EXPECT_TRUE(dot);
    // The current directory may be reported with links resolved, hence canonicalPath rather than
    // root. The "a/.." part survives although no "a" exists, since the conversion only joins text.
    EXPECT_EQ(absolute, QDir(root).canonicalPath() + QStringLiteral("/a/../b"));
}

TEST(AbsolutePathAsWritten, KeepsAbsolutePathsAsTheyAre) {
    // An absolute path is returned before the current directory is consulted, and its dot
    // components stay in place for the walk to examine.
    EXPECT_EQ(absolutePathAsWritten(QStringLiteral("/x/./y/../z")), QStringLiteral("/x/./y/../z"));
    EXPECT_EQ(absolutePathAsWritten(QStringLiteral("/")), QStringLiteral("/"));
}

} // namespace
} // namespace updater
