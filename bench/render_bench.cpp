// Times what a viewer of one file waits for: the read, the first frame on
// screen (read back, so the GPU has really finished), and then steady frames
// while the user turns the scene. Prints one line of figures per phase.
//
// Usage: render_bench FILE [WIDTHxHEIGHT] [FRAMES]
// With RENDER_BENCH_TRACE set, each drag frame's time and the copy it drew
// go to standard error; with RENDER_BENCH_STORED_ORDER set, meshes are
// drawn in the order they are stored, to see what the drawing order gains;
// with RENDER_BENCH_ONE_DRAW set, a large mesh is drawn in one go rather
// than in parts by helper contexts, as scenetool render draws it.

#include "scenegraph/core/Init.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/OffscreenContext.h"
#include "scenegraph/render/Renderer.h"
#include "scenegraph/render/SplitDraw.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: render_bench FILE [WIDTHxHEIGHT] [FRAMES]\n");
        return 2;
    }
    int width = 1024, height = 768, frames = 100;
    if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "render_bench: size %s is not WIDTHxHEIGHT\n", argv[2]);
        return 2;
    }
    if (argc > 3)
        frames = std::max(1, std::atoi(argv[3]));

    try {
        Clock::time_point start = Clock::now();
        osg::osgInit(0, nullptr);
        auto& handler = osg::SceneFileHandler::the();
        osg::NodeRefPtr root(handler.read(argv[1]));
        if (root.isNull()) {
            std::fprintf(stderr, "render_bench: %s\n", handler.getLastError().c_str());
            return 1;
        }
        double readMs = msSince(start);
        Clock::time_point boundsStart = Clock::now();
        root->getVolume();
        double boundsMs = msSince(boundsStart);

        Clock::time_point contextStart = Clock::now();
        osg::OffscreenContext context(width, height);
        double contextMs = msSince(contextStart);
        // Made in the background while the manager compiles its shaders.
        std::unique_ptr<osg::SplitDraw> split;
        if (!std::getenv("RENDER_BENCH_ONE_DRAW"))
            split = std::make_unique<osg::SplitDraw>(context, std::min(5u, osg::workerCount() / 3), width, height);

        // The first image's parts one by one: the scene's bounds (which the
        // camera needs), what needs no file (the context, the shaders and
        // their first use), the first frame with the geometry's way to the
        // GPU in it, and the PNG; then the second frame, which shares the
        // machine with the background build of the copy for dragging.
        Clock::time_point frameStart = Clock::now();
        auto manager = std::make_unique<osg::SimpleSceneManager>();
        manager->setWindow(osg::PassiveWindowBase::create());
        manager->resize(static_cast<osg::UInt16>(width), static_cast<osg::UInt16>(height));
        manager->prepare();
        if (std::getenv("RENDER_BENCH_STORED_ORDER"))
            manager->getRenderer()->setOrderForDrawing(false);
        manager->getRenderer()->setSplitDraw(split.get());
        unsigned helpers = split ? split->getHelperCount() : 0;
        context.finish();
        double shaderMs = msSince(frameStart);

        Clock::time_point uploadStart = Clock::now();
        manager->setRoot(root);
        manager->showAll();
        manager->redraw();
        osg::Image first = context.readPixels();
        double firstFrameMs = msSince(uploadStart);
        double uploadMs = manager->getRenderer()->getLastUploadMs();
        unsigned parts = manager->getRenderer()->getLastSplitParts();
        double totalMs = msSince(start);

        Clock::time_point againStart = Clock::now();
        manager->redraw();
        context.finish();
        double againMs = msSince(againStart);

        Clock::time_point pngStart = Clock::now();
        std::string pngPath = (std::filesystem::temp_directory_path() /
                               ("render_bench-" + std::to_string(::getpid()) + ".png")).string();
        osg::writePng(first, pngPath);
        double pngMs = msSince(pngStart);
        std::filesystem::remove(pngPath);

        // The lighter copy for dragging is built in the background after
        // the first frame; the user's first drag usually comes later.
        Clock::time_point copyStart = Clock::now();
        while (manager->isBuildingInteractionCopy())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        double copyMs = msSince(copyStart);
        size_t firstCopyPrimitives = 0;

        // A scripted drag: press, moves, each a frame, then the release.
        std::vector<double> times;
        manager->mouseButtonPress(0, static_cast<osg::Int16>(width / 2), static_cast<osg::Int16>(height / 2));
        int copyFrames = 0;
        for (int i = 0; i < frames; ++i) {
            manager->mouseMove(static_cast<osg::Int16>(width / 2 + (i + 1) * 2), static_cast<osg::Int16>(height / 2));
            Clock::time_point t = Clock::now();
            manager->redraw();
            context.finish();
            times.push_back(msSince(t));
            if (i == 0)
                firstCopyPrimitives = manager->getInteractionCopyPrimitives();
            if (std::getenv("RENDER_BENCH_TRACE"))
                std::fprintf(stderr, "frame %d %.1f ms copy %zu building %d\n", i, times.back(),
                             manager->getInteractionCopyPrimitives(), int(manager->isBuildingInteractionCopy()));
            copyFrames += manager->lastFrameUsedInteractionCopy();
        }
        manager->mouseButtonRelease(0, static_cast<osg::Int16>(width / 2 + frames * 2), static_cast<osg::Int16>(height / 2));
        Clock::time_point releaseStart = Clock::now();
        manager->redraw();
        context.finish();
        double releaseMs = msSince(releaseStart);
        size_t budget = manager->getInteractionBudget(), copyPrimitives = manager->getInteractionCopyPrimitives();
        manager.reset();

        osg::SceneStatistics stats = osg::computeSceneStatistics(root);
        size_t tenth = std::max<size_t>(1, times.size() / 10);
        std::vector<double> early(times.begin(), times.begin() + tenth);
        std::vector<double> late(times.end() - tenth, times.end());
        std::printf("%s\n", context.describe().c_str());
        std::printf("triangles %llu size %dx%d helper_contexts %u first_frame_parts %u\n",
                    static_cast<unsigned long long>(stats.triangles), width, height, helpers, parts);
        std::printf("read_ms %.1f bounds_ms %.1f context_ms %.1f shader_ms %.1f first_frame_ms %.1f (upload %.1f, "
                    "drawing and read back %.1f) png_ms %.1f time_to_first_frame_ms %.1f second_frame_ms %.1f\n",
                    readMs, boundsMs, contextMs, shaderMs, firstFrameMs, uploadMs, firstFrameMs - uploadMs, pngMs,
                    totalMs, againMs);
        std::printf("first_copy_primitives %zu copy_budget %zu copy_primitives %zu copy_ready_after_ms %.1f "
                    "frames_from_copy %d release_frame_ms %.1f\n",
                    firstCopyPrimitives, budget, copyPrimitives, copyMs, copyFrames, releaseMs);
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        double p95 = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
        std::printf("drag frames %d median_frame_ms %.2f p95_frame_ms %.2f min_frame_ms %.2f max_frame_ms %.2f "
                    "first_tenth_median_ms %.2f last_tenth_median_ms %.2f\n",
                    frames, median(times), p95, sorted.front(), sorted.back(), median(early), median(late));
        return first.width == width ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_bench: %s\n", e.what());
        return 1;
    }
}
