/*
 * Exercises the shared staging steps against real temporary directories and real threads. The
 * concurrent tests line their workers up on a latch, let them race and look at the result once all
 * have been joined, repeating this over many rounds because one round may miss a bad interleaving.
 * The directory tests use inner scopes, so that the destructor has run before the disk is checked.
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
    for (int round = 0; round < 50; ++round) {
        // A new path each round, so that three shared levels are missing again and all four
        // workers compete to make them.
        const QString shared = root.path() + QStringLiteral("/round%1/data/levels").arg(round);
        std::latch start(kThreads);
        std::atomic<int> failed{0};
        std::vector<std::thread> workers;
        for (int worker = 0; worker < kThreads; ++worker)
            workers.emplace_back([&, worker] {
                // The last two folders belong to one worker; the contention is in the levels above
                // them.
                const QString file = shared + QStringLiteral("/world%1/maps/one.dat").arg(worker);
                start.arrive_and_wait();
                // Looks at the disk as well as the return value. Failures are only counted here,
                // because a fatal assertion returns from its own function alone and would not end
                // the test from inside a worker.
                if (!makeFolderOf(file) || !QFileInfo(QFileInfo(file).path()).isDir()) ++failed;
            });
        for (std::thread &worker : workers)
            worker.join();
        // Placed after the joins: returning earlier would destroy joinable threads, which
        // terminates the program.
        ASSERT_EQ(failed, 0) << "round " << round;
    }
}

TEST(MakeFolderOfTest, AFileInTheWayIsNoFolder) {
    const QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile data(root.filePath(QStringLiteral("data")));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.close();

    // The parent is the file itself: mkdir fails on it and it is no directory.
    EXPECT_FALSE(makeFolderOf(root.filePath(QStringLiteral("data/one.dat"))));
    // One level deeper, the recursion already fails at "data", so "levels" is not attempted.
    EXPECT_FALSE(makeFolderOf(root.filePath(QStringLiteral("data/levels/one.dat"))));
    EXPECT_TRUE(makeFolderOf(root.filePath(QStringLiteral("one.dat"))));
    EXPECT_TRUE(makeFolderOf(root.filePath(QStringLiteral("saves/slot1/one.sav"))));
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("saves/slot1"))).isDir());
}

// A run that does not complete removes the directory it made with everything in it; a completed run
// keeps it; a path that is there already is refused and never touched.
TEST(StagingDirectoryTest, GoesUnlessKeptAndNeverTouchesWhatWasThere) {
    const QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString failed = root.filePath(QStringLiteral("jobs/a/staging"));
    {
        StagingDirectory directory(failed);
        ASSERT_EQ(directory.make(), StagingRefusal::None);
        ASSERT_TRUE(makeFolderOf(failed + QStringLiteral("/data/one.dat")));
        // Declared after directory and therefore destroyed first: the file is closed before the
        // removal, which matters on platforms that refuse to delete open files.
        QFile file(failed + QStringLiteral("/data/one.dat"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(QFileInfo::exists(failed));
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("jobs/a"))).isDir()); // parents made stay

    const QString kept = root.filePath(QStringLiteral("jobs/b/staging"));
    {
        StagingDirectory directory(kept);
        ASSERT_EQ(directory.make(), StagingRefusal::None);
        directory.keep();
    }
    EXPECT_TRUE(QFileInfo(kept).isDir());
    {
        // Its make is refused, so its destructor must leave the directory of the earlier run in
        // place.
        StagingDirectory again(kept);
        EXPECT_EQ(again.make(), StagingRefusal::StagingExists);
    }
    EXPECT_TRUE(QFileInfo(kept).isDir());
}

// Refusals recorded from several threads in any order leave the one placed first, with its detail.
TEST(FirstRefusalTest, TheLowestPlaceWinsWhateverTheOrderOfRecording) {
    for (int round = 0; round < 20; ++round) {
        FirstRefusal first;
        std::latch start(4);
        std::vector<std::thread> workers;
        for (int worker = 0; worker < 4; ++worker)
            workers.emplace_back([&, worker] {
                start.arrive_and_wait();
                // The workers share out entries 0 to 39 without overlap: worker 0 takes 3, 7, up
                // to 39, and worker 3 takes 0, 4, up to 36. The lowest place thus belongs to the
                // thread started last.
                for (int entry = 3 - worker; entry < 40; entry += 4)
                    if (!first.isBefore(FirstRefusal::dataPlace(entry)))
                        first.record(FirstRefusal::dataPlace(entry), StagingRefusal::ContentMismatch,
                                     QString::number(entry));
            });
        for (std::thread &worker : workers)
            worker.join();
        // Recorded last but placed first, so it must replace both the rule and the detail left by
        // entry 0's data, here with an empty detail.
        first.record(FirstRefusal::headerPlace(0), StagingRefusal::PathNotListed); // before entry 0's data
        EXPECT_EQ(first.rule(), StagingRefusal::PathNotListed);
        EXPECT_TRUE(first.detail().isEmpty());
        first.record(FirstRefusal::dataPlace(0), StagingRefusal::SaveFailed, QStringLiteral("late"));
        EXPECT_EQ(first.rule(), StagingRefusal::PathNotListed);
    }
    FirstRefusal entries;
    entries.record(FirstRefusal::dataPlace(7), StagingRefusal::FrameDamaged, QStringLiteral("7"));
    // Place 2 displaces 7, and the later record for 5 changes nothing.
    entries.record(FirstRefusal::dataPlace(2), StagingRefusal::ContentMismatch, QStringLiteral("2"));
    entries.record(FirstRefusal::dataPlace(5), StagingRefusal::SaveFailed, QStringLiteral("5"));
    EXPECT_EQ(entries.rule(), StagingRefusal::ContentMismatch);
    EXPECT_EQ(entries.detail(), QStringLiteral("2"));
    EXPECT_TRUE(entries.isBefore(FirstRefusal::dataPlace(3)));
    // The comparison is strict: a refusal is not before its own place.
    EXPECT_FALSE(entries.isBefore(FirstRefusal::dataPlace(2)));
}

} // namespace
} // namespace updater
