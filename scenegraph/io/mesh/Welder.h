#pragma once

#include "scenegraph/core/Types.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/mesh/BucketOffsets.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace osg {

// The mixing every welded key goes through: a multiply per word, then a
// finaliser, so that keys differing in low bits only still spread over the
// table's high bits (which pick a partition in weldKeys).
template <size_t N>
inline UInt64 hashWords(const std::array<UInt32, N>& words)
{
    static_assert(N <= 4);
    constexpr UInt64 factors[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                   0x85EBCA77C2B2AE63ull};
    UInt64 h = 0;
    for (size_t k = 0; k < N; ++k)
        h ^= UInt64(words[k]) * factors[k];
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h;
}

// A position and a tag (such as a facet colour) that keeps corners of
// different tags apart. Positions match bit for bit, except that -0 equals 0.
struct PositionKey {
    glm::vec3 position{0.0f};
    UInt32 tag = 0;

    static PositionKey of(const glm::vec3& p, UInt32 tag = 0)
    {
        // Adding 0 turns -0 into +0, so both hash and compare alike.
        return {p + glm::vec3(0.0f), tag};
    }
    bool operator==(const PositionKey& o) const { return position == o.position && tag == o.tag; }
    bool finite() const { return std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z); }
    UInt64 hash() const
    {
        return hashWords<4>({std::bit_cast<UInt32>(position.x), std::bit_cast<UInt32>(position.y),
                             std::bit_cast<UInt32>(position.z), tag});
    }
};

// A corner of an indexed format that numbers positions, texture
// coordinates and normals apart (OBJ): one vertex per distinct triple.
struct IndexTriple {
    UInt32 v = 0, t = 0, n = 0;

    bool operator==(const IndexTriple& o) const = default;
    UInt64 hash() const { return hashWords<3>({v, t, n}); }
};

// Gives every distinct key one vertex, numbered in the order of first use.
// Open addressing, at most half full.
template <class Key>
class KeyWelder {
public:
    static constexpr UInt32 absent = std::numeric_limits<UInt32>::max();

    explicit KeyWelder(size_t expected = 0)
    {
        size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        _slots.assign(capacity, absent);
        _keys.reserve(expected);
    }

    // The key's vertex; a key not seen before gets the next number.
    UInt32 add(const Key& key)
    {
        size_t mask = _slots.size() - 1;
        for (size_t slot = key.hash() & mask;; slot = (slot + 1) & mask) {
            UInt32 id = _slots[slot];
            if (id == absent) {
                id = static_cast<UInt32>(_keys.size());
                if (id == absent - 1)
                    throw FileFormatError("the file has more distinct vertices than can be indexed");
                _slots[slot] = id;
                _keys.push_back(key);
                if (_keys.size() * 2 > _slots.size())
                    grow();
                return id;
            }
            if (_keys[id] == key)
                return id;
        }
    }

    UInt32 find(const Key& key) const
    {
        size_t mask = _slots.size() - 1;
        for (size_t slot = key.hash() & mask;; slot = (slot + 1) & mask) {
            UInt32 id = _slots[slot];
            if (id == absent || _keys[id] == key)
                return id;
        }
    }

    size_t size() const { return _keys.size(); }
    std::vector<Key>& keys() { return _keys; }

    void clear()
    {
        std::fill(_slots.begin(), _slots.end(), absent);
        _keys.clear();
    }

private:
    void grow()
    {
        std::vector<UInt32> slots(_slots.size() * 2, absent);
        size_t mask = slots.size() - 1;
        for (UInt32 id = 0; id < _keys.size(); ++id) {
            size_t slot = _keys[id].hash() & mask;
            while (slots[slot] != absent)
                slot = (slot + 1) & mask;
            slots[slot] = id;
        }
        _slots.swap(slots);
    }

    std::vector<UInt32> _slots;
    std::vector<Key> _keys;
};

template <class Key>
struct WeldedKeys {
    std::vector<Key> keys;        // one per vertex, in the order of first use
    std::vector<UInt32> indices;  // one per corner
    size_t firstRefused = std::numeric_limits<size_t>::max();  // a corner whose key was refused
};

