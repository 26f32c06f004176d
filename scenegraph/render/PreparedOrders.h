#pragma once

#include "scenegraph/core/FieldContainerPtr.h"
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Types.h"
#include "scenegraph/render/DrawOrder.h"
#include "scenegraph/render/Held.h"

#include <functional>
#include <vector>

namespace osg {

// The order for drawing a mesh (see DrawOrder.h), worked out before a
// renderer uploads it, with the geometry's revision at the time: the
// renderer takes it in place of working the order out itself only while
// the geometry is still at that revision (see Renderer::adoptDrawOrders).
struct PreparedOrder {
    Held<Geometry> geometry;
    UInt64 revision = 0;
    DrawOrder order;
};

// Works out the orders of root's triangle meshes that are large enough to
// be ordered, on this thread, while alongside() runs on another: the first
// image of a file then does not wait for making normals and ordering one
// after the other. alongside may change the meshes' other attributes, not
// their positions, indices or type, nor the tree. Each order is given its
// geometry's revision once both are done. An exception of either is
// thrown here once both have ended.
std::vector<PreparedOrder> prepareOrdersBeside(const NodePtr& root, const std::function<void()>& alongside);

}  // namespace osg
