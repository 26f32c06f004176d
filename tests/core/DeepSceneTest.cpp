#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/SceneValidation.h"
#include "tests/support/SceneShapes.h"
#include "tests/support/SmallStack.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>

using namespace osg;
using testsupport::LinkOrder;

namespace {

// Deep enough that any walk over the tree on the call stack overflows the
// small stack the work runs on.
constexpr std::size_t Depth = 100000;
constexpr std::size_t Width = 100000;

enum class Shape { ChainLinkedTopDown, ChainLinkedBottomUp, Flat };

struct ShapeCase {
    const char* name;
    Shape shape;
};
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

const ShapeCase shapeCases[] = {
    {"ChainLinkedTopDown", Shape::ChainLinkedTopDown},
    {"ChainLinkedBottomUp", Shape::ChainLinkedBottomUp},
    {"Flat", Shape::Flat},
};

class DeepAndWideScenes : public ::testing::TestWithParam<ShapeCase> {};

bool isChain(Shape shape) { return shape != Shape::Flat; }

NodePtr makeShape(Shape shape, const TransformPtr& step, const GeometryPtr& leaf)
{
    switch (shape) {
    case Shape::ChainLinkedTopDown: return testsupport::makeChain(Depth, step, leaf, LinkOrder::TopDown);
    case Shape::ChainLinkedBottomUp: return testsupport::makeChain(Depth, step, leaf, LinkOrder::BottomUp);
    case Shape::Flat: break;
    }
    return testsupport::makeFlat(Width, leaf);
}

}  // namespace

TEST(SmallStack, OverflowsOnARecursionAsDeepAsTheScenes)
{
    // The scenes below are only a proof if a recursion that deep dies here.
    struct Recursion {
        static std::size_t down(std::size_t remaining)
        {
            volatile char frame[64] = {};
            return remaining == 0 ? frame[0] : down(remaining - 1) + frame[remaining % 64] + 1;
        }
    };
    EXPECT_DEATH(testsupport::runWithSmallStack([] { Recursion::down(Depth); }), "");
}

TEST_P(DeepAndWideScenes, BoundsTraversalStatisticsAndReleaseNeedNoStack)
{
    const Shape shape = GetParam().shape;
    testsupport::runWithSmallStack([shape] {
        RefPtr<GeometryPtr> leaf(testsupport::makeUnitTriangle());
        RefPtr<TransformPtr> step(testsupport::makeStepAlongX());
        NodeRefPtr root(makeShape(shape, step, leaf));
        const std::size_t nodes = isChain(shape) ? Depth + 1 : Width + 1;
        const float offset = isChain(shape) ? float(Depth) : 0.0f;
        const glm::vec3 min(offset, 0, 0), max(offset + 1, 1, 0);

        EXPECT_EQ(root->getVolume().min, min);
        EXPECT_EQ(root->getVolume().max, max);

        std::size_t visited = 0, leaves = 0;
        bool parentsFirst = true;
        NodePtr previous;
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
            ++visited;
            // In a chain each node's parent is the node visited just before it.
            if (isChain(shape) && !previous.isNull() && node->getParent() != previous)
                parentsFirst = false;
            previous = node;
            if (node->getCore() == leaf.get()) {
                ++leaves;
                EXPECT_EQ(toWorld[3], glm::vec4(offset, 0, 0, 1));
            }
        });
        EXPECT_EQ(visited, nodes);
        EXPECT_EQ(leaves, isChain(shape) ? 1u : Width);
        EXPECT_TRUE(parentsFirst);

        SceneStatistics stats = computeSceneStatistics(root);
        EXPECT_EQ(stats.nodes, nodes);
        EXPECT_EQ(stats.meshes, 1u);
        EXPECT_EQ(stats.bounds.min, min);
        EXPECT_EQ(stats.bounds.max, max);
        EXPECT_EQ(findSceneDefect(root), "");
        GenerateNormalsGraphOp().traverse(root);
        EXPECT_EQ(leaf->getNormals().size(), 3u);

        // An edit of the shared step reaches the bounds of the whole chain.
        step->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, 0)));
        endEditCP(step.get(), Transform::MatrixFieldMask, 1);
        EXPECT_EQ(root->getVolume().min, isChain(shape) ? 2.0f * min : min);

        root = NodeRefPtr();
        // Every node let go of its core: the whole tree was freed.
        EXPECT_TRUE(leaf->getParents().empty());
        EXPECT_TRUE(step->getParents().empty());
        EXPECT_EQ(leaf->getRefCount(), 1);
        EXPECT_EQ(step->getRefCount(), 1);
    });
}

