// Times frames of a scene of many small meshes, each with a material of its
// own, drawn in batches and one by one, beside one mesh of the same
// triangles; the scene is built in code. Prints one line per count.
//
// Usage: batch_bench [COUNTS...] (default 10000 100000), WIDTHxHEIGHT 1024x768

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/OffscreenContext.h"
#include "scenegraph/render/Renderer.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// An odd number of frames gives the sorted times a true middle, times[7].
constexpr int width = 1024, height = 768, frames = 15;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The cube is centred on the origin, so a corner's own direction serves as its smooth outward
// normal.
const glm::vec3 corners[8] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                              {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
// Two triangles for each of the six sides, counter-clockwise seen from outside: the 12 triangles
// per box that main counts.
const osg::UInt32 faces[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                               1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};

osg::NodePtr nodeWith(const osg::NodeCorePtr& core)
{
    osg::NodePtr node = osg::Node::create();
    node->setCore(core);
    return node;
}

// count boxes on a square lattice, each turned and coloured at random, as
// separate meshes under transforms or as one mesh in world coordinates.
osg::NodePtr makeBoxes(size_t count, bool oneMesh)
{
    // The fixed seed, and the same draws for each box before the two forms part, put the same
    // boxes in the same places in both scenes.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Rounded up so that every box finds a cell: 10000 boxes give a side of 100 and a step of
    // 0.02, 100000 a side of 317.
    auto side = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    float step = 2.0f / static_cast<float>(side);
    osg::NodePtr root = nodeWith(osg::GroupBase::create());
    osg::GeometryPtr merged = osg::Geometry::create();
    for (size_t k = 0; k < count; ++k) {
        // k runs along x first: with a side of 100, box 250 is column 50 of row 2, at x 0 and y
        // -0.96.
        glm::vec3 at(static_cast<float>(k % side) * step - 1.0f, static_cast<float>(k / side) * step - 1.0f, 0.0f);
        glm::mat4 place = glm::translate(glm::mat4(1.0f), at);
        // The axis keeps 1 in z, so its length is never zero and it can be normalised.
        place = glm::rotate(place, 6.28f * unit(random), glm::normalize(glm::vec3(unit(random), unit(random), 1.0f)));
        // Multiplied in last, the scale acts first on a corner. The half edge of 0.4 steps leaves
        // a gap between unturned neighbours.
        place = glm::scale(place, glm::vec3(step * 0.4f));
        glm::vec4 colour(unit(random), unit(random), unit(random), 1.0f);
        if (oneMesh) {
            // Taken before this box's corners go in: the second box starts at 8 and its indices
            // count from there.
            auto base = static_cast<osg::UInt32>(merged->getPositions().size());
            for (const glm::vec3& c : corners) {
                merged->editPositions().push_back(glm::vec3(place * glm::vec4(c, 1.0f)));
                // The scale is uniform, so the upper 3x3 part turns normals correctly once their
                // length is taken out again.
                merged->editNormals().push_back(glm::normalize(glm::mat3(place) * c));
            }
            for (osg::UInt32 f : faces)
                merged->editIndices().push_back(base + f);
            continue;
        }
        // No box shares its geometry, material or transform with another, even though the corner
        // data is equal.
        osg::GeometryPtr box = osg::Geometry::create();
        box->editPositions().assign(std::begin(corners), std::end(corners));
        for (const glm::vec3& c : corners)
            box->editNormals().push_back(glm::normalize(c));
        box->editIndices().assign(std::begin(faces), std::end(faces));
        osg::MaterialPtr material = osg::Material::create();
        material->diffuse = colour;
        box->setMaterial(material);
        osg::TransformPtr transform = osg::Transform::create();
        transform->setMatrix(place);
        osg::NodePtr placed = nodeWith(transform);
        placed->addChild(nodeWith(box));
        root->addChild(placed);
    }
    // The merged mesh gets no material, so the colours drawn above do not reach it.
    if (oneMesh)
        root->addChild(nodeWith(merged));
    return root;
}

struct Timing {
    double firstMs = 0, frameMs = 0;
};

// The first frame (with the upload) and the median of frames while the
// camera turns, each waited for.
Timing time(osg::OffscreenContext& context, const osg::NodePtr& root, bool batching)
{
    auto manager = std::make_unique<osg::SimpleSceneManager>();
    manager->setWindow(osg::PassiveWindowBase::create());
    manager->resize(width, height);
    manager->setInteractionBudget(size_t(1) << 40);
    manager->prepare();
    // Chosen before the first redraw, so that the first frame and the later ones are timed in the
    // same mode.
    manager->getRenderer()->setBatching(batching);
    manager->setRoot(root);
    manager->showAll();
    Timing timing;
    Clock::time_point start = Clock::now();
    manager->redraw();
    context.finish();
    timing.firstMs = msSince(start);
    std::vector<double> times;
    manager->mouseButtonPress(osg::SimpleSceneManager::MouseLeft, width / 2, height / 2);
    for (int i = 0; i < frames; ++i) {
        // Each move goes 4 pixels further right, from 516 to 572, and is made before the clock
        // restarts, so its own cost is not counted.
        manager->mouseMove(static_cast<osg::Int16>(width / 2 + 4 * (i + 1)), static_cast<osg::Int16>(height / 2));
        start = Clock::now();
        manager->redraw();
        context.finish();
        times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    timing.frameMs = times[times.size() / 2];
    return timing;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
    if (counts.empty())
        counts = {10000, 100000};
    try {
        osg::osgInit(0, nullptr);
        osg::OffscreenContext context(width, height);
        for (size_t count : counts) {
            // The references keep both scenes alive through all three timings; each timing makes
            // and drops a manager of its own.
            osg::NodeRefPtr many(makeBoxes(count, false)), one(makeBoxes(count, true));
            Timing batched = time(context, many, true);
            Timing single = time(context, many, false);
            Timing merged = time(context, one, true);
            // A batched/one_mesh ratio near 1 means the separate meshes cost hardly more per frame
            // than the single one.
            std::printf("meshes %zu triangles %zu: frame_ms batched %.1f one_by_one %.1f one_mesh %.1f "
                        "(batched/one_mesh %.2f); first_frame_ms batched %.1f one_by_one %.1f one_mesh %.1f\n",
                        count, count * 12, batched.frameMs, single.frameMs, merged.frameMs,
                        batched.frameMs / merged.frameMs, batched.firstMs, single.firstMs, merged.firstMs);
            // Shows a finished count at once, even when output goes to a pipe and the next count
            // takes long.
            std::fflush(stdout);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "batch_bench: %s\n", e.what());
        return 1;
    }
}
