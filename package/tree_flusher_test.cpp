#include "package/tree_flusher.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace updater {
namespace {

class TreeFlusherTest : public ::testing::Test {
  protected:
    std::string write(const QString &name) {
        QFile file(directory.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write("content"), 7);
        return directory.filePath(name).toStdString();
    }

    QTemporaryDir directory;
};

// Files handed over in small and batch-sized amounts all reach the final answer; the batches flushed in
// the background and the rest flushed by finish together cover every file.
TEST_F(TreeFlusherTest, FinishSaysWhetherEveryFileWasFlushed) {
    TreeFlusher flusher;
    for (int index = 0; index < 40; ++index)
        flusher.add(write(QStringLiteral("file-%1").arg(index)),
                    index % 10 == 0 ? TreeFlusher::kBatchBytes : 1000);
    EXPECT_TRUE(flusher.finish());
}

TEST_F(TreeFlusherTest, NothingHandedOverIsFlushedAtOnce) {
    TreeFlusher flusher;
    EXPECT_TRUE(flusher.finish());
}

// A file that cannot be flushed, whether in a background batch or in the last one, makes finish false.
TEST_F(TreeFlusherTest, AFileThatCannotBeFlushedMakesFinishFalse) {
    for (const qint64 size : {qint64(1), TreeFlusher::kBatchBytes}) {
        TreeFlusher flusher;
        flusher.add(directory.filePath(QStringLiteral("missing")).toStdString(), size);
        flusher.add(write(QStringLiteral("present")), 1);
        EXPECT_FALSE(flusher.finish()) << size;
    }
}

// A staging run that fails gives the tree up: the flusher ends without flushing what waits, and without
// hanging.
TEST_F(TreeFlusherTest, GivenUpWithoutFinish) {
    TreeFlusher flusher;
    flusher.add(write(QStringLiteral("a")), TreeFlusher::kBatchBytes);
    flusher.add(write(QStringLiteral("b")), 1);
}

} // namespace
} // namespace updater
