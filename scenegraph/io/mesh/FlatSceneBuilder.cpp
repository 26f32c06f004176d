#include "scenegraph/io/mesh/FlatSceneBuilder.h"

#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Parallel.h"

#include <algorithm>
#include <atomic>

namespace osg {

std::vector<UInt8> usedVertices(size_t vertexCount, const std::vector<UInt32>& triangles,
                                const std::vector<UInt32>& lines)
{
    std::vector<UInt8> used;
    resizeLarge(used, vertexCount);
    // Threads may mark one vertex at once; each only ever stores a 1.
    auto mark = [&](const std::vector<UInt32>& indices) {
        constexpr size_t block = size_t(1) << 18;
        parallelFor((indices.size() + block - 1) / block, workerCount(), [&](size_t b) {
            for (size_t i = b * block, end = std::min(indices.size(), i + block); i < end; ++i)
                std::atomic_ref<UInt8>(used[indices[i]]).store(1, std::memory_order_relaxed);
        });
    };
    mark(triangles);
    mark(lines);
    return used;
}

VertexArrays unusedVertices(const VertexArrays& arrays, const std::vector<UInt8>& used)
{
    VertexArrays loose;
    if (std::find(used.begin(), used.end(), UInt8(0)) == used.end())
        return loose;
    for (size_t i = 0; i < used.size(); ++i) {
        if (used[i])
            continue;
        loose.positions.push_back(arrays.positions[i]);
        if (!arrays.normals.empty())
            loose.normals.push_back(arrays.normals[i]);
        if (!arrays.colors.empty())
            loose.colors.push_back(arrays.colors[i]);
        if (!arrays.texCoords.empty())
            loose.texCoords.push_back(arrays.texCoords[i]);
    }
    return loose;
}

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
    bool anyFaces = !triangles.empty() || !lines.empty();
    if (anyFaces)
        loose = unusedVertices(arrays, usedVertices(arrays.positions.size(), triangles, lines));
    bool hasLines = !lines.empty();
    if (!triangles.empty())
        add(PrimitiveType::Triangles, arrays, std::move(triangles), !hasLines, {}, material);
    if (hasLines)
        add(PrimitiveType::Lines, arrays, std::move(lines), true, {}, material);
    if (!anyFaces && !arrays.positions.empty())
        add(PrimitiveType::Points, arrays, {}, true, {}, material);
    if (!loose.positions.empty())
        add(PrimitiveType::Points, loose, {}, true, {}, material);
}

}  // namespace osg
