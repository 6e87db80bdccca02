/*
 * Rebuilds one entry's content from a base and three streams stored back to back in the delta.
 * Each control instruction takes copy bytes of difference added to the base, then extra bytes as
 * they stand, then moves the base position by seek. FrameStream feeds zstd, while ModelledStream
 * runs a binary range decoder on DifferenceModel's predictions; both go through start, read and
 * finish. Both seek before each file read, so they can share one QFile. applyDiff returns the
 * first refusal it meets, by which time earlier chunks may already have been submitted.
 */
#include "package/diff_application.h"

#include "package/delta_format.h"
#include "package/difference_model.h"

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
    // Creation can fail and leave this null; start checks for that before the decoder is used.
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder{ZSTD_createDCtx()};
    std::unique_ptr<char[]> input{new char[kInputSize]};
    QFile *file = nullptr;
    qint64 next = 0; // where the next input comes from in the file
    qint64 end = 0;  // where the frame's data ends
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool ended = false; // the decoder has said that the frame is complete
};

FrameStream::FrameStream() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
FrameStream::~FrameStream() = default;

StagingRefusal FrameStream::start(QFile &file, qint64 offset, qint64 size, int windowLog) {
    State &s = *state_;
    s.file = &file;
    s.next = offset;
    s.end = offset + size;
    // An empty input makes the first read fetch from offset.
    s.in = ZSTD_inBuffer{s.input.get(), 0, 0};
    s.ended = false;
    ZSTD_DCtx *const decoder = s.decoder.get();
    // The context keeps its parameters and any half-decoded frame between uses. The reset must
    // come before the window limit is set, or it would undo it.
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
            // A frame of 100000 bytes is fetched as 65536 and then 34464.
            const qint64 count = std::min(kInputSize, s.end - s.next);
            if (!s.file->seek(s.next) || s.file->read(s.input.get(), count) != count)
                return StagingRefusal::StoredDataPastEndOfFile; // the file shrank since it was checked
            s.next += count;
            s.in = ZSTD_inBuffer{s.input.get(), size_t(count), 0};
        }
        // Only the unfilled rest of output is offered, so repeated calls append.
        ZSTD_outBuffer out{output + got, size_t(wanted - got), 0};
        const size_t status = ZSTD_decompressStream(s.decoder.get(), &out, &s.in);
        if (ZSTD_isError(status))
            return ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge
                       ? StagingRefusal::WindowTooLarge
                       : StagingRefusal::FrameDamaged;
        got += qint64(out.pos);
        // Zero means the frame is decoded and fully flushed. Stopping here keeps a later read from
        // starting on whatever follows as a new frame; it returns got = 0 instead.
        if (status == 0) s.ended = true;
    }
    return StagingRefusal::None;
}

StagingRefusal FrameStream::finish() {
    State &s = *state_;
    if (!s.ended) {
        // The content may have been used up exactly with the frame's end not yet seen.
        char probe = 0;
        // One byte is asked for because a read of zero bytes would not enter the loop, and the
        // decoder would never reach the frame's end.
        qint64 got = 0;
        if (const StagingRefusal refused = read(&probe, 1, got); refused != StagingRefusal::None)
            return refused;
        if (got != 0) return StagingRefusal::DiffInstructionInvalid; // content no instruction uses
    }
    // Leftover bytes can be in the input buffer or not yet fetched from the file, so both are
    // checked.
    if (s.in.pos != s.in.size || s.next != s.end) return StagingRefusal::BytesAfterFrame;
    return StagingRefusal::None;
}

struct ModelledStream::State {
    std::unique_ptr<DifferenceModel> model;
    std::unique_ptr<uchar[]> input{new uchar[kInputSize]};
    QFile *file = nullptr;
    qint64 next = 0;     // where the next input comes from in the file
    qint64 end = 0;      // where the stream ends
    qint64 at = 0;       // in input
    qint64 held = 0;     // bytes in input
    bool short_ = false; // the decoder needed a byte past the stream's end
    bool unreadable = false;
    std::uint32_t range = 0xffffffffu;
    std::uint32_t code = 0;

