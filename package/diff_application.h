#pragma once
// Applies a delta's "diff" entry (package/delta_format.h) as a stream: its control, difference and extra
// frames are decoded a chunk at a time, each through a decoder of bounded window, and the output goes out
// in chunks as it is made. Memory is the caller's mapping of the base and fixed buffers, whatever the entry
// says; every instruction is checked against the base, the streams and the unpacked size before a byte of
// it is made.

#include "package/delta_reader.h"

#include <QtGlobal>

#include <functional>
#include <memory>

class QFile;

namespace updater {

// One zstd frame held in a file at [offset, offset + size), decoded on demand. Reusable, one frame at a time.
class FrameStream {
  public:
    FrameStream();
    ~FrameStream();
    FrameStream(const FrameStream &) = delete;
    FrameStream &operator=(const FrameStream &) = delete;

    // The file must stay open while the frame is read; other readers may move its position in between.
    StagingRefusal start(QFile &file, qint64 offset, qint64 size, int windowLog);
    // Exactly wanted bytes unless the frame ends first (got then says how many).
    StagingRefusal read(char *output, qint64 wanted, qint64 &got);
    // The frame has no more content and ends exactly where its data does.
    StagingRefusal finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A "modelled" difference stream (package/difference_model.h) held in a file at [offset, offset + size),
// decoded on demand: each byte is decoded with the old byte at its place, which the caller gives. Reusable,
// one stream at a time; its model's tables are made once.
class ModelledStream {
  public:
    ModelledStream();
    ~ModelledStream();
    ModelledStream(const ModelledStream &) = delete;
    ModelledStream &operator=(const ModelledStream &) = delete;

    StagingRefusal start(QFile &file, qint64 offset, qint64 size);
    // count bytes into output, old[i] being the old byte at the place of output[i].
    StagingRefusal read(char *output, const uchar *old, qint64 count);
    // Every byte of the stream has been read by the decoder: no more, no fewer.
    StagingRefusal finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where applied bytes go: a buffer for the next chunk (at least chunkSize bytes), and handing its first
// bytes over.
struct DiffOutput {
    qint64 chunkSize = 0;
    std::function<char *()> nextBuffer;
    std::function<void(const char *, qint64)> submit;
};

// The three streams, kept between entries so that their decoders and buffers are made once.
struct DiffStreams {
    FrameStream control;
    FrameStream difference;
    ModelledStream modelledDifference;
    FrameStream extra;
};

// Makes the entry's content from base (baseSize bytes) into output; at most entry.expandedSize bytes go out.
StagingRefusal applyDiff(QFile &delta, const DeltaEntry &entry, const uchar *base, qint64 baseSize,
                         int windowLog, DiffStreams &streams, const DiffOutput &output);

} // namespace updater
