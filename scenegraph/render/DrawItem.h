#pragma once

#include <glm/glm.hpp>

namespace osg {

class Geometry;

// One geometry where the scene places it, as the renderer's draw list holds
// it; the list's scene keeps the geometry alive.
struct DrawItem {
    Geometry* geometry;
    glm::mat4 toWorld;
    glm::vec3 worldCenter;
};

}  // namespace osg
