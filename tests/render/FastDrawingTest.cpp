#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/manager/Navigator.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/OffscreenContext.h"
#include "scenegraph/render/PreparedOrders.h"
#include "scenegraph/render/Renderer.h"
#include "scenegraph/render/SplitDraw.h"
#include "tests/render/ImageCompare.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace osg;

namespace {

// A bumpy, folded sheet of columns x rows quads with normals, its vertices
// and triangles shuffled as a scan stores them; it overlaps itself, so the
// depth test decides many pixels.
NodePtr makeScan(UInt32 columns, UInt32 rows, glm::vec4 diffuse, float opacity = 1.0f)
{
    std::vector<glm::vec3> positions, normals;
    for (UInt32 j = 0; j <= rows; ++j)
        for (UInt32 i = 0; i <= columns; ++i) {
            float u = float(i) / float(columns), v = float(j) / float(rows);
            float angle = 4.0f * u;
            positions.push_back({std::cos(angle) * (1.0f + 0.05f * std::sin(40.0f * v)), v * 2.0f - 1.0f,
                                 std::sin(angle) + 0.03f * std::cos(30.0f * u)});
            normals.push_back(glm::normalize(glm::vec3(std::cos(angle), 0.1f * std::sin(9.0f * v), std::sin(angle))));
        }
    std::mt19937 random(11);
    std::vector<UInt32> slot(positions.size());
    for (UInt32 k = 0; k < slot.size(); ++k)
        slot[k] = k;
    std::shuffle(slot.begin(), slot.end(), random);
    std::vector<UInt32> quads(size_t(columns) * rows);
    for (UInt32 k = 0; k < quads.size(); ++k)
        quads[k] = k;
    std::shuffle(quads.begin(), quads.end(), random);

    GeometryPtr geometry = Geometry::create();
    auto& p = geometry->editPositions();
    auto& n = geometry->editNormals();
    p.resize(positions.size());
    n.resize(normals.size());
    for (UInt32 k = 0; k < slot.size(); ++k) {
        p[slot[k]] = positions[k];
        n[slot[k]] = normals[k];
    }
    auto& indices = geometry->editIndices();
    for (UInt32 q : quads) {
        UInt32 i = q % columns, j = q / columns;
        UInt32 a = j * (columns + 1) + i, b = a + 1, c = a + columns + 2, d = a + columns + 1;
        indices.insert(indices.end(), {slot[a], slot[b], slot[c], slot[a], slot[c], slot[d]});
    }
    MaterialPtr material = Material::create();
    material->diffuse = diffuse;
    material->opacity = opacity;
    geometry->setMaterial(material);
    NodePtr node = Node::create();
    node->setCore(geometry);
    return node;
}

class FastDrawing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context = std::make_unique<OffscreenContext>(160, 120); }
    static void TearDownTestSuite() { context.reset(); }

    void TearDown() override
    {
        context->makeCurrent();
        manager.reset();
    }

    // A frame of root after a turn of the camera, so the sheet is seen
    // from an angle; configure sees the renderer before anything is
    // uploaded, and setUp the manager before its first frame.
    template <class Configure, class SetUp = void (*)(SimpleSceneManager&)>
    Image render(const NodePtr& root, Configure configure, SetUp setUp = [](SimpleSceneManager&) {})
    {
        manager = std::make_unique<SimpleSceneManager>();
        manager->setWindow(PassiveWindowBase::create());
        manager->resize(160, 120);
        manager->prepare();
        configure(*manager->getRenderer());
        setUp(*manager);
        manager->setRoot(root);
        manager->showAll();
        manager->mouseButtonPress(SimpleSceneManager::MouseLeft, 80, 60);
        manager->mouseMove(100, 45);
        manager->mouseButtonRelease(SimpleSceneManager::MouseLeft, 100, 45);
        manager->redraw();
        return context->readPixels();
    }

    // Until the manager has taken in the copy it was building.
    bool waitForCopy()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (manager->isBuildingInteractionCopy() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        manager->redraw();
        return !manager->isBuildingInteractionCopy();
    }

    // root seen by the manager's camera, drawn by a manager of its own that
    // has no copy and keeps no frame.
    Image drawnAfresh(const NodePtr& root)
    {
        auto reference = std::make_unique<SimpleSceneManager>();
        reference->setWindow(PassiveWindowBase::create());
        reference->resize(160, 120);
        reference->setRoot(root);
        reference->showAll();
        reference->getNavigator().setCamera(manager->getNavigator().getCamera());
        reference->prepare();
        reference->getRenderer()->setKeepsFrames(false);
        reference->redraw();
        return context->readPixels();
    }

    static size_t coveredPixels(const Image& image)
    {
        glm::u8vec4 background = image.at(0, 0);
        size_t n = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                n += image.at(x, y) != background;
        return n;
    }

    static inline std::unique_ptr<OffscreenContext> context;
    std::unique_ptr<SimpleSceneManager> manager;
};

