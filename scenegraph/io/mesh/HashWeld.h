#pragma once

#include "scenegraph/io/mesh/Welder.h"

namespace osg {

// The weld the readers used before the partitioned one (weldKeys), kept as
// the reference it is compared with: the corners are bucketed by the top bits
// of their hash, window by window, and each bucket keeps one hash table for
// the whole mesh; vertices are numbered by first corner with a prefix sum.
template <class Key, class KeyAt, class DoneBefore>
WeldedKeys<Key> hashWeldKeys(size_t count, const KeyAt& keyAt, const DoneBefore& doneBefore,
                             unsigned threads = workerCount())
{
    constexpr UInt32 absent = std::numeric_limits<UInt32>::max();
    constexpr size_t none = std::numeric_limits<size_t>::max();
    WeldedKeys<Key> out;
    if (count >= absent)
        throw FileFormatError("the file has more corners than can be indexed");

    if (count < (size_t(1) << 16))
        return weldKeysInOneTable<Key>(count, keyAt, doneBefore);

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
    const FirstCorners firsts = countFirstCorners(count, threads, [&](size_t i) { return bucketOfCorner[i] >> 7; });
    const size_t chunks = firsts.chunks;
    auto chunkBegin = [&](size_t c) { return firsts.begin(c); };
    resizeLarge(out.keys, firsts.before[chunks]);
    parallelFor(chunks, threads, [&](size_t c) {
        UInt32 next = static_cast<UInt32>(firsts.before[c]);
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

}  // namespace osg
