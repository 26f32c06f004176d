#pragma once

#include <glm/glm.hpp>

#include <algorithm>
#include <limits>

namespace osg {

// Axis-aligned bounds; a default box is empty and grows with what it is extended by.
struct BoxVolume {
    glm::vec3 min{std::numeric_limits<float>::max()};
    glm::vec3 max{std::numeric_limits<float>::lowest()};

    bool isEmpty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }

    void extendBy(const glm::vec3& p)
    {
        min = glm::min(min, p);
        max = glm::max(max, p);
    }

    void extendBy(const BoxVolume& other)
    {
        if (other.isEmpty())
            return;
        extendBy(other.min);
        extendBy(other.max);
    }

    glm::vec3 getCenter() const { return isEmpty() ? glm::vec3(0.0f) : (min + max) * 0.5f; }
    glm::vec3 getSize() const { return isEmpty() ? glm::vec3(0.0f) : max - min; }
    float getBoundingRadius() const { return isEmpty() ? 0.0f : glm::length(max - min) * 0.5f; }

    // Bounds of this box's eight corners under m: conservative for rotations.
    BoxVolume transformed(const glm::mat4& m) const
    {
        BoxVolume out;
        if (isEmpty())
            return out;
        for (int i = 0; i < 8; ++i) {
            glm::vec3 corner((i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y,
                             (i & 4) ? max.z : min.z);
            out.extendBy(glm::vec3(m * glm::vec4(corner, 1.0f)));
        }
        return out;
    }
};

}  // namespace osg