struct OrderCase {
    const char* name;
    float opacity;
    bool expectOrdered;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class DrawingOrder : public FastDrawing, public ::testing::WithParamInterface<OrderCase> {};

// Putting a mesh in the rasteriser's order changes no pixel; a mesh that
// blends keeps its stored order, which its blending shows.
TEST_P(DrawingOrder, TheImageIsTheStoredOrdersImage)
{
    NodeRefPtr root(makeScan(240, 160, {0.9f, 0.6f, 0.3f, 1.0f}, GetParam().opacity));
    Image stored = render(root, [](Renderer& renderer) { renderer.setOrderForDrawing(false); });
    EXPECT_EQ(manager->getRenderer()->getOrderedMeshCount(), 0u);
    Image ordered = render(root, [](Renderer&) {});
    EXPECT_EQ(manager->getRenderer()->getOrderedMeshCount(), GetParam().expectOrdered ? 1u : 0u);
    EXPECT_GT(coveredPixels(stored), size_t(160 * 120 / 8));
    EXPECT_EQ(differingPixels(stored, ordered), 0u);
}

INSTANTIATE_TEST_SUITE_P(Meshes, DrawingOrder,
                         ::testing::Values(OrderCase{"opaque", 1.0f, true}, OrderCase{"translucent", 0.5f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Orders worked out beside the making of normals draw what the renderer's
// own order draws; one whose geometry changed afterwards is not taken (its
// indices would be the old triangles).
struct PreparedCase {
    const char* name;
    bool changedAfterwards;
};
void PrintTo(const PreparedCase& c, std::ostream* out) { *out << c.name; }

class PreparedOrders : public FastDrawing, public ::testing::WithParamInterface<PreparedCase> {};

TEST_P(PreparedOrders, DrawWhatTheRenderersOwnOrderDraws)
{
    NodeRefPtr root(makeScan(240, 160, {0.9f, 0.6f, 0.3f, 1.0f}));
    GeometryPtr geometry = GeometryPtr::dcast(root->getCore());
    std::vector<PreparedOrder> orders = prepareOrdersBeside(root, [&] {
        // Lighting turns normals toward the eye: flipped, they light alike.
        for (glm::vec3& n : geometry->editNormals())
            n = -n;
    });
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_FALSE(orders[0].order.isEmpty());
    EXPECT_EQ(orders[0].revision, geometry->getRevision());
    // A thousand triangles fewer, still enough to be ordered.
    if (GetParam().changedAfterwards)
        geometry->editIndices().resize(geometry->getIndices().size() - 3000);

    Image prepared = render(root, [&](Renderer& renderer) { renderer.adoptDrawOrders(std::move(orders)); });
    EXPECT_EQ(manager->getRenderer()->getOrderedMeshCount(), 1u);
    Image own = render(root, [](Renderer&) {});
    EXPECT_GT(coveredPixels(own), size_t(160 * 120 / 8));
    EXPECT_EQ(differingPixels(prepared, own), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, PreparedOrders,
                         ::testing::Values(PreparedCase{"current", false}, PreparedCase{"changed_afterwards", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A large mesh alone in the frame drawn in parts by helper contexts shows
// the pixels of one draw; what is not alone, blends or is small, and a
// split with no helpers, is drawn in one go.
enum class SplitScene { Scan, CoincidentCopies, TwoMeshes, Translucent, PlacedCopies, PlacedCopiesAndAMesh };

// The scan twice over, the first copy red and the second blue, in the
// stored order: each triangle of the first half has a twin at exactly its
// depth in the second, and one draw shows the first.
NodePtr coincidentCopies()
{
    NodeRefPtr scan(makeScan(240, 160, {1.0f, 1.0f, 1.0f, 1.0f}));
    GeometryPtr source = GeometryPtr::dcast(scan->getCore());
    GeometryPtr geometry = Geometry::create();
    const auto vertices = static_cast<UInt32>(source->getPositions().size());
    for (int copy = 0; copy < 2; ++copy) {
        auto& p = geometry->editPositions();
        p.insert(p.end(), source->getPositions().begin(), source->getPositions().end());
        auto& n = geometry->editNormals();
        n.insert(n.end(), source->getNormals().begin(), source->getNormals().end());
        auto& c = geometry->editColors();
        c.insert(c.end(), vertices, copy == 0 ? glm::vec4(1.0f, 0.0f, 0.0f, 1.0f) : glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
        auto& i = geometry->editIndices();
        for (UInt32 index : source->getIndices())
            i.push_back(index + copy * vertices);
    }
    geometry->setMaterial(source->getMaterial());
    NodePtr node = Node::create();
    node->setCore(geometry);
    return node;
}

// Small scans placed many times over, overlapping one another, all in one
// batch: each place holds a red copy and then a blue one at exactly its
// depths, and one draw shows the red.
NodePtr placedCopies()
{
    NodeRefPtr red(makeScan(8, 6, {1.0f, 0.0f, 0.0f, 1.0f}));
    NodeRefPtr blue(makeScan(8, 6, {0.0f, 0.0f, 1.0f, 1.0f}));
    NodePtr group = Node::create();
    group->setCore(Group::create());
    for (int k = 0; k < 600; ++k) {
        glm::mat4 place = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(float(k % 30) * 0.15f, float(k / 30) * 0.2f, 0.0f)),
                                      0.1f * float(k % 7), glm::vec3(0.3f, 1.0f, 0.0f));
        for (const NodeRefPtr* copy : {&red, &blue}) {
            TransformPtr transform = Transform::create();
            transform->setMatrix(place);
            NodePtr placed = Node::create();
            placed->setCore(transform);
            NodePtr mesh = Node::create();
            mesh->setCore((*copy)->getCore());
            placed->addChild(mesh);
            group->addChild(placed);
        }
    }
    return group;
}

NodePtr splitScene(SplitScene kind)
{
    switch (kind) {
    case SplitScene::Scan: return makeScan(240, 160, {0.9f, 0.6f, 0.3f, 1.0f});
    case SplitScene::CoincidentCopies: return coincidentCopies();
    case SplitScene::Translucent: return makeScan(240, 160, {0.9f, 0.6f, 0.3f, 1.0f}, 0.5f);
    case SplitScene::PlacedCopies: return placedCopies();
    case SplitScene::PlacedCopiesAndAMesh: {
        NodePtr group = placedCopies();
        // Too large to join the batch.
        group->addChild(makeScan(300, 220, {0.9f, 0.6f, 0.3f, 1.0f}));
        return group;
    }
    case SplitScene::TwoMeshes: break;
    }
    NodePtr group = Node::create();
    group->setCore(Group::create());
    group->addChild(makeScan(240, 160, {0.9f, 0.6f, 0.3f, 1.0f}));
    // Too large to be batched with the other, which is then drawn alone too.
    group->addChild(makeScan(300, 220, {0.3f, 0.6f, 0.9f, 1.0f}));
    return group;
}

struct SplitCase {
    const char* name;
    SplitScene scene;
    unsigned helpers;
    size_t fromTriangles;
    bool storedOrder;
    unsigned expectParts;
};
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class SplitDrawing : public FastDrawing, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitDrawing, ShowsThePixelsOfOneDraw)
{
    const SplitCase& c = GetParam();
    NodeRefPtr root(splitScene(c.scene));
    // Made at another size than the frames', so the helpers' framebuffers follow the viewport.
    auto split = std::make_unique<SplitDraw>(*context, c.helpers, 64, 48);
    context->makeCurrent();
    Image whole = render(root, [&](Renderer& renderer) { renderer.setOrderForDrawing(!c.storedOrder); });
    EXPECT_EQ(manager->getRenderer()->getLastSplitParts(), 0u);
    Image parts = render(root, [&](Renderer& renderer) {
        renderer.setOrderForDrawing(!c.storedOrder);
        renderer.setSplitDraw(split.get(), c.fromTriangles);
    });
    EXPECT_EQ(manager->getRenderer()->getLastSplitParts(), c.expectParts);
    // The parts' time on their threads is what frames drawn in one go are
    // predicted by; a draw in one go has none.
    EXPECT_EQ(split->getLastPartsMs() > 0.0, c.expectParts > 0);
    EXPECT_GT(coveredPixels(whole), size_t(160 * 120 / 8));
    EXPECT_EQ(differingPixels(whole, parts), 0u);
    if (c.scene == SplitScene::PlacedCopies) {
        EXPECT_EQ(manager->getRenderer()->getBatchCount(), 1u);
    }
    if (c.scene == SplitScene::CoincidentCopies || c.scene == SplitScene::PlacedCopies) {
        // The background is bluish grey; the red copy shows everywhere else.
        const glm::u8vec4 background = parts.at(0, 0);
        size_t blue = 0;
        for (int y = 0; y < parts.height; ++y)
            for (int x = 0; x < parts.width; ++x)
                blue += parts.at(x, y) != background && parts.at(x, y).b > parts.at(x, y).r;
        EXPECT_EQ(blue, 0u);
    }
    context->makeCurrent();
    manager.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SplitDrawing,
    ::testing::Values(SplitCase{"two_parts", SplitScene::Scan, 1, 1000, false, 2},
                      SplitCase{"four_parts", SplitScene::Scan, 3, 1000, false, 4},
                      SplitCase{"parts_limited_by_triangles", SplitScene::Scan, 5, 40000, false, 3},
                      SplitCase{"stored_order", SplitScene::Scan, 2, 1000, true, 3},
                      SplitCase{"ties_go_to_the_earlier_part", SplitScene::CoincidentCopies, 1, 1000, true, 2},
                      SplitCase{"ties_across_three_parts", SplitScene::CoincidentCopies, 2, 1000, true, 3},
                      SplitCase{"no_helpers", SplitScene::Scan, 0, 1000, false, 0},
                      SplitCase{"below_the_threshold", SplitScene::Scan, 3, 100000, false, 0},
                      SplitCase{"not_alone_in_the_frame", SplitScene::TwoMeshes, 3, 1000, false, 0},
                      SplitCase{"translucent", SplitScene::Translucent, 3, 1000, false, 0},
                      SplitCase{"one_batch_of_placed_copies", SplitScene::PlacedCopies, 3, 1000, false, 4},
                      SplitCase{"batch_parts_limited_by_triangles", SplitScene::PlacedCopies, 5, 40000, false, 5},
                      SplitCase{"batch_below_the_threshold", SplitScene::PlacedCopies, 3, 200000, false, 0},
                      SplitCase{"batch_not_alone_in_the_frame", SplitScene::PlacedCopiesAndAMesh, 3, 1000, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Helpers let go while the drawing goes on leave the frames after to one
// draw of the same pixels, and their contexts to the destructor to wait for.
TEST_F(FastDrawing, ReleasedHelpersLeaveFramesToOneDraw)
{
    NodeRefPtr root(splitScene(SplitScene::Scan));
    auto split = std::make_unique<SplitDraw>(*context, 2, 160, 120);
    context->makeCurrent();
    auto withSplit = [&](Renderer& renderer) { renderer.setSplitDraw(split.get(), 1000); };
    Image parts = render(root, withSplit);
    ASSERT_EQ(manager->getRenderer()->getLastSplitParts(), 3u);
    split->release();
    Image whole = render(root, withSplit);
    EXPECT_EQ(manager->getRenderer()->getLastSplitParts(), 0u);
    EXPECT_EQ(split->getLastPartsMs(), 0.0);
    EXPECT_EQ(differingPixels(parts, whole), 0u);
    context->makeCurrent();
    manager.reset();
    split.reset();
}

// What goes wrong beside the orders is not lost: it is thrown once both are done.
TEST_F(FastDrawing, PreparingOrdersPassesOnTheFailureBesideThem)
{
    NodeRefPtr root(makeScan(240, 160, {0.9f, 0.6f, 0.3f, 1.0f}));
    EXPECT_THROW(prepareOrdersBeside(root, [] { throw std::runtime_error("normals failed"); }), std::runtime_error);
}

// A scene past the budget gets a lighter copy built in the background; one
// within it never does.
struct CopyCase {
    const char* name;
    UInt32 columns, rows;
    bool expectCopy;
};
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class InteractionCopyCases : public FastDrawing, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(InteractionCopyCases, BuiltOnlyForAScenePastTheBudget)
{
    NodeRefPtr root(makeScan(GetParam().columns, GetParam().rows, {0.9f, 0.6f, 0.3f, 1.0f}));
    render(root, [](Renderer&) {}, [](SimpleSceneManager& m) { m.setInteractionBudget(150000); });
    EXPECT_EQ(manager->getInteractionBudget(), 150000u);
    ASSERT_TRUE(waitForCopy());
    if (GetParam().expectCopy) {
        EXPECT_GT(manager->getInteractionCopyPrimitives(), 0u);
        EXPECT_LE(manager->getInteractionCopyPrimitives(), 150000u * 2);
    } else {
        EXPECT_EQ(manager->getInteractionCopyPrimitives(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, InteractionCopyCases,
                         ::testing::Values(CopyCase{"large", 400, 300, true}, CopyCase{"small", 120, 100, false},
                                           CopyCase{"just_within_the_budget", 250, 300, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// While a button is held the copy is drawn; the frame after the release is
// the full scene's, pixel for pixel.
TEST_F(FastDrawing, TheCopyIsDrawnOnlyWhileAButtonIsHeld)
{
    NodeRefPtr root(makeScan(400, 300, {0.9f, 0.6f, 0.3f, 1.0f}));
    // A copy that is plainly not the scene: its first hundred triangles.
    auto firstTriangles = [](const SceneSnapshot& snapshot, size_t, const std::atomic<bool>&) {
        SimplifiedScene scene;
        SimplifiedItem item;
        item.shared = false;
        const Geometry& geometry = *snapshot.items.at(0).geometry;
        item.positions = geometry.getPositions();
        item.normals = geometry.getNormals();
        item.indices.assign(geometry.getIndices().begin(), geometry.getIndices().begin() + 300);
        scene.items.push_back(std::move(item));
        scene.primitives = 100;
        return scene;
    };
    Image full = render(root, [](Renderer&) {}, [&](SimpleSceneManager& m) {
        m.setInteractionBudget(150000);
        m.setInteractionCopyBuilder(firstTriangles);
    });
    ASSERT_TRUE(waitForCopy());
    ASSERT_EQ(manager->getInteractionCopyPrimitives(), 100u);
    // The frame that took the copy in, and sent it to the GPU beneath.
    EXPECT_EQ(differingPixels(context->readPixels(), full), 0u);

    manager->redraw();
    EXPECT_FALSE(manager->lastFrameUsedInteractionCopy());
    EXPECT_EQ(differingPixels(context->readPixels(), full), 0u);

    manager->mouseButtonPress(SimpleSceneManager::MouseLeft, 80, 60);
    manager->redraw();
    EXPECT_TRUE(manager->lastFrameUsedInteractionCopy());
    Image held = context->readPixels();
    EXPECT_LT(coveredPixels(held) * 4, coveredPixels(full));
    manager->mouseMove(90, 70);
    manager->redraw();
    EXPECT_TRUE(manager->lastFrameUsedInteractionCopy());
    manager->mouseButtonRelease(SimpleSceneManager::MouseLeft, 90, 70);
    manager->redraw();
    EXPECT_FALSE(manager->lastFrameUsedInteractionCopy());
    Image released = context->readPixels();

    // The same camera with no copy at all.
    EXPECT_EQ(differingPixels(released, drawnAfresh(root)), 0u);
}

// A builder that takes as long as it likes holds up no frame: until it is
// done the full scene is drawn, with the button held too.
TEST_F(FastDrawing, ASlowBuilderBlocksNoFrame)
{
    NodeRefPtr root(makeScan(400, 300, {0.9f, 0.6f, 0.3f, 1.0f}));
    std::promise<void> go;
    std::shared_future<void> allowed = go.get_future().share();
    std::atomic<bool> started{false};
    auto slow = [allowed, &started](const SceneSnapshot& snapshot, size_t budget, const std::atomic<bool>& cancel) {
        started = true;
        allowed.wait();
        return simplifyScene(snapshot, budget, cancel);
    };
    Image full = render(root, [](Renderer&) {}, [&](SimpleSceneManager& m) {
        m.setInteractionBudget(150000);
        m.setInteractionCopyBuilder(slow);
    });
    EXPECT_TRUE(manager->isBuildingInteractionCopy());
    manager->mouseButtonPress(SimpleSceneManager::MouseLeft, 80, 60);
    for (int frame = 0; frame < 3; ++frame) {
        manager->redraw();
        EXPECT_FALSE(manager->lastFrameUsedInteractionCopy());
        EXPECT_EQ(differingPixels(context->readPixels(), full), 0u);
    }
    EXPECT_TRUE(manager->isBuildingInteractionCopy());
    go.set_value();
    ASSERT_TRUE(waitForCopy());
    manager->redraw();
    EXPECT_TRUE(manager->lastFrameUsedInteractionCopy());
    EXPECT_GT(manager->getInteractionCopyPrimitives(), 0u);
    manager->mouseButtonRelease(SimpleSceneManager::MouseLeft, 80, 60);
    EXPECT_TRUE(started);
}

// Replacing the scene while a build runs waits for nothing, and the old
// build's copy never shows.
TEST_F(FastDrawing, ANewSceneDropsTheBuildForTheOldOne)
{
    NodeRefPtr first(makeScan(400, 300, {0.9f, 0.6f, 0.3f, 1.0f}));
    NodeRefPtr second(makeScan(120, 100, {0.2f, 0.6f, 0.9f, 1.0f}));
    std::promise<void> go;
    std::shared_future<void> allowed = go.get_future().share();
    auto slow = [allowed](const SceneSnapshot& snapshot, size_t budget, const std::atomic<bool>& cancel) {
        allowed.wait();
        return simplifyScene(snapshot, budget, cancel);
    };
    render(first, [](Renderer&) {}, [&](SimpleSceneManager& m) {
        m.setInteractionBudget(150000);
        m.setInteractionCopyBuilder(slow);
    });
    ASSERT_TRUE(manager->isBuildingInteractionCopy());
    manager->setRoot(second);
    EXPECT_FALSE(manager->isBuildingInteractionCopy());
    manager->redraw();
    go.set_value();
    manager->mouseButtonPress(SimpleSceneManager::MouseLeft, 80, 60);
    for (int frame = 0; frame < 3; ++frame) {
        manager->redraw();
        EXPECT_FALSE(manager->lastFrameUsedInteractionCopy());
    }
    EXPECT_EQ(manager->getInteractionCopyPrimitives(), 0u);
}

// The drag frames' own times move the budget: frames far under the aim put
// the whole scene back in place of the copy, frames over it have a copy
// built for the budget they allow. An aim of a microsecond or of a quarter
// of an hour makes every frame on any machine slow or fast.
TEST_F(FastDrawing, TheBudgetFollowsTheDragFrames)
{
    constexpr double slow = 1e-3, fast = 1e6;
    NodeRefPtr root(makeScan(400, 300, {0.9f, 0.6f, 0.3f, 1.0f}));
    // Written by the builder's thread, read here only once no build runs.
    std::mutex budgetsMutex;
    std::vector<size_t> budgets;
    auto recording = [&](const SceneSnapshot& snapshot, size_t budget, const std::atomic<bool>& cancel) {
        {
            std::lock_guard lock(budgetsMutex);
            budgets.push_back(budget);
        }
        return simplifyScene(snapshot, budget, cancel);
    };
    render(root, [](Renderer&) {}, [&](SimpleSceneManager& m) {
        m.setInteractionFrameTime(slow);
        m.setInteractionCopyBuilder(recording);
    });
    ASSERT_TRUE(waitForCopy());
    ASSERT_EQ(budgets.size(), 1u);
    size_t copy = manager->getInteractionCopyPrimitives();
    EXPECT_GT(copy, 0u);
    EXPECT_LT(copy, 240000u / 4);

    auto drag = [&](int frames) {
        manager->mouseButtonPress(SimpleSceneManager::MouseLeft, 80, 60);
        std::vector<bool> fromCopy;
        for (int i = 0; i < frames; ++i) {
            manager->mouseMove(static_cast<Int16>(80 + i), 60);
            manager->redraw();
            fromCopy.push_back(manager->lastFrameUsedInteractionCopy());
        }
        manager->mouseButtonRelease(SimpleSceneManager::MouseLeft, 80, 60);
        manager->redraw();
        return fromCopy;
    };
    // Fast frames of the copy: the whole scene is drawn from then on.
    manager->setInteractionFrameTime(fast);
    std::vector<bool> fromCopy = drag(8);
    EXPECT_TRUE(fromCopy.front());
    EXPECT_FALSE(fromCopy.back());
    EXPECT_EQ(manager->getInteractionCopyPrimitives(), 0u);
    EXPECT_GE(manager->getInteractionBudget(), 240000u);
    EXPECT_FALSE(manager->isBuildingInteractionCopy());

    // Slow frames of the whole scene: a copy is built again, for a budget
    // that the frames allow, and drawn once it is ready.
    manager->setInteractionFrameTime(slow);
    fromCopy = drag(8);
    // No copy exists until the frames have been measured.
    EXPECT_EQ(std::count(fromCopy.begin(), fromCopy.begin() + 3, true), 0);
    ASSERT_TRUE(waitForCopy());
    ASSERT_EQ(budgets.size(), 2u);
    EXPECT_LT(budgets.back(), 240000u);
    fromCopy = drag(2);
    EXPECT_TRUE(fromCopy.back());
    EXPECT_GT(manager->getInteractionCopyPrimitives(), 0u);
}

}  // namespace

namespace {

// Shininess below 1 (as some COLLADA exporters write it) gives a highlight,
// not a surface washed out white; a sensible exponent is used as it is.
struct ShininessCase {
    const char* name;
    float shininess;
};
void PrintTo(const ShininessCase& c, std::ostream* out) { *out << c.name; }

class Shininess : public FastDrawing, public ::testing::WithParamInterface<ShininessCase> {};

TEST_P(Shininess, GivesAHighlightWithoutWashingTheSurfaceOut)
{
    NodeRefPtr root(makeScan(120, 80, {0.2f, 0.2f, 0.6f, 1.0f}));
    MaterialPtr material = GeometryPtr::dcast(root->getCore())->getMaterial();
    material->specular = {1, 1, 1};
    material->shininess = GetParam().shininess;
    Image image = render(root, [](Renderer&) {});
    size_t covered = coveredPixels(image), white = 0;
    int brightest = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            glm::u8vec4 p = image.at(x, y);
            white += p.r > 230 && p.g > 230 && p.b > 230;
            brightest = std::max(brightest, int(p.r));
        }
    ASSERT_GT(covered, 1000u);
    EXPECT_GT(brightest, 200) << "no highlight";
    EXPECT_LT(white * 5, covered) << white << " of " << covered << " covered pixels are white";
}

INSTANTIATE_TEST_SUITE_P(Values, Shininess,
                         ::testing::Values(ShininessCase{"collada_style_fraction", 0.109f},
                                           ShininessCase{"a_fifth", 0.2f}, ShininessCase{"exponent", 20.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Points are at least three framebuffer pixels wide and grow with the
// display's scale.
struct PointCase {
    const char* name;
    float scale;
    int minWidth;
};
void PrintTo(const PointCase& c, std::ostream* out) { *out << c.name; }

class PointSize : public FastDrawing, public ::testing::WithParamInterface<PointCase> {};

TEST_P(PointSize, FollowsTheDisplayScale)
{
    GeometryPtr points = Geometry::create();
    points->setType(PrimitiveType::Points);
    points->editPositions() = {{-1, -1, 0}, {1, 1, 0}, {0, 0, 0}};
    MaterialPtr material = Material::create();
    material->diffuse = {0, 1, 1, 1};
    points->setMaterial(material);
    NodeRefPtr root(Node::create());
    root->setCore(points);
    manager = std::make_unique<SimpleSceneManager>();
    manager->setWindow(PassiveWindowBase::create());
    manager->resize(160, 120);
    manager->setPixelScale(GetParam().scale);
    manager->setRoot(root);
    manager->showAll();
    manager->redraw();
    Image image = context->readPixels();
    // The widest run of cyan through the middle point.
    int widest = 0;
    for (int y = 0; y < image.height; ++y) {
        int run = 0;
        for (int x = 0; x < image.width; ++x) {
            glm::u8vec4 p = image.at(x, y);
            run = (p.r < 40 && p.g > 200 && p.b > 200) ? run + 1 : 0;
            widest = std::max(widest, run);
        }
    }
    EXPECT_GE(widest, GetParam().minWidth);
    EXPECT_LE(widest, GetParam().minWidth * 3);
}

INSTANTIATE_TEST_SUITE_P(Scales, PointSize,
                         ::testing::Values(PointCase{"one", 1.0f, 3}, PointCase{"two", 2.0f, 7},
                                           PointCase{"fractional", 0.5f, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A frame asked for again with nothing changed is the kept copy of the
// last one, the same pixels; any change that shows is drawn anew, and so
// is every frame while a button is held.
struct KeptFrameCase {
    const char* name;
    // Done between the two frames; returns whether the picture changes.
    bool (*change)(SimpleSceneManager& manager, Geometry& geometry, Material& material);
    bool copied;
};

class KeptFrame : public FastDrawing, public ::testing::WithParamInterface<KeptFrameCase> {};

TEST_P(KeptFrame, IsShownOnlyWhenNothingChanged)
{
    NodeRefPtr root(makeScan(60, 40, {0.9f, 0.6f, 0.3f, 1.0f}));
    GeometryPtr geometry = GeometryPtr::dcast(root->getCore());
    Image first = render(root, [](Renderer&) {});
    ASSERT_FALSE(manager->getRenderer()->lastFrameWasCopied());
    bool changes = GetParam().change(*manager, *geometry.getCPtr(), *geometry->getMaterial().getCPtr());
    manager->redraw();
    Image second = context->readPixels();
    bool copied = manager->getRenderer()->lastFrameWasCopied();

    // What the frame should be.
    Image drawn = drawnAfresh(root);

    EXPECT_EQ(differingPixels(second, drawn), 0u);
    EXPECT_GT(coveredPixels(drawn), 500u);
    EXPECT_EQ(copied, GetParam().copied);
    if (changes)
        EXPECT_GT(differingPixels(first, second), 0u);
    else
        EXPECT_EQ(differingPixels(first, second), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KeptFrame,
    ::testing::Values(
        KeptFrameCase{"nothing", [](SimpleSceneManager&, Geometry&, Material&) { return false; }, true},
        KeptFrameCase{"pointer_moves_without_a_button",
                      [](SimpleSceneManager& m, Geometry&, Material&) {
                          m.mouseMove(10, 10);
                          m.mouseMove(150, 100);
                          return false;
                      }, true},
        KeptFrameCase{"an_unrelated_node_is_made",
                      [](SimpleSceneManager&, Geometry&, Material&) {
                          NodeRefPtr elsewhere(Node::create());
                          elsewhere->setCore(GroupBase::create());
                          return false;
                      }, true},
        KeptFrameCase{"material_colour_set_in_place",
                      [](SimpleSceneManager&, Geometry&, Material& material) {
                          material.diffuse = {0.2f, 0.8f, 0.3f, 1.0f};
                          return true;
                      }, false},
        KeptFrameCase{"material_made_translucent",
                      [](SimpleSceneManager&, Geometry&, Material& material) {
                          material.opacity = 0.4f;
                          return true;
                      }, false},
        KeptFrameCase{"geometry_edited",
                      [](SimpleSceneManager&, Geometry& geometry, Material&) {
                          for (glm::vec3& p : geometry.editPositions())
                              p.y *= 0.5f;
                          return true;
                      }, false},
        KeptFrameCase{"camera_dragged",
                      [](SimpleSceneManager& m, Geometry&, Material&) {
                          m.mouseButtonPress(SimpleSceneManager::MouseLeft, 80, 60);
                          m.mouseMove(120, 70);
                          m.mouseButtonRelease(SimpleSceneManager::MouseLeft, 120, 70);
                          return true;
                      }, false},
        KeptFrameCase{"window_resized_and_back",
                      [](SimpleSceneManager& m, Geometry&, Material&) {
                          m.resize(100, 80);
                          m.redraw();
                          m.resize(160, 120);
                          // The same picture, drawn again: only the last frame is kept.
                          return false;
                      }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// While a button is held nothing is kept: each drag frame is drawn.
TEST_F(FastDrawing, FramesWhileAButtonIsHeldAreDrawn)
{
    NodeRefPtr root(makeScan(60, 40, {0.9f, 0.6f, 0.3f, 1.0f}));
    render(root, [](Renderer&) {});
    manager->mouseButtonPress(SimpleSceneManager::MouseLeft, 80, 60);
    manager->redraw();
    EXPECT_FALSE(manager->getRenderer()->lastFrameWasCopied());
    manager->redraw();
    EXPECT_FALSE(manager->getRenderer()->lastFrameWasCopied());
    manager->mouseButtonRelease(SimpleSceneManager::MouseLeft, 80, 60);
    manager->redraw();
    EXPECT_FALSE(manager->getRenderer()->lastFrameWasCopied());
    manager->redraw();
    EXPECT_TRUE(manager->getRenderer()->lastFrameWasCopied());
}

}  // namespace