TEST_P(DeepAndWideScenes, ASubtreeHeldElsewhereOutlivesItsReleasedParent)
{
    const Shape shape = GetParam().shape;
    testsupport::runWithSmallStack([shape] {
        RefPtr<GeometryPtr> leaf(testsupport::makeUnitTriangle());
        RefPtr<TransformPtr> step(testsupport::makeStepAlongX());
        NodeRefPtr root(makeShape(shape, step, leaf));
        // Keep the node halfway down (or halfway along) and drop the rest.
        NodePtr middle = root;
        if (isChain(shape))
            for (std::size_t i = 0; i < Depth / 2; ++i)
                middle = middle->getChild(0);
        else
            middle = root->getChild(Width / 2);
        NodeRefPtr kept(middle);
        root = NodeRefPtr();

        EXPECT_TRUE(kept->getParent().isNull());
        const std::size_t keptNodes = isChain(shape) ? Depth - Depth / 2 + 1 : 1;
        std::size_t visited = 0;
        traverseWithMatrix(kept, [&](const NodePtr&, const glm::mat4&) { ++visited; });
        EXPECT_EQ(visited, keptNodes);
        EXPECT_EQ(leaf->getParents().size(), 1u);
        EXPECT_EQ(step->getParents().size(), keptNodes - 1);
        kept = NodeRefPtr();
        EXPECT_TRUE(leaf->getParents().empty());
        EXPECT_TRUE(step->getParents().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeepAndWideScenes, ::testing::ValuesIn(shapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct Visited {
    Node* node;
    glm::mat4 toWorld;
    bool operator==(const Visited&) const = default;
};

NodePtr placedNode(const glm::vec3& offset)
{
    TransformPtr transform = Transform::create();
    transform->setMatrix(glm::rotate(glm::translate(glm::mat4(1.0f), offset), 0.3f, glm::vec3(0, 0, 1)));
    NodePtr node = Node::create();
    node->setCore(transform);
    return node;
}

// A node of count placed children, each holding the shared leaf.
NodePtr wideNode(std::size_t count, const GeometryPtr& leaf)
{
    NodePtr wide = placedNode({1, 2, 3});
    for (std::size_t i = 0; i < count; ++i) {
        NodePtr placed = placedNode({float(i % 97), float(i / 97), 0.5f});
        NodePtr mesh = Node::create();
        mesh->setCore(leaf);
        placed->addChild(mesh);
        wide->addChild(placed);
    }
    return wide;
}

}  // namespace

// The walk in pieces on several threads meets the nodes of the walk on one
// thread, in its order, with bit for bit the same matrices: before, inside
// and after nodes of many children, one of them inside another's piece and
// one of a size that leaves a last piece short.
TEST(CollectWithMatrix, MeetsWhatTheWalkOnOneThreadMeets)
{
    RefPtr<GeometryPtr> leaf(testsupport::makeUnitTriangle());
    NodeRefPtr root(placedNode({5, 0, 0}));
    root->addChild(placedNode({0, 1, 0}));
    NodePtr first = wideNode(9000, leaf);
    first->getChild(4100)->addChild(wideNode(8192, leaf));
    root->addChild(first);
    NodePtr between = placedNode({0, 0, 7});
    between->addChild(wideNode(20001, leaf));
    root->addChild(between);
    root->addChild(wideNode(100, leaf));

    std::vector<Visited> walked;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        walked.push_back({node.getCPtr(), toWorld});
    });
    std::vector<Visited> collected = collectWithMatrix<Visited>(
        root, [](std::vector<Visited>& out, const NodePtr& node, const glm::mat4& toWorld) {
            out.push_back({node.getCPtr(), toWorld});
        });
    ASSERT_EQ(walked.size(), 7u + 2 * (9000 + 8192 + 20001 + 100));
    ASSERT_EQ(collected.size(), walked.size());
    std::size_t firstDifference = 0;
    while (firstDifference < walked.size() && collected[firstDifference] == walked[firstDifference])
        ++firstDifference;
    EXPECT_EQ(firstDifference, walked.size());
    // Bounds measured on several threads at once (the shared leaf's among
    // them, asked for by all of them first) are those measured one by one.
    const BoxVolume& measured = root->getVolume();
    struct Reference {
        static BoxVolume of(const Node& node)
        {
            BoxVolume local;
            node.getCore()->adjustVolume(local);
            for (UInt32 c = 0; c < node.getNChildren(); ++c)
                local.extendBy(of(*node.getChild(c).getCPtr()));
            glm::mat4 matrix(1.0f);
            return node.getCore()->getLocalMatrix(matrix) ? local.transformed(matrix) : local;
        }
    };
    BoxVolume expected = Reference::of(*root.get().getCPtr());
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_EQ(measured.min, expected.min);
    EXPECT_EQ(measured.max, expected.max);
}

namespace {

// Nodes and their matrices as a recursion meets them: parents first, each
// child's matrix its parent's times its own.
void referenceWalk(const NodePtr& node, const glm::mat4& parent, std::vector<Visited>& out)
{
    glm::mat4 local(1.0f);
    glm::mat4 toWorld = node->getCore()->getLocalMatrix(local) ? parent * local : parent;
    out.push_back({node.getCPtr(), toWorld});
    for (UInt32 c = 0; c < node->getNChildren(); ++c)
        referenceWalk(node->getChild(c), toWorld, out);
}

NodePtr groupNode()
{
    NodePtr node = Node::create();
    node->setCore(Group::create());
    return node;
}

GeometryPtr triangleAt(const glm::vec3& corner, const MaterialPtr& material)
{
    GeometryPtr geometry = Geometry::create();
    geometry->editPositions() = {corner, corner + glm::vec3(1, 0, 0), corner + glm::vec3(0, 1, 0)};
    geometry->setMaterial(material);
    return geometry;
}

// The statistics as their definition gives them, from one walk on one thread.
SceneStatistics statisticsOneByOne(const NodePtr& root)
{
    SceneStatistics stats;
    std::set<const Geometry*> geometries;
    std::set<const Material*> materials;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        ++stats.nodes;
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull())
            return;
        if (geometries.insert(geometry.getCPtr()).second) {
            ++stats.meshes;
            stats.vertices += geometry->getPositions().size();
            stats.triangles += geometry->getPrimitiveCount();
            if (!geometry->getMaterial().isNull())
                materials.insert(geometry->getMaterial().getCPtr());
        }
        for (std::size_t i = 0; i < geometry->getIndexCount(); ++i)
            stats.bounds.extendBy(glm::vec3(toWorld * glm::vec4(geometry->getPositions()[geometry->getIndex(i)], 1.0f)));
    });
    stats.materials = materials.size();
    return stats;
}

}  // namespace