// KeyWelder's result for many corners at once, on every core the process
// may use. The corners are bucketed by the top bits of their hash (a radix
// pass), so that each bucket's table is small enough to stay in a core's
// cache while it is welded, then numbered by first corner with a prefix sum:
// the result is exactly the sequential welder's. keyAt(i, key) gives corner
// i's key, or false to refuse it (the lowest refused corner is told and
// nothing is welded); doneBefore(end) is called once no corner below end will
// be asked for again, so that a reader can give back what lies behind. The
// corners are read window by window, front to back.
template <class Key, class KeyAt, class DoneBefore>
WeldedKeys<Key> weldKeys(size_t count, const KeyAt& keyAt, const DoneBefore& doneBefore,
                         unsigned threads = workerCount())
{
    constexpr UInt32 absent = std::numeric_limits<UInt32>::max();
    constexpr size_t none = std::numeric_limits<size_t>::max();
    WeldedKeys<Key> out;
    if (count >= absent)
        throw FileFormatError("the file has more corners than can be indexed");

    // Buckets do not pay for small meshes. A large one is bucketed on one
    // thread too: one table of all its vertices misses the cache at every probe.
    if (count < (size_t(1) << 16)) {
        KeyWelder<Key> welder(count / 4 + 16);
        resizeLarge(out.indices, count);
        constexpr size_t window = size_t(1) << 18;
        for (size_t begin = 0; begin < count; begin += window) {
            size_t end = std::min(count, begin + window);
            for (size_t i = begin; i < end; ++i) {
                Key key;
                if (!keyAt(i, key)) {
                    out.firstRefused = i;
                    out.indices = {};
                    return out;
                }
                out.indices[i] = welder.add(key);
            }
            doneBefore(end);
        }
        out.keys = std::move(welder.keys());
        return out;
    }

    constexpr unsigned bucketBits = 7;
    constexpr size_t buckets = size_t(1) << bucketBits;
    constexpr UInt8 bucketMask = buckets - 1;
    constexpr UInt8 firstFlag = 0x80;  // in a corner's bucket byte: its vertex's first corner
    static_assert(buckets <= firstFlag);
    auto bucketOf = [](UInt64 hash) { return static_cast<UInt8>(hash >> (64 - bucketBits)); };

    // A slot holds its key, so that a probe costs one cache line, not two.
    struct Slot {
        Key key;
        UInt32 id = std::numeric_limits<UInt32>::max();
    };
    struct Bucket {
        std::vector<Slot> slots;  // open addressing, at most half full
        std::vector<Key> keys;
        std::vector<UInt32> remap;  // local vertex to final vertex

        void grow()
        {
            std::vector<Slot> bigger(slots.size() * 2);
            size_t mask = bigger.size() - 1;
            for (UInt32 id = 0; id < keys.size(); ++id) {
                size_t slot = keys[id].hash() & mask;
                while (bigger[slot].id != std::numeric_limits<UInt32>::max())
                    slot = (slot + 1) & mask;
                bigger[slot] = {keys[id], id};
            }
            slots.swap(bigger);
        }
    };
    std::vector<Bucket> parts(buckets);
    {
        // A closed mesh has about one vertex for every six corners.
        size_t capacity = 16;
        while (capacity < count / 6 / buckets * 2)
            capacity *= 2;
        // A bucket's keys stop at half its slots before it grows: reserved so,
        // they are never copied to a larger array (which holds both at once).
        parallelFor(buckets, threads, [&](size_t b) {
            parts[b].slots.assign(capacity, Slot{});
            parts[b].keys.reserve(capacity / 2 + 1);
        });
    }

    // Until the numbering, out.indices holds each corner's vertex within its bucket.
    ScratchVector<UInt8> bucketOfCorner;
    resizeLarge(bucketOfCorner, count);
    resizeLarge(out.indices, count);

    // Small enough that the window's scratch arrays (some 50 bytes a corner)
    // weigh little beside the mesh, large enough that the threads meet at
    // its four steps seldom: a thread that the machine holds back holds
    // every other up at each.
    const size_t window = std::clamp(count / 16, size_t(1) << 18, size_t(1) << 20);
    const size_t chunksPerWindow = size_t(threads) * 2;
    std::vector<UInt32> counts(chunksPerWindow * buckets);
    std::vector<size_t> offsets(chunksPerWindow * buckets), bucketStart(buckets + 1);
    // The window's corners grouped by bucket, each with its key and the low
    // bits of its hash, so that a bucket's weld reads its corners in one sweep.
    struct Grouped {
        Key key;
        UInt32 corner, hash;
    };
    ScratchVector<Grouped> grouped;
    std::vector<Key> windowKeys(std::min(count, window));
    ScratchVector<UInt32> windowHashes(std::min(count, window));
    // The buckets' welds answer in grouped order, where each thread writes
    // its own run: written straight to the corners, the answers of one cache
    // line would come from many threads, each taking the line from the others.
    ScratchVector<UInt32> groupedAt(std::min(count, window)), groupedId;
    ScratchVector<UInt8> groupedFirst;
    for (size_t windowBegin = 0; windowBegin < count; windowBegin += window) {
        const size_t windowEnd = std::min(count, windowBegin + window), length = windowEnd - windowBegin;
        const size_t chunks = std::clamp<size_t>(length / 16384, 1, chunksPerWindow);
        auto chunkBegin = [&](size_t c) { return windowBegin + length / chunks * c + std::min(c, length % chunks); };

        std::fill(counts.begin(), counts.end(), 0);
        std::atomic<size_t> firstBad{none};
        parallelFor(chunks, threads, [&](size_t c) {
            UInt32* mine = counts.data() + c * buckets;
            for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
                Key& key = windowKeys[i - windowBegin];
                if (!keyAt(i, key)) {
                    size_t seen = firstBad.load();
                    while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
                    }
                    return;
                }
                UInt64 hash = key.hash();
                windowHashes[i - windowBegin] = static_cast<UInt32>(hash);
                UInt8 bucket = bucketOf(hash);
                bucketOfCorner[i] = bucket;
                ++mine[bucket];
            }
        });
        if ((out.firstRefused = firstBad.load()) != none) {
            out.indices = {};
            return out;
        }

        // Where each chunk's corners of each bucket go, in corner order.
        bucketOffsets(counts, chunks, buckets, offsets, bucketStart);
        grouped.resize(length);
        groupedId.resize(length);
        groupedFirst.resize(length);
        parallelFor(chunks, threads, [&](size_t c) {
            size_t* next = offsets.data() + c * buckets;
            for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
                size_t k = next[bucketOfCorner[i]]++;
                groupedAt[i - windowBegin] = static_cast<UInt32>(k);
                grouped[k] = {windowKeys[i - windowBegin], static_cast<UInt32>(i), windowHashes[i - windowBegin]};
            }
        });
        doneBefore(windowEnd);

        parallelFor(buckets, threads, [&](size_t b) {
            Bucket& part = parts[b];
            size_t mask = part.slots.size() - 1;
            constexpr size_t ahead = 8;
            for (size_t k = bucketStart[b], end = bucketStart[b + 1]; k < end; ++k) {
                if (k + ahead < end)
                    __builtin_prefetch(&part.slots[grouped[k + ahead].hash & mask]);
                const Grouped& corner = grouped[k];
                for (size_t slot = corner.hash & mask;; slot = (slot + 1) & mask) {
                    Slot& at = part.slots[slot];
                    if (at.id == absent) {
                        UInt32 id = static_cast<UInt32>(part.keys.size());
                        at = {corner.key, id};
                        part.keys.push_back(corner.key);
                        groupedFirst[k] = firstFlag;
                        groupedId[k] = id;
                        if (part.keys.size() * 2 > part.slots.size()) {
                            part.grow();
                            mask = part.slots.size() - 1;
                        }
                        break;
                    }
                    if (at.key == corner.key) {
                        groupedFirst[k] = 0;
                        groupedId[k] = at.id;
                        break;
                    }
                }
            }
        });
        parallelFor(chunks, threads, [&](size_t c) {
            for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
                size_t k = groupedAt[i - windowBegin];
                out.indices[i] = groupedId[k];
                bucketOfCorner[i] |= groupedFirst[k];
            }
        });
    }
    ScratchVector<Grouped>().swap(grouped);
    std::vector<Key>().swap(windowKeys);
    ScratchVector<UInt32>().swap(windowHashes);
    ScratchVector<UInt32>().swap(groupedAt);
    ScratchVector<UInt32>().swap(groupedId);
    ScratchVector<UInt8>().swap(groupedFirst);
    for (Bucket& part : parts) {
        std::vector<Slot>().swap(part.slots);
        part.remap.resize(part.keys.size());
    }

    // Final numbers by first corner: a prefix sum over the chunks.
    const size_t chunks = std::clamp<size_t>(count / 65536, 1, size_t(threads) * 2);
    auto chunkBegin = [&](size_t c) { return count / chunks * c + std::min(c, count % chunks); };
    std::vector<size_t> firstsBefore(chunks + 1, 0);
    parallelFor(chunks, threads, [&](size_t c) {
        size_t firsts = 0;
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i)
            firsts += bucketOfCorner[i] >> 7;
        firstsBefore[c + 1] = firsts;
    });
    for (size_t c = 0; c < chunks; ++c)
        firstsBefore[c + 1] += firstsBefore[c];
    resizeLarge(out.keys, firstsBefore[chunks]);
    parallelFor(chunks, threads, [&](size_t c) {
        UInt32 next = static_cast<UInt32>(firstsBefore[c]);
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
            if (!(bucketOfCorner[i] & firstFlag))
                continue;
            Bucket& part = parts[bucketOfCorner[i] & bucketMask];
            UInt32 local = out.indices[i];
            part.remap[local] = next;
            out.keys[next] = part.keys[local];
            ++next;
        }
    });
    for (Bucket& part : parts)
        std::vector<Key>().swap(part.keys);
    parallelFor(chunks, threads, [&](size_t c) {
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i)
            out.indices[i] = parts[bucketOfCorner[i] & bucketMask].remap[out.indices[i]];
    });
    return out;
}

