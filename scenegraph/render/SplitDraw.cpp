/*
 * Draws one large mesh on several OpenGL contexts at once and merges the images by depth. The
 * constructor starts one thread per helper, which makes its own context and shaders and then
 * sleeps in serve until draw hands it a range of corners. draw keeps the first range for the
 * calling thread, waits for the helpers, and copies the merged colours into the caller's
 * framebuffer. The helpers' states and the current job are shared under one mutex; wake carries
 * work and the order to stop to the threads, done carries their progress back.
 */
#include "scenegraph/render/SplitDraw.h"

#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Types.h"
#include "scenegraph/render/OffscreenContext.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace osg {

namespace {

// Colours as one word per pixel and depths as unsigned integers, which
// keep every bit of a 24-bit depth buffer: comparing them compares what
// the depth test compared.
struct Pixels {
    std::vector<UInt32> color;
    std::vector<UInt32> depth;

    // Reads the framebuffer bound for reading in the context current on the calling thread. Both
    // formats take four bytes per pixel, so rows have no padding at an alignment of 4 and count
    // words hold the image exactly.
    void read(glm::ivec2 size)
    {
        size_t count = static_cast<size_t>(size.x) * static_cast<size_t>(size.y);
        color.resize(count);
        depth.resize(count);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, color.data());
        glReadPixels(0, 0, size.x, size.y, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, depth.data());
    }
};

// The processor time of the calling thread, in milliseconds.
double threadMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Drops errors left by earlier work, so that the check at the end of drawOn sees only that part's
// own. The bound ends the loop even if a lost context keeps reporting errors.
void clearErrors()
{
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

}  // namespace

struct SplitDraw::Impl {
    struct Helper {
        // Guarded by the mutex. serve leaves Starting once, for Idle or Failed; draw turns Idle
        // into Busy, and serve turns it back when the part is finished.
        enum State { Starting, Idle, Busy, Failed } state = Starting;
        // Whether the helper has the batched build of the shaders too.
        bool drawsBatches = false;
        // The part to draw while Busy, and whether it was drawn.
        size_t first = 0, count = 0;
        bool drawn = false;
        // The thread's processor time for drawing and reading back the part.
        double ms = 0;
        // Filled by the helper's thread without the mutex while Busy; draw reads it only after
        // seeing, under the mutex, that the state has left Busy.
        Pixels pixels;
        std::thread thread;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    bool stopping = false;
    // Valid while helpers are Busy.
    glm::ivec2 viewport{0, 0};
    // Points at the caller's function object, so it is set only for the length of one draw.
    const DrawPart* drawPart = nullptr;
    // Held by pointer because each thread keeps a reference to its helper, which must not move
    // when the vector grows.
    std::vector<std::unique_ptr<Helper>> helpers;
    double lastPartsMs = 0;

    // Whether the parts being drawn are of a batch.
    bool batched = false;

    void serve(Helper& helper, const OffscreenContext& main, int width, int height);
    bool drawOn(Helper& helper, OffscreenContext& context, const ShaderProgram& program);
};

// The context is made, used and destroyed on this thread alone, where it is current.
void SplitDraw::Impl::serve(Helper& helper, const OffscreenContext& main, int width, int height)
{
    // Declared outside the try block so that the context lasts until the programs made in it have
    // been released.
    std::unique_ptr<OffscreenContext> context;
    ShaderProgram program, batchedProgram;
    try {
        context = std::make_unique<OffscreenContext>(width, height, main);
        // The shaders are written for version 330 core. On anything less both programs stay 0 and
        // the helper ends up Failed.
        if (epoxy_is_desktop_gl() && epoxy_gl_version() >= 33) {
            std::string error;
            program.build(false, error);
            if (program.program) {
                warmUp(program);
                // If only this build fails, the helper still serves single meshes, and
                // drawsBatches keeps it out of batches.
                batchedProgram.build(true, error);
                glFinish();
            }
        }
    } catch (...) {
        program.program = 0;
        batchedProgram.program = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        helper.state = program.program ? Helper::Idle : Helper::Failed;
        helper.drawsBatches = batchedProgram.program != 0;
    }
    // Sent after a failure too, since getHelperCount waits until no helper is Starting.
    done.notify_all();
    if (program.program) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Every helper is woken for each draw; one that was given no part finds itself still
            // Idle and sleeps on.
            wake.wait(lock, [&] { return stopping || helper.state == Helper::Busy; });
            if (stopping)
                break;
            // Drawing happens without the mutex, or the helpers would take turns instead of
            // working side by side.
            lock.unlock();
            bool drawn = drawOn(helper, *context, batched ? batchedProgram : program);
            lock.lock();
            helper.drawn = drawn;
            helper.state = Helper::Idle;
            done.notify_all();
        }
        lock.unlock();
        program.release();
        batchedProgram.release();
    }
    context.reset();
}

