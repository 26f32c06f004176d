/*
 * Turns a stream of loose corners into an indexed mesh, either one corner at a time through a hash
 * table or in bulk across threads. The bulk path makes two passes over each window of corners: one
 * hashes them into partitions, the other welds each partition against its own table, which
 * persists from window to window. Once all windows are done, vertices are renumbered by first
 * corner, so the result does not depend on the number of threads. Both paths share one hash
 * function, and both need -0 turned into +0 before hashing.
 */
#pragma once

#include "scenegraph/core/Types.h"
#include "scenegraph/io/FileFormatError.h"

#include <glm/glm.hpp>

#include "scenegraph/io/Parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace osg {

// Gives every distinct position (and tag, such as a facet colour) one vertex,
// so that formats which repeat a vertex for each facet touching it come out
// indexed. Positions match exactly, bit for bit, except that -0 equals 0.
class VertexWelder {
public:
    // The capacity is a power of two, so a mask can replace the modulo, and at least twice the
    // expected count: 100 vertices get 256 slots.
    VertexWelder(size_t expectedVertices, bool tagged) : _tagged(tagged)
    {
        size_t capacity = 16;
        while (capacity < expectedVertices * 2)
            capacity *= 2;
        _slots.assign(capacity, empty);
        _positions.reserve(expectedVertices);
        if (tagged)
            _tags.reserve(expectedVertices);
    }

    // Probes linearly until it meets the vertex or a free slot. An untagged welder needs tag left
    // at 0, because the probe hashes it while grow() hashes 0. A NaN position equals nothing,
    // itself included, so it would get a new vertex on every call.
    UInt32 add(const glm::vec3& position, UInt32 tag = 0)
    {
        // Adding 0 turns -0 into +0, so both hash and compare alike.
        glm::vec3 p = position + glm::vec3(0.0f);
        size_t mask = _slots.size() - 1;
        for (size_t slot = hash(p, tag) & mask;; slot = (slot + 1) & mask) {
            UInt32 id = _slots[slot];
            if (id == empty) {
                id = static_cast<UInt32>(_positions.size());
                // Stops one short of the marker for a free slot, before anything is stored.
                if (id == empty - 1)
                    throw FileFormatError("the file has more distinct vertices than can be indexed");
                _slots[slot] = id;
                _positions.push_back(p);
                if (_tagged)
                    _tags.push_back(tag);
                // Keeps the table at most half full, so a probe always finds a free slot. With 16
                // slots the ninth vertex triggers growth. The id stays valid, as it indexes
                // _positions and not the slots.
                if (_positions.size() * 2 > _slots.size())
                    grow();
                return id;
            }
            if (_positions[id] == p && (!_tagged || _tags[id] == tag))
                return id;
        }
    }

    size_t size() const { return _positions.size(); }
    // Handed out mutable so that the caller can move the contents away, after which add() must not
    // be called, since the slots still refer to them.
    std::vector<glm::vec3>& positions() { return _positions; }
    std::vector<UInt32>& tags() { return _tags; }

private:
    static constexpr UInt32 empty = std::numeric_limits<UInt32>::max();

public:
    // Hashes the bits of the floats, so values that compare equal must also have equal bits. The
    // final shifts and multiply mix high and low bits, because the low ones pick a slot and
    // weldCorners() picks a partition by the top ones.
    static size_t hash(const glm::vec3& p, UInt32 tag)
    {
        UInt32 x = std::bit_cast<UInt32>(p.x), y = std::bit_cast<UInt32>(p.y), z = std::bit_cast<UInt32>(p.z);
        UInt64 h = (x * 0x9E3779B97F4A7C15ull) ^ (y * 0xC2B2AE3D27D4EB4Full) ^ (z * 0x165667B19E3779F9ull) ^
                   (tag * 0x85EBCA77C2B2AE63ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return static_cast<size_t>(h);
    }

private:
    void grow()
    {
        std::vector<UInt32> slots(_slots.size() * 2, empty);
        size_t mask = slots.size() - 1;
        // The stored vertices are all distinct, so each needs only a free slot and no comparison.
        for (UInt32 id = 0; id < _positions.size(); ++id) {
            size_t slot = hash(_positions[id], _tagged ? _tags[id] : 0) & mask;
            while (slots[slot] != empty)
                slot = (slot + 1) & mask;
            slots[slot] = id;
        }
        _slots.swap(slots);
    }

    bool _tagged;
    std::vector<UInt32> _slots;
    std::vector<glm::vec3> _positions;
    std::vector<UInt32> _tags;
};

// Once firstNonFinite names a corner, welding has stopped and the other members are not a usable
// mesh.
struct WeldedCorners {
    std::vector<glm::vec3> positions;
    std::vector<UInt32> tags;     // one per vertex when tagged
    std::vector<UInt32> indices;  // one per corner
    size_t firstNonFinite = std::numeric_limits<size_t>::max();  // a corner, when one is not finite
};

// VertexWelder's result for many corners at once, on all cores: corners are
// sorted into partitions by hash, each partition is welded on its own, and
// the vertices are numbered in the order of their first corner, as the
// sequential welder would. cornerAt(i, position, tag) gives corner i;
// doneBefore(end) is called once no corner below end will be asked for
// again. The corners are read window by window, front to back, so that a
// reader can give back what lies behind.
template <class CornerAt, class DoneBefore>
WeldedCorners weldCorners(size_t count, bool tagged, const CornerAt& cornerAt, const DoneBefore& doneBefore)
{
    constexpr unsigned partitionBits = 6;
    constexpr size_t partitions = size_t(1) << partitionBits;
    constexpr UInt8 partitionMask = partitions - 1;
    constexpr UInt8 firstFlag = 0x80;  // in a corner's partition byte: its vertex's first corner
    static_assert(partitions <= firstFlag);
    // Equal corners hash alike and so share a partition, which is why partitions can be welded
    // independently. Taking the top bits leaves the low bits to spread entries within a
    // partition's table.
    auto partitionOf = [](size_t hash) { return static_cast<UInt8>(static_cast<UInt64>(hash) >> (64 - partitionBits)); };
    // In the threaded path this runs concurrently and twice for each corner, so cornerAt must
    // allow parallel calls and give the same answer both times.
    auto corner = [&](size_t i, UInt32& tag) {
        glm::vec3 p;
        tag = 0;
        cornerAt(i, p, tag);
        if (!tagged)
            tag = 0;
        return p + glm::vec3(0.0f);
    };

    WeldedCorners out;
    // Also keeps every vertex id below the empty marker, so the partitions need no check of their
    // own.
    if (count >= std::numeric_limits<UInt32>::max())
        throw FileFormatError("the file has more corners than can be indexed");
    // Threads and partitions do not pay for small meshes.
    if (count < (size_t(1) << 16)) {
        VertexWelder welder(count / 4 + 16, tagged);
        out.indices.resize(count);
        for (size_t i = 0; i < count; ++i) {
            UInt32 tag;
            glm::vec3 p = corner(i, tag);
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                out.firstNonFinite = i;
                return out;
            }
            out.indices[i] = welder.add(p, tag);
        }
        doneBefore(count);
        out.positions = std::move(welder.positions());
        out.tags = std::move(welder.tags());
        return out;
    }

