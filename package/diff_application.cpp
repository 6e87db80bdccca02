#include "package/diff_application.h"

#include "package/delta_format.h"

#include <QFile>
#include <QtEndian>

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

namespace updater {

namespace {

constexpr qint64 kInputSize = 64 * 1024;

struct DecoderDeleter {
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

} // namespace

struct FrameStream::State {
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder{ZSTD_createDCtx()};
    std::unique_ptr<char[]> input{new char[kInputSize]};
    QFile *file = nullptr;
    qint64 next = 0; // where the next input comes from in the file
    qint64 end = 0;  // where the frame's data ends
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool ended = false; // the decoder has said that the frame is complete
};

FrameStream::FrameStream() : state_(std::make_unique<State>()) {}
FrameStream::~FrameStream() = default;

StagingRefusal FrameStream::start(QFile &file, qint64 offset, qint64 size, int windowLog) {
    State &s = *state_;
    s.file = &file;
    s.next = offset;
    s.end = offset + size;
    s.in = ZSTD_inBuffer{s.input.get(), 0, 0};
    s.ended = false;
    ZSTD_DCtx *const decoder = s.decoder.get();
    if (!decoder || ZSTD_isError(ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, windowLog)))
        return StagingRefusal::FrameDamaged;
    return StagingRefusal::None;
}

StagingRefusal FrameStream::read(char *output, qint64 wanted, qint64 &got) {
    State &s = *state_;
    got = 0;
    while (got < wanted && !s.ended) {
        if (s.in.pos == s.in.size) {
            if (s.next == s.end)
                return StagingRefusal::FrameDamaged; // the frame needs input that is not there
            const qint64 count = std::min(kInputSize, s.end - s.next);
            if (!s.file->seek(s.next) || s.file->read(s.input.get(), count) != count)
                return StagingRefusal::StoredDataPastEndOfFile; // the file shrank since it was checked
            s.next += count;
            s.in = ZSTD_inBuffer{s.input.get(), size_t(count), 0};
        }
        ZSTD_outBuffer out{output + got, size_t(wanted - got), 0};
        const size_t status = ZSTD_decompressStream(s.decoder.get(), &out, &s.in);
        if (ZSTD_isError(status))
            return ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge
                       ? StagingRefusal::WindowTooLarge
                       : StagingRefusal::FrameDamaged;
        got += qint64(out.pos);
        if (status == 0) s.ended = true;
    }
    return StagingRefusal::None;
}

StagingRefusal FrameStream::finish() {
    State &s = *state_;
    if (!s.ended) {
        // The content may have been used up exactly with the frame's end not yet seen.
        char probe = 0;
        qint64 got = 0;
        if (const StagingRefusal refused = read(&probe, 1, got); refused != StagingRefusal::None)
            return refused;
        if (got != 0) return StagingRefusal::DiffInstructionInvalid; // content no instruction uses
    }
    if (s.in.pos != s.in.size || s.next != s.end) return StagingRefusal::BytesAfterFrame;
    return StagingRefusal::None;
}

StagingRefusal applyDiff(QFile &delta, const DeltaEntry &entry, const uchar *base, qint64 baseSize,
                         int windowLog, DiffStreams &streams, const DiffOutput &output) {
    const qint64 controlAt = entry.dataOffset;
    const qint64 differenceAt = controlAt + entry.controlSize;
    const qint64 extraAt = differenceAt + entry.differenceSize;
    const qint64 extraSize = entry.dataSize - entry.controlSize - entry.differenceSize;
    for (const auto &[stream, offset, size] :
         {std::tuple{&streams.control, controlAt, entry.controlSize},
          std::tuple{&streams.difference, differenceAt, entry.differenceSize},
          std::tuple{&streams.extra, extraAt, extraSize}})
        if (const StagingRefusal refused = stream->start(delta, offset, size, windowLog);
            refused != StagingRefusal::None)
            return refused;

    qint64 produced = 0;
    qint64 position = 0; // in the base, always within 0..baseSize
    // Moves count bytes from stream through the output, adding the base's bytes when given.
    const auto pass = [&](FrameStream &stream, qint64 count, const uchar *added) {
        while (count > 0) {
            char *const buffer = output.nextBuffer();
            const qint64 part = std::min(count, output.chunkSize);
            qint64 got = 0;
            if (const StagingRefusal refused = stream.read(buffer, part, got);
                refused != StagingRefusal::None)
                return refused;
            if (got != part) return StagingRefusal::DiffInstructionInvalid; // the stream ends too soon
            if (added) {
                for (qint64 i = 0; i < part; ++i)
                    buffer[i] = char(uchar(buffer[i]) + added[i]);
                added += part;
            }
            output.submit(buffer, part);
            count -= part;
        }
        return StagingRefusal::None;
    };
    for (;;) {
        char fields[kDiffInstructionSize];
        qint64 got = 0;
        if (const StagingRefusal refused = streams.control.read(fields, kDiffInstructionSize, got);
            refused != StagingRefusal::None)
            return refused;
        if (got == 0) break;
        if (got != kDiffInstructionSize) return StagingRefusal::DiffInstructionInvalid;
        const qint64 copy = qFromBigEndian<qint64>(fields);
        const qint64 extra = qFromBigEndian<qint64>(fields + 8);
        const qint64 seek = qFromBigEndian<qint64>(fields + 16);
        const qint64 room = entry.expandedSize - produced;
        // Each bound is compared in a form that cannot overflow, whatever the fields hold.
        if (copy < 0 || extra < 0 || copy > room || extra > room - copy || copy > baseSize - position)
            return StagingRefusal::DiffInstructionInvalid;
        if (const StagingRefusal refused = pass(streams.difference, copy, base ? base + position : nullptr);
            refused != StagingRefusal::None)
            return refused;
        position += copy;
        if (const StagingRefusal refused = pass(streams.extra, extra, nullptr);
            refused != StagingRefusal::None)
            return refused;
        produced += copy + extra;
        if (seek < -position || seek > baseSize - position) return StagingRefusal::DiffInstructionInvalid;
        position += seek;
    }
    for (FrameStream *stream : {&streams.control, &streams.difference, &streams.extra})
        if (const StagingRefusal refused = stream->finish(); refused != StagingRefusal::None) return refused;
    if (produced != entry.expandedSize) return StagingRefusal::FrameSizeMismatch;
    return StagingRefusal::None;
}

} // namespace updater
