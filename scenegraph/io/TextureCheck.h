#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <span>

namespace osg {

// Warns about every texture of the scene that cannot be drawn or carried:
// a file that is missing, or bytes that are no image the image library
// reads. Each texture is named once, with the first material using it.
void warnAboutUnusableTextures(std::span<Geometry* const> geometries);

}  // namespace osg