    // Failure is reported through the flags, since the 0 returned is also a valid byte. Callers
    // must look at short_ and unreadable before they trust what they decoded.
    uchar nextByte() {
        if (at == held) {
            if (next == end) {
                short_ = true;
                return 0;
            }
            const qint64 count = std::min(kInputSize, end - next);
            if (!file->seek(next) || file->read(reinterpret_cast<char *>(input.get()), count) != count) {
                unreadable = true;
                return 0;
            }
            next += count;
            at = 0;
            held = count;
        }
        return input[at++];
    }
};

ModelledStream::ModelledStream() : state_(std::make_unique<State>()) {}
ModelledStream::~ModelledStream() = default;

StagingRefusal ModelledStream::start(QFile &file, qint64 offset, qint64 size) {
    State &s = *state_;
    // Predictions depend on everything the model has learned, so each stream starts with an
    // untrained one.
    s.model = std::make_unique<DifferenceModel>();
    s.file = &file;
    s.next = offset;
    s.end = offset + size;
    s.at = s.held = 0;
    s.short_ = s.unreadable = false;
    s.range = 0xffffffffu;
    s.code = 0;
    // The coder's first byte is always zero; then the code's four bytes.
    if (s.nextByte() != 0)
        return s.unreadable ? StagingRefusal::StoredDataPastEndOfFile : StagingRefusal::FrameDamaged;
    for (int i = 0; i < 4; ++i)
        s.code = (s.code << 8) | s.nextByte();
    if (s.unreadable) return StagingRefusal::StoredDataPastEndOfFile;
    // An empty stream is caught here: nextByte gives 0 for the missing first byte, which passes
    // the test for zero, but sets short_.
    if (s.short_) return StagingRefusal::FrameDamaged;
    return StagingRefusal::None;
}

StagingRefusal ModelledStream::read(char *output, const uchar *old, qint64 count) {
    State &s = *state_;
    DifferenceModel &model = *s.model;
    for (qint64 i = 0; i < count; ++i) {
        model.startByte(old[i]);
        do {
            // Splits the range in proportion to the prediction, the lower part standing for a one.
            // With range 0xffffffff and a prediction of 2048, bound is 1048575 * 2048 =
            // 2147481600. The shift comes first so that the product fits 32 bits.
            const std::uint32_t bound = (s.range >> 12) * std::uint32_t(model.predict());
            int bit = 0;
            if (s.code < bound) {
                s.range = bound;
                bit = 1;
            } else {
                s.code -= bound;
                s.range -= bound;
            }
            // Keeps range at 2^24 or more, so that the next bound is at least 4096 and neither
            // part is empty. A range of 0x1000 takes two bytes to become 0x10000000.
            while (s.range < (1u << 24)) {
                s.range <<= 8;
                s.code = (s.code << 8) | s.nextByte();
            }
            model.update(bit);
        } while (!model.byteDone());
        output[i] = char(model.byte());
        // Checking once per byte is enough, because a byte ends after at most nine decisions even
        // when the input has run out.
        if (s.short_ || s.unreadable) break;
    }
    if (s.unreadable) return StagingRefusal::StoredDataPastEndOfFile; // the file shrank since it was checked
    if (s.short_) return StagingRefusal::FrameDamaged; // the stream needs bytes that are not there
    return StagingRefusal::None;
}

StagingRefusal ModelledStream::finish() {
    const State &s = *state_;
    // The encoder's flush leaves exactly the bytes the decoder reads: any more were never decoded.
    if (s.at != s.held || s.next != s.end) return StagingRefusal::BytesAfterFrame;
    return StagingRefusal::None;
}

