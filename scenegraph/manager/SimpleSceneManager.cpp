#include "scenegraph/manager/SimpleSceneManager.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/manager/Navigator.h"
#include "scenegraph/render/Renderer.h"

#include <epoxy/gl.h>

namespace osg {

struct SimpleSceneManager::Impl {
    PassiveWindowPtr window;
    NodePtr root;
    Navigator navigator;
    // Made at the first frame, when a context is sure to be current.
    std::unique_ptr<Renderer> renderer;

    BoxVolume sceneBounds() const { return root.isNull() ? BoxVolume() : root->getVolume(); }
};

SimpleSceneManager::SimpleSceneManager() : _impl(std::make_unique<Impl>()) {}

SimpleSceneManager::~SimpleSceneManager()
{
    _impl->renderer.reset();
    subRefCP(_impl->root);
    subRefCP(_impl->window);
}

void SimpleSceneManager::setWindow(const WindowPtr& window)
{
    addRefCP(window);
    subRefCP(_impl->window);
    _impl->window = window;
    if (!window.isNull() && window->getWidth() > 0 && window->getHeight() > 0)
        _impl->navigator.setViewport(window->getWidth(), window->getHeight());
}

void SimpleSceneManager::setRoot(const NodePtr& root)
{
    addRefCP(root);
    subRefCP(_impl->root);
    _impl->root = root;
    _impl->navigator.setSceneBounds(_impl->sceneBounds());
}

WindowPtr SimpleSceneManager::getWindow() const { return _impl->window; }

NodePtr SimpleSceneManager::getRoot() const { return _impl->root; }

void SimpleSceneManager::showAll()
{
    _impl->navigator.setSceneBounds(_impl->sceneBounds());
    _impl->navigator.showAll();
}

void SimpleSceneManager::resize(UInt16 width, UInt16 height)
{
    if (!_impl->window.isNull())
        _impl->window->resize(width, height);
    _impl->navigator.setViewport(width, height);
}

void SimpleSceneManager::mouseMove(Int16 x, Int16 y) { _impl->navigator.moveTo(x, y); }

void SimpleSceneManager::mouseButtonPress(UInt16 button, Int16 x, Int16 y)
{
    _impl->navigator.buttonPress(button, x, y);
}

void SimpleSceneManager::mouseButtonRelease(UInt16 button, Int16 x, Int16 y)
{
    _impl->navigator.buttonRelease(button, x, y);
}

void SimpleSceneManager::redraw()
{
    Navigator& navigator = _impl->navigator;
    glm::ivec2 viewport = navigator.getViewport();
    if (viewport.x <= 0 || viewport.y <= 0) {
        // No size yet: draw over whatever the context's viewport covers.
        GLint current[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_VIEWPORT, current);
        navigator.setViewport(current[2], current[3]);
        viewport = navigator.getViewport();
    }
    prepare();
    // The scene may have changed since it was framed; the clip planes follow.
    navigator.setSceneBounds(_impl->sceneBounds());
    _impl->renderer->render(_impl->root, navigator.getViewMatrix(), navigator.getProjectionMatrix(), viewport);
}

void SimpleSceneManager::prepare()
{
    if (!_impl->renderer)
        _impl->renderer = std::make_unique<Renderer>();
}

Navigator& SimpleSceneManager::getNavigator() { return _impl->navigator; }

Renderer* SimpleSceneManager::getRenderer() { return _impl->renderer.get(); }

}  // namespace osg
