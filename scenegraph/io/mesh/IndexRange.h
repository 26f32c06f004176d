#pragma once

#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Types.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace osg {

// The largest of count indices, four at a step where the processor can:
// its base instruction set compares only signed words, so the values are
// moved by half their range first, which keeps their order.
inline UInt32 largestIndex(const UInt32* indices, size_t count)
{
    UInt32 largest = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    __m128i high[2] = {bias, bias};
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 2; ++k) {
            __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + i + 4 * k)), bias);
            __m128i greater = _mm_cmpgt_epi32(v, high[k]);
            high[k] = _mm_or_si128(_mm_and_si128(greater, v), _mm_andnot_si128(greater, high[k]));
        }
    alignas(16) UInt32 lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(high[0], bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), _mm_xor_si128(high[1], bias));
    largest = *std::max_element(lanes, lanes + 8);
#endif
    for (; i < count; ++i)
        largest = std::max(largest, indices[i]);
    return largest;
}

// The position of the first index that is not below vertexCount, or
// indices.size() when every one is. Large arrays are searched on every
// core; the answer is the first in order whichever thread found it.
inline size_t firstIndexOutOfRange(std::span<const UInt32> indices, size_t vertexCount)
{
    constexpr size_t block = size_t(1) << 16;
    const size_t blocks = (indices.size() + block - 1) / block;
    std::atomic<size_t> first{indices.size()};
    parallelFor(blocks, indices.size() >= 4 * block ? workerCount() : 1, [&](size_t b) {
        const size_t begin = b * block, end = std::min(indices.size(), begin + block);
        if (begin >= first.load(std::memory_order_relaxed))
            return;  // an earlier one is known
        if (largestIndex(indices.data() + begin, end - begin) < vertexCount)
            return;
        for (size_t i = begin; i < end; ++i)
            if (indices[i] >= vertexCount) {
                size_t seen = first.load();
                while (i < seen && !first.compare_exchange_weak(seen, i)) {
                }
                return;
            }
    });
    return first.load();
}

}  // namespace osg
