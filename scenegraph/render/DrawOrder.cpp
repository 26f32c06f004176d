#include "scenegraph/render/DrawOrder.h"

#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/SpaceFillingCurve.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace osg {

namespace {

// Vertices shaded per triangle, with a cache of 16, below which a mesh is
// drawn as stored: rows of a grid give 1, an arbitrary order about 3.
constexpr double wellOrderedMissesPerTriangle = 1.5;

// Work is cut into this many pieces per thread so that a slow thread
// (the machine is rarely idle) does not hold up the others.
constexpr size_t piecesPerThread = 4;

unsigned threadsFor(size_t triangles) { return std::max<unsigned>(1, std::min<size_t>(workerCount(), triangles / 16384)); }

// Calls task(begin, end) over [0, count) cut into pieces, in parallel.
template <class Task>
void forRanges(size_t count, unsigned threads, Task&& task)
{
    size_t pieces = std::max<size_t>(1, std::min<size_t>(count, threads * piecesPerThread));
    parallelFor(pieces, threads, [&](size_t piece) {
        task(count * piece / pieces, count * (piece + 1) / pieces);
    });
}

}  // namespace

DrawOrder orderForDrawing(const std::vector<UInt32>& indices, const std::vector<glm::vec3>& positions, bool always)
{
    DrawOrder order;
    const size_t corners = indices.empty() ? positions.size() : indices.size();
    const size_t triangles = corners / 3;
    const size_t vertices = positions.size();
    if (triangles < minTrianglesToOrder || vertices >= std::numeric_limits<UInt32>::max() ||
        triangles >= std::numeric_limits<UInt32>::max())
        return order;
    const unsigned threads = threadsFor(triangles);
    auto corner = [&](size_t i) { return indices.empty() ? static_cast<UInt32>(i) : indices[i]; };

    // A mesh stored in strips or rows (most generated and many converted
    // ones) already reuses its vertices: a sample of its triangles tells.
    if (!indices.empty() && !always) {
        constexpr size_t sampleCorners = 3 * 16384;
        size_t stride = std::max<size_t>(sampleCorners, corners / 8 / 3 * 3);
        double misses = 0;
        size_t sampled = 0;
        for (size_t at = 0; at + sampleCorners <= corners; at += stride) {
            misses += meshopt_analyzeVertexCache(indices.data() + at, sampleCorners, vertices, 16, 0, 0).acmr;
            ++sampled;
        }
        if (sampled > 0 && misses / sampled < wellOrderedMissesPerTriangle)
            return order;
    }

    // Where most vertices are, for the space-filling curve: from a sample,
    // so that a few stray points far off (scans have them) do not squeeze
    // the rest into a handful of cells. Vertices outside go to the edges.
    glm::vec3 lo, hi;
    {
        constexpr size_t samples = 4096;
        std::vector<float> axis[3];
        for (size_t k = 0; k < samples; ++k) {
            const glm::vec3& p = positions[vertices * k / samples];
            if (isFinite(p))
                for (int a = 0; a < 3; ++a)
                    axis[a].push_back(p[a]);
        }
        if (axis[0].size() < samples / 2)
            return order;
        for (int a = 0; a < 3; ++a) {
            std::sort(axis[a].begin(), axis[a].end());
            lo[a] = axis[a][axis[a].size() / 256];
            hi[a] = axis[a][axis[a].size() - 1 - axis[a].size() / 256];
        }
    }
    glm::vec3 scale = 1023.0f / glm::max(hi - lo, glm::vec3(std::numeric_limits<float>::min()));
    // Vertices sorted along the curve (then by number, so the order is the
    // same on every run); a vertex that is not finite sorts first.
    std::vector<UInt32> curve;
    resizeLarge(curve, vertices);
    std::vector<UInt64> keys;
    resizeLarge(keys, vertices);
    forRanges(vertices, threads, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) {
            glm::vec3 cell = glm::clamp((positions[v] - lo) * scale, glm::vec3(0.0f), glm::vec3(1023.0f));
            auto bits = [](float f) { return f >= 0.0f ? spreadBits(static_cast<UInt32>(f)) : 0u; };
            curve[v] = bits(cell.x) | (bits(cell.y) << 1) | (bits(cell.z) << 2);
            keys[v] = (static_cast<UInt64>(curve[v]) << 32) | v;
        }
    });
    sortByCurve(keys, threads);
    std::vector<UInt32> newNumber;
    resizeLarge(newNumber, vertices);
    resizeLarge(order.sourceVertex, vertices);
    forRanges(vertices, threads, [&](size_t begin, size_t end) {
        for (size_t n = begin; n < end; ++n) {
            auto v = static_cast<UInt32>(keys[n]);
            order.sourceVertex[n] = v;
            newNumber[v] = static_cast<UInt32>(n);
        }
    });

    // Triangles sorted by where their first corner lies, which keeps those
    // that share vertices together, each keeping its corners in turn.
    keys.clear();
    resizeLarge(keys, triangles);
    forRanges(triangles, threads, [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t)
            keys[t] = (static_cast<UInt64>(curve[corner(3 * t)]) << 32) | t;
    });
    curve = {};
    sortByCurve(keys, threads);
    resizeLarge(order.indices, triangles * 3);
    forRanges(triangles, threads, [&](size_t begin, size_t end) {
        for (size_t n = begin; n < end; ++n) {
            auto t = static_cast<UInt32>(keys[n]);
            for (size_t k = 0; k < 3; ++k)
                order.indices[3 * n + k] = newNumber[corner(3 * size_t(t) + k)];
        }
    });
    return order;
}

template <class T>
void reorderInto(T* out, const std::vector<T>& values, const DrawOrder& order)
{
    size_t count = order.sourceVertex.size();
    forRanges(count, threadsFor(count), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            out[i] = values[order.sourceVertex[i]];
    });
}

template void reorderInto(glm::vec2*, const std::vector<glm::vec2>&, const DrawOrder&);
template void reorderInto(glm::vec3*, const std::vector<glm::vec3>&, const DrawOrder&);
template void reorderInto(glm::vec4*, const std::vector<glm::vec4>&, const DrawOrder&);

}  // namespace osg
