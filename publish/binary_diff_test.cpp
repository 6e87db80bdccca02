/*
 * Checks suffix sorting and the diff built on it against answers that need neither. Suffix arrays
 * are compared with a plain sort of all suffixes, and diffs are proved by a round trip in which
 * makeBinaryDiff's output goes through applyBinaryDiff and must give back the new content. Because
 * a correct diff could still be a useless one, a scattered-edit case also bounds the extra bytes
 * and counts zeros in the difference. Random input comes from fixed seeds, so a failure repeats.
 */
#include "publish/binary_diff.h"

#include "publish/suffix_array.h"
#include "tests/support/package_bytes.h"

#include <QList>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace updater {
namespace {

// The reference order: start offsets 0 to size - 1, sorted by comparing whole suffixes. It is slow
// on repetitive text, which is why the texts stay at a few hundred bytes.
std::vector<std::int32_t> sortedSuffixes(const QByteArray &text) {
    std::vector<std::int32_t> order(std::size_t(text.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        // Bytes compare as unsigned, so 0xff sorts after 0x00 even where char is signed. A suffix
        // that is a prefix of another comes first: "aaaa" gives 3, 2, 1, 0.
        const auto *bytes = reinterpret_cast<const unsigned char *>(text.constData());
        return std::lexicographical_compare(bytes + a, bytes + text.size(), bytes + b, bytes + text.size());
    });
    return order;
}

// A view without a copy, so text must outlive the span.
std::span<const std::uint8_t> bytesOf(const QByteArray &text) {
    return {reinterpret_cast<const std::uint8_t *>(text.constData()), std::size_t(text.size())};
}

// Small alphabets and repetition are where induced sorting recurses deepest and ties are hardest.
TEST(SuffixArrayTest, OrdersEverySuffixAsDirectComparisonDoes) {
    QRandomGenerator random(17);
    QList<QByteArray> texts = {"",
                               "a",
                               "ab",
                               "ba",
                               "aaaa",
                               "banana",
                               "mississippi",
                               QByteArray("abc").repeated(50),
                               QByteArray(300, '\0'),
                               QByteArray("\xff\x00\xff", 3).repeated(40)};
    for (int round = 0; round < 300; ++round) {
        QByteArray text(qsizetype(random.bounded(1, 400)), Qt::Uninitialized);
        // Rounds cycle through two letters, four letters and all 256 byte values.
        const int alphabet = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 256;
        for (char &c : text)
            c = char(random.bounded(alphabet) + (alphabet == 256 ? 0 : 'a'));
        texts.append(text);
    }
    for (const QByteArray &text : texts)
        ASSERT_EQ(suffixArray(bytesOf(text)), sortedSuffixes(text)) << text.toHex().toStdString();
}

// Code-like edits: bytes changed in place, a shift of everything after an insertion, a deletion, a block
// moved, and contents with nothing in common.
TEST(BinaryDiffTest, MakesTheNewContentAndIsSmallWhereMostBytesAgree) {
    const QByteArray old = test::incompressibleBytes(200 * 1024, 5);
    QByteArray edited = old;
    // Touches offsets 1000, 5096 and so on, 50 bytes of the 204800.
    for (qsizetype at = 1000; at < edited.size(); at += 4096)
        edited[at] = char(edited[at] + 1); // an address that moved in every page
    QByteArray inserted = old;
    inserted.insert(70000, "a new function body");
    QByteArray moved = old.sliced(100000) + old.first(100000);
    const QList<std::pair<QByteArray, QByteArray>> pairs = {
        {old, edited},
        {old, inserted},
        {old, old.first(50000) + old.sliced(60000)},
        {old, moved},
        {old, test::incompressibleBytes(10000, 6)},
        {old, QByteArray()},
        {QByteArray(), "only extra"},
        {"x", "xxxxxxxxxx"},
    };
    for (const auto &[from, to] : pairs) {
        BinaryDiff diff;
        ASSERT_TRUE(
            makeBinaryDiff(from, to, std::chrono::steady_clock::now() + std::chrono::minutes(1), diff));
        QByteArray made;
        ASSERT_TRUE(applyBinaryDiff(from, diff, to.size(), made));
        EXPECT_EQ(made, to);
    }
    BinaryDiff diff;
    ASSERT_TRUE(
        makeBinaryDiff(old, edited, std::chrono::steady_clock::now() + std::chrono::minutes(1), diff));
    EXPECT_LT(diff.extra.size(), 100); // every byte is covered by a match
    // The 50 edited bytes are nonzero and fewer than 100 may have gone to extra, so 200 leaves
    // room for both.
    EXPECT_GE(std::count(diff.difference.begin(), diff.difference.end(), '\0'), old.size() - 200);
}

TEST(BinaryDiffTest, GivesUpOnceItsDeadlineHasPassed) {
    const QByteArray old = test::incompressibleBytes(1024 * 1024, 5);
    BinaryDiff diff;
    // The deadline is already a second old, so the outcome doesn't depend on the machine's speed.
    EXPECT_FALSE(makeBinaryDiff(old, test::incompressibleBytes(1024 * 1024, 6),
                                std::chrono::steady_clock::now() - std::chrono::seconds(1), diff));
}

} // namespace
} // namespace updater
