#include "scenegraph/io/mesh/VertexNormals.h"

#include "scenegraph/io/mesh/BucketOffsets.h"
#include "scenegraph/core/UninitialisedResize.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <limits>

namespace osg {

namespace {

constexpr size_t block = size_t(1) << 16;

size_t blocksOf(size_t count) { return (count + block - 1) / block; }

// The cross product's length is twice the area: larger faces weigh more.
bool faceNormal(std::span<const glm::vec3> positions, const UInt32* corner, glm::vec3& normal)
{
    UInt32 a = corner[0], b = corner[1], c = corner[2];
    if (a >= positions.size() || b >= positions.size() || c >= positions.size())
        return false;
    normal = glm::cross(positions[b] - positions[a], positions[c] - positions[a]);
    return std::isfinite(normal.x + normal.y + normal.z);
}

glm::vec3 unit(const glm::vec3& sum)
{
    float length = glm::length(sum);
    return length > 0.0f ? sum / length : glm::vec3(0.0f, 0.0f, 1.0f);
}

std::vector<glm::vec3> sequentialNormals(std::span<const glm::vec3> positions, std::span<const UInt32> indices)
{
    std::vector<glm::vec3> normals(positions.size(), glm::vec3(0.0f));
    size_t n = indices.size() / 3 * 3;
    constexpr size_t ahead = 3 * 16;
    for (size_t i = 0; i < n; i += 3) {
        if (i + ahead < n)
            for (size_t k = 0; k < 3; ++k)
                if (UInt32 v = indices[i + ahead + k]; v < normals.size()) {
                    __builtin_prefetch(&positions[v]);
                    __builtin_prefetch(&normals[v], 1);
                }
        glm::vec3 face;
        if (!faceNormal(positions, &indices[i], face))
            continue;
        normals[indices[i]] += face;
        normals[indices[i + 1]] += face;
        normals[indices[i + 2]] += face;
    }
    for (glm::vec3& normal : normals)
        normal = unit(normal);
    return normals;
}

// The triangles [begin, end) that have a corner in one range of vertices;
// empty when none has.
struct TriangleSpan {
    size_t begin = std::numeric_limits<size_t>::max(), end = 0;
};

// The corners of a welded mesh (numbered by first use) or of a grid (in
// rows) that fall in one range of vertices lie in a narrow run of
// triangles; those of a shuffled mesh lie anywhere.
std::vector<TriangleSpan> rangeSpans(std::span<const UInt32> indices, size_t vertices, size_t rangeSize,
                                     size_t ranges, size_t chunks, unsigned threads)
{
    const size_t triangles = indices.size() / 3;
    auto chunkBegin = [&](size_t c) { return triangles / chunks * c + std::min(c, triangles % chunks); };
    std::vector<TriangleSpan> perChunk(chunks * ranges);
    parallelFor(chunks, threads, [&](size_t c) {
        TriangleSpan* mine = perChunk.data() + c * ranges;
        for (size_t t = chunkBegin(c), end = chunkBegin(c + 1); t < end; ++t)
            for (size_t k = 0; k < 3; ++k)
                if (UInt32 v = indices[3 * t + k]; v < vertices) {
                    TriangleSpan& span = mine[v / rangeSize];
                    span.begin = std::min(span.begin, t);
                    span.end = t + 1;
                }
    });
    std::vector<TriangleSpan> spans(ranges);
    for (size_t c = 0; c < chunks; ++c)
        for (size_t r = 0; r < ranges; ++r) {
            const TriangleSpan& part = perChunk[c * ranges + r];
            spans[r].begin = std::min(spans[r].begin, part.begin);
            spans[r].end = std::max(spans[r].end, part.end);
        }
    return spans;
}

// Beyond this many triangles read per triangle of the mesh, sorting the
// corners costs less than reading the runs of every range.
constexpr size_t maxSpannedPerTriangle = 3;

// Whether the first triangles' corners fall in narrow runs of triangles
// for each range of vertices, as a welded grid's do, and the runs of the
// whole mesh are worth finding: a shuffled mesh's touch nearly every range
// at once, and a scan's, though welded by first use, come back to earlier
// vertices from anywhere.
bool mayBeLocal(std::span<const UInt32> sample, size_t vertices, size_t rangeSize, size_t ranges)
{
    const size_t triangles = sample.size() / 3;
    std::vector<TriangleSpan> spans(ranges);
    for (size_t t = 0; t < triangles; ++t)
        for (size_t k = 0; k < 3; ++k)
            if (UInt32 v = sample[3 * t + k]; v < vertices) {
                TriangleSpan& span = spans[v / rangeSize];
                span.begin = std::min(span.begin, t);
                span.end = t + 1;
            }
    size_t spanned = 0;
    for (const TriangleSpan& span : spans)
        spanned += span.end > span.begin ? span.end - span.begin : 0;
    return spanned <= maxSpannedPerTriangle * triangles;
}

// Each range of vertices sums the triangles of its run, in triangle order,
// taking the corners that fall in it: a triangle whose corners fall in
// several ranges has its normal worked out once for each, to the same bits.
std::vector<glm::vec3> spannedNormals(std::span<const glm::vec3> positions, std::span<const UInt32> indices,
                                      size_t rangeSize, const std::vector<TriangleSpan>& spans, unsigned threads)
{
    const size_t vertices = positions.size();
    std::vector<glm::vec3> normals;
    resizeLarge(normals, vertices);
    parallelFor(spans.size(), threads, [&](size_t r) {
        const UInt32 first = static_cast<UInt32>(r * rangeSize);
        const UInt32 end = static_cast<UInt32>(std::min(vertices, r * rangeSize + rangeSize));
        std::fill(normals.begin() + first, normals.begin() + end, glm::vec3(0.0f));
        for (size_t t = spans[r].begin; t < spans[r].end; ++t) {
            const UInt32* corner = &indices[3 * t];
            bool mine = false;
            for (size_t k = 0; k < 3; ++k)
                mine |= corner[k] - first < end - first;
            glm::vec3 face;
            if (!mine || !faceNormal(positions, corner, face))
                continue;
            for (size_t k = 0; k < 3; ++k)
                if (corner[k] - first < end - first)
                    normals[corner[k]] += face;
        }
        for (size_t v = first; v < end; ++v)
            normals[v] = unit(normals[v]);
    });
    return normals;
}

std::vector<glm::vec3> sortedNormals(std::span<const glm::vec3> positions, std::span<const UInt32> indices,
                                     size_t rangeSize, size_t ranges, size_t chunks, unsigned threads);

}  // namespace

std::vector<glm::vec3> vertexNormals(std::span<const glm::vec3> positions, std::span<const UInt32> indices,
                                     unsigned threads)
{
    const size_t triangles = indices.size() / 3, vertices = positions.size();
    // Corners are numbered in 32 bits below.
    if (triangles < block || indices.size() > std::numeric_limits<UInt32>::max())
        return sequentialNormals(positions, indices);
    if (threads == 0)
        threads = workerCount();
    if (threads <= 1)
        return sequentialNormals(positions, indices);
    constexpr size_t rangeBytes = size_t(128) << 10;
    const size_t rangeSize = std::max<size_t>(1024, rangeBytes / sizeof(glm::vec3));
    const size_t ranges = (vertices + rangeSize - 1) / rangeSize;
    const size_t chunks = std::min(blocksOf(triangles), size_t(threads) * 4);
    // A sample from the middle as well: a mesh welded by first use is local
    // at its start even where its later triangles come back to vertices met
    // long before, as a scan's do.
    const size_t middle = 3 * ((triangles - block) / 2);
    if (mayBeLocal(indices.first(3 * block), vertices, rangeSize, ranges) &&
        mayBeLocal(indices.subspan(middle, 3 * block), vertices, rangeSize, ranges)) {
        std::vector<TriangleSpan> spans = rangeSpans(indices, vertices, rangeSize, ranges, chunks, threads);
        size_t spanned = 0;
        for (const TriangleSpan& span : spans)
            spanned += span.end > span.begin ? span.end - span.begin : 0;
        if (spanned <= maxSpannedPerTriangle * triangles)
            return spannedNormals(positions, indices, rangeSize, spans, threads);
    }
    return sortedNormals(positions, indices, rangeSize, ranges, chunks, threads);
}

namespace {

std::vector<glm::vec3> sortedNormals(std::span<const glm::vec3> positions, std::span<const UInt32> indices,
                                     size_t rangeSize, size_t ranges, size_t chunks, unsigned threads)
{
    const size_t triangles = indices.size() / 3, vertices = positions.size();
    // Scattering sums from many threads would need atomics on floats and
    // would add in any order; one probe per corner into a table as large as
    // the mesh misses the cache at every corner. Instead the corners are
    // sorted by vertex range (a radix pass: count per chunk and range, then
    // place), each range small enough for its sums to stay in one core's
    // cache, and summed range by range. Chunks are placed in triangle order,
    // so every vertex adds its triangles in the order a single thread would.
    // A corner is placed as its vertex's place in its range beside its
    // triangle's place in its chunk, in 32 bits: the sums then read the
    // face alone, not the corner's index as well, where both lie anywhere.
    // Chunks are cut short enough for that; a mesh that would need too many
    // is summed on one thread.
    const unsigned vertexBits = static_cast<unsigned>(std::bit_width(rangeSize - 1));
    const size_t longestChunk = size_t(1) << (32 - vertexBits);
    chunks = std::max(chunks, (triangles + longestChunk - 1) / longestChunk);
    if (chunks * ranges > (size_t(1) << 24))
        return sequentialNormals(positions, indices);
    ScratchVector<glm::vec3> faces;  // of usable triangles only: the others are never read
    resizeLarge(faces, triangles);
    auto chunkBegin = [&](size_t c) { return triangles / chunks * c + std::min(c, triangles % chunks); };

    std::vector<UInt64> usable;  // a bit per triangle that counts
    resizeLarge(usable, triangles / 64 + 1);
    std::vector<UInt32> counts(chunks * ranges, 0);
    parallelFor(chunks, threads, [&](size_t c) {
        UInt32* mine = counts.data() + c * ranges;
        const size_t end = chunkBegin(c + 1);
        // The corners of a scanned or reordered mesh lie anywhere in the
        // positions: asking for them some triangles ahead overlaps the misses.
        constexpr size_t ahead = 16;
        // Chunk bounds need not fall on whole words: a word's bits are
        // gathered here and set at once, atomically.
        UInt64 bits = 0;
        auto flush = [&](size_t t) {
            if (bits)
                std::atomic_ref<UInt64>(usable[t / 64]).fetch_or(bits, std::memory_order_relaxed);
            bits = 0;
        };
        for (size_t t = chunkBegin(c); t < end; ++t) {
            if (t % 64 == 0)
                flush(t - 1);
            if (t + ahead < end)
                for (int k = 0; k < 3; ++k)
                    if (UInt32 v = indices[3 * (t + ahead) + k]; v < vertices)
                        __builtin_prefetch(&positions[v]);
            if (!faceNormal(positions, &indices[3 * t], faces[t]))
                continue;
            bits |= UInt64(1) << (t % 64);
            for (int k = 0; k < 3; ++k)
                ++mine[indices[3 * t + k] / rangeSize];
        }
        flush(end - 1);
    });

    std::vector<size_t> offsets, rangeStart;
    const size_t placed = bucketOffsets(counts, chunks, ranges, offsets, rangeStart);
    std::vector<UInt32>().swap(counts);

    ScratchVector<UInt32> sorted;
    resizeLarge(sorted, placed);
    const UInt32 vertexMask = (UInt32(1) << vertexBits) - 1;
    // Each range's sums are zeroed by the thread that sums them, below.
    std::vector<glm::vec3> normals;
    resizeLargeUninitialised(normals, vertices);
    parallelFor(chunks, threads, [&](size_t c) {
        size_t* next = offsets.data() + c * ranges;
        const size_t begin = chunkBegin(c);
        for (size_t t = begin; t < chunkBegin(c + 1); ++t) {
            if (!(usable[t / 64] >> (t % 64) & 1))
                continue;
            const UInt32 triangle = static_cast<UInt32>(t - begin) << vertexBits;
            for (size_t k = 0; k < 3; ++k) {
                const UInt32 v = indices[3 * t + k];
                sorted[next[v / rangeSize]++] = triangle | static_cast<UInt32>(v % rangeSize);
            }
        }
    });
    std::vector<UInt64>().swap(usable);

    // Placing left each chunk's offset for a range at the end of its run there.
    parallelFor(ranges, threads, [&](size_t r) {
        const size_t first = r * rangeSize, end = std::min(vertices, first + rangeSize);
        std::fill(normals.begin() + first, normals.begin() + end, glm::vec3(0.0f));
        glm::vec3* sums = normals.data() + first;
        constexpr size_t ahead = 16;
        size_t k = rangeStart[r];
        for (size_t c = 0; c < chunks; ++c) {
            const glm::vec3* chunkFaces = faces.data() + chunkBegin(c);
            for (const size_t stop = offsets[c * ranges + r]; k < stop; ++k) {
                if (k + ahead < stop)
                    __builtin_prefetch(&chunkFaces[sorted[k + ahead] >> vertexBits]);
                const UInt32 entry = sorted[k];
                sums[entry & vertexMask] += chunkFaces[entry >> vertexBits];
            }
        }
        for (size_t v = first; v < end; ++v)
            normals[v] = unit(normals[v]);
    });
    return normals;
}

}  // namespace

}  // namespace osg
