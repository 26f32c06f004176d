#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

namespace osg {

class WriteTarget;

// Writes COLLADA 1.4.1: the node tree with each node's own transform, each
// geometry once with its normals, texture coordinates and vertex colours
// (triangles, lines, and points as one-corner polygons) and instanced by
// every node that shows it; materials as Phong or Lambert effects, diffuse
// textures copied beside the file and named by relative paths.
void writeCollada(const NodePtr& root, WriteTarget& target);

}  // namespace osg
