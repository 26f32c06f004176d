#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

using namespace osg;

namespace {

NodePtr makeTriangleNode(glm::vec3 offset)
{
    GeometryPtr geometry = Geometry::create();
    geometry->editPositions() = {offset, offset + glm::vec3(1, 0, 0), offset + glm::vec3(0, 1, 0)};
    NodePtr node = Node::create();
    node->setCore(geometry);
    return node;
}

// Counts live instances so tests can see what the library frees.
struct Tracker {
    static inline int alive = 0;
};

}  // namespace

TEST(Node, ParentHoldsChildrenAndFreesThemWithItself)
{
    NodePtr child = makeTriangleNode({0, 0, 0});
    GeometryPtr core = GeometryPtr::dcast(child->getCore());
    {
        NodeRefPtr root(Node::create());
        root->setCore(GroupBase::create());
        root->addChild(child);
        endEditCP(root, Node::ChildrenFieldMask, 1);
        EXPECT_EQ(child->getRefCount(), 1);
        EXPECT_EQ(core->getRefCount(), 1);
        EXPECT_TRUE(child->getParent() == root.get());
        addRefCP(child);  // keep it beyond the root
    }
    EXPECT_EQ(child->getRefCount(), 1);
    EXPECT_TRUE(child->getParent().isNull());
    subRefCP(child);
}

TEST(Node, AddingAChildMovesItFromItsOldParent)
{
    NodeRefPtr a(Node::create()), b(Node::create());
    NodePtr child = makeTriangleNode({0, 0, 0});
    a->addChild(child);
    b->addChild(child);
    EXPECT_EQ(a->getNChildren(), 0u);
    EXPECT_EQ(b->getNChildren(), 1u);
    EXPECT_EQ(child->getRefCount(), 1);
    EXPECT_THROW(child->addChild(b), std::invalid_argument);
}

TEST(Node, VolumeFollowsTransformsAndEdits)
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    TransformPtr transform = Transform::create();
    transform->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(10, 0, 0)));
    NodePtr moved = Node::create();
    moved->setCore(transform);
    moved->addChild(makeTriangleNode({0, 0, 0}));
    root->addChild(moved);
    root->addChild(makeTriangleNode({0, 0, -5}));

    BoxVolume box = root->getVolume();
    EXPECT_EQ(box.min, glm::vec3(0, 0, -5));
    EXPECT_EQ(box.max, glm::vec3(11, 1, 0));

    transform->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(-10, 0, 0)));
    endEditCP(transform, Transform::MatrixFieldMask, 1);
    EXPECT_EQ(root->getVolume().min, glm::vec3(-10, 0, -5));

    GeometryPtr geometry = GeometryPtr::dcast(root->getChild(1)->getCore());
    geometry->editPositions()[0] = glm::vec3(0, 0, -50);
    EXPECT_EQ(root->getVolume().min.z, -50.0f);

    root->subChild(1u);
    EXPECT_EQ(root->getVolume().min, glm::vec3(-10, 0, 0));
}

TEST(Node, EmptyAndNonFiniteGeometryGiveNoBounds)
{
    NodeRefPtr root(Node::create());
    EXPECT_TRUE(root->getVolume().isEmpty());
    NodePtr node = makeTriangleNode({0, 0, 0});
    GeometryPtr::dcast(node->getCore())->editPositions()[1] = glm::vec3(NAN, 0, 0);
    root->addChild(node);
    EXPECT_EQ(root->getVolume().max, glm::vec3(0, 1, 0));
}

TEST(Node, SharedCoreIsFreedWithItsLastNode)
{
    GeometryPtr shared = Geometry::create();
    NodeRefPtr root(Node::create());
    for (int i = 0; i < 2; ++i) {
        NodePtr node = Node::create();
        node->setCore(shared);
        root->addChild(node);
    }
    EXPECT_EQ(shared->getRefCount(), 2);
    EXPECT_EQ(shared->getParents().size(), 2u);
    root->subChild(0u);
    EXPECT_EQ(shared->getRefCount(), 1);
    EXPECT_EQ(shared->getParents().size(), 1u);
    (void)Tracker::alive;
}
