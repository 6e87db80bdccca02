/*
 * Predicts difference bytes one binary decision at a time and learns from each outcome. A byte
 * goes through startByte, then predict and update in turn until byteDone. lookUp picks a slot in
 * each table and loads the mixer's inputs, predict mixes them, and update trains that same mixer
 * and those slots before moving on. The order matters because learn relies on what mix last
 * stored.
 */
#include "package/difference_model.h"

#include <algorithm>

namespace updater {

namespace {

constexpr std::uint32_t kTableMask = (1u << kModelTableBits) - 1;
constexpr int kRateShift = 4;                // how fast a prediction follows its context
constexpr int kLearningRate = 6;             // how fast a mixer's weights follow the predictions' errors
constexpr std::int32_t kMaxWeight = 1 << 22; // keeps every sum within 64 bits, whatever the input
constexpr int kZeroSets = 16; // the zero decision's mixer weights, by distance since a non-zero byte
constexpr int kBitSets = 256; // a byte's bits' mixer weights, by the bits decided so far

// The logistic function on 12-bit fixed point, from a table of 33 points (integers only, so that every
// platform computes the same).
int squash(int d) {
    static constexpr int kPoints[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                        310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                        3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
    if (d > 2047) return 4095;
    if (d < -2047) return 1;
    // Interpolates between points 128 apart. For d = -1, w is 127 and at is 15, giving (1546 +
    // 2047 * 127 + 64) >> 7 = 2043.
    const int w = d & 127;
    const int at = (d >> 7) + 16;
    return (kPoints[at] * (128 - w) + kPoints[at + 1] * w + 64) >> 7;
}

// Its inverse, on every 12-bit probability.
const std::array<std::int16_t, 4096> &stretchTable() {
    static const std::array<std::int16_t, 4096> table = [] {
        std::array<std::int16_t, 4096> made{};
        int next = 0;
        // Each probability gets the lowest d whose squash reaches it: 2048 maps to 1, as squash(0)
        // is 2047 and squash(1) is 2051.
        for (int d = -2047; d <= 2047; ++d)
            for (const int p = squash(d); next <= p; ++next)
                made[std::size_t(next)] = std::int16_t(d);
        // squash(2047) is 4094, so entry 4095 is still unfilled.
        for (; next < 4096; ++next)
            made[std::size_t(next)] = 2047;
        return made;
    }();
    return table;
}

std::uint32_t hashed(std::uint32_t value, std::uint32_t multiplier) {
    return (value * multiplier) >> 8;
}

} // namespace

// Weights count 65536 as one, so each input starts at about a third.
DifferenceModel::Mixer::Mixer(int sets) : weights(std::size_t(sets) * kInputs, (1 << 16) / 3) {}

int DifferenceModel::Mixer::mix(int set) {
    selected = set * kInputs;
    // A weight of 2^22 times an input of 2047 would not fit 32 bits.
    std::int64_t dot = 0;
    for (int i = 0; i < kInputs; ++i)
        dot += std::int64_t(inputs[std::size_t(i)]) * weights[std::size_t(selected + i)];
    probability = std::clamp(squash(int(std::clamp<std::int64_t>(dot >> 16, -2048, 2048))), 1, 4095);
    return probability;
}

void DifferenceModel::Mixer::learn(int bit) {
    // A one predicted at 1024 gives an error of 3072 * 6 = 18432, which moves the weight of an
    // input of 256 by 4608.
    const int error = ((bit << 12) - probability) * kLearningRate;
    for (int i = 0; i < kInputs; ++i) {
        std::int32_t &weight = weights[std::size_t(selected + i)];
        weight = std::clamp(weight + ((inputs[std::size_t(i)] * error) >> 10), -kMaxWeight, kMaxWeight);
    }
}

DifferenceModel::DifferenceModel() : zeroMixer_(kZeroSets), bitMixer_(kBitSets) {
    for (auto &table : tables_)
        table.assign(std::size_t(1) << kModelTableBits, 2048);
}

void DifferenceModel::startByte(uchar old) {
    oldBytes_ = (oldBytes_ << 8) | old;
    node_ = 0;
    done_ = false;
    lookUp();
}

void DifferenceModel::lookUp() {
    const std::uint32_t o0 = oldBytes_ & 0xff;
    const std::uint32_t o1 = (oldBytes_ >> 8) & 0xff;
    const std::uint32_t o2 = (oldBytes_ >> 16) & 0xff;
    std::uint32_t contexts[kInputs - 1];
    if (node_ == 0) {
        const auto distance = std::uint32_t(std::min(sinceNonZero_, kZeroSets - 1));
        // Four bits of distance and two old bytes fill the 20-bit index exactly, so no hash is
        // needed.
        contexts[0] = (distance << 16) | (o1 << 8) | o0;
        contexts[1] = hashed(((zeroHistory_ & 0xff) << 16) | (o0 << 8) | o2, 2654435761u);
        contexts[2] = hashed(oldBytes_, 2654435761u);
    } else {
        // Adding node gives each of a byte's bit positions its own slot within one context.
        const auto node = std::uint32_t(node_) * 0x10001u;
        const auto distance = std::uint32_t(std::min(sinceNonZero_, 4));
        contexts[0] = (((previous_ & 0xff) << 8) | (distance << 16) | (1u << 20)) + node;
        contexts[1] = hashed((o0 << 8) | (std::uint32_t(lastNonZero_) << 16), 0x9E3779B1u) + node;
        contexts[2] = hashed(((previous_ & 0xffff) << 8) | (o1 << 24), 0x85EBCA6Bu) + node;
    }
    Mixer &mixer = node_ == 0 ? zeroMixer_ : bitMixer_;
    const auto &stretch = stretchTable();
    for (int i = 0; i < kInputs - 1; ++i) {
        slots_[i] = &tables_[i][contexts[i] & kTableMask];
        mixer.inputs[std::size_t(i)] = stretch[*slots_[i]];
    }
    // A constant input lets the mixer learn an offset that no context supplies.
    mixer.inputs[kInputs - 1] = 256;
}

int DifferenceModel::predict() {
    return node_ == 0 ? zeroMixer_.mix(std::min(sinceNonZero_, kZeroSets - 1)) : bitMixer_.mix(node_);
}

void DifferenceModel::update(int bit) {
    (node_ == 0 ? zeroMixer_ : bitMixer_).learn(bit);
    // A slot at 2048 moves to 2176 on a one or 1920 on a zero. The rounded-down steps stop at 4081
    // and 15, which keeps slots valid as stretch indexes.
    for (std::uint16_t *slot : slots_) {
        if (bit)
            *slot = std::uint16_t(*slot + ((4096 - *slot) >> kRateShift));
        else
            *slot = std::uint16_t(*slot - (*slot >> kRateShift));
    }
    // A zero byte is settled by this single decision.
    if (node_ == 0 && !bit) {
        value_ = 0;
    } else {
        // The leading 1 marks how many bits are in. For the value 5, node_ runs 1, 2, 4, 8, 16,
        // 32, 65, 130, 261, and 261 - 256 = 5.
        node_ = node_ == 0 ? 1 : node_ * 2 + bit;
        if (node_ < 256) {
            lookUp();
            return;
        }
        value_ = uchar(node_ - 256);
    }
    done_ = true;
    zeroHistory_ = (zeroHistory_ << 1) | (value_ != 0 ? 1u : 0u);
    previous_ = (previous_ << 8) | value_;
    if (value_ != 0) {
        lastNonZero_ = value_;
        sinceNonZero_ = 0;
    } else {
        // The cap keeps a long run of zeros from overflowing; contexts use at most 15 of it.
        sinceNonZero_ = std::min(sinceNonZero_ + 1, 1 << 20);
    }
}

} // namespace updater