StagingRefusal applyDiff(QFile &delta, const DeltaEntry &entry, const uchar *base, qint64 baseSize,
                         int windowLog, DiffStreams &streams, const DiffOutput &output) {
    // With dataOffset 1000, controlSize 40, differenceSize 300 and dataSize 500, control starts at
    // 1000, difference at 1040, and extra at 1340 with the remaining 160 bytes.
    const qint64 controlAt = entry.dataOffset;
    const qint64 differenceAt = controlAt + entry.controlSize;
    const qint64 extraAt = differenceAt + entry.differenceSize;
    const qint64 extraSize = entry.dataSize - entry.controlSize - entry.differenceSize;
    const bool modelled = entry.differenceCoding == DifferenceCoding::Modelled;
    // A null stream stands for the modelled difference, which has no window limit. All three start
    // before the first instruction because instructions draw on them in turn.
    for (const auto &[stream, offset, size] :
         {std::tuple{&streams.control, controlAt, entry.controlSize},
          std::tuple{modelled ? nullptr : &streams.difference, differenceAt, entry.differenceSize},
          std::tuple{&streams.extra, extraAt, extraSize}})
        if (const StagingRefusal refused = stream ? stream->start(delta, offset, size, windowLog)
                                                  : streams.modelledDifference.start(delta, offset, size);
            refused != StagingRefusal::None)
            return refused;

    qint64 produced = 0;
    qint64 position = 0; // in the base, always within 0..baseSize
    // Moves count bytes from stream through the output, adding the base's bytes when given (the modelled
    // difference, when stream is null, reads them too).
    const auto pass = [&](FrameStream *stream, qint64 count, const uchar *added) {
        while (count > 0) {
            char *const buffer = output.nextBuffer();
            const qint64 part = std::min(count, output.chunkSize);
            // The modelled read reports no count, as it either fills the part or refuses, so got
            // is preset to pass the check below.
            qint64 got = part;
            if (const StagingRefusal refused = stream ? stream->read(buffer, part, got)
                                                      : streams.modelledDifference.read(buffer, added, part);
                refused != StagingRefusal::None)
                return refused;
            if (got != part) return StagingRefusal::DiffInstructionInvalid; // the stream ends too soon
            if (added) {
                // The sum wraps modulo 256: a difference of 250 on a base byte of 10 gives 4.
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
        // The control stream ended on an instruction boundary, which is the normal way out of the
        // loop.
        if (got == 0) break;
        if (got != kDiffInstructionSize) return StagingRefusal::DiffInstructionInvalid;
        const qint64 copy = qFromBigEndian<qint64>(fields);
        const qint64 extra = qFromBigEndian<qint64>(fields + 8);
        const qint64 seek = qFromBigEndian<qint64>(fields + 16);
        const qint64 room = entry.expandedSize - produced;
        // Each bound is compared in a form that cannot overflow, whatever the fields hold.
        if (copy < 0 || extra < 0 || copy > room || extra > room - copy || copy > baseSize - position)
            return StagingRefusal::DiffInstructionInvalid;
        if (const StagingRefusal refused =
                pass(modelled ? nullptr : &streams.difference, copy, base ? base + position : nullptr);
            refused != StagingRefusal::None)
            return refused;
        // Moved before seek is checked, so seek counts from the end of the copied range.
        position += copy;
        if (const StagingRefusal refused = pass(&streams.extra, extra, nullptr);
            refused != StagingRefusal::None)
            return refused;
        produced += copy + extra;
        // With baseSize 100 and position 60, seek may be -60 to 40. Landing exactly on baseSize is
        // allowed, but the next copy must then be 0.
        if (seek < -position || seek > baseSize - position) return StagingRefusal::DiffInstructionInvalid;
        position += seek;
    }
    for (FrameStream *stream : {&streams.control, modelled ? nullptr : &streams.difference, &streams.extra})
        if (const StagingRefusal refused = stream ? stream->finish() : streams.modelledDifference.finish();
            refused != StagingRefusal::None)
            return refused;
    // Only too little output can show up here, since each instruction was held to the room left.
    if (produced != entry.expandedSize) return StagingRefusal::FrameSizeMismatch;
    return StagingRefusal::None;
}

} // namespace updater
