#include "scenegraph/core/Geometry.h"

#include "scenegraph/core/Material.h"

#include <cmath>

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
    _boundsValid = false;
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

void Geometry::adjustVolume(BoxVolume& volume) const
{
    if (!_boundsValid) {
        BoxVolume bounds;
        // Bounds cover the vertices actually used, so unreferenced vertices
        // (common in files that share one vertex pool) do not inflate them.
        size_t n = getIndexCount();
        for (size_t i = 0; i < n; ++i) {
            UInt32 index = getIndex(i);
            if (index >= _positions.size())
                continue;
            const glm::vec3& p = _positions[index];
            if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
                bounds.extendBy(p);
        }
        _bounds = bounds;
        _boundsValid = true;
    }
    volume.extendBy(_bounds);
}

void Geometry::changed(BitVector, UInt32) { touch(); }

}  // namespace osg
