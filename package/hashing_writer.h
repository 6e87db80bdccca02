#pragma once
// Hashes a stream of content with SHA-256 (and Adler-32 when asked) and writes it to a file on a thread of
// its own, so that the caller can produce the next chunk (unpack it, for staging) while the last one is
// hashed and written. Chunks pass through a fixed ring of buffers and are taken strictly in order: memory
// does not grow with the content, and a caller that produces faster than the content is hashed and written
// waits for a free buffer.
//
// One content at a time: begin, then any number of nextBuffer/submit pairs, then finish. The file belongs
// to the writer from begin until finish hands it back, so no early return of the caller can destroy it
// while a write is still under way; destroying the writer waits for the chunks in flight first.

#include "base/platform.h"

#include <QFileDevice>
#include <QtGlobal>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace updater {

class HashingWriter {
  public:
    static constexpr qint64 kChunkSize = 128 * 1024;

    HashingWriter();
    ~HashingWriter();
    HashingWriter(const HashingWriter &) = delete;
    HashingWriter &operator=(const HashingWriter &) = delete;

    // What a content is summed with besides SHA-256: Adler-32 too, for a zlib stream's own check.
    enum class Sums { Sha256, Sha256AndAdler32 };

    // Starts a new content, written to file unless it is null (then the content is only hashed). Content
    // expected to fit in one chunk is hashed and written on the caller's thread as it is submitted: handing
    // it over would only make the caller wait for the worker. The expected size is a hint; any amount of
    // content is handled correctly either way.
    void begin(std::unique_ptr<QFileDevice> file, qint64 expectedSize, Sums sums);

    // A buffer of kChunkSize bytes for the next chunk; waits while every buffer is still in use.
    char *nextBuffer();

    // Hands over the first size bytes (0 to kChunkSize) of the buffer that nextBuffer returned last.
    void submit(qint64 size);

    struct Result {
        std::array<std::uint8_t, 32> sha256{};
        std::uint32_t adler32 = 1;         // as zlib computes it; 1 for empty content or without it
        bool written = false;              // every chunk reached the file (false without a file)
        std::unique_ptr<QFileDevice> file; // the file given to begin, back to the caller
    };

    // Waits until every chunk submitted since begin has been hashed and written.
    Result finish();

  private:
    static constexpr int kBuffers = 3; // enough for the unpacker to stay a chunk or two ahead

    struct Content;
    static void absorb(Content &content, const char *chunk, qint64 size);
    void run();

    std::mutex mutex_;
    std::condition_variable submitted_; // a chunk waits, or the writer is stopping
    std::condition_variable taken_;     // a chunk has been hashed and written
    int oldest_ = 0;                    // the buffer of the oldest chunk not yet done
    int pending_ = 0;                   // chunks submitted and not yet done, the one in hand included
    int next_ = 0;                      // the buffer nextBuffer hands out
    bool stopping_ = false;
    bool inline_ = false; // this content is absorbed on the caller's thread; set only while none is pending

    struct Content {
        platform::Sha256 hash;
        std::uint32_t adler32 = 1;
        bool withAdler32 = true;
        std::unique_ptr<QFileDevice> file;
        bool written = true;
    };
    // Touched by the worker only while chunks are pending, by the caller only while none are.
    std::unique_ptr<char[]> buffers_;
    std::array<qint64, kBuffers> sizes_{};
    std::unique_ptr<Content> content_;

    std::thread worker_; // last: started once everything above exists
};

} // namespace updater
