/*
 * Runs makeFolderOf against real temporary directories, first with threads racing to make the same
 * parents, then on one thread with a plain file where a folder would have to be.
 */
#include "package/staging_steps.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace updater {
namespace {

// Workers staging side by side make the folders they share at the same moment: each must find the folder
// of its file there, whichever of them made it.
TEST(MakeFolderOfTest, ThreadsSharingParentsAllFindTheirFolders) {
    const QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    constexpr int kThreads = 4;
    // A new path each round leaves three shared folders missing again, so the race is run fifty
    // times.
    for (int round = 0; round < 50; ++round) {
        const QString shared = root.path() + QStringLiteral("/round%1/data/levels").arg(round);
        std::latch start(kThreads);
        std::atomic<int> failed{0};
        std::vector<std::thread> workers;
        for (int worker = 0; worker < kThreads; ++worker)
            workers.emplace_back([&, worker] {
                const QString file = shared + QStringLiteral("/world%1/maps/one.dat").arg(worker);
                // The latch holds each worker until all four have arrived, which brings their
                // first mkdir calls close together.
                start.arrive_and_wait();
                if (!makeFolderOf(file) || !QFileInfo(QFileInfo(file).path()).isDir()) ++failed;
            });
        for (std::thread &worker : workers)
            worker.join();
        // Asserted only after the joins: a failed ASSERT returns from the test, and destroying a
        // joinable thread would end the process.
        ASSERT_EQ(failed, 0) << "round " << round;
    }
}

TEST(MakeFolderOfTest, AFileInTheWayIsNoFolder) {
    const QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile data(root.filePath(QStringLiteral("data")));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.close();

    // Here the file is the direct parent; in the next call it is one level further up, so the
    // refusal must come back through the recursion.
    EXPECT_FALSE(makeFolderOf(root.filePath(QStringLiteral("data/one.dat"))));
    EXPECT_FALSE(makeFolderOf(root.filePath(QStringLiteral("data/levels/one.dat"))));
    EXPECT_TRUE(makeFolderOf(root.filePath(QStringLiteral("one.dat"))));
    EXPECT_TRUE(makeFolderOf(root.filePath(QStringLiteral("saves/slot1/one.sav"))));
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("saves/slot1"))).isDir());
}

} // namespace
} // namespace updater