// Positions (and tags) welded as above; tags only where asked for.
struct WeldedPositions {
    std::vector<glm::vec3> positions;
    std::vector<UInt32> tags;     // one per vertex when tagged
    std::vector<UInt32> indices;  // one per corner
    size_t firstRefused = std::numeric_limits<size_t>::max();  // the lowest corner refused, if any
};

// cornerAt(i, position, tag) gives corner i; a corner that is not finite,
// or one for which cornerAt returns false (when it returns anything), stops
// the weld, and the lowest such corner is told.
template <class CornerAt, class DoneBefore>
WeldedPositions weldPositions(size_t count, bool tagged, const CornerAt& cornerAt, const DoneBefore& doneBefore,
                              unsigned threads = workerCount())
{
    WeldedKeys<PositionKey> welded = weldKeys<PositionKey>(count, [&](size_t i, PositionKey& key) {
        glm::vec3 p;
        UInt32 tag = 0;
        if constexpr (std::is_same_v<decltype(cornerAt(i, p, tag)), bool>) {
            if (!cornerAt(i, p, tag))
                return false;
        } else {
            cornerAt(i, p, tag);
        }
        key = PositionKey::of(p, tagged ? tag : 0);
        return key.finite();
    }, doneBefore, threads);
    WeldedPositions out;
    out.firstRefused = welded.firstRefused;
    out.indices = std::move(welded.indices);
    resizeLarge(out.positions, welded.keys.size());
    if (tagged)
        resizeLarge(out.tags, welded.keys.size());
    constexpr size_t block = size_t(1) << 16;
    parallelFor((welded.keys.size() + block - 1) / block, threads, [&](size_t b) {
        size_t end = std::min(welded.keys.size(), (b + 1) * block);
        for (size_t k = b * block; k < end; ++k) {
            out.positions[k] = welded.keys[k].position;
            if (tagged)
                out.tags[k] = welded.keys[k].tag;
        }
    });
    return out;
}

}  // namespace osg
