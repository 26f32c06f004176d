#pragma once

#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/core/Types.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/UninitialisedResize.h"
#include "scenegraph/io/mesh/BucketOffsets.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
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
    bool finite() const { return isFinite(position); }
    UInt64 hash() const
    {
        return hashWords<4>({std::bit_cast<UInt32>(position.x), std::bit_cast<UInt32>(position.y),
                             std::bit_cast<UInt32>(position.z), tag});
    }
};

// A position alone, as PositionKey without a tag: a quarter less to move
// for the meshes (nearly all) that have none.
struct PointKey {
    glm::vec3 position{0.0f};

    // What the weld keeps of a vertex: its position alone, so that the
    // welded keys are the mesh's positions as they stand.
    explicit operator glm::vec3() const { return position; }
    bool operator==(const PointKey& o) const { return position == o.position; }
    bool finite() const { return isFinite(position); }
    UInt64 hash() const
    {
        return hashWords<3>({std::bit_cast<UInt32>(position.x), std::bit_cast<UInt32>(position.y),
                             std::bit_cast<UInt32>(position.z)});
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

// Stored is what is kept of each distinct key: the key itself, or what it
// converts to (a PointKey's position).
template <class Key, class Stored = Key>
struct WeldedKeys {
    std::vector<Stored> keys;     // one per vertex, in the order of first use
    std::vector<UInt32> indices;  // one per corner
    size_t firstRefused = std::numeric_limits<size_t>::max();  // a corner whose key was refused
};

// Room for a trivially copyable T that is left as it is until written, even
// where T's own constructor would fill it in: for scratch arrays written in
// full before they are read.
template <class T>
struct Uninitialised {
    alignas(T) unsigned char bytes[sizeof(T)];
};

// Feeds one KeyWelder corner by corner: for meshes too small for the
// partitions to pay.
template <class Key, class Stored = Key, class KeyAt, class DoneBefore>
WeldedKeys<Key, Stored> weldKeysInOneTable(size_t count, const KeyAt& keyAt, const DoneBefore& doneBefore)
{
    WeldedKeys<Key, Stored> out;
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
    if constexpr (std::is_same_v<Key, Stored>) {
        out.keys = std::move(welder.keys());
    } else {
        out.keys.reserve(welder.size());
        for (const Key& key : welder.keys())
            out.keys.push_back(Stored(key));
    }
    return out;
}

// The corners cut into chunks for numbering vertices by first corner, with
// the number of first corners before each chunk, counted on every core.
struct FirstCorners {
    size_t count = 0, chunks = 1;
    std::vector<size_t> before;  // chunks + 1 entries; the last is the number of vertices

    size_t begin(size_t c) const { return count / chunks * c + std::min(c, count % chunks); }
};

template <class IsFirst>
FirstCorners countFirstCorners(size_t count, unsigned threads, const IsFirst& isFirst)
{
    FirstCorners out;
    out.count = count;
    // Several chunks a thread, taken by whichever is free: a thread that
    // gets less of a busy machine then holds up the numbering less.
    out.chunks = std::clamp<size_t>(count / 65536, 1, size_t(threads) * 8);
    out.before.assign(out.chunks + 1, 0);
    parallelFor(out.chunks, threads, [&](size_t c) {
        size_t firsts = 0;
        for (size_t i = out.begin(c); i < out.begin(c + 1); ++i)
            firsts += isFirst(i);
        out.before[c + 1] = firsts;
    });
    for (size_t c = 0; c < out.chunks; ++c)
        out.before[c + 1] += out.before[c];
    return out;
}

// KeyWelder's result for many corners at once, on every core the process
// may use: exactly what one welder fed corner by corner gives, for any
// number of threads. A table of the whole mesh outgrows the cache, and then
// nearly every probe goes to main memory; so the corners are first moved
// into partitions by the top bits of their hash (a radix pass, window by
// window, front to back), each small enough to be welded by one thread with
// a table that stays in its core's own cache. Within a partition the corners
// keep the file's order, so a key's first corner there is its first in the
// mesh; the vertices are numbered by first corner with a prefix sum.
// keyAt(i, key) gives corner i's key, or false to refuse it (the lowest
// refused corner is told and nothing is welded); it may be asked for a corner
// twice, from any thread, and must answer alike. doneBefore(end) is called
// once no corner below end will be asked for again, so that a reader can
// give back what lies behind.
template <class Key, class Stored = Key, class KeyAt, class DoneBefore>
WeldedKeys<Key, Stored> weldKeys(size_t count, const KeyAt& keyAt, const DoneBefore& doneBefore,
                         unsigned threads = workerCount())
{
    constexpr size_t none = std::numeric_limits<size_t>::max();
    if (count >= std::numeric_limits<UInt32>::max())
        throw FileFormatError("the file has more corners than can be indexed");
    if (count < (size_t(1) << 16))
        return weldKeysInOneTable<Key, Stored>(count, keyAt, doneBefore);
    threads = std::max(1u, threads);

    // Some 32,000 corners a partition: its table and keys stay within a
    // core's own cache for a closed mesh, and the threads that move corners
    // into partitions seldom write the same cache line.
    const unsigned bits = std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(count / 32768)), 4, 15);
    const size_t partitions = size_t(1) << bits;
    constexpr UInt16 firstFlag = 0x8000;  // in a corner's partition: its vertex's first corner
    const UInt16 partitionMask = static_cast<UInt16>(partitions - 1);
    auto partitionOf = [bits](UInt64 hash) { return static_cast<UInt16>(hash >> (64 - bits)); };