// The walk lets a level go as its last child is entered: every way a last
// child can follow its parent (placed under placed, plain under placed,
// placed under plain, plain under plain, a chain of each that turns back to
// a parent's sibling after it) keeps the matrices of a recursion, bit for bit.
TEST(TraverseWithMatrix, LastChildrenKeepTheirParentsFrames)
{
    RefPtr<GeometryPtr> leaf(testsupport::makeUnitTriangle());
    auto mesh = [&] {
        NodePtr node = Node::create();
        node->setCore(leaf.get());
        return node;
    };
    NodeRefPtr root(placedNode({1, 0, 0}));
    NodePtr placedChain = placedNode({0, 1, 0});
    NodePtr link = placedChain;
    for (int i = 0; i < 4; ++i) {
        NodePtr next = i % 2 ? groupNode() : placedNode({0.5f, float(i), 0});
        link->addChild(next);
        link = next;
    }
    link->addChild(mesh());
    root->addChild(placedChain);
    NodePtr plainChain = groupNode();
    plainChain->addChild(groupNode());
    plainChain->getChild(0)->addChild(placedNode({0, 0, 2}));
    plainChain->getChild(0)->getChild(0)->addChild(mesh());
    plainChain->getChild(0)->getChild(0)->addChild(groupNode());
    plainChain->getChild(0)->getChild(0)->getChild(1)->addChild(mesh());
    root->addChild(plainChain);
    NodePtr lastPlaced = placedNode({3, 3, 3});
    lastPlaced->addChild(mesh());
    lastPlaced->addChild(placedNode({0, 0, -1}));
    lastPlaced->getChild(1)->addChild(mesh());
    root->addChild(lastPlaced);

    std::vector<Visited> expected, walked;
    referenceWalk(root, glm::mat4(1.0f), expected);
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        walked.push_back({node.getCPtr(), toWorld});
    });
    ASSERT_EQ(expected.size(), 17u);
    EXPECT_EQ(walked, expected);
    std::vector<Node*> nodes;
    forEachNode(root, [&](const NodePtr& node) { nodes.push_back(node.getCPtr()); });
    ASSERT_EQ(nodes.size(), expected.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(nodes[i], expected[i].node) << "node " << i;
}

