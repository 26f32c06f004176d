#include "scenegraph/io/mesh/VertexNormals.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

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
    for (size_t i = 0; i < n; i += 3) {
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
    if (threads <= 1 || triangles < block)
        return sequentialNormals(positions, indices);

    // Scattering sums from many threads would need atomics on floats and
    // would add in any order. Instead each vertex gathers: its triangles are
    // listed by a counting sort on the vertex (a pass over the corners to
    // count, a prefix sum, a pass to place), and the sums are then taken per
    // vertex, all in parallel, from the triangles' normals computed once.
    std::vector<glm::vec3> faces;
    resizeLarge(faces, triangles);
    std::unique_ptr<std::atomic<UInt32>[]> counts(new std::atomic<UInt32>[vertices + 1]);
    parallelFor(blocksOf(vertices + 1), threads, [&](size_t b) {
        for (size_t v = b * block, end = std::min(vertices + 1, v + block); v < end; ++v)
            counts[v].store(0, std::memory_order_relaxed);
    });
    constexpr UInt32 unusable = ~UInt32(0);
    std::vector<UInt32> usable;  // 1 where a triangle counts, so that the placing pass needs no recomputing
    resizeLarge(usable, blocksOf(triangles) * block / 32 + 1);
    parallelFor(blocksOf(triangles), threads, [&](size_t b) {
        for (size_t t = b * block, end = std::min(triangles, t + block); t < end; t += 32) {
            UInt32 bits = 0;
            for (size_t k = t; k < std::min(end, t + 32); ++k) {
                if (!faceNormal(positions, &indices[3 * k], faces[k]))
                    continue;
                bits |= UInt32(1) << (k - t);
                for (int c = 0; c < 3; ++c)
                    counts[indices[3 * k + c]].fetch_add(1, std::memory_order_relaxed);
            }
            usable[t / 32] = bits;
        }
    });

    // Offsets: counts become each vertex's first slot.
    std::vector<UInt64> blockSums(blocksOf(vertices) + 1, 0);
    parallelFor(blocksOf(vertices), threads, [&](size_t b) {
        UInt64 sum = 0;
        for (size_t v = b * block, end = std::min(vertices, v + block); v < end; ++v)
            sum += counts[v].load(std::memory_order_relaxed);
        blockSums[b + 1] = sum;
    });
    for (size_t b = 0; b + 1 < blockSums.size(); ++b)
        blockSums[b + 1] += blockSums[b];
    const UInt64 slots = blockSums.back();
    if (slots >= unusable)
        return sequentialNormals(positions, indices);
    std::vector<UInt32> first;
    resizeLarge(first, vertices + 1);
    parallelFor(blocksOf(vertices), threads, [&](size_t b) {
        UInt64 at = blockSums[b];
        for (size_t v = b * block, end = std::min(vertices, v + block); v < end; ++v) {
            first[v] = static_cast<UInt32>(at);
            at += counts[v].load(std::memory_order_relaxed);
            counts[v].store(first[v], std::memory_order_relaxed);
        }
    });
    first[vertices] = static_cast<UInt32>(slots);

    std::vector<UInt32> listed;
    resizeLarge(listed, slots);
    parallelFor(blocksOf(triangles), threads, [&](size_t b) {
        for (size_t t = b * block, end = std::min(triangles, t + block); t < end; ++t) {
            if (!(usable[t / 32] >> (t % 32) & 1))
                continue;
            for (int c = 0; c < 3; ++c)
                listed[counts[indices[3 * t + c]].fetch_add(1, std::memory_order_relaxed)] = static_cast<UInt32>(t);
        }
    });
    counts.reset();
    std::vector<UInt32>().swap(usable);

    std::vector<glm::vec3> normals;
    resizeLarge(normals, vertices);
    parallelFor(blocksOf(vertices), threads, [&](size_t b) {
        for (size_t v = b * block, end = std::min(vertices, v + block); v < end; ++v) {
            UInt32* begin = listed.data() + first[v];
            UInt32* stop = listed.data() + first[v + 1];
            // Threads placed the triangles in any order: triangle order is what makes the sum repeatable.
            std::sort(begin, stop);
            glm::vec3 sum(0.0f);
            for (UInt32* t = begin; t != stop; ++t)
                sum += faces[*t];
            normals[v] = unit(sum);
        }
    });
    return normals;
}

}  // namespace osg
