/*
 * Checks SimpleSceneManager without drawing: what it holds, what it frames and how its mouse calls
 * reach the navigator. Reference counts are the evidence for ownership, so the tests keep their
 * own RefPtr on the objects whose counts they read after the manager has let go. Framing and
 * navigation are read back through getNavigator(). A root is set before showAll() is called,
 * because the framing comes from the root's bounds.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/manager/Navigator.h"
#include "scenegraph/manager/SimpleSceneManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace osg;

namespace {

// Returns a bare pointer that nothing holds yet: a new node's count is zero until a RefPtr or a
// manager takes it. The triangle spans 4 by 2 in the plane z = 0, so its bounds have their centre
// at (2, 1, 0).
NodePtr makeTriangle()
{
    GeometryPtr geometry = Geometry::create();
    geometry->editPositions() = {{0, 0, 0}, {4, 0, 0}, {0, 2, 0}};
    NodePtr node = Node::create();
    node->setCore(geometry);
    return node;
}

}  // namespace

// Drawing needs a context; holding, framing and navigation do not.
TEST(SimpleSceneManager, HoldsItsRootAndWindowAndDropsThemWhenDestroyed)
{
    NodeRefPtr root(makeTriangle());
    RefPtr<PassiveWindowPtr> window(PassiveWindowBase::create());
    window->init();
    EXPECT_TRUE(window->isInitialized());
    auto manager = std::make_unique<SimpleSceneManager>();
    manager->setWindow(window);
    manager->setRoot(root);
    // One count is the test's own RefPtr and the other is the manager's hold, so both objects must
    // drop to 1 after the reset.
    EXPECT_EQ(root->getRefCount(), 2);
    EXPECT_EQ(window->getRefCount(), 2);
    EXPECT_TRUE(manager->getRoot() == root.get());
    EXPECT_TRUE(manager->getWindow() == window.get());
    manager.reset();
    EXPECT_EQ(root->getRefCount(), 1);
    EXPECT_EQ(window->getRefCount(), 1);
}

TEST(SimpleSceneManager, ANewRootReleasesTheOldOne)
{
    NodeRefPtr first(makeTriangle()), second(makeTriangle());
    SimpleSceneManager manager;
    manager.setRoot(first);
    manager.setRoot(second);
    EXPECT_EQ(first->getRefCount(), 1);
    EXPECT_EQ(second->getRefCount(), 2);
    // Setting the root that is already held must leave the count at 2: a hold added without the
    // old one being released would show as 3.
    manager.setRoot(second);
    EXPECT_EQ(second->getRefCount(), 2);
    manager.setRoot(NullFC);
    EXPECT_EQ(second->getRefCount(), 1);
}

TEST(SimpleSceneManager, AnUnheldSceneGivenToTheManagerGoesWithIt)
{
    // The viewer hands over a freshly read root that nothing else holds.
    NodePtr root = makeTriangle();
    // Holding the geometry lets the test see the node's end from outside: a freed node gives up
    // its core, and the count falls from 2 to 1. The node itself can't be asked once it is gone.
    RefPtr<GeometryPtr> geometry(GeometryPtr::dcast(root->getCore()));
    {
        auto manager = std::make_unique<SimpleSceneManager>();
        manager->setWindow(PassiveWindowBase::create());
        manager->setRoot(root);
        manager->showAll();
        EXPECT_EQ(geometry->getRefCount(), 2);
    }
    // Only this test's hold is left: the root node has been freed.
    EXPECT_EQ(geometry->getRefCount(), 1);
}

TEST(SimpleSceneManager, ANullRootFramesASaneEmptyView)
{
    SimpleSceneManager manager;
    manager.setWindow(PassiveWindowBase::create());
    manager.setRoot(NullFC);
    manager.showAll();
    manager.resize(640, 480);
    manager.mouseButtonPress(0, 10, 10);
    manager.mouseMove(50, 60);
    manager.mouseButtonRelease(0, 50, 60);
    const Camera& camera = manager.getNavigator().getCamera();
    EXPECT_TRUE(std::isfinite(camera.distance));
    EXPECT_GT(camera.nearPlane, 0.0f);
    EXPECT_GT(camera.farPlane, camera.nearPlane);
    EXPECT_TRUE(manager.getRoot().isNull());
}

TEST(SimpleSceneManager, ShowAllFramesTheRootsBoundsAndResizeReachesTheWindow)
{
    NodeRefPtr root(makeTriangle());
    SimpleSceneManager manager;
    PassiveWindowPtr window = PassiveWindowBase::create();
    manager.setWindow(window);
    manager.setRoot(root);
    manager.showAll();
    // A 4 to 1 window arrives after the framing; the three vertices must still project inside it.
    manager.resize(800, 200);
    EXPECT_EQ(window->getWidth(), 800);
    EXPECT_EQ(window->getHeight(), 200);
    const Navigator& navigator = manager.getNavigator();
    EXPECT_EQ(navigator.getViewport(), glm::ivec2(800, 200));
    EXPECT_EQ(navigator.getCamera().center, glm::vec3(2, 1, 0));
    glm::mat4 toClip = navigator.getProjectionMatrix() * navigator.getViewMatrix();
    for (glm::vec3 p : {glm::vec3(0, 0, 0), glm::vec3(4, 0, 0), glm::vec3(0, 2, 0)}) {
        glm::vec4 clip = toClip * glm::vec4(p, 1.0f);
        EXPECT_LE(std::abs(clip.x / clip.w), 1.0f);
        EXPECT_LE(std::abs(clip.y / clip.w), 1.0f);
    }
}

TEST(SimpleSceneManager, MouseCallsDriveTheNavigation)
{
    NodeRefPtr root(makeTriangle());
    SimpleSceneManager manager;
    manager.setRoot(root);
    manager.resize(400, 300);
    manager.showAll();
    Camera start = manager.getNavigator().getCamera();
    manager.mouseButtonPress(SimpleSceneManager::MouseRight, 200, 150);
    // Window y grows downwards, so this is 50 pixels up, which brings the camera closer.
    manager.mouseMove(200, 100);
    manager.mouseButtonRelease(SimpleSceneManager::MouseRight, 200, 100);
    EXPECT_LT(manager.getNavigator().getCamera().distance, start.distance);
    manager.mouseButtonPress(SimpleSceneManager::MouseMiddle, 200, 150);
    manager.mouseMove(220, 150);
    manager.mouseButtonRelease(SimpleSceneManager::MouseMiddle, 220, 150);
    EXPECT_NE(manager.getNavigator().getCamera().center, start.center);
}
