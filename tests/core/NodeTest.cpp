/*
 * Checks the node tree and the bounds of its geometry: who holds whom, the order of children,
 * which links are refused, and which nodes a shared core lists as its parents. A parent's
 * reference keeps a child alive and a node's reference keeps its core alive, so most scenes here
 * hold just the root in a NodeRefPtr and use plain handles below it. The parameterized tests take
 * rows from tables, apply each to the library and to a plain standard container or loop, and
 * compare the two. Random data comes from fixed seeds, so a failure repeats.
 */
#include "CaseName.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace osg;

namespace {

// The returned handle holds no reference, so the caller has to attach the node to a parent or
// count it. The triangle has no indices and spans offset to offset + (1, 1, 0), flat in z.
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
    // Taken while the child surely exists; like any plain handle it leaves the core's count at the
    // child's single reference.
    GeometryPtr core = GeometryPtr::dcast(child->getCore());
    {
        NodeRefPtr root(Node::create());
        root->setCore(GroupBase::create());
        root->addChild(child);
        endEditCP(root, Node::ChildrenFieldMask, 1);
        EXPECT_EQ(child->getRefCount(), 1);
        EXPECT_EQ(core->getRefCount(), 1);
        EXPECT_TRUE(child->getParent() == root.get());
        // The count goes from 1 to 2 here, and the root's end takes it back to 1. Without this the
        // child would be freed with the root and the checks after the block would read a dead
        // node.
        addRefCP(child);  // keep it beyond the root
    }
    EXPECT_EQ(child->getRefCount(), 1);
    EXPECT_TRUE(child->getParent().isNull());
    // Gives back the reference taken by addRefCP, the last one left on the child.
    subRefCP(child);
}

TEST(Node, AddingAChildMovesItFromItsOldParent)
{
    NodeRefPtr a(Node::create()), b(Node::create());
    NodePtr child = makeTriangleNode({0, 0, 0});
    a->addChild(child);
    // The only reference is the one a holds, so the move must not let the count touch zero on the
    // way to b.
    b->addChild(child);
    EXPECT_EQ(a->getNChildren(), 0u);
    EXPECT_EQ(b->getNChildren(), 1u);
    EXPECT_EQ(child->getRefCount(), 1);
    // The child already hangs under b, so taking b as its own child would close a loop.
    EXPECT_THROW(child->addChild(b), std::invalid_argument);
}

namespace {

// Edits of a child list, checked against a plain array after each step.
struct ChildEdit {
    // A removeAt index may lie past the end and then changes nothing. A readd index must name a
    // present child, since the test looks it up in its own array without a check.
    enum Kind { insertNew, removeAt, readd } kind;
    UInt32 index;  // where to insert, which to remove, which child to add again
};

struct ChildEditCase {
    const char* name;
    std::vector<ChildEdit> edits;
};

// Traced for the row that adds children again: three inserts give A, B, C; readd 0 moves A to the
// end, B, C, A; readd 1 then moves C, giving B, A, C.
const ChildEditCase childEditCases[] = {
    {"InsertIntoEmpty", {{ChildEdit::insertNew, 0}}},
    {"InsertBeforeTheOnlyChild", {{ChildEdit::insertNew, 0}, {ChildEdit::insertNew, 0}}},
    {"InsertAfterTheOnlyChild", {{ChildEdit::insertNew, 0}, {ChildEdit::insertNew, 1}}},
    {"IndexPastTheEndAppends", {{ChildEdit::insertNew, 7}, {ChildEdit::insertNew, 99}}},
    {"GrowPastOneThenShrinkToNone",
     {{ChildEdit::insertNew, 0}, {ChildEdit::insertNew, 1}, {ChildEdit::insertNew, 1}, {ChildEdit::removeAt, 1},
      {ChildEdit::removeAt, 0}, {ChildEdit::removeAt, 0}}},
    {"EmptiedThenFilledAgain",
     {{ChildEdit::insertNew, 0}, {ChildEdit::insertNew, 0}, {ChildEdit::removeAt, 1}, {ChildEdit::removeAt, 0},
      {ChildEdit::insertNew, 0}, {ChildEdit::insertNew, 0}, {ChildEdit::insertNew, 2}}},
    {"AddingAChildAgainMovesItToTheEnd",
     {{ChildEdit::insertNew, 0}, {ChildEdit::insertNew, 1}, {ChildEdit::insertNew, 2}, {ChildEdit::readd, 0},
      {ChildEdit::readd, 1}}},
    {"RemovingPastTheEndChangesNothing", {{ChildEdit::insertNew, 0}, {ChildEdit::removeAt, 1}}},
};

class ChildList : public ::testing::TestWithParam<ChildEditCase> {};

}  // namespace

