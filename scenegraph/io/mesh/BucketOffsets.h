#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace osg {

// The placing step of a counting sort over items that chunks of the input
// have counted per bucket (counts[chunk * buckets + bucket]): where each
// chunk's first item of each bucket goes (offsets, same layout) and where each
// bucket begins (bucketStart, buckets + 1 entries), counted from base.
// Buckets follow one another and, within a bucket, chunks keep their input
// order, so the sort is stable. Returns the number of items.
template <class Count, class Offset>
std::size_t bucketOffsets(const std::vector<Count>& counts, std::size_t chunks, std::size_t buckets,
                          std::vector<Offset>& offsets, std::vector<Offset>& bucketStart, Offset base = 0)
{
    offsets.resize(chunks * buckets);
    bucketStart.resize(buckets + 1);
    Offset running = base;
    for (std::size_t b = 0; b < buckets; ++b) {
        bucketStart[b] = running;
        for (std::size_t c = 0; c < chunks; ++c) {
            offsets[c * buckets + b] = running;
            running += counts[c * buckets + b];
        }
    }
    bucketStart[buckets] = running;
    return static_cast<std::size_t>(running - base);
}

}  // namespace osg
