#pragma once
// The context model and range coder of a diff entry's "modelled" difference stream (package/delta_format.h),
// shared by the publisher's encoder (publish/difference_encoder.h) and staging's decoder, which must make
// the very same predictions bit for bit: everything here is integer arithmetic on fixed-size tables, with
// no floating point and nothing that depends on the platform.
//
// A difference byte is the new byte minus the old byte at the same place, so the difference of code whose
// addresses moved is mostly zeros with a few bytes of every displacement changed. Which bytes change, and
// by how much, is predicted far better from the old file's bytes at and before the place (the instruction
// being patched) than from the difference stream alone, which is all a general compressor sees. Each byte
// is one binary decision "not zero", then, if not, its eight bits from the highest; each decision is the
// logistic mix of a few adaptive predictions, each looked up by its own context:
//   - the old bytes at and before the place, the distance since the last byte that was not zero;
//   - the old bytes, hashed with which of the last bytes were zero;
//   - for a byte's bits: the previous difference bytes, and the last byte that was not zero.
// Memory is the fixed tables (kModelTableBits), whatever the stream holds.

#include <QtGlobal>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace updater {

// Each prediction table holds 2^kModelTableBits probabilities of 16 bits.
inline constexpr int kModelTableBits = 20;

class DifferenceModel {
  public:
    DifferenceModel();

    // The probability (1..4095 of 4096) that the next decision is a one; the byte's old value must have
    // been given first through startByte for its first decision.
    void startByte(uchar old);
    int predict();
    // The decision made; moves on to the byte's next decision, or to the next byte.
    void update(int bit);
    // Whether the decisions since startByte make a whole byte, and which.
    bool byteDone() const { return done_; }
    uchar byte() const { return value_; }

  private:
    static constexpr int kInputs = 4; // three predictions and a bias
    struct Mixer {
        std::vector<std::int32_t> weights;
        std::array<int, kInputs> inputs{};
        int selected = 0;
        int probability = 2048;
        explicit Mixer(int sets);
        int mix(int set);
        void learn(int bit);
    };

    std::vector<std::uint16_t> tables_[kInputs - 1];
    std::uint16_t *slots_[kInputs - 1] = {};
    Mixer zeroMixer_;
    Mixer bitMixer_;
    // The history the contexts are made of.
    std::uint32_t oldBytes_ = 0;    // the old bytes of the last four places, the current one lowest
    std::uint32_t zeroHistory_ = 0; // one bit per earlier byte: not zero
    std::uint32_t previous_ = 0;    // the last two difference bytes, the latest lowest
    int sinceNonZero_ = 0;
    uchar lastNonZero_ = 0;
    // The byte being decided.
    int node_ = 0; // 0: the "not zero" decision; else 1..255, the bits decided so far behind a leading 1
    bool done_ = false;
    uchar value_ = 0;

    void lookUp();
};

} // namespace updater
