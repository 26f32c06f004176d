#include "scenegraph/io/mesh/VertexNormals.h"

#include "scenegraph/io/mesh/BucketOffsets.h"

#include <algorithm>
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

    // Scattering sums from many threads would need atomics on floats and
    // would add in any order; one probe per corner into a table as large as
    // the mesh misses the cache at every corner. Instead the corners are
    // sorted by vertex range (a radix pass: count per chunk and range, then
    // place), each range small enough for its sums to stay in one core's
    // cache, and summed range by range. Chunks are placed in triangle order,
    // so every vertex adds its triangles in the order a single thread would.
    ScratchVector<glm::vec3> faces;  // of usable triangles only: the others are never read
    resizeLarge(faces, triangles);
    constexpr size_t rangeBytes = size_t(128) << 10;
    const size_t rangeSize = std::max<size_t>(1024, rangeBytes / sizeof(glm::vec3));
    const size_t ranges = (vertices + rangeSize - 1) / rangeSize;
    const size_t chunks = std::min(blocksOf(triangles), size_t(threads) * 4);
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
        for (size_t t = chunkBegin(c); t < end; ++t) {
            if (t + ahead < end)
                for (int k = 0; k < 3; ++k)
                    if (UInt32 v = indices[3 * (t + ahead) + k]; v < vertices)
                        __builtin_prefetch(&positions[v]);
            if (!faceNormal(positions, &indices[3 * t], faces[t]))
                continue;
            // Chunk bounds need not fall on whole words: the bits are set atomically.
            std::atomic_ref<UInt64>(usable[t / 64]).fetch_or(UInt64(1) << (t % 64), std::memory_order_relaxed);
            for (int k = 0; k < 3; ++k)
                ++mine[indices[3 * t + k] / rangeSize];
        }
    });

    std::vector<size_t> offsets, rangeStart;
    const size_t placed = bucketOffsets(counts, chunks, ranges, offsets, rangeStart);
    std::vector<UInt32>().swap(counts);

    // Each corner is kept as its place in the indices (three times its
    // triangle, plus one or two): half the memory of vertex and triangle,
    // for one more read of the indices when summed.
    ScratchVector<UInt32> sorted;
    resizeLarge(sorted, placed);
    parallelFor(chunks, threads, [&](size_t c) {
        size_t* next = offsets.data() + c * ranges;
        for (size_t t = chunkBegin(c); t < chunkBegin(c + 1); ++t) {
            if (!(usable[t / 64] >> (t % 64) & 1))
                continue;
            for (size_t k = 0; k < 3; ++k)
                sorted[next[indices[3 * t + k] / rangeSize]++] = static_cast<UInt32>(3 * t + k);
        }
    });
    std::vector<UInt64>().swap(usable);

    std::vector<glm::vec3> normals;
    resizeLarge(normals, vertices);
    parallelFor(ranges, threads, [&](size_t r) {
        const size_t first = r * rangeSize, end = std::min(vertices, first + rangeSize);
        std::fill(normals.begin() + first, normals.begin() + end, glm::vec3(0.0f));
        constexpr size_t ahead = 8;
        for (size_t k = rangeStart[r], stop = rangeStart[r + 1]; k < stop; ++k) {
            if (k + ahead < stop) {
                __builtin_prefetch(&indices[sorted[k + ahead]]);
                __builtin_prefetch(&faces[sorted[k + ahead] / 3]);
            }
            const UInt32 corner = sorted[k];
            normals[indices[corner]] += faces[corner / 3];
        }
        for (size_t v = first; v < end; ++v)
            normals[v] = unit(normals[v]);
    });
    return normals;
}

}  // namespace osg
