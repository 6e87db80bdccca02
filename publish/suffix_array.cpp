#include "publish/suffix_array.h"

#include <algorithm>
#include <cstddef>

namespace updater {

namespace {

using Index = std::int32_t;

// Short strings are sorted by comparing suffixes directly, which is cheaper than the induction's setup.
constexpr Index kDirectSortBelow = 32;

template <typename Text> std::vector<Index> sortDirectly(const Text &text, Index n) {
    std::vector<Index> order(std::size_t(n), 0);
    for (Index i = 0; i < n; ++i)
        order[std::size_t(i)] = i;
    std::sort(order.begin(), order.end(), [&](Index a, Index b) {
        for (; a < n && b < n; ++a, ++b)
            if (text[std::size_t(a)] != text[std::size_t(b)])
                return text[std::size_t(a)] < text[std::size_t(b)];
        return a == n; // the shorter suffix, a prefix of the other, first
    });
    return order;
}

// Induced sorting over symbols 0..upper. A suffix is S-type when it is smaller than the one after it, L-type
// when larger; the leftmost S-type suffixes of each run (LMS) are sorted first, by recursion on the string
// of their ranks, and induce the order of all the others.
template <typename Text> std::vector<Index> induceSorted(const Text &text, Index n, Index upper) {
    if (n < kDirectSortBelow) return sortDirectly(text, n);
    const auto at = [&](Index i) { return Index(text[std::size_t(i)]); };

    std::vector<Index> sa(std::size_t(n), -1);
    std::vector<bool> sType(std::size_t(n), false);
    for (Index i = n - 2; i >= 0; --i)
        sType[std::size_t(i)] = at(i) == at(i + 1) ? sType[std::size_t(i + 1)] : at(i) < at(i + 1);

    // Bucket starts: lStart[c] where the L-type suffixes of symbol c begin, sStart[c] the S-type ones.
    std::vector<Index> lStart(std::size_t(upper) + 2, 0), sStart(std::size_t(upper) + 2, 0);
    for (Index i = 0; i < n; ++i) {
        if (!sType[std::size_t(i)])
            ++sStart[std::size_t(at(i))];
        else
            ++lStart[std::size_t(at(i)) + 1];
    }
    for (Index c = 0; c <= upper; ++c) {
        sStart[std::size_t(c)] += lStart[std::size_t(c)];
        if (c < upper) lStart[std::size_t(c) + 1] += sStart[std::size_t(c)];
    }

    std::vector<Index> bucket(std::size_t(upper) + 2, 0);
    const auto induce = [&](const std::vector<Index> &lms) {
        std::fill(sa.begin(), sa.end(), -1);
        std::copy(sStart.begin(), sStart.end(), bucket.begin());
        for (const Index d : lms)
            sa[std::size_t(bucket[std::size_t(at(d))]++)] = d;
        std::copy(lStart.begin(), lStart.end(), bucket.begin());
        sa[std::size_t(bucket[std::size_t(at(n - 1))]++)] = n - 1;
        for (Index i = 0; i < n; ++i) {
            const Index v = sa[std::size_t(i)];
            if (v >= 1 && !sType[std::size_t(v - 1)])
                sa[std::size_t(bucket[std::size_t(at(v - 1))]++)] = v - 1;
        }
        std::copy(lStart.begin(), lStart.end(), bucket.begin());
        for (Index i = n - 1; i >= 0; --i) {
            const Index v = sa[std::size_t(i)];
            if (v >= 1 && sType[std::size_t(v - 1)])
                sa[std::size_t(--bucket[std::size_t(at(v - 1)) + 1])] = v - 1;
        }
    };

    std::vector<Index> lmsRank(std::size_t(n) + 1, -1);
    std::vector<Index> lms;
    for (Index i = 1; i < n; ++i) {
        if (!sType[std::size_t(i - 1)] && sType[std::size_t(i)]) {
            lmsRank[std::size_t(i)] = Index(lms.size());
            lms.push_back(i);
        }
    }
    const Index m = Index(lms.size());
    induce(lms);
    if (m == 0) return sa;

    std::vector<Index> sortedLms;
    sortedLms.reserve(std::size_t(m));
    for (const Index v : sa)
        if (lmsRank[std::size_t(v)] != -1) sortedLms.push_back(v);
    // Equal LMS substrings get one name; the names, in text order, form the reduced string.
    std::vector<Index> reduced(std::size_t(m), 0);
    Index names = 0;
    reduced[std::size_t(lmsRank[std::size_t(sortedLms[0])])] = 0;
    for (Index i = 1; i < m; ++i) {
        Index l = sortedLms[std::size_t(i - 1)];
        Index r = sortedLms[std::size_t(i)];
        const Index endL =
            lmsRank[std::size_t(l)] + 1 < m ? lms[std::size_t(lmsRank[std::size_t(l)] + 1)] : n;
        const Index endR =
            lmsRank[std::size_t(r)] + 1 < m ? lms[std::size_t(lmsRank[std::size_t(r)] + 1)] : n;
        bool same = endL - l == endR - r;
        if (same) {
            while (l < endL && at(l) == at(r)) {
                ++l;
                ++r;
            }
            if (l == n || at(l) != at(r)) same = false;
        }
        if (!same) ++names;
        reduced[std::size_t(lmsRank[std::size_t(sortedLms[std::size_t(i)])])] = names;
    }
    lmsRank = {};
    const std::vector<Index> reducedOrder = induceSorted(reduced, m, names);
    for (Index i = 0; i < m; ++i)
        sortedLms[std::size_t(i)] = lms[std::size_t(reducedOrder[std::size_t(i)])];
    induce(sortedLms);
    return sa;
}

} // namespace

std::vector<std::int32_t> suffixArray(std::span<const std::uint8_t> text) {
    return induceSorted(text, Index(text.size()), 255);
}

} // namespace updater
