#pragma once

#include "scenegraph/core/FieldContainerPtr.h"
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"

#include <glm/glm.hpp>

#include <string>
#include <vector>

namespace osg {

// The per-vertex arrays a reader parses into; empty where the file has none.
struct VertexArrays {
    std::vector<glm::vec3> positions, normals;
    std::vector<glm::vec4> colors;
    std::vector<glm::vec2> texCoords;
};

// The vertices of a set that no face uses: they are kept as points, so that
// a file loses nothing it holds.
template <class IsUsed>
VertexArrays unusedVertices(const VertexArrays& arrays, IsUsed isUsed)
{
    VertexArrays loose;
    for (size_t i = 0; i < arrays.positions.size(); ++i) {
        if (isUsed(i))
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

// One geometry of the given arrays (moved out when take, else copied),
// held from the moment it is made.
GeometryRefPtr buildGeometry(PrimitiveType type, VertexArrays& arrays, std::vector<UInt32> indices, bool take,
                             MaterialPtr material = {});

// Builds the scene of a reader's flat arrays: a group holding one node per
// geometry. The root and everything added are held from the moment they are
// made, so a read that fails halfway frees what it built.
class FlatSceneBuilder {
public:
    FlatSceneBuilder();

    // One geometry of the given arrays (moved out when take, else copied).
    void add(PrimitiveType type, VertexArrays& arrays, std::vector<UInt32> indices, bool take,
              const std::string& name = {}, MaterialPtr material = {});

    // The triangles and lines of one vertex set, each as a geometry; the
    // vertices neither uses as a point geometry; with neither, every vertex a point.
    void addMesh(VertexArrays& arrays, std::vector<UInt32> triangles, std::vector<UInt32> lines,
                 MaterialPtr material = {});

    NodePtr finish() { return _root.release(); }

private:
    NodeRefPtr _root;
};

}  // namespace osg
