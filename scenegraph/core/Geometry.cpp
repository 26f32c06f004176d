#include "scenegraph/core/Geometry.h"

#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/UsedVertexMask.h"
#include "scenegraph/core/Parallel.h"

#include <algorithm>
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
            // The vertices used are marked first and then read in their
            // order: a scan's indices jump all over the positions, and a
            // bit per vertex stays in the cache where the positions would not.
            UsedVertexMask used(_indices, _positions.size());
            _bounds = boundsOf(_positions, _positions.size(), [&used](size_t v) { return used.isUsed(v); });
        }
        _boundsValid.store(true, std::memory_order_release);
    }
    volume.extendBy(_bounds);
}

void Geometry::changed(BitVector, UInt32) { touch(); }

}  // namespace osg
