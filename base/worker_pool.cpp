#include "base/worker_pool.h"

#include <QThread>

#include <algorithm>
#include <thread>
#include <vector>

namespace updater {

int workerCount() {
    // Qt asks the scheduler which processors this process may use, not merely how many the machine has.
    return std::clamp(QThread::idealThreadCount(), 1, kMaxWorkers);
}

void runOnWorkers(int count, const std::function<void(int worker)> &work) {
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(std::max(count - 1, 0)));
    for (int worker = 1; worker < count; ++worker)
        threads.emplace_back(work, worker);
    work(0);
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace updater