bool SplitDraw::Impl::drawOn(Helper& helper, OffscreenContext& context, const ShaderProgram& program)
{
    try {
        if (context.getWidth() != viewport.x || context.getHeight() != viewport.y)
            context.resize(viewport.x, viewport.y);
        clearErrors();
        glViewport(0, 0, viewport.x, viewport.y);
        // Has to come before the clear, because glClear leaves the depth buffer alone while depth
        // writing is off.
        useOpaqueState();
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        double start = threadMs();
        (*drawPart)(program, helper.first, helper.count);
        // Reading back waits for the drawing to finish, so it belongs inside the measured time.
        helper.pixels.read(viewport);
        helper.ms = threadMs() - start;
        return glGetError() == GL_NO_ERROR;
    } catch (...) {
        // An exception leaving the thread's function would end the whole program, so it becomes a
        // failed part.
        return false;
    }
}

SplitDraw::SplitDraw(const OffscreenContext& main, unsigned helpers, int width, int height)
    : _impl(std::make_unique<Impl>())
{
    Impl& d = *_impl;
    for (unsigned i = 0; i < helpers; ++i) {
        auto helper = std::make_unique<Impl::Helper>();
        Impl::Helper& h = *helper;
        try {
            h.thread = std::thread([&d, &h, &main, width, height] { d.serve(h, main, width, height); });
        } catch (const std::system_error&) {
            // The helper without a thread is not added, so nobody waits for it; those already
            // started are kept.
            break;
        }
        d.helpers.push_back(std::move(helper));
    }
}

SplitDraw::~SplitDraw()
{
    release();
    // A std::thread must be joined before it is destroyed, and the threads use Impl until they
    // end.
    for (auto& helper : _impl->helpers)
        helper->thread.join();
}

void SplitDraw::release()
{
    Impl& d = *_impl;
    {
        // Set under the mutex, so that a helper about to sleep cannot miss the change.
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stopping = true;
    }
    d.wake.notify_all();
}

double SplitDraw::getLastPartsMs() const { return _impl->lastPartsMs; }

unsigned SplitDraw::getHelperCount()
{
    Impl& d = *_impl;
    std::unique_lock<std::mutex> lock(d.mutex);
    d.done.wait(lock, [&] {
        return std::none_of(d.helpers.begin(), d.helpers.end(),
                            [](const auto& h) { return h->state == Impl::Helper::Starting; });
    });
    return static_cast<unsigned>(std::count_if(d.helpers.begin(), d.helpers.end(),
                                               [](const auto& h) { return h->state == Impl::Helper::Idle; }));
}

