/*
 * Encodes new content as edits of old content and replays them. makeBinaryDiff sorts the suffixes
 * of old once, walks through next looking for matches worth switching to, and emits one
 * instruction per stretch into three streams: control holds the numbers, difference the bytes to
 * add to old ones, extra the bytes taken literally. applyBinaryDiff reads the streams in step, so
 * the field order, the integer format and the byte arithmetic of the two functions must change
 * together.
 */
#include "publish/binary_diff.h"

#include "publish/suffix_array.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace updater {

namespace {

using Index = std::int32_t;

// Stops at the first differing byte or at the shorter end, so an empty side gives 0.
qint64 matchLength(const uchar *a, qint64 aSize, const uchar *b, qint64 bSize) {
    const qint64 limit = std::min(aSize, bSize);
    qint64 i = 0;
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// The longest prefix of wanted that starts a suffix of old, and where: a binary search over the suffix
// array narrowed to two neighbours.
qint64 longestMatch(const std::vector<Index> &order, const uchar *old, qint64 oldSize, const uchar *wanted,
                    qint64 wantedSize, qint64 &position) {
    // order must not be empty. Suppose it is 5, 3, 1, 0, 4, 2 for "banana" and wanted is "nab":
    // low moves to 2 and then 3, high to 4, and the search stops. "banana" shares 0 bytes with
    // wanted and "na" shares 2, so position becomes 4 and 2 is returned.
    qint64 low = 0;
    qint64 high = qint64(order.size()) - 1;
    while (high - low >= 2) {
        const qint64 middle = low + (high - low) / 2;
        const qint64 start = order[std::size_t(middle)];
        // Keeps memcmp inside both buffers.
        const qint64 common = std::min(oldSize - start, wantedSize);
        if (std::memcmp(old + start, wanted, std::size_t(common)) < 0)
            low = middle;
        else
            high = middle;
    }
    // The first and last entries are not compared in the loop, so both remaining neighbours are
    // measured.
    const qint64 lowStart = order[std::size_t(low)];
    const qint64 highStart = order[std::size_t(high)];
    const qint64 lowLength = matchLength(old + lowStart, oldSize - lowStart, wanted, wantedSize);
    const qint64 highLength = matchLength(old + highStart, oldSize - highStart, wanted, wantedSize);
    if (lowLength > highLength) {
        position = lowStart;
        return lowLength;
    }
    position = highStart;
    return highLength;
}

// Eight bytes, most significant first, in two's complement, so a seek of -3 ends in FD. Three of
// these make the 24-byte instruction that applyBinaryDiff reads.
void appendInteger(QByteArray &to, qint64 value) {
    char bytes[8];
    qToBigEndian(value, bytes);
    to.append(bytes, 8);
}

// A match ends once it is no longer worth this many agreeing bytes more than the old alignment gives.
constexpr qint64 kMatchGain = 8;
// How often, in positions of the new content, the deadline is looked at.
constexpr qint64 kDeadlineEvery = 1 << 14;

} // namespace

// Returns false when the deadline has passed; diff then holds only the instructions emitted so far
// and must not be used.
bool makeBinaryDiff(QByteArrayView oldView, QByteArrayView nextView,
                    std::chrono::steady_clock::time_point deadline, BinaryDiff &diff) {
    diff = {};
    const auto *old = reinterpret_cast<const uchar *>(oldView.data());
    const auto *next = reinterpret_cast<const uchar *>(nextView.data());
    const qint64 oldSize = oldView.size();
    const qint64 nextSize = nextView.size();
    // longestMatch needs at least one suffix, so empty old content is handled here. Five new bytes
    // give the instruction 0, 5, 0.
    if (oldSize == 0) {
        // Nothing to match: the whole content is extra.
        appendInteger(diff.control, 0);
        appendInteger(diff.control, nextSize);
        appendInteger(diff.control, 0);
        diff.extra = nextView.toByteArray();
        return true;
    }
    const std::vector<Index> order = suffixArray(std::span(old, std::size_t(oldSize)));
    // Each new byte goes to either difference or extra, so this capacity is enough.
    diff.difference.reserve(nextSize);

    // The scan of the classic suffix-array differ: find an exact match at scan; extend the last match
    // forwards and this one backwards over approximate agreement; what lies between is extra.
    qint64 scan = 0, length = 0, position = 0;
    // The new and old positions where the next instruction starts, and the distance from a new
    // byte to its old partner under the last match.
    qint64 lastScan = 0, lastPosition = 0, lastOffset = 0;
    qint64 sinceCheck = 0;
    const auto agrees = [&](qint64 oldAt, qint64 nextAt) {
        return oldAt >= 0 && oldAt < oldSize && old[oldAt] == next[nextAt];
    };
    while (scan < nextSize) {
        qint64 oldScore = 0;
        scan += length;
        // oldScore counts the bytes in the window from scan to scan + length that the old
        // alignment already gets right. scored only moves forward, so each byte is added once, and
        // the byte leaving the window is taken off below.
        for (qint64 scored = scan; scan < nextSize; ++scan) {
            if (++sinceCheck == kDeadlineEvery) {
                sinceCheck = 0;
                if (std::chrono::steady_clock::now() > deadline) return false;
            }
            length = longestMatch(order, old, oldSize, next + scan, nextSize - scan, position);
            for (; scored < scan + length; ++scored)
                if (agrees(scored + lastOffset, scored)) ++oldScore;
            // Stops either at a match the old alignment covers completely, or at one that beats it
            // by more than 8. With length 20, an oldScore of 11 stops the scan and 12 lets it go
            // on.
            if ((length == oldScore && length != 0) || length > oldScore + kMatchGain) break;
            if (agrees(scan + lastOffset, scan)) --oldScore;
        }
        // The old alignment serves just as well, so the match is skipped without an instruction.
        // At the end of next the code must go on, or the tail would not be emitted.
        if (length == oldScore && scan != nextSize) continue;

        // How far the last match reaches forwards: the length where agreement leads most.
        qint64 forward = 0;
        // agreeing * 2 - i is agreements minus disagreements. For yes, yes, no, yes, yes, no the
        // lead runs 1, 2, 1, 2, 3, 2, so forward becomes 5 and the one mismatch inside is carried
        // as a difference byte.
        for (qint64 i = 0, agreeing = 0, best = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
            if (old[lastPosition + i] == next[lastScan + i]) ++agreeing;
            ++i;
            if (agreeing * 2 - i > best * 2 - forward) {
                best = agreeing;
                forward = i;
            }
        }
        // How far this match reaches backwards.
        qint64 backward = 0;
        // At the end of next there is no new match to extend, so backward stays 0.
        if (scan < nextSize) {
            for (qint64 i = 1, agreeing = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
                if (old[position - i] == next[scan - i]) ++agreeing;
                if (agreeing * 2 - i > best * 2 - backward) {
                    best = agreeing;
                    backward = i;
                }
            }
        }
        // Where the two overlap, the split that agrees most.
        if (lastScan + forward > scan - backward) {
            // If forward ends at 10 and the new match reaches back to 6, bytes 6 to 9 are claimed
            // twice. A shift of 3 leaves the first three to the last match: forward drops by 1,
            // backward by 3, and both meet at 9.
            const qint64 overlap = (lastScan + forward) - (scan - backward);
            qint64 shift = 0;
            for (qint64 i = 0, score = 0, best = 0; i < overlap; ++i) {
                if (next[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i])
                    ++score;
                if (next[scan - backward + i] == old[position - backward + i]) --score;
                if (score > best) {
                    best = score;
                    shift = i + 1;
                }
            }
            forward += shift - overlap;
            backward -= shift;
        }

        const qint64 differenceStart = diff.difference.size();
        diff.difference.resize(differenceStart + forward);
        char *const difference = diff.difference.data() + differenceStart;
        for (qint64 i = 0; i < forward; ++i)
            difference[i] = char(next[lastScan + i] - old[lastPosition + i]);
        // Not negative, because any overlap has been resolved above.
        const qint64 extraLength = (scan - backward) - (lastScan + forward);
        diff.extra.append(reinterpret_cast<const char *>(next + lastScan + forward), extraLength);
        appendInteger(diff.control, forward);
        appendInteger(diff.control, extraLength);
        // Leads from the end of the old bytes just used to the start of the next stretch; negative
        // when that lies further back.
        appendInteger(diff.control, (position - backward) - (lastPosition + forward));

        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }
    return true;
}

// On false, made may hold the part built so far, which the caller must discard.
bool applyBinaryDiff(QByteArrayView old, const BinaryDiff &diff, qint64 size, QByteArray &made) {
    made.clear();
    qint64 position = 0, differenceAt = 0, extraAt = 0;
    const qsizetype instructions = diff.control.size() / 24;
    if (diff.control.size() % 24 != 0) return false;
    for (qsizetype i = 0; i < instructions; ++i) {
        const char *const fields = diff.control.constData() + i * 24;
        const qint64 copy = qFromBigEndian<qint64>(fields);
        const qint64 extra = qFromBigEndian<qint64>(fields + 8);
        const qint64 seek = qFromBigEndian<qint64>(fields + 16);
        // The limits are written as subtractions so that huge fields cannot overflow a sum. The
        // order matters: copy is checked against the room left before it is subtracted for extra.
        // With size 100 and 90 bytes made, a copy of 8 leaves at most 2 for extra.
        if (copy < 0 || extra < 0 || copy > size - made.size() || extra > size - made.size() - copy ||
            copy > old.size() - position || copy > diff.difference.size() - differenceAt ||
            extra > diff.extra.size() - extraAt)
            return false;
        // Addition modulo 256 undoes the subtraction: old 5 and new 3 were stored as 254, and 5 +
        // 254 gives 3 again.
        for (qint64 k = 0; k < copy; ++k)
            made.append(char(diff.difference[differenceAt + k] + old[position + k]));
        made.append(diff.extra.constData() + extraAt, extra);
        differenceAt += copy;
        extraAt += extra;
        position += copy;
        // Keeps position between 0 and old.size(), which the copy check of the next round relies
        // on. The end itself is allowed, and from there only a copy of 0 passes.
        if (seek < -position || seek > old.size() - position) return false;
        position += seek;
    }
    // Leftover difference or extra bytes are an error too, even when the size is right.
    return made.size() == size && differenceAt == diff.difference.size() && extraAt == diff.extra.size();
}

} // namespace updater
