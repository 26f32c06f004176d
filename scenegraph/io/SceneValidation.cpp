/*
 * Looks for the first mesh that would make later code read outside its arrays, and returns the
 * problem as text for an error message, or an empty string. Reading and writing share one check
 * per geometry and differ in a single flag, whether a trailing partial primitive counts as a
 * defect.
 */
#include "scenegraph/io/SceneValidation.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/mesh/IndexRange.h"

namespace osg {

namespace {

std::string checkGeometry(const Geometry& geometry, bool wholePrimitives)
{
    size_t vertexCount = geometry.getPositions().size();
    // Length 0 means the mesh lacks that attribute. With 8 positions, 0 normals and 8 colors pass,
    // but 7 texture coordinates fail.
    auto attributeOk = [&](size_t size) { return size == 0 || size == vertexCount; };
    if (!attributeOk(geometry.getNormals().size()) || !attributeOk(geometry.getColors().size()) ||
        !attributeOk(geometry.getTexCoords().size()))
        return "a mesh has vertex attributes of different lengths";
    const std::vector<UInt32>& indices = geometry.getIndices();
    // A result equal to the number of indices means that none is out of range. Vertices count from
    // 0, so with 4 positions index 4 already fails.
    if (size_t bad = firstIndexOutOfRange(indices, vertexCount); bad < indices.size())
        return "a mesh refers to vertex " + std::to_string(indices[bad]) + " of " + std::to_string(vertexCount);
    size_t perPrimitive = geometry.getType() == PrimitiveType::Triangles ? 3
                          : geometry.getType() == PrimitiveType::Lines   ? 2
                                                                         : 1;
    // Seven indices of triangles leave a remainder of 1 and fail; for points the divisor is 1, so
    // nothing can be left over.
    if (wholePrimitives && geometry.getIndexCount() % perPrimitive != 0)
        return "a mesh ends with an incomplete primitive";
    return {};
}

std::string findDefect(std::span<Geometry* const> geometries, bool wholePrimitives)
{
    for (const Geometry* geometry : geometries)
        if (std::string defect = checkGeometry(*geometry, wholePrimitives); !defect.empty())
            return defect;
    return {};
}

}  // namespace

std::string findSceneDefect(const NodePtr& root) { return findDefect(distinctGeometries(root), true); }

std::string findSceneDefect(std::span<Geometry* const> geometries) { return findDefect(geometries, true); }

std::string findWriteDefect(const NodePtr& root) { return findDefect(distinctGeometries(root), false); }

}  // namespace osg
