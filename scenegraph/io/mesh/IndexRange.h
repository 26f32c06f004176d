#pragma once

#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Types.h"

#include <algorithm>
#include <atomic>
#include <span>

namespace osg {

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
        UInt32 largest = 0;
        for (size_t i = begin; i < end; ++i)
            largest = std::max(largest, indices[i]);
        if (largest < vertexCount)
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
