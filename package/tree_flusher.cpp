/*
 * Hands waiting paths to one worker thread, which swaps out the whole list under the mutex and
 * flushes it with the mutex released, so that add need not wait for the disk.
 */
#include "package/tree_flusher.h"

#include "base/platform.h"

#include <utility>

namespace updater {

TreeFlusher::TreeFlusher(Flush flush)
    : flush_(flush ? std::move(flush) : Flush(platform::flushFilesToDisk)), worker_([this] { run(); }) {}

TreeFlusher::~TreeFlusher() {
    // After finish the worker is already joined, and a second join would throw.
    if (!worker_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        givingUp_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void TreeFlusher::add(std::string path, qint64 bytes) {
    bool batchReady = false;
    {
        const std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(path));
        waitingBytes_ += bytes;
        batchReady = waitingBytes_ >= kBatchBytes;
    }
    if (batchReady) wake_.notify_one();
}

bool TreeFlusher::finish() {
    {
        const std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    worker_.join();
    // Needs no lock, since the join ended the only thread that writes it.
    return flushed_;
}

void TreeFlusher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The condition is tested before sleeping, so a wake-up sent during a flush is not lost.
        wake_.wait(lock, [this] { return givingUp_ || finishing_ || waitingBytes_ >= kBatchBytes; });
        if (givingUp_ || (finishing_ && waiting_.empty())) return;
        std::vector<std::string> batch;
        batch.swap(waiting_);
        waitingBytes_ = 0;
        lock.unlock();
        const bool flushed = flush_(batch);
        lock.lock();
        flushed_ = flushed_ && flushed;
    }
}

} // namespace updater
