/*
 * Turns flat vertex arrays and index lists into scene nodes under one group root. addMesh splits a
 * vertex set into triangle, line and point geometries and hands each to add, which wraps what
 * buildGeometry makes in a node of its own. The arrays are shared between those calls, so only the
 * last one to need them may move them out.
 */
#include "scenegraph/io/mesh/FlatSceneBuilder.h"

#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/UsedVertexMask.h"

#include <algorithm>

namespace osg {

FlatSceneBuilder::FlatSceneBuilder() : _root(Node::create())
{
    _root->setCore(GroupRefPtr(GroupBase::create()).get());
}

GeometryRefPtr buildGeometry(PrimitiveType type, VertexArrays& arrays, std::vector<UInt32> indices, bool take,
                             MaterialPtr material)
{
    GeometryRefPtr geometry(Geometry::create());
    geometry->setType(type);
    if (take) {
        geometry->editPositions() = std::move(arrays.positions);
        geometry->editNormals() = std::move(arrays.normals);
        geometry->editColors() = std::move(arrays.colors);
        geometry->editTexCoords() = std::move(arrays.texCoords);
    } else {
        geometry->editPositions() = arrays.positions;
        geometry->editNormals() = arrays.normals;
        geometry->editColors() = arrays.colors;
        geometry->editTexCoords() = arrays.texCoords;
    }
    geometry->editIndices() = std::move(indices);
    if (!material.isNull())
        geometry->setMaterial(material);
    return geometry;
}

void FlatSceneBuilder::add(PrimitiveType type, VertexArrays& arrays, std::vector<UInt32> indices, bool take,
                           const std::string& name, MaterialPtr material)
{
    GeometryRefPtr geometry = buildGeometry(type, arrays, std::move(indices), take, material);
    NodeRefPtr node(Node::create());
    node->setCore(geometry.get());
    if (!name.empty())
        node->setName(name);
    _root->addChild(node);
}

void FlatSceneBuilder::addMesh(VertexArrays& arrays, std::vector<UInt32> triangles, std::vector<UInt32> lines,
                               MaterialPtr material)
{
    VertexArrays loose;
    // Taken before the calls below move the lists away, after which triangles and lines no longer
    // tell what was given.
    bool anyFaces = !triangles.empty() || !lines.empty();
    if (anyFaces) {
        UsedVertexMask used({triangles, lines}, arrays.positions.size());
        if (!used.allUsed())
            loose = unusedVertices(arrays, [&used](size_t v) { return used.isUsed(v); });
    }
    bool hasLines = !lines.empty();
    // Copies the arrays when lines follow, as these index the same vertices.
    if (!triangles.empty())
        add(PrimitiveType::Triangles, arrays, std::move(triangles), !hasLines, {}, material);
    if (hasLines)
        add(PrimitiveType::Lines, arrays, std::move(lines), true, {}, material);
    if (!anyFaces && !arrays.positions.empty())
        add(PrimitiveType::Points, arrays, {}, true, {}, material);
    // Without faces loose stays empty, so no vertex is added twice.
    if (!loose.positions.empty())
        add(PrimitiveType::Points, loose, {}, true, {}, material);
}

}  // namespace osg
