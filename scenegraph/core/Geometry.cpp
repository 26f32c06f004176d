#include "scenegraph/core/Geometry.h"

#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/UsedVertexMask.h"
#include "scenegraph/core/Parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace osg {

MaterialPtr Material::create() { return MaterialPtr::fromObject(new Material); }

GeometryPtr Geometry::create() { return GeometryPtr::fromObject(new Geometry); }

Geometry::~Geometry()
{
    if (_material)
        _material->subRef();
}

void Geometry::touch()
{
    ++_revision;
    _boundsValid.store(false, std::memory_order_relaxed);
    invalidateParentVolumes();
}

void Geometry::setType(PrimitiveType type)
{
    _type = type;
    touch();
}

std::vector<glm::vec3>& Geometry::editPositions()
{
    touch();
    return _positions;
}

std::vector<glm::vec3>& Geometry::editNormals()
{
    touch();
    return _normals;
}

std::vector<glm::vec4>& Geometry::editColors()
{
    touch();
    return _colors;
}

std::vector<glm::vec2>& Geometry::editTexCoords()
{
    touch();
    return _texCoords;
}

std::vector<UInt32>& Geometry::editIndices()
{
    touch();
    return _indices;
}

MaterialPtr Geometry::getMaterial() const { return MaterialPtr::fromObject(_material); }

void Geometry::setMaterial(const MaterialPtr& material)
{
    Material* next = material.getCPtr();
    if (next == _material)
        return;
    if (next)
        next->addRef();
    if (_material)
        _material->subRef();
    _material = next;
    ++_revision;
}

size_t Geometry::getPrimitiveCount() const
{
    size_t n = getIndexCount();
    switch (_type) {
    case PrimitiveType::Triangles: return n / 3;
    case PrimitiveType::Lines: return n / 2;
    case PrimitiveType::Points: return n;
    }
    return 0;
}