// Statistics walk the children of wide nodes on several threads; what they
// count and the box they give are those of a walk on one thread: a shared
// mesh counted once however many pieces meet it, its unused vertex left
// out of every placed instance, meshes of their own and materials shared
// between some of them, instances in the file's frame beside placed ones.
TEST(SceneStatistics, OfWideScenesAreThoseOfOneWalk)
{
    RefPtr<GeometryPtr> shared(testsupport::makeUnitTriangle());
    shared->editPositions().push_back({1000, 1000, 1000});
    shared->editIndices() = {0, 1, 2};
    std::vector<MaterialRefPtr> materials;
    for (int m = 0; m < 5; ++m)
        materials.emplace_back(Material::create());

    NodeRefPtr root(placedNode({5, 0, 0}));
    NodePtr placedCopies = placedNode({1, 2, 3});
    for (std::size_t i = 0; i < 9000; ++i) {
        NodePtr placed = placedNode({float(i % 97), float(i / 97), 0.5f});
        if (i % 3 == 0)
            placed->setCore(Group::create());
        placed->addChild(testsupport::nodeWithCore(
            i % 2 == 0 ? GeometryPtr(shared.get())
                       : triangleAt({float(i % 13), -float(i % 7), float(i % 3)}, materials[i % 5].get())));
        placedCopies->addChild(placed);
    }
    root->addChild(placedCopies);
    NodePtr inFileFrame = Node::create();
    inFileFrame->setCore(Group::create());
    for (std::size_t i = 0; i < 8500; ++i)
        inFileFrame->addChild(testsupport::nodeWithCore(shared.get()));
    NodeRefPtr sceneRoot(Node::create());
    sceneRoot->setCore(Group::create());
    sceneRoot->addChild(root.get());
    sceneRoot->addChild(inFileFrame);

    SceneStatistics expected = statisticsOneByOne(sceneRoot);
    SceneStatistics measured = computeSceneStatistics(sceneRoot);
    EXPECT_EQ(measured.nodes, expected.nodes);
    EXPECT_EQ(measured.meshes, expected.meshes);
    EXPECT_EQ(measured.meshes, 1u + 4500u);
    EXPECT_EQ(measured.vertices, expected.vertices);
    EXPECT_EQ(measured.triangles, expected.triangles);
    EXPECT_EQ(measured.materials, expected.materials);
    EXPECT_EQ(measured.materials, 5u);
    EXPECT_LT(expected.bounds.max.z, 100.0f);
    EXPECT_EQ(measured.bounds.min, expected.bounds.min);
    EXPECT_EQ(measured.bounds.max, expected.bounds.max);
}

// The list of distinct geometries, made on several threads where nodes are
// wide, is the one walk on one thread makes: each geometry once, in the
// order first met, whether it is shared within a piece, across pieces or
// with nodes outside the wide ones.
TEST(DistinctGeometries, OfWideScenesAreThoseOfOneWalk)
{
    RefPtr<GeometryPtr> shared(testsupport::makeUnitTriangle());
    RefPtr<GeometryPtr> sharedLater(testsupport::makeUnitTriangle());
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    root->addChild(testsupport::nodeWithCore(sharedLater.get()));
    NodePtr wide = placedNode({1, 0, 0});
    for (std::size_t i = 0; i < 20000; ++i) {
        NodePtr placed = placedNode({float(i % 11), 0, 0});
        if (i % 5 == 0)
            placed->addChild(testsupport::nodeWithCore(triangleAt({float(i), 0, 0}, MaterialPtr())));
        else if (i % 5 != 4 || i > 15000)
            placed->addChild(testsupport::nodeWithCore(i > 12000 ? sharedLater.get() : shared.get()));
        wide->addChild(placed);
    }
    root->addChild(wide);
    root->addChild(testsupport::nodeWithCore(shared.get()));

    std::vector<Geometry*> oneWalk;
    forEachGeometry(root, [&](Geometry& geometry) { oneWalk.push_back(&geometry); });
    ASSERT_EQ(oneWalk.size(), 2u + 4000u);
    EXPECT_EQ(oneWalk.front(), sharedLater.get().getCPtr());
    EXPECT_EQ(distinctGeometries(root), oneWalk);
}
