#include "scenegraph/manager/SimpleSceneManager.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/manager/Navigator.h"
#include "scenegraph/render/Renderer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <limits>
#include <chrono>
#include <cmath>
#include <future>
#include <vector>

namespace osg {

namespace {

// What a frame during a drag may take, unless told otherwise: under the
// most a frame may take (40 ms) by the spread of frame times that a busy
// machine gives a copy of one size.
constexpr double defaultInteractionFrameMs = 25.0;
// A triangle of the lighter copy covers many more pixels than one of the
// whole scene, and drawing the copy costs about 2.5 times as much per
// triangle: the first budget, guessed from a frame of the whole scene,
// allows for that, so the first drag frames are not far over the aim.
constexpr double copyCostPerPrimitive = 2.5;
// Scenes this small are drawn whole while dragging on any machine.
constexpr size_t minInteractionBudget = 100000;
// A copy keeps at least this much of a larger scene, however slow the
// machine: fewer triangles would no longer show what is being turned.
constexpr size_t minCopyPrimitives = 20000;
// Drag frames measured before the budget is reconsidered, and the band of
// frame times (as fractions of the aim) that needs no change.
constexpr size_t framesToAdapt = 3;
constexpr double slowFrames = 1.3, fastFrames = 0.5;
// A new budget is built only when it differs this much from the present one.
constexpr double worthRebuilding = 0.25;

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
    double aimMs = defaultInteractionFrameMs;
    size_t budget = 0;  // 0 until decided for this root
    std::unique_ptr<CopyJob> job;
    // Builds for earlier roots that were told to stop; they are collected
    // once over, so replacing a scene never waits for one.
    std::vector<std::unique_ptr<CopyJob>> retired;
    NodePtr copy;
    size_t copyPrimitives = 0;
    UInt64 copyChangeCount = 0;
    // The copyChangeCount of the copy the copy's renderer last drew.
    UInt64 copyShownAt = 0;
    std::unique_ptr<Renderer> copyRenderer;
    bool lastFrameUsedCopy = false;
    float pixelScale = 1.0f;
    // Drag frames since the budget was last reconsidered: drawing time and
    // the primitives drawn.
    std::vector<double> dragMs;
    size_t dragPrimitives = 0;
    // A heavier copy the drag frames asked for, built once the button is
    // let go: built from the whole scene, it would take the cores from the
    // frames of the drag for seconds.
    bool growAtRest = false;

