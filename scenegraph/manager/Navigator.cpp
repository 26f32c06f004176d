/*
 * Turns pointer input into camera changes, using a scene sphere and a viewport kept between calls.
 * Presses and releases decide which held button leads, and moveTo applies that button's motion
 * from the last pointer position to the new one. Drags end in setCamera, which refits the clip
 * planes and stops resizes from framing the scene again.
 */
#include "scenegraph/manager/Navigator.h"

#include "scenegraph/core/BoxVolume.h"

#include <algorithm>
#include <utility>

namespace osg {

void Navigator::setViewport(int width, int height)
{
    _viewport = glm::ivec2(std::max(width, 0), std::max(height, 0));
    if (_framed)
        _camera = frameSphere(_camera, _scene, getAspect());
}

void Navigator::setSceneBounds(const BoxVolume& worldBounds)
{
    BoundingSphere scene = sphereAround(worldBounds);
    // The redraw passes bounds every frame, so unchanged ones end here.
    if (scene.center == _scene.center && scene.radius == _scene.radius)
        return;
    _scene = scene;
    fitClipPlanes(_camera, _scene);
}

void Navigator::showAll()
{
    _camera = frameSphere(_camera, _scene, getAspect());
    _framed = true;
}

void Navigator::setCamera(const Camera& camera)
{
    _camera = camera;
    fitClipPlanes(_camera, _scene);
    _framed = false;
}

void Navigator::buttonPress(UInt16 button, Int16 x, Int16 y)
{
    if (button > Right)
        return;
    _pressed |= static_cast<UInt16>(1u << button);
    // The button pressed last leads; a press alone moves nothing.
    _activeButton = button;
    _last = glm::vec2(x, y);
}

void Navigator::buttonRelease(UInt16 button, Int16 x, Int16 y)
{
    if (button > Right)
        return;
    // With Left and Right held the mask is 5; releasing Right leaves 1, and Left takes over below.
    _pressed &= static_cast<UInt16>(~(1u << button));
    if (_activeButton != button)
        return;
    _activeButton = -1;
    for (int b = Right; b >= Left; --b)
        if (_pressed & (1u << b)) {
            _activeButton = b;
            break;
        }
    // The button taking over starts from here, so its first step does not jump.
    _last = glm::vec2(x, y);
}

void Navigator::moveTo(Int16 x, Int16 y)
{
    glm::vec2 to(x, y);
    glm::vec2 from = std::exchange(_last, to);
    // A move without effect must not reach setCamera, which would end the framing.
    if (_activeButton < 0 || to == from)
        return;
    Camera moved;
    switch (_activeButton) {
    case Left: moved = trackballRotate(_camera, from, to, _viewport); break;
    case Middle: moved = panView(_camera, from, to, _viewport); break;
    default: {
        moved = dollyView(_camera, from.y, to.y, _viewport.y);
        // However far the user drags, the scene stays within reach.
        float r = _scene.radius;
        // A radius of 2 allows distances from 0.00002 to 200000.
        moved.distance = std::clamp(moved.distance, r * 1e-5f, r * 1e5f);
        break;
    }
    }
    setCamera(moved);
}

}  // namespace osg
