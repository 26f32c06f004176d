#pragma once

#include "scenegraph/core/Types.h"
#include "scenegraph/manager/Camera.h"

namespace osg {

struct BoxVolume;

// Turns pointer presses, moves and releases into camera motion: the left
// button turns the scene about the centre, the middle one moves it in the
// view plane, the right one dollies (up is closer). Knows nothing of OpenGL.
class Navigator {
public:
    enum Button : UInt16 { Left = 0, Middle = 1, Right = 2 };

    void setViewport(int width, int height);
    glm::ivec2 getViewport() const { return _viewport; }
    float getAspect() const { return aspectOf(_viewport.x, _viewport.y); }

    // The bounds the clip planes must keep in view; an empty box stands for
    // an empty scene.
    void setSceneBounds(const BoxVolume& worldBounds);
    const BoundingSphere& getSceneSphere() const { return _scene; }

    // Frames the scene's bounds. Until the user navigates, a later resize
    // frames it again for the new shape of the window.
    void showAll();

    void buttonPress(UInt16 button, Int16 x, Int16 y);
    void buttonRelease(UInt16 button, Int16 x, Int16 y);
    void moveTo(Int16 x, Int16 y);
    bool isDragging() const { return _activeButton >= 0; }

    const Camera& getCamera() const { return _camera; }
    void setCamera(const Camera& camera);

    glm::mat4 getViewMatrix() const { return _camera.getViewMatrix(); }
    glm::mat4 getProjectionMatrix() const { return _camera.getProjectionMatrix(getAspect()); }

private:
    Camera _camera;
    BoundingSphere _scene;
    glm::ivec2 _viewport{0, 0};
    UInt16 _pressed = 0;
    int _activeButton = -1;
    glm::vec2 _last{0.0f};
    bool _framed = false;
};

}  // namespace osg
