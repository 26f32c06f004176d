#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

namespace testsupport {

// A unit quad (two triangles, red "painted" material, moved by a transform)
// and a triangle (grey "plain" material) beside it: materials, a transform
// and two meshes, which every writable format carries in some form.
osg::NodePtr quadAndTriangle();

}  // namespace testsupport
