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

    UInt32 add(const glm::vec3& position, UInt32 tag = 0)
    {
        // Adding 0 turns -0 into +0, so both hash and compare alike.
        glm::vec3 p = position + glm::vec3(0.0f);
        size_t mask = _slots.size() - 1;
        for (size_t slot = hash(p, tag) & mask;; slot = (slot + 1) & mask) {
            UInt32 id = _slots[slot];
            if (id == empty) {
                id = static_cast<UInt32>(_positions.size());
                if (id == empty - 1)
                    throw FileFormatError("the file has more distinct vertices than can be indexed");
                _slots[slot] = id;
                _positions.push_back(p);
                if (_tagged)
                    _tags.push_back(tag);
                if (_positions.size() * 2 > _slots.size())
                    grow();
                return id;
            }
            if (_positions[id] == p && (!_tagged || _tags[id] == tag))
                return id;
        }
    }

    size_t size() const { return _positions.size(); }
    std::vector<glm::vec3>& positions() { return _positions; }
    std::vector<UInt32>& tags() { return _tags; }

private:
    static constexpr UInt32 empty = std::numeric_limits<UInt32>::max();

public:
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
// doneReading() is called once no corner will be asked for again.
template <class CornerAt, class DoneReading>
WeldedCorners weldCorners(size_t count, bool tagged, const CornerAt& cornerAt, const DoneReading& doneReading)
{
    constexpr unsigned partitionBits = 6;
    constexpr size_t partitions = size_t(1) << partitionBits;
    auto partitionOf = [](size_t hash) { return static_cast<size_t>(static_cast<UInt64>(hash) >> (64 - partitionBits)); };
    auto corner = [&](size_t i, UInt32& tag) {
        glm::vec3 p;
        tag = 0;
        cornerAt(i, p, tag);
        if (!tagged)
            tag = 0;
        return p + glm::vec3(0.0f);
    };

    WeldedCorners out;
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
        doneReading();
        out.positions = std::move(welder.positions());
        out.tags = std::move(welder.tags());
        return out;
    }
    const size_t chunks = std::clamp<size_t>(count / 65536, 1, size_t(workerCount()) * 2);
    auto chunkBegin = [&](size_t c) { return count / chunks * c + std::min(c, count % chunks); };

    std::vector<UInt32> counts(chunks * partitions, 0);
    std::atomic<size_t> firstBad{out.firstNonFinite};
    parallelFor(chunks, workerCount(), [&](size_t c) {
        UInt32* mine = counts.data() + c * partitions;
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
            UInt32 tag;
            glm::vec3 p = corner(i, tag);
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                size_t seen = firstBad.load();
                while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
                }
                return;
            }
            ++mine[partitionOf(VertexWelder::hash(p, tag))];
        }
    });
    if ((out.firstNonFinite = firstBad.load()) != std::numeric_limits<size_t>::max())
        return out;

    // Where each chunk's corners of each partition go, in corner order.
    std::vector<size_t> offsets(chunks * partitions), partitionStart(partitions + 1, 0);
    size_t running = 0;
    for (size_t p = 0; p < partitions; ++p) {
        partitionStart[p] = running;
        for (size_t c = 0; c < chunks; ++c) {
            offsets[c * partitions + p] = running;
            running += counts[c * partitions + p];
        }
    }
    partitionStart[partitions] = running;
    std::vector<UInt32> order(count);
    std::vector<UInt8> partitionOfCorner(count);
    parallelFor(chunks, workerCount(), [&](size_t c) {
        size_t* next = offsets.data() + c * partitions;
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
            UInt32 tag;
            glm::vec3 p = corner(i, tag);
            size_t partition = partitionOf(VertexWelder::hash(p, tag));
            order[next[partition]++] = static_cast<UInt32>(i);
            partitionOfCorner[i] = static_cast<UInt8>(partition);
        }
    });

    struct Partition {
        std::vector<glm::vec3> positions;
        std::vector<UInt32> tags;
        std::vector<UInt32> remap;  // local vertex to final vertex
    };
    std::vector<Partition> parts(partitions);
    std::vector<UInt32> local(count);
    std::vector<UInt8> first(count, 0);
    constexpr UInt32 empty = std::numeric_limits<UInt32>::max();
    parallelFor(partitions, workerCount(), [&](size_t partition) {
        Partition& part = parts[partition];
        size_t begin = partitionStart[partition], end = partitionStart[partition + 1];
        size_t capacity = 16;
        while (capacity < (end - begin) * 2)
            capacity *= 2;
        std::vector<UInt32> slots(capacity, empty);
        size_t mask = capacity - 1;
        for (size_t k = begin; k < end; ++k) {
            size_t i = order[k];
            UInt32 tag;
            glm::vec3 p = corner(i, tag);
            for (size_t slot = VertexWelder::hash(p, tag) & mask;; slot = (slot + 1) & mask) {
                UInt32 id = slots[slot];
                if (id == empty) {
                    id = static_cast<UInt32>(part.positions.size());
                    slots[slot] = id;
                    part.positions.push_back(p);
                    if (tagged)
                        part.tags.push_back(tag);
                    first[i] = 1;
                    local[i] = id;
                    break;
                }
                if (part.positions[id] == p && (!tagged || part.tags[id] == tag)) {
                    local[i] = id;
                    break;
                }
            }
        }
        part.remap.resize(part.positions.size());
    });
    std::vector<UInt32>().swap(order);
    doneReading();

    // Final numbers by first corner: a prefix sum over the chunks.
    std::vector<size_t> firstsBefore(chunks + 1, 0);
    parallelFor(chunks, workerCount(), [&](size_t c) {
        firstsBefore[c + 1] = static_cast<size_t>(
            std::count(first.begin() + static_cast<std::ptrdiff_t>(chunkBegin(c)),
                       first.begin() + static_cast<std::ptrdiff_t>(chunkBegin(c + 1)), UInt8(1)));
    });
    for (size_t c = 0; c < chunks; ++c)
        firstsBefore[c + 1] += firstsBefore[c];
    size_t vertices = firstsBefore[chunks];
    out.positions.resize(vertices);
    if (tagged)
        out.tags.resize(vertices);
    parallelFor(chunks, workerCount(), [&](size_t c) {
        UInt32 next = static_cast<UInt32>(firstsBefore[c]);
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
            if (!first[i])
                continue;
            Partition& part = parts[partitionOfCorner[i]];
            part.remap[local[i]] = next;
            out.positions[next] = part.positions[local[i]];
            if (tagged)
                out.tags[next] = part.tags[local[i]];
            ++next;
        }
    });
    std::vector<UInt8>().swap(first);
    out.indices.resize(count);
    parallelFor(chunks, workerCount(), [&](size_t c) {
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i)
            out.indices[i] = parts[partitionOfCorner[i]].remap[local[i]];
    });
    return out;
}

}  // namespace osg
