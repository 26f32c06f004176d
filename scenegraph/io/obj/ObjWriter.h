#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

namespace osg {

class WriteTarget;

// Writes the scene as Wavefront OBJ with world transforms applied to the
// vertices: one object per node with geometry, vertex colours as
// "v x y z r g b", and a material file beside it (with the diffuse textures
// copied next to it) when any geometry has a material. Throws
// UnsupportedSceneError for a mesh whose indices leave its vertices, and
// std::system_error when a file cannot be written.
void writeObjFile(const NodePtr& root, WriteTarget& target);

}  // namespace osg
