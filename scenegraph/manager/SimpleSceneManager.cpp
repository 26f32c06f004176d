#include "scenegraph/manager/SimpleSceneManager.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/manager/Navigator.h"
#include "scenegraph/render/Renderer.h"

#include <epoxy/gl.h>

#include <chrono>
#include <future>
#include <vector>

namespace osg {

namespace {

// What a frame during a drag may take.
constexpr double interactionFrameMs = 30.0;
// Scenes this small are drawn whole while dragging on any machine.
constexpr size_t minInteractionBudget = 100000;

using Clock = std::chrono::steady_clock;

// One build of a copy: the snapshot it reads (held until the build is
// over) and the thread's result.
struct CopyJob {
    SceneSnapshot snapshot;
    std::atomic<bool> cancel{false};
    std::future<SimplifiedScene> result;

    bool isDone() const { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    ~CopyJob()
    {
        cancel = true;
        if (result.valid())
            result.wait();
        releaseSnapshot(snapshot);
    }
};

}  // namespace

struct SimpleSceneManager::Impl {
    PassiveWindowPtr window;
    NodePtr root;
    Navigator navigator;
    // Made at the first frame, when a context is sure to be current.
    std::unique_ptr<Renderer> renderer;

    // The lighter copy for dragging and the renderer that keeps its
    // buffers apart from the full scene's.
    InteractionCopyBuilder builder = simplifyScene;
    size_t fixedBudget = 0;
    size_t budget = 0;  // 0 until decided for this root
    std::unique_ptr<CopyJob> job;
    // Builds for earlier roots that were told to stop; they are collected
    // once over, so replacing a scene never waits for one.
    std::vector<std::unique_ptr<CopyJob>> retired;
    NodePtr copy;
    size_t copyPrimitives = 0;
    UInt64 copyChangeCount = 0;
    std::unique_ptr<Renderer> copyRenderer;
    bool lastFrameUsedCopy = false;
    float pixelScale = 1.0f;

    BoxVolume sceneBounds() const { return root.isNull() ? BoxVolume() : root->getVolume(); }
    void dropCopy();
    void collectBuilds();
    void decideBudget(double frameMs, size_t primitives);
    bool copyIsCurrent() const { return !copy.isNull() && getSceneChangeCount() == copyChangeCount; }
};

void SimpleSceneManager::Impl::dropCopy()
{
    if (job) {
        job->cancel = true;
        retired.push_back(std::move(job));
    }
    copyRenderer.reset();
    subRefCP(copy);
    copy = NullFC;
    copyPrimitives = 0;
    budget = 0;
}

void SimpleSceneManager::Impl::collectBuilds()
{
    std::erase_if(retired, [](const std::unique_ptr<CopyJob>& old) { return old->isDone(); });
    if (!job || !job->isDone())
        return;
    SimplifiedScene result = job->result.get();
    if (!result.cancelled) {
        copyPrimitives = result.primitives;
        copy = makeCopyScene(job->snapshot, std::move(result));
        addRefCP(copy);
        // Making the copy's nodes is a scene change of its own.
        copyChangeCount = getSceneChangeCount();
    }
    job.reset();
}

void SimpleSceneManager::Impl::decideBudget(double frameMs, size_t primitives)
{
    budget = fixedBudget;
    if (budget == 0) {
        double perMs = static_cast<double>(primitives) / std::max(frameMs, 0.01);
        budget = static_cast<size_t>(std::min(perMs * interactionFrameMs, 1e12));
    }
    budget = std::max(budget, minInteractionBudget);
    SceneSnapshot snapshot = snapshotOf(root);
    if (snapshot.primitives <= budget)
        return;
    holdSnapshot(snapshot);
    job = std::make_unique<CopyJob>();
    job->snapshot = std::move(snapshot);
    // The thread sees the job only through these references, and the job
    // outlives it: its destructor waits for the result.
    job->result = std::async(std::launch::async, [builder = builder, job = job.get(), size = budget] {
        return builder(job->snapshot, size, job->cancel);
    });
}

SimpleSceneManager::SimpleSceneManager() : _impl(std::make_unique<Impl>()) {}

SimpleSceneManager::~SimpleSceneManager()
{
    _impl->dropCopy();
    _impl->retired.clear();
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
    _impl->dropCopy();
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
    Impl& d = *_impl;
    d.collectBuilds();
    if (d.copyIsCurrent() && !d.copyRenderer)
        d.copyRenderer = std::make_unique<Renderer>();
    d.renderer->setPixelScale(d.pixelScale);
    if (d.copyRenderer)
        d.copyRenderer->setPixelScale(d.pixelScale);
    // The scene may have changed since it was framed; the clip planes follow.
    navigator.setSceneBounds(d.sceneBounds());
    d.lastFrameUsedCopy = navigator.isDragging() && d.copyIsCurrent();
    if (d.lastFrameUsedCopy) {
        d.copyRenderer->render(d.copy, navigator.getViewMatrix(), navigator.getProjectionMatrix(), viewport);
        return;
    }
    if (!d.copy.isNull() && !d.copyIsCurrent())
        d.dropCopy();
    bool measure = d.budget == 0 && !d.job && !d.root.isNull();
    Clock::time_point start = Clock::now();
    d.renderer->render(d.root, navigator.getViewMatrix(), navigator.getProjectionMatrix(), viewport);
    if (measure && d.renderer->isUsable()) {
        // The frame is waited for anyway (a swap or a read follows), so
        // waiting here costs nothing and gives the time of drawing alone.
        glFinish();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        d.decideBudget(ms - d.renderer->getLastUploadMs(), d.renderer->getLastFramePrimitives());
    }
}

void SimpleSceneManager::setPixelScale(float scale) { _impl->pixelScale = scale; }

void SimpleSceneManager::setInteractionBudget(size_t primitives) { _impl->fixedBudget = primitives; }

void SimpleSceneManager::setInteractionCopyBuilder(InteractionCopyBuilder builder) { _impl->builder = std::move(builder); }

bool SimpleSceneManager::isBuildingInteractionCopy() const { return _impl->job && !_impl->job->isDone(); }

size_t SimpleSceneManager::getInteractionCopyPrimitives() const
{
    return _impl->copyIsCurrent() ? _impl->copyPrimitives : 0;
}

size_t SimpleSceneManager::getInteractionBudget() const { return _impl->budget; }

bool SimpleSceneManager::lastFrameUsedInteractionCopy() const { return _impl->lastFrameUsedCopy; }

void SimpleSceneManager::prepare()
{
    if (!_impl->renderer)
        _impl->renderer = std::make_unique<Renderer>();
}

Navigator& SimpleSceneManager::getNavigator() { return _impl->navigator; }

Renderer* SimpleSceneManager::getRenderer() { return _impl->renderer.get(); }

}  // namespace osg
