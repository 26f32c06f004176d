#pragma once

#include "scenegraph/core/FieldContainerPtr.h"
#include "scenegraph/manager/InteractionCopy.h"
#include "scenegraph/manager/PassiveWindow.h"

#include <memory>

namespace osg {

class Renderer;
class Navigator;

// Camera, mouse navigation and drawing for one window and one scene.
// Holds its root and its window for as long as it lives; destroy it with
// the window's context current so its GPU resources go with it.
class SimpleSceneManager {
public:
    enum MouseButton : UInt16 { MouseLeft = 0, MouseMiddle = 1, MouseRight = 2 };

    SimpleSceneManager();
    virtual ~SimpleSceneManager();
    SimpleSceneManager(const SimpleSceneManager&) = delete;
    SimpleSceneManager& operator=(const SimpleSceneManager&) = delete;

    virtual void setWindow(const WindowPtr& window);
    virtual void setRoot(const NodePtr& root);
    WindowPtr getWindow() const;
    NodePtr getRoot() const;

    // Places the camera so the whole scene fits the view.
    virtual void showAll();
    virtual void resize(UInt16 width, UInt16 height);

    virtual void mouseMove(Int16 x, Int16 y);
    virtual void mouseButtonPress(UInt16 button, Int16 x, Int16 y);
    virtual void mouseButtonRelease(UInt16 button, Int16 x, Int16 y);

    // Framebuffer pixels per window pixel, for sizes meant for the eye.
    void setPixelScale(float scale);

    // Renders one frame into the current context; presenting it is the caller's.
    virtual void redraw();
    // Readies the drawing for the first frame (shaders compiled and used
    // once) with the context current; needs no scene, so it can run while
    // the scene is read. redraw does it when it has not been done.
    void prepare();

    Navigator& getNavigator();
    // Null until the first frame has been drawn.
    Renderer* getRenderer();

    // While a button is held, a scene that this machine cannot draw in
    // about 25 ms is drawn from a lighter copy, built in the background
    // after the scene's first frame; the full scene is drawn until the copy
    // is ready and in every frame without a button held. The budget (how
    // many primitives a frame may draw) follows from the first frame's
    // time, and then from the drag frames' own times: a copy for a new
    // budget replaces the old one when it is ready, and where the whole
    // scene fits the budget (a fast GPU) the whole scene is drawn. A fixed
    // budget (0 measures again) and another builder are for tests.
    void setInteractionBudget(size_t primitives);
    // The time a drag frame aims at, 25 ms unless set (a screen that
    // shows 60 frames a second may want 16).
    void setInteractionFrameTime(double ms);
    void setInteractionCopyBuilder(InteractionCopyBuilder builder);
    // True from the start of a build until its result is ready (the next
    // frame then takes it in).
    bool isBuildingInteractionCopy() const;
    // The copy's primitives; 0 while there is none.
    size_t getInteractionCopyPrimitives() const;
    // The budget chosen for the current scene; 0 until its first frame.
    size_t getInteractionBudget() const;
    // Whether the last frame was drawn from the copy.
    bool lastFrameUsedInteractionCopy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace osg
