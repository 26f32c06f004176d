/*
 * Makes curve keys and sorts by them with a radix sort, low 15 bits first. The second pass keeps
 * the first one's order among equal digits, which makes the result sorted by all 30 bits.
 */
#include "scenegraph/io/SpaceFillingCurve.h"

#include "scenegraph/core/Parallel.h"

#include <algorithm>
#include <utility>

namespace osg {

// Moves bit i to bit 3i, leaving two gaps for the other coordinates: 5 (binary 101) becomes 65,
// bits 0 and 6. Bits above the tenth are dropped.
UInt32 spreadBits(UInt32 v)
{
    v &= 0x3ff;
    v = (v | (v << 16)) & 0x030000ff;
    v = (v | (v << 8)) & 0x0300f00f;
    v = (v | (v << 4)) & 0x030c30c3;
    v = (v | (v << 2)) & 0x09249249;
    return v;
}

void sortByCurve(std::vector<UInt64>& values, unsigned threads)
{
    constexpr unsigned digitBits = 15;
    constexpr size_t digits = size_t(1) << digitBits;
    const size_t parts = std::max<size_t>(1, threads);
    std::vector<UInt64> scratch;
    resizeLarge(scratch, values.size());
    std::vector<size_t> next(parts * digits);
    // Both loops must use the same bounds, as the counts are per part. Ten values in 3 parts split
    // at 0, 3, 6 and 10.
    auto bound = [&](size_t part) { return values.size() * part / parts; };
    for (unsigned shift : {32u, 32u + digitBits}) {
        auto digit = [shift](UInt64 v) { return static_cast<size_t>(v >> shift) & (digits - 1); };
        std::fill(next.begin(), next.end(), 0);
        parallelFor(parts, threads, [&](size_t part) {
            size_t* count = next.data() + part * digits;
            for (size_t i = bound(part); i < bound(part + 1); ++i)
                ++count[digit(values[i])];
        });
        // Where each part's values of each digit go: after all smaller
        // digits, and after the same digit of earlier parts.
        size_t offset = 0;
        // Turns counts into start positions: if digit 0 occurs 2 times in part 0 and once in part
        // 1, they start at 0 and 2, and digit 1 at 3.
        for (size_t d = 0; d < digits; ++d)
            for (size_t part = 0; part < parts; ++part)
                offset += std::exchange(next[part * digits + d], offset);
        parallelFor(parts, threads, [&](size_t part) {
            size_t* at = next.data() + part * digits;
            for (size_t i = bound(part); i < bound(part + 1); ++i)
                scratch[at[digit(values[i])]++] = values[i];
        });
        values.swap(scratch);
    }
}

}  // namespace osg