    constexpr UInt32 empty = std::numeric_limits<UInt32>::max();
    struct Partition {
        std::vector<UInt32> slots;  // open addressing, at most half full
        std::vector<glm::vec3> positions;
        std::vector<UInt32> tags;
        std::vector<UInt32> remap;  // local vertex to final vertex

        void grow(bool tagged)
        {
            std::vector<UInt32> bigger(slots.size() * 2, std::numeric_limits<UInt32>::max());
            size_t mask = bigger.size() - 1;
            for (UInt32 id = 0; id < positions.size(); ++id) {
                size_t slot = VertexWelder::hash(positions[id], tagged ? tags[id] : 0) & mask;
                while (bigger[slot] != std::numeric_limits<UInt32>::max())
                    slot = (slot + 1) & mask;
                bigger[slot] = id;
            }
            slots.swap(bigger);
        }
    };
    std::vector<Partition> parts(partitions);
    {
        // A closed mesh has about one vertex for every six corners.
        size_t capacity = 16;
        // For 6000000 corners this expects 15625 vertices per partition and allots 32768 slots. A
        // partition that gets more grows.
        while (capacity < count / 6 / partitions * 2)
            capacity *= 2;
        for (Partition& part : parts)
            part.slots.assign(capacity, empty);
    }

    // Until the numbering, out.indices holds each corner's vertex within its partition.
    std::vector<UInt8> partitionOfCorner;
    // One byte per corner: the low six bits hold the partition, the top bit is firstFlag.
    resizeLarge(partitionOfCorner, count);
    resizeLarge(out.indices, count);