    // Eight windows at most: each is a pair of loops over every core, whose
    // threads wait for the slowest at its end. A window is read twice
    // (counted, then moved), so that no copy of its keys is held between.
    const size_t window = std::max(count / 8 + 1, size_t(1) << 20);
    const size_t windows = (count + window - 1) / window;
    const size_t chunksPerWindow = size_t(threads) * 4;
    struct Piece {
        size_t begin, end;
    };
    auto piecesOf = [&](size_t w) {
        const size_t begin = w * window, length = std::min(count, begin + window) - begin;
        // Each chunk's run of a partition is long enough that few of its
        // cache lines are shared with the next chunk's.
        const size_t chunks = std::clamp<size_t>(length / std::max<size_t>(16384, 64 * partitions), 1, chunksPerWindow);
        std::vector<Piece> pieces(chunks);
        for (size_t c = 0; c < chunks; ++c)
            pieces[c] = {begin + length / chunks * c + std::min(c, length % chunks),
                         begin + length / chunks * (c + 1) + std::min(c + 1, length % chunks)};
        return pieces;
    };

    WeldedKeys<Key, Stored> out;
    ScratchVector<UInt16> partitionOfCorner;
    resizeLarge(partitionOfCorner, count);
    // The corners' keys partition by partition within each window.
    static_assert(std::is_trivially_copyable_v<Key>);
    ScratchVector<Uninitialised<Key>> grouped;
    resizeLarge(grouped, count);
    // What the partitions' welds find for each corner, in grouped order,
    // and in the end the corners' vertices: an array that is handed out as
    // it stands. Both passes write it whole, so it is not zeroed first.
    std::vector<UInt32> answers;
    resizeLargeUninitialised(answers, count);
    // Per window: where each chunk's first corner of each partition went, and
    // where each partition's run begins.
    std::vector<std::vector<UInt32>> chunkOffsets(windows), runStart(windows);
    {
        std::vector<UInt32> counts(chunksPerWindow * partitions);
        for (size_t w = 0; w < windows; ++w) {
            const std::vector<Piece> pieces = piecesOf(w);
            const size_t chunks = pieces.size();
            std::fill(counts.begin(), counts.end(), 0);
            std::atomic<size_t> firstBad{none};
            parallelFor(chunks, threads, [&](size_t c) {
                UInt32* mine = counts.data() + c * partitions;
                for (size_t i = pieces[c].begin; i < pieces[c].end; ++i) {
                    Key key;
                    if (!keyAt(i, key)) {
                        size_t seen = firstBad.load();
                        while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
                        }
                        return;
                    }
                    UInt16 p = partitionOf(key.hash());
                    partitionOfCorner[i] = p;
                    ++mine[p];
                }
            });
            if ((out.firstRefused = firstBad.load()) != none)
                return out;
            bucketOffsets(counts, chunks, partitions, chunkOffsets[w], runStart[w], static_cast<UInt32>(pieces.front().begin));
            parallelFor(chunks, threads, [&](size_t c) {
                std::vector<UInt32> next(chunkOffsets[w].begin() + c * partitions,
                                         chunkOffsets[w].begin() + (c + 1) * partitions);
                for (size_t i = pieces[c].begin; i < pieces[c].end; ++i) {
                    Key key;
                    keyAt(i, key);
                    std::memcpy(grouped[next[partitionOfCorner[i]]++].bytes, &key, sizeof(Key));
                }
            });
            doneBefore(pieces.back().end);
        }
    }

    // Each partition welded alone: per corner in grouped order, its vertex
    // within the partition, with the top bit set at the vertex's first corner.
    constexpr UInt32 firstBit = 0x80000000u;
    constexpr UInt64 emptySlot = std::numeric_limits<UInt64>::max();
    std::vector<std::vector<Key>> partitionKeys(partitions);
    {
        const size_t tasks = std::min(partitions, size_t(threads) * 8);
        parallelFor(tasks, threads, [&](size_t t) {
            // A slot holds the low half of its key's hash beside the key's
            // number, so that a probe rarely compares keys that differ.
            std::vector<UInt64> slots;
            for (size_t p = partitions * t / tasks; p < partitions * (t + 1) / tasks; ++p) {
                size_t entries = 0;
                for (size_t w = 0; w < windows; ++w)
                    entries += runStart[w][p + 1] - runStart[w][p];
                // A closed mesh has about one vertex for every six corners;
                // the table grows where there are more.
                size_t capacity = 16;
                while (capacity < entries / 2)
                    capacity *= 2;
                slots.assign(capacity, emptySlot);
                size_t mask = capacity - 1;
                // Moved to its place once done: the partitions' vectors lie
                // side by side, and those of the next task are written by
                // another thread.
                std::vector<Key> keys;
                keys.reserve(entries / 4 + 16);
                for (size_t w = 0; w < windows; ++w) {
                    for (size_t k = runStart[w][p], end = runStart[w][p + 1]; k < end; ++k) {
                        Key key;
                        std::memcpy(&key, grouped[k].bytes, sizeof(Key));
                        const UInt32 low = static_cast<UInt32>(key.hash());
                        for (size_t s = low & mask;; s = (s + 1) & mask) {
                            const UInt64 slot = slots[s];
                            if (slot == emptySlot) {
                                const UInt32 id = static_cast<UInt32>(keys.size());
                                // The top bit marks first corners: a partition holds fewer vertices.
                                if (id == firstBit)
                                    throw FileFormatError("the file has more distinct vertices than can be indexed");
                                keys.push_back(key);
                                slots[s] = UInt64(low) << 32 | id;
                                answers[k] = id | firstBit;
                                if (keys.size() * 2 > capacity) {
                                    capacity *= 2;
                                    mask = capacity - 1;
                                    slots.assign(capacity, emptySlot);
                                    for (UInt32 j = 0; j < keys.size(); ++j) {
                                        const UInt32 h = static_cast<UInt32>(keys[j].hash());
                                        size_t at = h & mask;
                                        while (slots[at] != emptySlot)
                                            at = (at + 1) & mask;
                                        slots[at] = UInt64(h) << 32 | j;
                                    }
                                }
                                break;
                            }
                            if (static_cast<UInt32>(slot >> 32) == low && keys[static_cast<UInt32>(slot)] == key) {
                                answers[k] = static_cast<UInt32>(slot);
                                break;
                            }
                        }
                    }
                }
                partitionKeys[p] = std::move(keys);
            }
        });
    }
    ScratchVector<Uninitialised<Key>>().swap(grouped);
    std::vector<UInt32> distinctBefore(partitions + 1, 0);
    for (size_t p = 0; p < partitions; ++p)
        distinctBefore[p + 1] = distinctBefore[p] + static_cast<UInt32>(partitionKeys[p].size());

    // The answers back in corner order, each vertex numbered among all
    // partitions' for now; the chunks move through the partitions as they
    // did when the keys were moved. One vertex a first corner: the keys'
    // array is made beside.
    ScratchVector<UInt32> vertexOf;
    resizeLarge(vertexOf, count);
    {
        std::vector<std::pair<size_t, Piece>> pieces;
        for (size_t w = 0; w < windows; ++w) {
            std::vector<Piece> ofWindow = piecesOf(w);
            for (size_t c = 0; c < ofWindow.size(); ++c)
                pieces.push_back({w * chunksPerWindow + c, ofWindow[c]});
        }
        reservePopulated(out.keys, distinctBefore[partitions]);
        parallelForBeside(pieces.size(), threads, [&] { out.keys.resize(distinctBefore[partitions]); },
                          [&](size_t n) {
            const size_t w = pieces[n].first / chunksPerWindow, c = pieces[n].first % chunksPerWindow;
            std::vector<UInt32> next(chunkOffsets[w].begin() + c * partitions,
                                     chunkOffsets[w].begin() + (c + 1) * partitions);
            for (size_t i = pieces[n].second.begin; i < pieces[n].second.end; ++i) {
                const UInt16 p = partitionOfCorner[i];
                const UInt32 answer = answers[next[p]++];
                vertexOf[i] = distinctBefore[p] + (answer & ~firstBit);
                if (answer & firstBit)
                    partitionOfCorner[i] = p | firstFlag;
            }
        });
    }

    // Final numbers by first corner: a prefix sum over the chunks.
    const FirstCorners firsts =
        countFirstCorners(count, threads, [&](size_t i) { return (partitionOfCorner[i] & firstFlag) != 0; });
    const size_t chunks = firsts.chunks;
    auto chunkBegin = [&](size_t c) { return firsts.begin(c); };
    ScratchVector<UInt32> numberOf;
    resizeLarge(numberOf, distinctBefore[partitions]);
    parallelFor(chunks, threads, [&](size_t c) {
        UInt32 next = static_cast<UInt32>(firsts.before[c]);
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
            if (!(partitionOfCorner[i] & firstFlag))
                continue;
            const UInt16 p = partitionOfCorner[i] & partitionMask;
            const UInt32 vertex = vertexOf[i];
            numberOf[vertex] = next;
            out.keys[next] = Stored(partitionKeys[p][vertex - distinctBefore[p]]);
            ++next;
        }
    });
    // The partitions' keys, thousands of blocks made on as many threads,
    // are given back beside the last pass instead of before it.
    parallelForBeside(chunks, threads, [&] { std::vector<std::vector<Key>>().swap(partitionKeys); }, [&](size_t c) {
        for (size_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i)
            answers[i] = numberOf[vertexOf[i]];
    });
    out.indices = std::move(answers);
    return out;
}

