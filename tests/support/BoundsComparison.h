#pragma once

#include "scenegraph/core/BoxVolume.h"

#include <glm/glm.hpp>

namespace testsupport {

// Two boxes that agree to a thousandth of the first one's diagonal: what a
// round trip through text and quantised formats keeps.
inline bool sameBounds(const osg::BoxVolume& a, const osg::BoxVolume& b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() == b.isEmpty();
    float tolerance = 1e-3f * glm::length(a.max - a.min) + 1e-5f;
    return glm::all(glm::lessThanEqual(glm::abs(a.min - b.min), glm::vec3(tolerance))) &&
           glm::all(glm::lessThanEqual(glm::abs(a.max - b.max), glm::vec3(tolerance)));
}

}  // namespace testsupport
