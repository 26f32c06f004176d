#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <span>
#include <string>

namespace osg {

// Checks what every reader must guarantee before a scene reaches a renderer
// or a writer: indices within the vertex arrays, attribute arrays as long as
// the positions, whole primitives. Returns the first problem, or empty.
std::string findSceneDefect(const NodePtr& root);
// The same for the distinct geometries of a scene, gathered once.
std::string findSceneDefect(std::span<Geometry* const> geometries);

// What every writer relies on: indices within the vertex arrays and
// attribute arrays as long as the positions. A trailing incomplete primitive
// is no defect here: writers leave it out.
std::string findWriteDefect(const NodePtr& root);

}  // namespace osg
