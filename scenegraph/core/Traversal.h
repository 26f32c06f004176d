#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <glm/glm.hpp>

#include <functional>

namespace osg {

// Visits every node below and including root, parents first, with the
// matrix that takes the node's geometry to the world frame.
// Iterative, so hostile files with very deep trees cannot exhaust the stack.
void traverseWithMatrix(const NodePtr& root,
                        const std::function<void(const NodePtr& node, const glm::mat4& toWorld)>& visit);

}  // namespace osg