    BoxVolume sceneBounds() const { return root.isNull() ? BoxVolume() : root->getVolume(); }
    void dropCopy();
    void collectBuilds();
    void decideBudget(double frameMs, size_t primitives);
    void startBuild(SceneSnapshot snapshot);
    void adaptBudget(double frameMs, size_t primitives);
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
    dragMs.clear();
    growAtRest = false;
}

void SimpleSceneManager::Impl::collectBuilds()
{
    std::erase_if(retired, [](const std::unique_ptr<CopyJob>& old) { return old->isDone(); });
    if (!job || !job->isDone())
        return;
    SimplifiedScene result = job->result.get();
    if (!result.cancelled) {
        // A copy for a new budget takes the place of the one before; the
        // renderer stays, with its shaders, and lets the old copy's buffers go.
        subRefCP(copy);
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
        budget = static_cast<size_t>(std::min(perMs * aimMs / copyCostPerPrimitive, 1e12));
    }
    budget = std::max(budget, minCopyPrimitives);
    // No scene is over a budget without bounds, so a walk of it would be wasted.
    if (budget == std::numeric_limits<size_t>::max())
        return;
    SceneSnapshot snapshot = snapshotOf(root);
    if (snapshot.primitives <= std::max(budget, minInteractionBudget))
        return;
    startBuild(std::move(snapshot));
}

void SimpleSceneManager::Impl::startBuild(SceneSnapshot snapshot)
{
    growAtRest = false;
    holdSnapshot(snapshot);
    job = std::make_unique<CopyJob>();
    job->snapshot = std::move(snapshot);
    // The thread sees the job only through these references, and the job
    // outlives it: its destructor waits for the result.
    job->result = std::async(std::launch::async, [builder = builder, job = job.get(), size = budget] {
        return builder(job->snapshot, size, job->cancel);
    });
}

// The first frame's time predicts drag frames only roughly (a frame has
// costs that do not shrink with the triangles, and the machine's load
// changes), so the drag frames themselves set the budget: a copy for a
// budget that fits the aim is built in the background when they are too
// slow, or too fast for the copy they draw; when the whole scene would fit,
// the whole scene is drawn. A fixed budget stays as it is.
void SimpleSceneManager::Impl::adaptBudget(double frameMs, size_t primitives)
{
    if (fixedBudget != 0 || job || budget == 0)
        return;
    dragMs.push_back(frameMs);
    dragPrimitives = primitives;
    if (dragMs.size() < framesToAdapt)
        return;
    std::vector<double> times = std::move(dragMs);
    dragMs.clear();
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    double ms = std::max(times[times.size() / 2], 0.01);
    bool drawsCopy = copyIsCurrent();
    if (ms <= aimMs * slowFrames && (ms >= aimMs * fastFrames || !drawsCopy))
        return;
    double wanted = static_cast<double>(dragPrimitives) * aimMs / ms;
    auto next = static_cast<size_t>(std::clamp(wanted, double(minCopyPrimitives), 1e12));
    SceneSnapshot snapshot = snapshotOf(root);
    if (next >= snapshot.primitives) {
        if (drawsCopy) {
            copyRenderer.reset();
            subRefCP(copy);
            copy = NullFC;
            copyPrimitives = 0;
        }
        budget = next;
        return;
    }
    if (snapshot.primitives <= minInteractionBudget ||
        std::abs(static_cast<double>(next) - static_cast<double>(budget)) < worthRebuilding * static_cast<double>(budget))
        return;
    budget = next;
    // A lighter copy is made from the present one, which takes a fraction
    // of the time the whole scene would and leaves the cores to drawing; a
    // heavier one, from the whole scene, waits while the present one serves.
    if (drawsCopy && next < copyPrimitives) {
        snapshot = snapshotOf(copy);
    } else if (drawsCopy) {
        growAtRest = true;
        return;
    }
    startBuild(std::move(snapshot));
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
    // The scene may have changed since it was framed; the clip planes follow.
    navigator.setSceneBounds(d.sceneBounds());
    bool dragging = navigator.isDragging();
    if (d.growAtRest && !dragging && !d.job && d.copyIsCurrent())
        d.startBuild(snapshotOf(d.root));
    d.renderer->setPixelScale(d.pixelScale);
    // The copy's renderer compiles its shaders in the first frame at rest
    // once a copy is on its way, rather than in the first drag frame.
    if ((d.copyIsCurrent() || (d.job && !dragging)) && !d.copyRenderer)
        d.copyRenderer = std::make_unique<Renderer>();
    // A copy that arrives at rest goes to the GPU in this frame, under the
    // full frame that follows and clears every pixel, so the first drag
    // frame does not wait for it.
    if (d.copyRenderer)
        d.copyRenderer->setPixelScale(d.pixelScale);
    if (d.copyIsCurrent() && !dragging && d.copyShownAt != d.copyChangeCount)
        d.copyRenderer->render(d.copy, navigator.getViewMatrix(), navigator.getProjectionMatrix(), viewport);
    d.lastFrameUsedCopy = dragging && d.copyIsCurrent();
    // The frame is waited for anyway (a swap or a read follows), so waiting
    // here costs nothing and gives the time of drawing alone. A frame drawn
    // in parts at once stands for the copy's frames, which are drawn in one
    // go, by the time one go would have taken: its own time would make the
    // first budget several times too large.
    auto drawingMs = [](Clock::time_point start, const Renderer& renderer) {
        glFinish();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count() - renderer.getLastUploadMs() +
               renderer.getLastSplitSavedMs();
    };
    if (d.copyIsCurrent())
        d.copyShownAt = d.copyChangeCount;
    if (d.lastFrameUsedCopy) {
        Clock::time_point start = Clock::now();
        d.copyRenderer->render(d.copy, navigator.getViewMatrix(), navigator.getProjectionMatrix(), viewport);
        d.adaptBudget(drawingMs(start, *d.copyRenderer), d.copyRenderer->getLastFramePrimitives());
        return;
    }
    if (!d.copy.isNull() && !d.copyIsCurrent())
        d.dropCopy();
    bool measure = d.budget == 0 && !d.job && !d.root.isNull();
    // A frame at rest is kept: the window asks for it again when it is
    // uncovered or the pointer comes in, and drawing a large scene again
    // would hold the view up for as long as the first frame did.
    d.renderer->setKeepsFrames(!dragging);
    Clock::time_point start = Clock::now();
    d.renderer->render(d.root, navigator.getViewMatrix(), navigator.getProjectionMatrix(), viewport);
    if (!d.renderer->isUsable())
        return;
    if (measure)
        d.decideBudget(drawingMs(start, *d.renderer), d.renderer->getLastFramePrimitives());
    else if (dragging && !d.root.isNull())
        d.adaptBudget(drawingMs(start, *d.renderer), d.renderer->getLastFramePrimitives());
}

void SimpleSceneManager::setPixelScale(float scale) { _impl->pixelScale = scale; }

void SimpleSceneManager::setInteractionBudget(size_t primitives) { _impl->fixedBudget = primitives; }

void SimpleSceneManager::setInteractionFrameTime(double ms) { _impl->aimMs = ms > 0.0 ? ms : defaultInteractionFrameMs; }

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
