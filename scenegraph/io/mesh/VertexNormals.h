#pragma once

#include "scenegraph/core/Types.h"
#include "scenegraph/core/Parallel.h"

#include <glm/glm.hpp>

#include <span>
#include <vector>

namespace osg {

// Smooth normals of an indexed triangle mesh: each vertex takes the sum of
// its triangles' normals weighted by their area, scaled to unit length;
// a vertex that no usable triangle touches points along +z. Triangles with
// a corner out of range or a normal that is not finite are passed over.
// The sums are taken in triangle order whatever the thread count, so the
// result is the same to the bit on any machine. No thread count means every
// core, asked for only when the mesh is large enough to share out.
std::vector<glm::vec3> vertexNormals(std::span<const glm::vec3> positions, std::span<const UInt32> indices,
                                     unsigned threads = 0);

}  // namespace osg
