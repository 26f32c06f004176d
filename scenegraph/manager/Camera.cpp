#include "scenegraph/manager/Camera.h"

#include "scenegraph/core/BoxVolume.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>

namespace osg {

glm::vec3 Camera::getEye() const { return center + orientation * glm::vec3(0.0f, 0.0f, distance); }

glm::vec3 Camera::getViewDirection() const { return orientation * glm::vec3(0.0f, 0.0f, -1.0f); }

glm::vec3 Camera::getRight() const { return orientation * glm::vec3(1.0f, 0.0f, 0.0f); }

glm::vec3 Camera::getUp() const { return orientation * glm::vec3(0.0f, 1.0f, 0.0f); }

glm::mat4 Camera::getViewMatrix() const
{
    glm::mat4 toCamera = glm::mat4_cast(glm::conjugate(orientation));
    return glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -distance)) * toCamera *
           glm::translate(glm::mat4(1.0f), -center);
}

glm::mat4 Camera::getProjectionMatrix(float aspect) const
{
    return glm::perspective(fovY, aspect, nearPlane, farPlane);
}

float aspectOf(int width, int height)
{
    return (width > 0 && height > 0) ? static_cast<float>(width) / static_cast<float>(height) : 1.0f;
}

BoundingSphere sphereAround(const BoxVolume& box)
{
    BoundingSphere sphere;
    if (box.isEmpty())
        return sphere;
    // Doubles, so boxes near the float range do not overflow on the way.
    glm::dvec3 lo(box.min), hi(box.max);
    glm::dvec3 center = (lo + hi) * 0.5;
    double radius = glm::length(hi - lo) * 0.5;
    double reach = glm::length(center) + radius;
    if (!std::isfinite(reach) || reach > 1e30)
        return sphere;
    sphere.center = glm::vec3(center);
    // A lone point still needs room around it, and far from the origin the
    // eye must not round onto the centre.
    radius = std::max(radius, 1e-6 * glm::length(center));
    sphere.radius = radius > 0.0 ? static_cast<float>(radius) : 1.0f;
    return sphere;
}

void fitClipPlanes(Camera& camera, const BoundingSphere& scene)
{
    float depth = glm::dot(scene.center - camera.getEye(), camera.getViewDirection());
    float margin = scene.radius * 1.05f;
    float farPlane = depth + margin;
    if (!(farPlane > 0.0f))
        farPlane = margin;
    // A near plane closer than a ten-thousandth of the far one would waste
    // depth precision, so an eye inside the scene clips what is that close.
    float nearPlane = std::max(depth - margin, farPlane * 1e-4f);
    camera.nearPlane = nearPlane;
    camera.farPlane = std::max(farPlane, nearPlane * 1.001f);
}

Camera frameSphere(const Camera& camera, const BoundingSphere& scene, float aspect)
{
    Camera framed = camera;
    float halfV = camera.fovY * 0.5f;
    float halfH = std::atan(std::tan(halfV) * aspect);
    framed.center = scene.center;
    framed.distance = scene.radius / std::sin(std::min(halfV, halfH));
    fitClipPlanes(framed, scene);
    return framed;
}

namespace {

// Holroyd's ball: a sphere in the middle that becomes a hyperbolic sheet
// outside, so dragging past the ball's rim still turns smoothly.
glm::vec3 onTrackball(glm::vec2 pixel, glm::ivec2 viewport)
{
    float w = static_cast<float>(std::max(viewport.x, 1));
    float h = static_cast<float>(std::max(viewport.y, 1));
    float scale = std::min(w, h);
    glm::vec2 p((2.0f * pixel.x - w) / scale, (h - 2.0f * pixel.y) / scale);
    float d2 = glm::dot(p, p);
    float z = d2 <= 0.5f ? std::sqrt(1.0f - d2) : 0.5f / std::sqrt(d2);
    return glm::normalize(glm::vec3(p, z));
}

}  // namespace

Camera trackballRotate(const Camera& camera, glm::vec2 from, glm::vec2 to, glm::ivec2 viewport)
{
    glm::vec3 a = onTrackball(from, viewport);
    glm::vec3 b = onTrackball(to, viewport);
    glm::vec3 axis = glm::cross(a, b);
    float length = glm::length(axis);
    if (!(length > 1e-7f))
        return camera;
    // Twice the angle between the two points, as an arcball turns: a drag
    // across the whole ball turns the scene once around.
    float angle = 2.0f * std::atan2(length, glm::dot(a, b));
    // The ball turns in camera space; the camera turns the other way.
    glm::quat turn = glm::angleAxis(angle, axis / length);
    Camera rotated = camera;
    rotated.orientation = glm::normalize(camera.orientation * glm::inverse(turn));
    return rotated;
}

Camera panView(const Camera& camera, glm::vec2 from, glm::vec2 to, glm::ivec2 viewport)
{
    float h = static_cast<float>(std::max(viewport.y, 1));
    float worldPerPixel = 2.0f * camera.distance * std::tan(camera.fovY * 0.5f) / h;
    glm::vec2 delta = (to - from) * worldPerPixel;
    Camera panned = camera;
    // Pixels grow downward, the camera's up points up.
    panned.center = camera.center - camera.getRight() * delta.x + camera.getUp() * delta.y;
    return panned;
}

Camera dollyView(const Camera& camera, float fromY, float toY, int viewportHeight)
{
    float h = static_cast<float>(std::max(viewportHeight, 1));
    Camera moved = camera;
    moved.distance = camera.distance * std::exp(2.0f * (toY - fromY) / h);
    return moved;
}

}  // namespace osg