unsigned SplitDraw::draw(size_t corners, size_t perPrimitive, unsigned parts, glm::ivec2 viewport,
                     const ShaderProgram& program, const DrawPart& drawPart, bool batched)
{
    Impl& d = *_impl;
    d.lastPartsMs = 0;
    unsigned usable = getHelperCount();
    if (batched) {
        std::lock_guard<std::mutex> lock(d.mutex);
        usable = static_cast<unsigned>(std::count_if(d.helpers.begin(), d.helpers.end(), [](const auto& h) {
            return h->state == Impl::Helper::Idle && h->drawsBatches;
        }));
    }
    const size_t primitives = corners / std::max<size_t>(1, perPrimitive);
    // One part per usable helper and one for the calling thread, but no part without a primitive.
    parts = static_cast<unsigned>(std::min<size_t>({size_t(parts), size_t(usable) + 1, primitives}));
    if (parts < 2 || viewport.x < 1 || viewport.y < 1)
        return 0;
    // Cuts fall between whole primitives: 10 triangles in 3 parts are cut at triangles 0, 3, 6 and
    // 10, which are corners 0, 9, 18 and 30.
    auto cut = [&](unsigned k) { return primitives * k / parts * perPrimitive; };

    // What the drawing context sent to the buffers is complete before the
    // other contexts read them.
    glFinish();
    std::vector<Impl::Helper*> working;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Idle helpers keep that state after release, so this test is what stops them from being
        // given a part.
        if (d.stopping)
            return 0;
        d.viewport = viewport;
        d.drawPart = &drawPart;
        d.batched = batched;
        for (auto& helper : d.helpers) {
            if (working.size() + 1 == parts)
                break;
            if (helper->state != Impl::Helper::Idle || (batched && !helper->drawsBatches))
                continue;
            // Part 0 is the calling thread's, so the helpers' parts count from 1.
            unsigned k = static_cast<unsigned>(working.size()) + 1;
            helper->first = cut(k);
            helper->count = cut(k + 1) - cut(k);
            helper->drawn = false;
            helper->state = Impl::Helper::Busy;
            working.push_back(helper.get());
        }
    }
    d.wake.notify_all();

    const double start = threadMs();
    drawPart(program, 0, cut(1));
    GLint drawFramebuffer = 0, readFramebuffer = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    // glReadPixels takes the read framebuffer, which may differ from the one drawn into; the
    // caller's binding is put back on both ways out below.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));
    Pixels merged;
    merged.read(viewport);
    double partsMs = threadMs() - start;

    bool allDrawn = true;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.done.wait(lock, [&] {
            return std::none_of(working.begin(), working.end(),
                                [](const Impl::Helper* h) { return h->state == Impl::Helper::Busy; });
        });
        for (const Impl::Helper* helper : working) {
            allDrawn = allDrawn && helper->drawn;
            partsMs += helper->ms;
        }
        d.drawPart = nullptr;
    }
    if (!allDrawn) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
        return 0;
    }
    d.lastPartsMs = partsMs;

    // Part by part in their order, each pixel taken only where it is
    // strictly nearer than what the earlier parts left.
    const auto width = static_cast<size_t>(viewport.x);
    // Rows do not overlap, so the workers need no lock.
    parallelFor(static_cast<size_t>(viewport.y), workerCount(), [&](size_t row) {
        UInt32* color = merged.color.data() + row * width;
        UInt32* depth = merged.depth.data() + row * width;
        for (const Impl::Helper* helper : working) {
            const UInt32* partColor = helper->pixels.color.data() + row * width;
            const UInt32* partDepth = helper->pixels.depth.data() + row * width;
            // With depths 70, 70 and 40 in three parts, the second leaves the first's pixel alone
            // and the third replaces it.
            for (size_t x = 0; x < width; ++x)
                if (partDepth[x] < depth[x]) {
                    depth[x] = partDepth[x];
                    color[x] = partColor[x];
                }
        }
    });

    // Copied in by a blit, which moves the exact bytes.
    GLuint texture = 0, source = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, viewport.x, viewport.y, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 merged.color.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &source);
    // Only the read binding changes, so the blit still lands in the caller's draw framebuffer.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBlitFramebuffer(0, 0, viewport.x, viewport.y, 0, 0, viewport.x, viewport.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
    glDeleteFramebuffers(1, &source);
    glDeleteTextures(1, &texture);
    return parts;
}

}  // namespace osg
