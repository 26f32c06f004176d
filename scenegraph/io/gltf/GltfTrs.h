#pragma once

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include <optional>

namespace osg::gltf {

struct Trs {
    glm::vec3 translation{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 scale{1.0f};
};

// The translation, rotation and scale that make matrix, when it is one
// within the rounding that exporters leave in their matrices; nothing for a
// shear, a projection or a scale of zero, which glTF cannot hold as a node.
std::optional<Trs> decomposeTrs(const glm::mat4& matrix);

glm::mat4 composeTrs(const Trs& trs);

}  // namespace osg::gltf