    // 786432 corners, a multiple of three, so a window does not split a facet's corners.
    constexpr size_t window = size_t(3) << 18;
    const size_t chunksPerWindow = size_t(workerCount()) * 2;
    std::vector<UInt32> counts(chunksPerWindow * partitions);
    std::vector<size_t> offsets(chunksPerWindow * partitions), partitionStart(partitions + 1);
    std::vector<UInt32> order;
    for (size_t windowBegin = 0; windowBegin < count; windowBegin += window) {
        const size_t windowEnd = std::min(count, windowBegin + window), length = windowEnd - windowBegin;
        const size_t chunks = std::clamp<size_t>(length / 16384, 1, chunksPerWindow);
        // Spreads the remainder over the first chunks: 10 corners in 4 chunks start at 0, 3, 6 and
        // 8. Passing the chunk count gives the end.
        auto chunkBegin = [&](size_t c) { return windowBegin + length / chunks * c + std::min(c, length % chunks); };

        std::fill(counts.begin(), counts.end(), 0);
        std::atomic<size_t> firstBad{out.firstNonFinite};
        parallelFor(chunks, workerCount(), [&](size_t c) {
            UInt32* mine = counts.data() + c * partitions;
            for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
                UInt32 tag;
                glm::vec3 p = corner(i, tag);
                if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                    size_t seen = firstBad.load();
                    // Lowers firstBad to i unless another thread has already stored a smaller
                    // corner; a failed exchange reloads seen. The lowest bad corner wins whatever
                    // the timing.
                    while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
                    }
                    return;
                }
                UInt8 partition = partitionOf(VertexWelder::hash(p, tag));
                partitionOfCorner[i] = partition;
                ++mine[partition];
            }
        });
        if ((out.firstNonFinite = firstBad.load()) != std::numeric_limits<size_t>::max()) {
            out.indices = {};
            return out;
        }

        // Where each chunk's corners of each partition go, in corner order.
        size_t running = 0;
        // Partitions outside, chunks inside: if partition 0 has 2 corners in chunk 0 and 3 in
        // chunk 1, they start at 0 and 2, and partition 1 starts at 5.
        for (size_t p = 0; p < partitions; ++p) {
            partitionStart[p] = running;
            for (size_t c = 0; c < chunks; ++c) {
                offsets[c * partitions + p] = running;
                running += counts[c * partitions + p];
            }
        }
        partitionStart[partitions] = running;
        order.resize(length);
        parallelFor(chunks, workerCount(), [&](size_t c) {
            size_t* next = offsets.data() + c * partitions;
            // The partition byte can serve as an index here because firstFlag is set only in the
            // next step.
            for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i)
                order[next[partitionOfCorner[i]]++] = static_cast<UInt32>(i);
        });

        // One task owns a partition and visits its corners in ascending order, so the corner that
        // creates a vertex is its first in the whole input.
        parallelFor(partitions, workerCount(), [&](size_t partition) {
            Partition& part = parts[partition];
            size_t mask = part.slots.size() - 1;
            for (size_t k = partitionStart[partition]; k < partitionStart[partition + 1]; ++k) {
                size_t i = order[k];
                UInt32 tag;
                glm::vec3 p = corner(i, tag);
                for (size_t slot = VertexWelder::hash(p, tag) & mask;; slot = (slot + 1) & mask) {
                    UInt32 id = part.slots[slot];
                    if (id == empty) {
                        id = static_cast<UInt32>(part.positions.size());
                        part.slots[slot] = id;
                        part.positions.push_back(p);
                        if (tagged)
                            part.tags.push_back(tag);
                        partitionOfCorner[i] |= firstFlag;
                        out.indices[i] = id;
                        if (part.positions.size() * 2 > part.slots.size()) {
                            part.grow(tagged);
                            // Growth replaced the table, so the old mask would probe only half of
                            // it.
                            mask = part.slots.size() - 1;
                        }
                        break;
                    }
                    if (part.positions[id] == p && (!tagged || part.tags[id] == tag)) {
                        out.indices[i] = id;
                        break;
                    }
                }
            }
        });
        // Must follow the welding pass, which reads this window's corners a second time.
        doneBefore(windowEnd);
    }
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<UInt32>().swap(order);
    for (Partition& part : parts) {
        std::vector<UInt32>().swap(part.slots);
        part.remap.resize(part.positions.size());
    }

    // Final numbers by first corner: a prefix sum over the chunks.
    const size_t chunks = std::clamp<size_t>(count / 65536, 1, size_t(workerCount()) * 2);
    auto chunkBegin = [&](size_t c) { return count / chunks * c + std::min(c, count % chunks); };
    std::vector<size_t> firstsBefore(chunks + 1, 0);
    parallelFor(chunks, workerCount(), [&](size_t c) {
        size_t firsts = 0;
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i)
            firsts += partitionOfCorner[i] >> 7;
        firstsBefore[c + 1] = firsts;
    });
    // Chunks with 5, 3 and 4 first corners yield 0, 5, 8 and 12, so the third chunk numbers its
    // vertices from 8.
    for (size_t c = 0; c < chunks; ++c)
        firstsBefore[c + 1] += firstsBefore[c];
    size_t vertices = firstsBefore[chunks];
    out.positions.resize(vertices);
    if (tagged)
        out.tags.resize(vertices);
    // Each vertex has exactly one flagged corner, so no two threads write the same remap entry or
    // output vertex.
    parallelFor(chunks, workerCount(), [&](size_t c) {
        UInt32 next = static_cast<UInt32>(firstsBefore[c]);
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
            if (!(partitionOfCorner[i] & firstFlag))
                continue;
            Partition& part = parts[partitionOfCorner[i] & partitionMask];
            UInt32 local = out.indices[i];
            part.remap[local] = next;
            out.positions[next] = part.positions[local];
            if (tagged)
                out.tags[next] = part.tags[local];
            ++next;
        }
    });
    for (Partition& part : parts) {
        std::vector<glm::vec3>().swap(part.positions);
        std::vector<UInt32>().swap(part.tags);
    }
    // Needs the finished remap tables, since a corner may refer to a vertex numbered by another
    // chunk.
    parallelFor(chunks, workerCount(), [&](size_t c) {
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i)
            out.indices[i] = parts[partitionOfCorner[i] & partitionMask].remap[out.indices[i]];
    });
    return out;
}

}  // namespace osg
