#pragma once

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace osg {

struct BoxVolume;

// A sphere that encloses what the camera has to show.
struct BoundingSphere {
    glm::vec3 center{0.0f};
    float radius = 1.0f;
};

// A perspective camera that orbits a centre point. Everything here is plain
// arithmetic so navigation can be checked without OpenGL.
struct Camera {
    // The point the camera looks at and turns about.
    glm::vec3 center{0.0f};
    float distance = 3.0f;
    // Takes camera-frame directions to world directions; the camera looks
    // along its -z and has +y up.
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    float fovY = glm::radians(45.0f);
    float nearPlane = 0.1f;
    float farPlane = 10.0f;

    glm::vec3 getEye() const;
    glm::vec3 getViewDirection() const;
    glm::vec3 getRight() const;
    glm::vec3 getUp() const;
    glm::mat4 getViewMatrix() const;
    glm::mat4 getProjectionMatrix(float aspect) const;
};

// Width over height, 1 for a window whose size is not known yet.
float aspectOf(int width, int height);

// The sphere around box; an empty, degenerate or non-finite box gives a
// sphere that still makes a usable camera.
BoundingSphere sphereAround(const BoxVolume& box);

// Near and far planes that keep the whole sphere between them from where the
// camera now stands, never with a near plane at or behind the eye.
void fitClipPlanes(Camera& camera, const BoundingSphere& scene);

// Keeps the view direction and moves the camera so the sphere fills the
// narrower of the two fields of view.
Camera frameSphere(const Camera& camera, const BoundingSphere& scene, float aspect);

// Pointer positions are window pixels with the origin at the top left.
// Turns the scene about the camera's centre like a ball under the pointer.
Camera trackballRotate(const Camera& camera, glm::vec2 from, glm::vec2 to, glm::ivec2 viewport);
// Moves the camera in the view plane so that points at the centre's depth
// stay under the pointer.
Camera panView(const Camera& camera, glm::vec2 from, glm::vec2 to, glm::ivec2 viewport);
// Moves toward the centre when the pointer goes up, away when it goes down;
// the distance changes by a factor, so it never reaches zero.
Camera dollyView(const Camera& camera, float fromY, float toY, int viewportHeight);

}  // namespace osg
