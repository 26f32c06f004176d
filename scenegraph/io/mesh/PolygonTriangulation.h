#pragma once

#include "scenegraph/core/Types.h"

#include <glm/glm.hpp>

#include <span>
#include <utility>
#include <vector>

namespace osg {

// Splits polygons into triangles. Convex polygons become fans; others are
// ear-clipped in their best-fit plane, so concave outlines are covered
// exactly. Every polygon of n corners gives n - 2 triangles wound like the
// polygon, even when it is degenerate or crosses itself.
class PolygonTriangulator {
public:
    // Appends three corner numbers (0 to n - 1) per triangle to out.
    void triangulate(std::span<const glm::vec3> corners, std::vector<UInt32>& out);

private:
    void earClip(size_t n, double epsilon, std::vector<UInt32>& out);

    std::vector<glm::dvec2> _points;
    std::vector<UInt32> _prev, _next, _late, _ears;
    std::vector<std::pair<double, UInt32>> _byX;
    std::vector<UInt8> _nonConvex, _ear, _removed;
};

}  // namespace osg