namespace {

// Large meshes have their bounds taken on every core, in pieces of at
// least this many values.
constexpr size_t valuesPerThread = size_t(1) << 18;

size_t piecesFor(size_t values)
{
    return std::max<size_t>(1, std::min<size_t>(workerCount(), values / valuesPerThread));
}

// The bounds of the finite positions in [0, count) for which use says yes.
// Minimum and maximum do not depend on the order they are taken in, so the
// pieces give the bounds of one pass exactly.
template <class Used>
BoxVolume boundsOf(const std::vector<glm::vec3>& positions, size_t count, Used use)
{
    size_t pieces = piecesFor(count);
    std::vector<BoxVolume> parts(pieces);
    parallelFor(pieces, static_cast<unsigned>(pieces), [&](size_t piece) {
        BoxVolume part;
        for (size_t v = count * piece / pieces, end = count * (piece + 1) / pieces; v < end; ++v)
            if (use(v) && isFinite(positions[v]))
                part.extendBy(positions[v]);
        parts[piece] = part;
    });
    BoxVolume bounds;
    for (const BoxVolume& part : parts)
        bounds.extendBy(part);
    return bounds;
}

// Whether every one of the vertices (six at most) is among the indices.
// Each block of indices is read once, from the cache, for all of them,
// four indices at a step where the processor can; the search ends as soon
// as all have been met.
bool allReferenced(const std::vector<UInt32>& indices, const std::vector<UInt32>& vertices)
{
    constexpr size_t most = 6, block = size_t(1) << 16;
    if (vertices.empty() || vertices.size() > most)
        return vertices.empty();
    const size_t n = vertices.size();
    const UInt32 all = (UInt32(1) << n) - 1;
    const size_t blocks = (indices.size() + block - 1) / block;
    std::atomic<UInt32> met{0};
    parallelFor(blocks, indices.size() >= 4 * block ? workerCount() : 1, [&](size_t b) {
        if (met.load(std::memory_order_relaxed) == all)
            return;
        const size_t begin = b * block, end = std::min(indices.size(), begin + block);
        const UInt32* data = indices.data();
        UInt32 here = 0;
        size_t i = begin;
#if defined(__SSE2__)
        __m128i wanted[most], seen[most];
        for (size_t k = 0; k < n; ++k) {
            wanted[k] = _mm_set1_epi32(static_cast<int>(vertices[k]));
            seen[k] = _mm_setzero_si128();
        }
        for (; i + 4 <= end; i += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            for (size_t k = 0; k < n; ++k)
                seen[k] = _mm_or_si128(seen[k], _mm_cmpeq_epi32(v, wanted[k]));
        }
        for (size_t k = 0; k < n; ++k)
            if (_mm_movemask_epi8(seen[k]) != 0)
                here |= UInt32(1) << k;
#endif
        for (; i < end; ++i)
            for (size_t k = 0; k < n; ++k)
                if (data[i] == vertices[k])
                    here |= UInt32(1) << k;
        if (here)
            met.fetch_or(here, std::memory_order_relaxed);
    });
    return met.load() == all;
}

// The bounds of the finite vertices the indices use. Those of every
// finite vertex are taken first, block by block in vertex order: where the
// first vertex that gives each of the six extremes is used, they are the
// answer, bit for bit (the bounds of the used vertices reach no further,
// and such a vertex comes first among the used ones too). That is the
// common case, and a search of the indices for six values streams through
// them, where marking the used vertices jumps about a scan's vertices.
// Otherwise the used ones are marked and measured.
BoxVolume usedBoundsOf(const std::vector<glm::vec3>& positions, const std::vector<UInt32>& indices)
{
    const size_t count = positions.size();
    auto marked = [&] {
        UsedVertexMask used(indices, count);
        return boundsOf(positions, count, [&used](size_t v) { return used.isUsed(v); });
    };
    constexpr size_t block = size_t(1) << 16;
    const size_t blocks = std::max<size_t>(1, (count + block - 1) / block);
    std::vector<BoxVolume> parts(blocks);
    parallelFor(blocks, piecesFor(count) > 1 ? workerCount() : 1, [&](size_t b) {
        BoxVolume part;
        for (size_t v = b * block, end = std::min(count, v + block); v < end; ++v)
            if (isFinite(positions[v]))
                part.extendBy(positions[v]);
        parts[b] = part;
    });
    BoxVolume every;
    for (const BoxVolume& part : parts)
        every.extendBy(part);
    if (every.isEmpty())
        return every;
    // The first vertex of each extreme lies in the first block that reaches it.
    std::vector<UInt32> extremes;
    for (int axis = 0; axis < 3; ++axis)
        for (bool lowest : {true, false}) {
            const float value = lowest ? every.min[axis] : every.max[axis];
            size_t b = 0;
            while (b < blocks && (lowest ? parts[b].min[axis] : parts[b].max[axis]) != value)
                ++b;
            size_t v = b * block;
            for (const size_t end = std::min(count, v + block); v < end; ++v)
                if (positions[v][axis] == value && isFinite(positions[v]))
                    break;
            if (b == blocks || v >= std::min(count, b * block + block))
                return marked();
            extremes.push_back(static_cast<UInt32>(v));
        }
    std::sort(extremes.begin(), extremes.end());
    extremes.erase(std::unique(extremes.begin(), extremes.end()), extremes.end());
    return allReferenced(indices, extremes) ? every : marked();
}

}  // namespace

void Geometry::adjustVolume(BoxVolume& volume) const
{
    // Edits come from one thread with no walk under way; only the first
    // computation may be asked for by several threads at once.
    static std::mutex computing;
    if (!_boundsValid.load(std::memory_order_acquire)) {
        std::lock_guard lock(computing);
        if (_boundsValid.load(std::memory_order_relaxed)) {
            volume.extendBy(_bounds);
            return;
        }
        // Bounds cover the vertices actually used, so unreferenced vertices
        // (common in files that share one vertex pool) do not inflate them.
        if (_indices.empty()) {
            _bounds = boundsOf(_positions, _positions.size(), [](size_t) { return true; });
        } else {
            _bounds = usedBoundsOf(_positions, _indices);
        }
        _boundsValid.store(true, std::memory_order_release);
    }
    volume.extendBy(_bounds);
}

void Geometry::changed(BitVector, UInt32) { touch(); }

}  // namespace osg
