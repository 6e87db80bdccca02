#include "package/tree_flusher.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace updater {
namespace {

using Batch = std::vector<std::string>;

// The batches a flusher hands to its flush function, in order; a batch can be held up until released.
class BatchLog {
  public:
    TreeFlusher::Flush flush() {
        return [this](const Batch &paths) {
            std::unique_lock lock(mutex_);
            batches_.push_back(paths);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
            return answer_;
        };
    }
    // Waits (at most ten seconds) until count batches have been flushed or begun.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return batches_.size() >= count; });
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    void answer(bool flushed) {
        const std::lock_guard lock(mutex_);
        answer_ = flushed;
    }
    std::vector<Batch> batches() {
        const std::lock_guard lock(mutex_);
        return batches_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Batch> batches_;
    bool holding_ = false;
    bool answer_ = true;
};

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

// Every file handed over is flushed exactly once; a batch starts in the background as soon as a batch's
// worth of content has come in, without waiting for finish; finish flushes the rest.
TEST_F(TreeFlusherTest, EveryFileIsFlushedOnceAndBatchesStartBeforeFinish) {
    BatchLog log;
    TreeFlusher flusher(log.flush());
    Batch handedOver;
    for (int index = 0; index < 40; ++index) {
        handedOver.push_back(write(QStringLiteral("file-%1").arg(index)));
        flusher.add(handedOver.back(), index % 10 == 9 ? TreeFlusher::kBatchBytes : 1000);
        if (index == 9) {
            EXPECT_TRUE(log.waitFor(1)) << "no batch began before finish";
        }
    }
    EXPECT_TRUE(flusher.finish());

    Batch flushed;
    for (const Batch &batch : log.batches()) {
        EXPECT_FALSE(batch.empty());
        flushed.insert(flushed.end(), batch.begin(), batch.end());
    }
    std::sort(flushed.begin(), flushed.end());
    std::sort(handedOver.begin(), handedOver.end());
    EXPECT_EQ(flushed, handedOver);
    EXPECT_GE(log.batches().size(), 2u);
    EXPECT_EQ(log.batches().front().front(), directory.filePath(QStringLiteral("file-0")).toStdString());
}

TEST_F(TreeFlusherTest, NothingHandedOverFlushesNothing) {
    BatchLog log;
    TreeFlusher flusher(log.flush());
    EXPECT_TRUE(flusher.finish());
    EXPECT_TRUE(log.batches().empty());
}

// A file that cannot be flushed, whether in a background batch or in the last one, makes finish false:
// with the platform's flush (a missing file) and with a flush that reports a failure.
TEST_F(TreeFlusherTest, AFileThatCannotBeFlushedMakesFinishFalse) {
    for (const qint64 size : {qint64(1), TreeFlusher::kBatchBytes}) {
        TreeFlusher flusher;
        flusher.add(directory.filePath(QStringLiteral("missing")).toStdString(), size);
        flusher.add(write(QStringLiteral("present")), 1);
        EXPECT_FALSE(flusher.finish()) << size;
    }
    BatchLog log;
    log.answer(false);
    TreeFlusher flusher(log.flush());
    flusher.add(write(QStringLiteral("a")), TreeFlusher::kBatchBytes);
    ASSERT_TRUE(log.waitFor(1));
    log.answer(true);
    flusher.add(write(QStringLiteral("b")), 1);
    EXPECT_FALSE(flusher.finish()) << "an early batch failed";
}

// A staging run that fails gives the tree up: the flusher waits for the batch under way and ends
// without flushing what waits, and without hanging.
TEST_F(TreeFlusherTest, GivenUpWithoutFinishFlushesNothingMore) {
    BatchLog log;
    log.hold();
    {
        TreeFlusher flusher(log.flush());
        flusher.add(write(QStringLiteral("a")), TreeFlusher::kBatchBytes);
        ASSERT_TRUE(log.waitFor(1));
        flusher.add(write(QStringLiteral("b")), 1);
        log.release();
    }
    const std::vector<Batch> expected{{directory.filePath(QStringLiteral("a")).toStdString()}};
    EXPECT_EQ(log.batches(), expected);
}

} // namespace
} // namespace updater
