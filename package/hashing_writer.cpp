#include "package/hashing_writer.h"

#include <zlib.h>

#include <cassert>
#include <utility>

namespace updater {

void HashingWriter::absorb(Content &content, const char *chunk, qint64 size) {
    content.hash.update(chunk, std::size_t(size));
    if (content.withAdler32)
        content.adler32 = std::uint32_t(
            adler32_z(content.adler32, reinterpret_cast<const Bytef *>(chunk), std::size_t(size)));
    if (!content.file || !content.written) return;
    // Flushed at once, so that finish has no buffered bytes left to write.
    content.written = content.file->write(chunk, size) == size && content.file->flush();
}

HashingWriter::HashingWriter()
    : buffers_(new char[kBuffers * kChunkSize]), content_(std::make_unique<Content>()),
      worker_([this] { run(); }) {}

HashingWriter::~HashingWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    submitted_.notify_one();
    worker_.join(); // the worker finishes what is pending before it ends
}

void HashingWriter::begin(std::unique_ptr<QFileDevice> file, qint64 expectedSize, Sums sums) {
    std::unique_lock lock(mutex_);
    // Normally finish has already waited; this keeps the previous content the worker's until it is done
    // even for a caller that skips finish.
    taken_.wait(lock, [this] { return pending_ == 0; });
    content_ = std::make_unique<Content>();
    content_->file = std::move(file);
    content_->withAdler32 = sums == Sums::Sha256AndAdler32;
    // Content of one chunk at most gains nothing from the worker: the caller would only wait for it.
    inline_ = expectedSize <= kChunkSize;
}

char *HashingWriter::nextBuffer() {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [this] { return pending_ < kBuffers; });
    return buffers_.get() + next_ * kChunkSize;
}

void HashingWriter::submit(qint64 size) {
    assert(size >= 0 && size <= kChunkSize);
    if (inline_) { // no chunk is pending: the buffer and the content are the caller's
        absorb(*content_, buffers_.get() + next_ * kChunkSize, size);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        assert(pending_ < kBuffers);
        sizes_[next_] = size;
        next_ = (next_ + 1) % kBuffers;
        ++pending_;
    }
    submitted_.notify_one();
}

HashingWriter::Result HashingWriter::finish() {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [this] { return pending_ == 0; });
    Result result;
    result.sha256 = content_->hash.finish();
    result.adler32 = content_->adler32;
    result.written = content_->written && content_->file && content_->file->flush();
    result.file = std::move(content_->file);
    return result;
}

void HashingWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        submitted_.wait(lock, [this] { return stopping_ || pending_ > 0; });
        if (pending_ == 0) return; // stopping, and nothing is left to do
        const char *chunk = buffers_.get() + oldest_ * kChunkSize;
        const qint64 size = sizes_[oldest_];
        Content &content = *content_;
        // The chunk and the content are the worker's until it reports the chunk done: the caller touches
        // neither the buffer (it is pending) nor the content (finish and begin wait for no pending chunk).
        lock.unlock();
        absorb(content, chunk, size);
        lock.lock();
        oldest_ = (oldest_ + 1) % kBuffers;
        --pending_;
        taken_.notify_all();
    }
}

} // namespace updater
