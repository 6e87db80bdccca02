#pragma once
// The suffix array of a byte string: the start of every suffix, in lexicographic order of the suffixes (a
// suffix that is a prefix of another sorts first). Built by induced sorting in time linear in the length;
// the binary differences of the delta packages (publish/binary_diff.h) search the old file through it.

#include <cstdint>
#include <span>
#include <vector>

namespace updater {

// At most 2^31 - 2 bytes (a delta's base is far smaller).
std::vector<std::int32_t> suffixArray(std::span<const std::uint8_t> text);

} // namespace updater
