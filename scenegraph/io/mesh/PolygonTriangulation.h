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

    // Faces given as their corner counts and, one after another, their
    // corners' vertex numbers: calls triangleCorner(face, vertex) for each
    // corner of the triangles of faces of three corners or more, and
    // lineCorner(face, vertex) for both ends of a face of two. A face of one
    // corner marks a point, which the vertex is anyway.
    template <class TriangleCorner, class LineCorner>
    void faces(std::span<const UInt32> sizes, std::span<const UInt32> corners, std::span<const glm::vec3> positions,
               TriangleCorner&& triangleCorner, LineCorner&& lineCorner)
    {
        size_t at = 0;
        for (size_t f = 0; f < sizes.size(); ++f) {
            const UInt32 size = sizes[f];
            const UInt32* polygon = corners.data() + at;
            at += size;
            if (size == 3) {
                for (int k = 0; k < 3; ++k)
                    triangleCorner(f, polygon[k]);
            } else if (size == 2) {
                lineCorner(f, polygon[0]);
                lineCorner(f, polygon[1]);
            } else if (size > 3) {
                _outline.clear();
                for (UInt32 k = 0; k < size; ++k)
                    _outline.push_back(positions[polygon[k]]);
                _local.clear();
                triangulate(_outline, _local);
                for (UInt32 corner : _local)
                    triangleCorner(f, polygon[corner]);
            }
        }
    }

private:
    void earClip(size_t n, double epsilon, std::vector<UInt32>& out);

    std::vector<glm::vec3> _outline;
    std::vector<UInt32> _local;
    std::vector<glm::dvec2> _points;
    std::vector<UInt32> _prev, _next, _late, _ears;
    std::vector<std::pair<double, UInt32>> _byX;
    std::vector<UInt8> _nonConvex, _ear, _removed;
};

}  // namespace osg
