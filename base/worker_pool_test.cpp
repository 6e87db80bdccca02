/*
 * Runs the pool with real threads and records, from inside the work function, which indexes ran
 * and on which threads, then checks the records once the call has returned.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace updater {
namespace {

TEST(WorkerPool, EveryWorkerRunsOnceAndTheFirstIsTheCaller) {
    for (const int count : {1, 2, 5}) {
        std::mutex mutex;
        std::vector<int> seen;
        std::set<std::thread::id> threads;
        std::thread::id first;
        runOnWorkers(count, [&](int worker) {
            // Workers run this at the same time, and the vector, the set and first are all shared
            // between them.
            const std::lock_guard lock(mutex);
            seen.push_back(worker);
            threads.insert(std::this_thread::get_id());
            if (worker == 0) first = std::this_thread::get_id();
        });
        // Workers take the lock in no fixed order; sorted, count 5 must give 0, 1, 2, 3, 4, so a
        // skipped or repeated index shows.
        std::sort(seen.begin(), seen.end());
        std::vector<int> expected(std::size_t(count), 0);
        for (int worker = 0; worker < count; ++worker)
            expected[std::size_t(worker)] = worker;
        EXPECT_EQ(seen, expected) << count;
        EXPECT_EQ(threads.size(), std::size_t(count)) << "one thread per worker";
        EXPECT_EQ(first, std::this_thread::get_id());
    }
}

TEST(WorkerPool, NoWorkersMeansTheCallerAlone) {
    int calls = 0;
    // The counter needs no lock, since a count of 0 is raised to 1 and starts no thread.
    runOnWorkers(0, [&](int worker) {
        EXPECT_EQ(worker, 0);
        ++calls;
    });
    EXPECT_EQ(calls, 1);
}

TEST(WorkerPool, CountIsWithinItsBounds) {
    EXPECT_GE(workerCount(), 1);
    EXPECT_LE(workerCount(), kMaxWorkers);
}

} // namespace
} // namespace updater