// Positions (and tags) welded as above; tags only where asked for.
struct WeldedPositions {
    std::vector<glm::vec3> positions;
    std::vector<UInt32> tags;     // one per vertex when tagged
    std::vector<UInt32> indices;  // one per corner
    size_t firstRefused = std::numeric_limits<size_t>::max();  // the lowest corner refused, if any
};

namespace detail {

template <class Key, class CornerAt, class DoneBefore>
WeldedPositions weldPositionsAs(size_t count, const CornerAt& cornerAt, const DoneBefore& doneBefore, unsigned threads)
{
    constexpr bool tagged = std::is_same_v<Key, PositionKey>;
    // Untagged keys are kept as the positions themselves.
    using Stored = std::conditional_t<tagged, Key, glm::vec3>;
    WeldedKeys<Key, Stored> welded = weldKeys<Key, Stored>(count, [&](size_t i, Key& key) {
        glm::vec3 p;
        UInt32 tag = 0;
        if constexpr (std::is_same_v<decltype(cornerAt(i, p, tag)), bool>) {
            if (!cornerAt(i, p, tag))
                return false;
        } else {
            cornerAt(i, p, tag);
        }
        // Adding 0 turns -0 into +0, so both hash and compare alike.
        if constexpr (tagged)
            key = PositionKey::of(p, tag);
        else
            key = PointKey{p + glm::vec3(0.0f)};
        return key.finite();
    }, doneBefore, threads);
    WeldedPositions out;
    out.firstRefused = welded.firstRefused;
    out.indices = std::move(welded.indices);
    if constexpr (!tagged) {
        out.positions = std::move(welded.keys);
        return out;
    } else {
        resizeLarge(out.positions, welded.keys.size());
        resizeLarge(out.tags, welded.keys.size());
        constexpr size_t block = size_t(1) << 16;
        parallelFor((welded.keys.size() + block - 1) / block, threads, [&](size_t b) {
            size_t end = std::min(welded.keys.size(), (b + 1) * block);
            for (size_t k = b * block; k < end; ++k) {
                out.positions[k] = welded.keys[k].position;
                out.tags[k] = welded.keys[k].tag;
            }
        });
        return out;
    }
}

}  // namespace detail

// cornerAt(i, position, tag) gives corner i; a corner that is not finite,
// or one for which cornerAt returns false (when it returns anything), stops
// the weld, and the lowest such corner is told.
template <class CornerAt, class DoneBefore>
WeldedPositions weldPositions(size_t count, bool tagged, const CornerAt& cornerAt, const DoneBefore& doneBefore,
                              unsigned threads = workerCount())
{
    if (tagged)
        return detail::weldPositionsAs<PositionKey>(count, cornerAt, doneBefore, threads);
    return detail::weldPositionsAs<PointKey>(count, cornerAt, doneBefore, threads);
}

}  // namespace osg
