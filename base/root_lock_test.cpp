#include "base/root_lock.h"

#include "tests/support/printers.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(RootLockFileName, HashesTheCaseFoldedRoot) {
    // The drive-letter form is absolute only on Windows; the name itself is derived the same everywhere.
    const QString expected = QStringLiteral(".orvane-update-e1d0b1f7f5d5cece3bfb2e6f.lock");
    EXPECT_EQ(rootLockFileName(QStringLiteral("C:/Apps/Demo")), expected);
    EXPECT_EQ(rootLockFileName(QStringLiteral("c:/apps/demo")), expected);
    EXPECT_EQ(expected.size(), 44);
    EXPECT_NE(rootLockFileName(QStringLiteral("C:/Apps/Demo2")), expected);
    // Case folding covers more than ASCII: the key of a root with non-ASCII letters is their folded form.
    EXPECT_EQ(rootLockFileName(QStringLiteral("/Spiele/ÄRGER")),
              rootLockFileName(QStringLiteral("/spiele/ärger")));
}

class RootLockFilePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(QDir(temporary.path()).mkpath(QStringLiteral("Apps/Demo")));
        parent = QFileInfo(temporary.path() + QStringLiteral("/Apps")).canonicalFilePath();
        root = parent + QStringLiteral("/Demo");
    }

    QTemporaryDir temporary;
    QString parent;
    QString root;
};

TEST_F(RootLockFilePathTest, LiesInTheParentOfTheRoot) {
    const QString lock = rootLockFilePath(root);
    EXPECT_EQ(lock, parent + QLatin1Char('/') + rootLockFileName(root));
    EXPECT_EQ(QFileInfo(lock).dir(), QDir(parent));
}

TEST_F(RootLockFilePathTest, SpellingsOfOneRootShareTheLock) {
    const QString lock = rootLockFilePath(root);
    const struct {
        const char *name;
        QString root;
    } spellings[] = {
        {"native separators", QDir::toNativeSeparators(root)},
        {"dot component", parent + QStringLiteral("/./Demo")},
        {"dot-dot component", parent + QStringLiteral("/Demo/../Demo")},
        {"doubled separator", parent + QStringLiteral("//Demo")},
        {"trailing separator", root + QLatin1Char('/')},
    };
    for (const auto &spelling : spellings)
        EXPECT_EQ(rootLockFilePath(spelling.root), lock) << spelling.name;

    // Letter case gives the same key; where the file system tells the cases apart the directory part
    // follows the spelling, as the root itself does.
    EXPECT_EQ(QFileInfo(rootLockFilePath(root.toUpper())).fileName(), QFileInfo(lock).fileName());
    EXPECT_NE(rootLockFilePath(root + QLatin1Char('2')), lock);
}

TEST_F(RootLockFilePathTest, ResolvesARelativeRootAgainstTheCurrentDirectory) {
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(parent));
    const QString lock = rootLockFilePath(QStringLiteral("Demo"));
    ASSERT_TRUE(QDir::setCurrent(saved));
    EXPECT_EQ(lock, rootLockFilePath(root));
}

} // namespace
} // namespace updater
