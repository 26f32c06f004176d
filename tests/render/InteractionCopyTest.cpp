/*
 * Checks that simplifying a scene snapshot brings its primitive count near a budget without
 * damaging the geometry. Each parameterised case builds a wavy sheet, hangs it under a root node,
 * takes a snapshot, simplifies it and inspects the single resulting item. A case whose mesh fits
 * the budget ends once sharing is confirmed; the others go on to build a drawable scene from the
 * copy. A separate test covers a build whose cancel flag is already set.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/manager/InteractionCopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

using namespace osg;

namespace {

// A wavy sheet of columns x rows quads with normals and texture
// coordinates, as triangles, or its vertices alone as points.
GeometryPtr makeSheet(UInt32 columns, UInt32 rows, PrimitiveType type)
{
    GeometryPtr geometry = Geometry::create();
    geometry->setType(type);
    auto& positions = geometry->editPositions();
    auto& normals = geometry->editNormals();
    auto& texCoords = geometry->editTexCoords();
    // Both loops run to the far edge inclusive, giving (columns + 1) * (rows + 1) vertices.
    // Neither count may be zero, because the divisions below would then yield NaN.
    for (UInt32 j = 0; j <= rows; ++j)
        for (UInt32 i = 0; i <= columns; ++i) {
            float u = float(i) / float(columns), v = float(j) / float(rows);
            positions.push_back({u, v, 0.05f * std::sin(12.0f * u) * std::cos(9.0f * v)});
            normals.push_back({0, 0, 1});
            texCoords.push_back({u, v});
        }
    if (type == PrimitiveType::Triangles) {
        auto& indices = geometry->editIndices();
        for (UInt32 j = 0; j < rows; ++j)
            for (UInt32 i = 0; i < columns; ++i) {
                // Corners of one quad, going round it, in a row-major grid with columns + 1
                // vertices per row. With 100 columns, j = 1 and i = 0 give a = 101, b = 102, c =
                // 203, d = 202.
                UInt32 a = j * (columns + 1) + i, b = a + 1, c = a + columns + 2, d = a + columns + 1;
                indices.insert(indices.end(), {a, b, c, a, c, d});
            }
    }
    return geometry;
}

struct SimplifyCase {
    std::string name;
    UInt32 columns, rows;
    PrimitiveType type;
    // Counted in primitives: triangles for a mesh, points for a point set.
    size_t budget;
    bool shared;  // whether the copy is expected to draw the mesh itself
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
// bytes.
void PrintTo(const SimplifyCase& c, std::ostream* out) { *out << c.name; }

class SimplifyScene : public ::testing::TestWithParam<SimplifyCase> {};

TEST_P(SimplifyScene, ReachesTheBudgetAndKeepsTheOutlineAndAttributes)
{
    const SimplifyCase& c = GetParam();
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    GeometryPtr geometry = makeSheet(c.columns, c.rows, c.type);
    NodePtr child = Node::create();
    child->setCore(geometry);
    root->addChild(child);

    SceneSnapshot snapshot = snapshotOf(root);
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.primitives, geometry->getPrimitiveCount());
    std::atomic<bool> cancel{false};
    SimplifiedScene copy = simplifyScene(snapshot, c.budget, cancel);
    ASSERT_EQ(copy.items.size(), 1u);
    EXPECT_FALSE(copy.cancelled);
    const SimplifiedItem& item = copy.items[0];
    EXPECT_EQ(item.shared, c.shared);
    if (c.shared) {
        EXPECT_EQ(copy.primitives, geometry->getPrimitiveCount());
        return;
    }
    // The budget is a target, not a hard cap: 5000 accepts from 1250 to 10000 primitives.
    EXPECT_LE(copy.primitives, c.budget * 2);
    EXPECT_GE(copy.primitives, c.budget / 4);
    EXPECT_EQ(item.normals.size(), item.positions.size());
    EXPECT_EQ(item.texCoords.size(), item.positions.size());
    for (UInt32 index : item.indices)
        ASSERT_LT(index, item.positions.size());
    // Each kept vertex brings its own attributes along.
    for (size_t v = 0; v < item.positions.size(); v += 97) {
        // makeSheet stores the same u and v in position and texture coordinate, so a mismatch
        // means attributes came from another vertex.
        EXPECT_FLOAT_EQ(item.texCoords[v].x, item.positions[v].x);
        EXPECT_FLOAT_EQ(item.texCoords[v].y, item.positions[v].y);
    }
    // The outline of a surface stays where it was: the sheet's corners are kept.
    for (glm::vec2 corner : {glm::vec2(0, 0), glm::vec2(1, 0), glm::vec2(0, 1), glm::vec2(1, 1)}) {
        // Thinned points may lose their corners. The exact comparison works for triangles because
        // the edge divisions give exactly 0 and 1.
        if (c.type != PrimitiveType::Triangles)
            break;
        bool found = std::any_of(item.positions.begin(), item.positions.end(),
                                 [&](const glm::vec3& p) { return glm::vec2(p) == corner; });
        EXPECT_TRUE(found) << "corner " << corner.x << ", " << corner.y;
    }

    // item refers into copy, so it must not be read after this move.
    NodeRefPtr scene(makeCopyScene(snapshot, std::move(copy)));
    EXPECT_EQ(scene->getNChildren(), 1u);
}

// The 100 x 100 sheet has 20000 triangles, so the shared case sits exactly on its budget. Names
// become test name suffixes and must stay unique, using only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Meshes, SimplifyScene,
    ::testing::Values(SimplifyCase{"small_mesh_whole", 100, 100, PrimitiveType::Triangles, 5000, false},
                      SimplifyCase{"large_mesh_in_pieces", 500, 400, PrimitiveType::Triangles, 40000, false},
                      SimplifyCase{"within_the_budget_is_shared", 100, 100, PrimitiveType::Triangles, 20000, true},
                      SimplifyCase{"points_are_thinned", 300, 300, PrimitiveType::Points, 9000, false}),
    [](const auto& info) { return info.param.name; });

TEST(SimplifySceneCancel, ACancelledBuildSaysSo)
{
    NodeRefPtr root(Node::create());
    root->setCore(makeSheet(500, 400, PrimitiveType::Triangles));
    SceneSnapshot snapshot = snapshotOf(root);
    // Set before the call, so the outcome doesn't depend on thread timing.
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(simplifyScene(snapshot, 1000, cancel).cancelled);
}

}  // namespace
