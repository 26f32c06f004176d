#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <string>

namespace osg {

// Checks what every reader must guarantee before a scene reaches a renderer
// or a writer: indices within the vertex arrays, attribute arrays as long as
// the positions, whole primitives. Returns the first problem, or empty.
std::string findSceneDefect(const NodePtr& root);

}  // namespace osg
