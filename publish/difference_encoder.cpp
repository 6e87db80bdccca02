#include "publish/difference_encoder.h"

#include "package/delta_format.h"
#include "package/difference_model.h"

#include <QtEndian>

#include <cstdint>

namespace updater {

namespace {

// The binary range coder whose decoder is staging's (package/diff_application.cpp): 32-bit range, a
// 33-bit low with its carry, and the byte before a run of 0xff bytes held back until the carry is known.
class RangeEncoder {
  public:
    explicit RangeEncoder(QByteArray &out) : out_(out) {}

    void encode(int bit, int probabilityOfOne) {
        const std::uint32_t bound = (range_ >> 12) * std::uint32_t(probabilityOfOne);
        if (bit) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shiftLow();
        }
    }

    // The last bytes: exactly those the decoder reads after the last decision.
    void flush() {
        for (int i = 0; i < 5; ++i)
            shiftLow();
    }

  private:
    void shiftLow() {
        if (low_ < 0xff000000u || low_ >= (std::uint64_t(1) << 32)) {
            const auto carry = uchar(low_ >> 32);
            uchar held = cache_;
            do {
                out_.append(char(uchar(held + carry)));
                held = 0xff;
            } while (--pending_ != 0);
            cache_ = uchar(low_ >> 24);
        }
        ++pending_;
        low_ = (low_ & 0x00ffffffu) << 8;
    }

    QByteArray &out_;
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xffffffffu;
    uchar cache_ = 0;
    std::uint64_t pending_ = 1;
};

} // namespace

QByteArray encodeModelledDifference(QByteArrayView old, const BinaryDiff &diff) {
    QByteArray out;
    out.reserve(diff.difference.size() / 16 + 16);
    RangeEncoder encoder(out);
    DifferenceModel model;
    const auto *oldBytes = reinterpret_cast<const uchar *>(old.data());
    const auto *difference = reinterpret_cast<const uchar *>(diff.difference.constData());
    qint64 position = 0;
    qint64 at = 0;
    for (qsizetype i = 0; i + kDiffInstructionSize <= diff.control.size(); i += kDiffInstructionSize) {
        const char *const fields = diff.control.constData() + i;
        const qint64 copy = qFromBigEndian<qint64>(fields);
        const qint64 seek = qFromBigEndian<qint64>(fields + 16);
        for (qint64 k = 0; k < copy; ++k) {
            const uchar value = difference[at + k];
            model.startByte(oldBytes[position + k]);
            // "Not zero", then the bits from the highest.
            int node = 0;
            do {
                const int bit = node == 0 ? (value != 0) : (value >> (8 - node)) & 1;
                encoder.encode(bit, model.predict());
                model.update(bit);
                ++node;
            } while (!model.byteDone());
        }
        at += copy;
        position += copy + seek;
    }
    encoder.flush();
    return out;
}

} // namespace updater
