#pragma once

#include "scenegraph/core/Types.h"

#include <glm/glm.hpp>

#include <vector>

namespace osg {

// The order in which a mesh's triangles and vertices go to the GPU. A
// rasteriser that shades vertex by vertex (Mesa's software one above all)
// draws a mesh stored in arbitrary order several times slower than the same
// mesh stored in strips: it shades each vertex again when it was not among
// the last few used, and bins triangles scattered all over the screen. So
// the copy that is uploaded has its triangles sorted along a space-filling
// curve and then ordered for a vertex cache, and its vertices numbered in
// the order the triangles first use them. Only the uploaded copy changes:
// the same triangles are drawn, each with the same corners in the same turn.
struct DrawOrder {
    // Three per triangle, into the new vertex numbering.
    std::vector<UInt32> indices;
    // For each new vertex, the vertex of the mesh it is.
    std::vector<UInt32> sourceVertex;

    bool isEmpty() const { return indices.empty(); }
};

// Below this many triangles a mesh is drawn as it is stored: ordering it
// would cost more than it saves.
constexpr size_t minTrianglesToOrder = 65536;

// The order for triangles given by indices (three per triangle) or, when
// indices is empty, by the positions three by three. Empty for a mesh below
// minTrianglesToOrder triangles, and, unless always is set, for one whose
// stored order already reuses its vertices well. Every index must be below
// positions.size(). Runs on every core.
DrawOrder orderForDrawing(const std::vector<UInt32>& indices, const std::vector<glm::vec3>& positions,
                          bool always = false);

// Writes the attribute values in the new vertex order to out, which has
// room for order.sourceVertex.size() values.
template <class T>
void reorderInto(T* out, const std::vector<T>& values, const DrawOrder& order);

}  // namespace osg
