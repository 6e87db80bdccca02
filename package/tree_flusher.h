#pragma once
// Makes a tree that is being written durable on disk while the writing goes on. Files are handed over as
// they get their final names, and a thread of its own flushes them in batches (platform
// flushFilesToDisk) each time another kBatchBytes of content has come in, so that the disk works
// alongside the writer instead of after it. finish flushes whatever is left and says whether every flush
// succeeded: only then is the whole tree known to be on disk.

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updater {

class TreeFlusher {
  public:
    static constexpr qint64 kBatchBytes = 64 * 1024 * 1024;

    // Flushes a batch of files to disk; true when every one of them is on disk.
    using Flush = std::function<bool(const std::vector<std::string> &paths)>;

    // flush is the platform's flushFilesToDisk unless a test watches the batches.
    explicit TreeFlusher(Flush flush = {});
    // Without finish: waits for a batch under way and leaves the rest unflushed (the tree is given up).
    ~TreeFlusher();
    TreeFlusher(const TreeFlusher &) = delete;
    TreeFlusher &operator=(const TreeFlusher &) = delete;

    // A file just written in full, with the size of its content.
    void add(std::string path, qint64 bytes);

    // Flushes the files not yet flushed and waits for it. True when every file handed over is on disk.
    // Called once; nothing may be added after it.
    [[nodiscard]] bool finish();

  private:
    void run();

    const Flush flush_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> waiting_; // handed over, not yet in a batch
    qint64 waitingBytes_ = 0;
    bool finishing_ = false; // flush what is waiting, then end
    bool givingUp_ = false;  // end without flushing what is waiting
    bool flushed_ = true;    // every batch so far was flushed

    std::thread worker_; // last: started once everything above exists
};

} // namespace updater