TEST_P(ChildList, KeepsTheOrderOfEveryEdit)
{
    NodeRefPtr parent(Node::create());
    // Raw pointers, so this model adds no references and each child's count can be expected to
    // stay at 1, the parent's own.
    std::vector<Node*> expected;
    for (const ChildEdit& edit : GetParam().edits) {
        switch (edit.kind) {
        case ChildEdit::insertNew: {
            NodePtr child = Node::create();
            parent->insertChild(edit.index, child);
            // An index past the end is clamped to the size: 7 on an empty list inserts at 0, and
            // 99 on a list of one inserts at 1.
            expected.insert(expected.begin() + std::min<size_t>(edit.index, expected.size()), child.getCPtr());
            break;
        }
        case ChildEdit::removeAt:
            parent->subChild(edit.index);
            if (edit.index < expected.size())
                expected.erase(expected.begin() + edit.index);
            break;
        case ChildEdit::readd: {
            // Read before the erase below, which shifts the later entries down. The new position
            // is the end because the child leaves its old slot before it is appended.
            Node* child = expected[edit.index];
            parent->addChild(child->getPtr());
            expected.erase(expected.begin() + edit.index);
            expected.push_back(child);
            break;
        }
        }
        // An assertion rather than an expectation: with differing sizes the loop below would ask
        // the parent for children it lacks.
        ASSERT_EQ(parent->getNChildren(), expected.size());
        for (UInt32 i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(parent->getChild(i).getCPtr(), expected[i]) << "child " << i;
            EXPECT_EQ(parent->findChild(expected[i]->getPtr()), Int32(i));
            EXPECT_TRUE(expected[i]->getParent() == parent.get());
            EXPECT_EQ(expected[i]->getRefCount(), 1);
        }
        // One past the last child gives a null handle, also when the list is empty.
        EXPECT_TRUE(parent->getChild(UInt32(expected.size())).isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildList, ::testing::ValuesIn(childEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

    // The moved triangle covers x 10 to 11 at z = 0 and the other x 0 to 1 at z = -5, so together
    // they reach from (0, 0, -5) to (11, 1, 0).
    BoxVolume box = root->getVolume();
    EXPECT_EQ(box.min, glm::vec3(0, 0, -5));
    EXPECT_EQ(box.max, glm::vec3(11, 1, 0));

    transform->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(-10, 0, 0)));
    // Reports the new matrix as changed before the volume is asked for again. The box computed
    // above must not be reused: the triangle now starts at x = -10 instead of 10.
    endEditCP(transform, Transform::MatrixFieldMask, 1);
    EXPECT_EQ(root->getVolume().min, glm::vec3(-10, 0, -5));

    GeometryPtr geometry = GeometryPtr::dcast(root->getChild(1)->getCore());
    // No endEditCP follows this edit, yet the next getVolume has to see it.
    geometry->editPositions()[0] = glm::vec3(0, 0, -50);
    EXPECT_EQ(root->getVolume().min.z, -50.0f);

    // The suffix picks the overload that takes an index; subChild also accepts a handle. With the
    // triangle at z = -50 gone, only the moved one is left to bound.
    root->subChild(1u);
    EXPECT_EQ(root->getVolume().min, glm::vec3(-10, 0, 0));
}

TEST(Node, EmptyAndNonFiniteGeometryGiveNoBounds)
{
    NodeRefPtr root(Node::create());
    EXPECT_TRUE(root->getVolume().isEmpty());
    NodePtr node = makeTriangleNode({0, 0, 0});
    // Of the three vertices (0,0,0) and (0,1,0) remain, so max.x falls from 1 to 0. The root has
    // no core and still passes on its child's box.
    GeometryPtr::dcast(node->getCore())->editPositions()[1] = glm::vec3(NAN, 0, 0);
    root->addChild(node);
    EXPECT_EQ(root->getVolume().max, glm::vec3(0, 1, 0));
}

// Bounds of the vertices a mesh uses, small and large (a large mesh takes
// them on every core), scattered in the shuffled order of a scan: unused
// vertices far out, non-finite ones and indices past the end leave them alone.
struct BoundsCase {
    const char* name;
    size_t vertices;
    // When false the index list stays empty and every vertex counts as used. Both such rows have
    // whole triangles: 999 is 3 x 333 and 1200000 is 3 x 400000.
    bool indexed;
};
// Googletest finds this by argument lookup and prints the row's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const BoundsCase& c, std::ostream* out) { *out << c.name; }

class GeometryBounds : public ::testing::TestWithParam<BoundsCase> {};

// A geometry of count vertices scattered in the cube [-1, 1]^3.
GeometryRefPtr scatteredGeometry(size_t count, std::mt19937& random)
{
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    GeometryRefPtr geometry(Geometry::create());
    auto& positions = geometry->editPositions();
    for (size_t v = 0; v < count; ++v)
        positions.push_back({coordinate(random), coordinate(random), coordinate(random)});
    return geometry;
}

TEST_P(GeometryBounds, CoverTheFiniteVerticesInUse)
{
    const BoundsCase& c = GetParam();
    std::mt19937 random(7);
    GeometryRefPtr geometry = scatteredGeometry(c.vertices, random);
    auto& positions = geometry->editPositions();
    // The extremes, each at one vertex somewhere in the middle.
    positions[c.vertices / 3] = {-3, 0, 0};
    // The divisors keep the planted vertices apart: for 1000 vertices they land on 333, 500, 666,
    // 200 and 142. If two fell together, the later would wipe out the earlier extreme.
    positions[c.vertices / 2] = {0, 4, 0};
    positions[2 * c.vertices / 3] = {0, 0, 5};
    // Only x is bad, but the whole vertex has to be dropped: taking its finite y would give max.y
    // = 100 instead of 4.
    positions[c.vertices / 5] = {NAN, 100, 0};
    positions[c.vertices / 7] = {0, INFINITY, 0};
    if (c.indexed) {
        // Every vertex but the last used, three times over in shuffled
        // order; the last vertex lies far out and is used by no triangle.
        positions.back() = {1000, 1000, 1000};
        auto& indices = geometry->editIndices();
        for (int round = 0; round < 3; ++round)
            for (UInt32 v = 0; v + 1 < c.vertices; ++v)
                indices.push_back(v);
        std::shuffle(indices.begin(), indices.end(), random);
        // Ten past the last valid index at the very end of the list; it must be passed over, not
        // read.
        indices.push_back(static_cast<UInt32>(c.vertices + 10));
    }
    BoxVolume bounds;
    geometry->adjustVolume(bounds);
    EXPECT_EQ(bounds.min.x, -3.0f);
    EXPECT_EQ(bounds.max.y, 4.0f);
    EXPECT_EQ(bounds.max.z, 5.0f);
    // No extreme was planted on these two sides, so only the limits of the cube the vertices were
    // scattered in are known.
    EXPECT_GE(bounds.min.y, -1.0f);
    EXPECT_LE(bounds.max.x, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Meshes, GeometryBounds,
                         ::testing::Values(BoundsCase{"smallIndexed", 1000, true},
                                           BoundsCase{"smallUnindexed", 999, false},
                                           BoundsCase{"largeIndexed", 600000, true},
                                           BoundsCase{"largeUnindexed", 1200000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bounds of the used vertices against one pass over them in vertex
// order, bit for bit (the sign of a zero included): where the first vertex
// of an extreme is used, where it is not but a later one of the same value
// is, and where only unused vertices reach it, small and large.
struct ExtremeCase {
    const char* name;
    size_t vertices;
    // Vertex k is given coordinate value on axis, in this order.
    std::vector<std::tuple<size_t, int, float>> set;
    std::vector<size_t> unused;  // vertices no index refers to
    bool positiveX = false;      // every other x above zero, so zeros are the least
};
void PrintTo(const ExtremeCase& c, std::ostream* out) { *out << c.name; }

class UsedBounds : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(UsedBounds, AreThoseOfOnePassOverTheUsedVerticesInOrder)
{
    const ExtremeCase& c = GetParam();
    std::mt19937 random(5);
    GeometryRefPtr geometry = scatteredGeometry(c.vertices, random);
    auto& positions = geometry->editPositions();
    // Has to come before the planted values are set, or a planted zero would itself become 0.5.
    // Afterwards every x is at least 0.5, so a planted 0.0 or -0.0 is the least.
    if (c.positiveX)
        for (glm::vec3& p : positions)
            p.x = std::fabs(p.x) + 0.5f;
    for (const auto& [v, axis, value] : c.set)
        positions[v][axis] = value;
    std::vector<bool> used(c.vertices, true);
    for (size_t v : c.unused)
        used[v] = false;
    auto& indices = geometry->editIndices();
    // Each used vertex appears twice and the list is then shuffled, so the order of the indices
    // says nothing about the order of the vertices.
    for (int round = 0; round < 2; ++round)
        for (UInt32 v = 0; v < c.vertices; ++v)
            if (used[v])
                indices.push_back(v);
    std::shuffle(indices.begin(), indices.end(), random);

    // The reference walks the vertices by number, not by index. That matters for ties between 0.0
    // and -0.0, which compare equal, so the sign that stays depends on which one comes first.
    BoxVolume expected;
    for (size_t v = 0; v < c.vertices; ++v)
        if (used[v] && std::isfinite(positions[v].x) && std::isfinite(positions[v].y) && std::isfinite(positions[v].z))
            expected.extendBy(positions[v]);
    BoxVolume bounds;
    geometry->adjustVolume(bounds);
    // Compares bytes because == would accept -0.0 for 0.0.
    EXPECT_EQ(std::memcmp(&bounds.min, &expected.min, sizeof expected.min), 0)
        << bounds.min.x << " " << bounds.min.y << " " << bounds.min.z << " against " << expected.min.x << " "
        << expected.min.y << " " << expected.min.z;
    EXPECT_EQ(std::memcmp(&bounds.max, &expected.max, sizeof expected.max), 0)
        << bounds.max.x << " " << bounds.max.y << " " << bounds.max.z << " against " << expected.max.x << " "
        << expected.max.y << " " << expected.max.z;
}

ExtremeCase extremeCase(const char* name, size_t vertices, std::vector<std::tuple<size_t, int, float>> set,
                        std::vector<size_t> unused, bool positiveX = false)
{
    return {name, vertices, std::move(set), std::move(unused), positiveX};
}

// Counted in steps of 65536, as the large rows place their vertices, this is ten full blocks and
// one of 44641.
const size_t large = 700001;  // blocks of the bounds on every core, the last one short

// In the tie row vertices 100 and 900 both have y = 7; 100 is unused, so max.y has to stay 7
// thanks to 900. In the tie across blocks, 65535 is the last vertex of the first block and 65536 *
// 9 + 3 lies in the tenth. The names hold spaces and punctuation, which googletest does not accept
// in a test name, so they go through caseName instead of being used directly.
INSTANTIATE_TEST_SUITE_P(
    Meshes, UsedBounds,
    ::testing::Values(
        extremeCase("every vertex used", 1000, {{400, 0, -3.0f}, {600, 2, 5.0f}}, {}),
        extremeCase("far vertex unused", 1000, {{400, 0, -3.0f}}, {400}),
        extremeCase("first of a tie unused, a later one used", 1000, {{100, 1, 7.0f}, {900, 1, 7.0f}}, {100}),
        extremeCase("zeros of both signs: the first used one counts", 1000,
                    {{10, 0, -0.0f}, {20, 0, 0.0f}, {30, 0, -0.0f}}, {10}, true),
        extremeCase("zero and minus zero, all used", 1000, {{10, 0, 0.0f}, {20, 0, -0.0f}}, {}, true),
        extremeCase("large, zeros of both signs in blocks of their own", large,
                    {{100, 0, -0.0f}, {65536 * 3, 0, 0.0f}, {65536 * 7, 0, -0.0f}}, {100}, true),
        extremeCase("every extreme on one vertex, unused", 1000,
                    {{5, 0, -9.0f}, {5, 1, -9.0f}, {5, 2, -9.0f}, {6, 0, 9.0f}, {6, 1, 9.0f}, {6, 2, 9.0f}}, {5}),
        extremeCase("non-finite vertices pass", 1000, {{3, 0, NAN}, {4, 1, INFINITY}, {5, 2, -INFINITY}}, {}),
        extremeCase("large, every vertex used", large, {{large / 3, 0, -3.0f}, {large - 1, 1, 4.0f}}, {}),
        extremeCase("large, last vertex unused and far", large, {{large - 1, 2, 50.0f}}, {large - 1}),
        extremeCase("large, a tie across blocks", large, {{65535, 0, 8.0f}, {65536 * 9 + 3, 0, 8.0f}}, {65535}),
        extremeCase("large, unused vertices inside only", large, {{70000, 0, 0.5f}}, {70000, 1, 2, 3})),
    [](const auto& info) { return testsupport::caseName(info.param.name); });

TEST(Node, SharedCoreIsFreedWithItsLastNode)
{
    GeometryPtr shared = Geometry::create();
    NodeRefPtr root(Node::create());
    for (int i = 0; i < 2; ++i) {
        NodePtr node = Node::create();
        node->setCore(shared);
        root->addChild(node);
    }
    // The handle named shared counts nothing, so both references are the nodes'. The core also
    // lists each of them as a parent.
    EXPECT_EQ(shared->getRefCount(), 2);
    EXPECT_EQ(shared->getParents().size(), 2u);
    // The root held the only reference to this node, so removing it frees the node, which must
    // give up its core and its entry in the core's parent list.
    root->subChild(0u);
    EXPECT_EQ(shared->getRefCount(), 1);
    EXPECT_EQ(shared->getParents().size(), 1u);
    (void)Tracker::alive;
}

namespace {

// A small tree to link into: root - a - b - c, and root - d (d has a child e).
struct LinkFixture {
    NodeRefPtr root{Node::create()};
    NodePtr a = Node::create(), b = Node::create(), c = Node::create(), d = Node::create(),
            e = Node::create();
    // Held by a reference of its own, as no parent keeps it alive. The nodes a to e need none once
    // the constructor has linked them under root.
    NodeRefPtr loose{Node::create()};
    LinkFixture()
    {
        root->addChild(a);
        a->addChild(b);
        b->addChild(c);
        root->addChild(d);
        d->addChild(e);
    }
    NodePtr byName(char name)
    {
        switch (name) {
        case 'r': return root;
        case 'a': return a;
        case 'b': return b;
        case 'c': return c;
        case 'd': return d;
        case 'e': return e;
        // Any other letter means the loose node; the table writes it as l.
        default: return loose;
        }
    }
};

struct LinkCase {
    const char* name;
    char parent;
    char child;
    bool closesCycle;
};
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

// A link closes a cycle when the child is the parent itself or one of its ancestors. From c the
// way up is b, a, root, so b, a and r are refused under it. From e it is d, root, so a may move
// there although it brings b and c along.
const LinkCase linkCases[] = {
    {"ItselfAsChild", 'c', 'c', true},
    {"ChildlessNodeItselfAsChild", 'e', 'e', true},
    {"ParentUnderItsChild", 'c', 'b', true},
    {"RootUnderItsDeepestNode", 'c', 'r', true},
    {"AncestorTwoLevelsUp", 'c', 'a', true},
    {"SubtreeUnderACousin", 'e', 'a', false},
    {"ChildlessNodeUnderAnother", 'c', 'e', false},
    {"LooseNodeUnderALeaf", 'c', 'l', false},
    {"DeepNodeUnderTheRoot", 'r', 'c', false},
};

class NodeLinking : public ::testing::TestWithParam<LinkCase> {};

}  // namespace

TEST_P(NodeLinking, RefusesOnlyLinksThatCloseACycle)
{
    const LinkCase& row = GetParam();
    LinkFixture tree;
    NodePtr parent = tree.byName(row.parent), child = tree.byName(row.child);
    // Read before the link, which changes it. It is null for the root and the loose node.
    NodePtr oldParent = child->getParent();
    if (row.closesCycle) {
        EXPECT_THROW(parent->addChild(child), std::invalid_argument);
        // A refused link leaves the tree as it was.
        EXPECT_TRUE(child->getParent() == oldParent);
        // The links between the tree's own nodes must survive too: a refusal that came after the
        // child had been detached would show here or in the check above.
        EXPECT_EQ(tree.c->getParent(), tree.b);
        EXPECT_EQ(tree.a->getParent(), tree.root.get());
    } else {
        parent->addChild(child);
        EXPECT_TRUE(child->getParent() == parent);
        // A new child goes to the end: c under the root follows a and d, at index 2 of 3.
        EXPECT_EQ(parent->findChild(child), Int32(parent->getNChildren()) - 1);
        // A moved child must be gone from its former parent, where findChild then answers -1. The
        // loose node had none to ask.
        if (!oldParent.isNull()) {
            EXPECT_EQ(oldParent->findChild(child), -1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeLinking, ::testing::ValuesIn(linkCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct CoreLeaveCase {
    const char* name;
    int nodes;                 // how many nodes share the core at first
    // Positions in the list as first built, not among the nodes that remain. No row names a node
    // twice, since the handle of a freed node must not be used again.
    std::vector<int> leaving;  // indices of the nodes that leave the core, in order
    bool bySetCore;            // the node takes another core rather than being freed
};
void PrintTo(const CoreLeaveCase& c, std::ostream* out) { *out << c.name; }

// One parent is kept in place and more in an array: the rows cross that
// boundary both ways.
const CoreLeaveCase coreLeaveCases[] = {
    {"NoNodes", 0, {}, false},
    {"OnlyNodeFreed", 1, {0}, false},
    {"OnlyNodeTakesAnotherCore", 1, {0}, true},
    {"FirstOfTwoFreed", 2, {0}, false},
    {"SecondOfTwoFreed", 2, {1}, false},
    {"TwoFreedInOrder", 2, {0, 1}, false},
    {"TwoFreedInReverse", 2, {1, 0}, false},
    {"SecondOfTwoTakesAnotherCore", 2, {1}, true},
    {"FirstFreed", 5, {0}, false},
    {"LastFreed", 5, {4}, false},
    {"MiddleThenFirstThenLastFreed", 5, {2, 0, 4}, false},
    {"AllFreedFromTheFront", 5, {0, 1, 2, 3, 4}, false},
    {"AllFreedFromTheBack", 5, {4, 3, 2, 1, 0}, false},
    {"MiddleTakesAnotherCore", 5, {2}, true},
    {"FirstAndLastTakeAnotherCore", 5, {0, 4}, true},
    {"ManyFreedFromTheMiddleOut", 40, {20, 19, 21, 0, 39, 1, 38, 10, 30}, false},
    {"ManyTakeAnotherCore", 40, {39, 0, 20, 1, 38}, true},
};

class SharedCoreParents : public ::testing::TestWithParam<CoreLeaveCase> {};

}  // namespace

TEST_P(SharedCoreParents, ListExactlyTheNodesStillUsingTheCore)
{
    const CoreLeaveCase& row = GetParam();
    // These references keep both cores alive after their last node has left, so their parent lists
    // can still be read at the end.
    RefPtr<GeometryPtr> shared(Geometry::create());
    RefPtr<GeometryPtr> other(Geometry::create());
    NodeRefPtr root(Node::create());
    std::vector<NodePtr> nodes;
    for (int i = 0; i < row.nodes; ++i) {
        NodePtr node = Node::create();
        node->setCore(shared.get());
        root->addChild(node);
        nodes.push_back(node);
    }
    // A set, because the core may list its parents in any order.
    std::set<Node*> expected;
    for (const NodePtr& node : nodes)
        expected.insert(node.getCPtr());
    for (int index : row.leaving) {
        // Taken while the node is alive; subChild below may free it, and from then on the pointer
        // serves only as a key.
        Node* node = nodes[size_t(index)].getCPtr();
        expected.erase(node);
        if (row.bySetCore)
            node->setCore(other.get());
        else
            root->subChild(nodes[size_t(index)]);
        const auto& parents = shared->getParents();
        EXPECT_EQ(std::set<Node*>(parents.begin(), parents.end()), expected) << "after node " << index;
        // The set above would hide a parent listed twice; the plain size does not.
        EXPECT_EQ(parents.size(), expected.size());
        // One reference for each node still using the core, plus the one held by shared.
        EXPECT_EQ(shared->getRefCount(), Int32(expected.size()) + 1);
    }
    if (row.bySetCore) {
        // Each node that left by setCore must have arrived at the other core, exactly once.
        EXPECT_EQ(other->getParents().size(), row.leaving.size());
    }
    // Nodes still on the list can leave it too, in whatever order it holds them.
    root = NodeRefPtr();
    // Letting go of the root freed the remaining nodes, and each had to take itself off its core's
    // list.
    EXPECT_TRUE(shared->getParents().empty());
    EXPECT_TRUE(other->getParents().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedCoreParents, ::testing::ValuesIn(coreLeaveCases),
                         [](const auto& info) { return std::string(info.param.name); });
