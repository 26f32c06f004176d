/*
 * Checks that orderForDrawing renumbers a mesh without changing what it shows: the same triangles
 * with the same winding and positions, only drawn closer to one another. The builders make sheets
 * whose stored order is poor, already good, or mixed with odd data, and each case states whether
 * an order is expected. The test applies the order with reorderInto and compares triangles by
 * their original vertex numbers, so neither the renumbering nor the drawing order counts as a
 * difference. Closeness is relative: the mean step must fall below a tenth of the stored order's.
 */
#include "scenegraph/render/DrawOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <glm/geometric.hpp>
#include <random>
#include <string>
#include <vector>

using namespace osg;

namespace {

// Empty indices mean that every three consecutive positions form a triangle; trianglesOf and
// meanStep read both forms.
struct Mesh {
    std::vector<glm::vec3> positions;
    std::vector<UInt32> indices;
};

// A wavy sheet of columns x rows quads stored row by row.
Mesh sheet(UInt32 columns, UInt32 rows)
{
    Mesh mesh;
    for (UInt32 j = 0; j <= rows; ++j)
        for (UInt32 i = 0; i <= columns; ++i)
            mesh.positions.push_back({float(i), float(j), std::sin(0.1f * float(i)) * std::cos(0.07f * float(j))});
    for (UInt32 j = 0; j < rows; ++j)
        for (UInt32 i = 0; i < columns; ++i) {
            // A row holds columns + 1 vertices. With 200 columns, the quad at i = 0, j = 1 has a =
            // 201, b = 202, c = 403, d = 402, and its two triangles share the diagonal a-c.
            UInt32 a = j * (columns + 1) + i, b = a + 1, c = a + columns + 2, d = a + columns + 1;
            mesh.indices.insert(mesh.indices.end(), {a, b, c, a, c, d});
        }
    return mesh;
}

// The same triangles with vertices and triangles in an arbitrary order.
Mesh shuffled(Mesh mesh)
{
    std::mt19937 random(7);
    // Maps an old vertex number to its new place. Positions and indices must both go through it,
    // or the triangles would join other points.
    std::vector<UInt32> slot(mesh.positions.size());
    for (UInt32 v = 0; v < slot.size(); ++v)
        slot[v] = v;
    std::shuffle(slot.begin(), slot.end(), random);
    std::vector<glm::vec3> positions(mesh.positions.size());
    for (UInt32 v = 0; v < slot.size(); ++v)
        positions[slot[v]] = mesh.positions[v];
    std::vector<std::array<UInt32, 3>> triangles;
    for (size_t t = 0; t < mesh.indices.size(); t += 3)
        triangles.push_back({slot[mesh.indices[t]], slot[mesh.indices[t + 1]], slot[mesh.indices[t + 2]]});
    std::shuffle(triangles.begin(), triangles.end(), random);
    mesh.positions = positions;
    mesh.indices.clear();
    for (const auto& t : triangles)
        mesh.indices.insert(mesh.indices.end(), t.begin(), t.end());
    return mesh;
}

// The same triangles without indices: three positions each.
Mesh soup(const Mesh& mesh)
{
    Mesh result;
    for (UInt32 index : mesh.indices)
        result.positions.push_back(mesh.positions[index]);
    return result;
}

using Triangle = std::array<UInt32, 3>;

// Every triangle by its corners' vertex numbers, starting at its smallest
// corner, so that a turn of the same corners compares equal but a flipped
// winding does not.
std::vector<Triangle> trianglesOf(const std::vector<UInt32>& indices, size_t corners, auto vertexOf)
{
    std::vector<Triangle> result;
    // Written as t + 2 < corners because corners - 2 would wrap around for an empty mesh.
    for (size_t t = 0; t + 2 < corners; t += 3) {
        Triangle c = {vertexOf(indices.empty() ? t : indices[t]), vertexOf(indices.empty() ? t + 1 : indices[t + 1]),
                      vertexOf(indices.empty() ? t + 2 : indices[t + 2])};
        // A rotation keeps the winding where a sort would lose it: (7,2,5) becomes (2,5,7), but
        // the flipped (7,5,2) becomes (2,7,5).
        std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
        result.push_back(c);
    }
    std::sort(result.begin(), result.end());
    return result;
}

// Mean distance between consecutive triangles' first corners: small when
// each triangle is drawn near the one before it.
double meanStep(const std::vector<glm::vec3>& positions, const std::vector<UInt32>& indices)
{
    size_t corners = indices.empty() ? positions.size() : indices.size();
    auto first = [&](size_t t) { return positions[indices.empty() ? 3 * t : indices[3 * t]]; };
    double total = 0;
    size_t steps = 0;
    for (size_t t = 1; t < corners / 3; ++t) {
        float d = glm::distance(first(t), first(t - 1));
        // Skips steps to non-finite corners and to the stray triangle a million units away. Going
        // there and back would add about 2e6 / 80000 = 25 to the mean and drown the steps within
        // the sheet.
        if (std::isfinite(d) && d < 1e5f) {
            total += d;
            ++steps;
        }
    }
    return total / double(std::max<size_t>(steps, 1));
}

struct OrderCase {
    std::string name;
    Mesh mesh;
    bool ordered;  // whether an order is expected at all
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class DrawOrderCases : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DrawOrderCases, TheSameTrianglesInTheSameTurn)
{
    const Mesh& mesh = GetParam().mesh;
    DrawOrder order = orderForDrawing(mesh.indices, mesh.positions);
    // An empty order means the mesh keeps its stored one, which leaves nothing further to compare.
    ASSERT_EQ(!order.isEmpty(), GetParam().ordered);
    if (order.isEmpty())
        return;
    // Every new vertex is one of the mesh's, and each at most once.
    std::vector<int> uses(mesh.positions.size(), 0);
    // sourceVertex gives the old number for each new vertex. The range is asserted before
    // reorderInto and trianglesOf use these numbers.
    for (UInt32 v : order.sourceVertex) {
        ASSERT_LT(v, mesh.positions.size());
        ++uses[v];
    }
    // Zero uses are allowed, since vertices that no triangle refers to may be dropped.
    EXPECT_TRUE(std::all_of(uses.begin(), uses.end(), [](int n) { return n <= 1; }));
    std::vector<glm::vec3> positions(order.sourceVertex.size());
    reorderInto(positions.data(), mesh.positions, order);
    for (UInt32 index : order.indices)
        ASSERT_LT(index, positions.size());
    size_t corners = mesh.indices.empty() ? mesh.positions.size() : mesh.indices.size();
    EXPECT_EQ(trianglesOf(order.indices, order.indices.size(), [&](size_t v) { return order.sourceVertex[v]; }),
              trianglesOf(mesh.indices, corners, [](size_t v) { return static_cast<UInt32>(v); }));
    for (size_t v = 0; v < positions.size(); ++v) {
        // NaN never equals itself, so the vertex with a NaN x is left out. The infinite z needs no
        // such exception, as infinity equals infinity.
        if (std::isfinite(positions[v].x)) {
            ASSERT_EQ(positions[v], mesh.positions[order.sourceVertex[v]]);
        }
    }
    // And in an order in which each triangle comes near the one before.
    EXPECT_LT(meanStep(positions, order.indices) * 10, meanStep(mesh.positions, mesh.indices));
}

OrderCase withNonFinite()
{
    Mesh mesh = shuffled(sheet(200, 200));
    mesh.positions[5].x = std::numeric_limits<float>::quiet_NaN();
    mesh.positions[9].z = std::numeric_limits<float>::infinity();
    return {"with_non_finite_corners", mesh, true};
}

OrderCase withUnusedVertices()
{
    Mesh mesh = shuffled(sheet(200, 200));
    // Inserting at the front moves every real vertex up by 100, hence the shift of all indices
    // below.
    mesh.positions.insert(mesh.positions.begin(), 100, glm::vec3(1e6f));
    for (UInt32& index : mesh.indices)
        index += 100;
    return {"with_unused_vertices_far_off", mesh, true};
}

OrderCase withStrayTriangle()
{
    Mesh mesh = shuffled(sheet(200, 200));
    // Taken before the insertion, so it is the number of the first added vertex. Unlike the unused
    // vertices, these three belong to a triangle and must survive the reordering.
    auto v = static_cast<UInt32>(mesh.positions.size());
    mesh.positions.insert(mesh.positions.end(), {{-1e6f, 0, 0}, {-1e6f, 1, 0}, {-1e6f, 0, 1}});
    mesh.indices.insert(mesh.indices.end(), {v, v + 1, v + 2});
    return {"with_a_stray_triangle_far_off", mesh, true};
}

// The 200 x 200 sheets have 80000 triangles; the 100 x 100 one has 20000 and is expected to stay
// as stored despite its shuffling. The names become part of the test names, so they keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Meshes, DrawOrderCases,
    ::testing::Values(OrderCase{"shuffled_sheet", shuffled(sheet(200, 200)), true},
                      OrderCase{"shuffled_soup", soup(shuffled(sheet(200, 200))), true},
                      OrderCase{"sheet_in_rows_is_kept", sheet(200, 200), false},
                      OrderCase{"small_shuffled_sheet_is_kept", shuffled(sheet(100, 100)), false},
                      OrderCase{"flat_shuffled_sheet", [] {
                                    // With every z equal, the mesh has no extent along one axis.
                                    Mesh mesh = shuffled(sheet(200, 200));
                                    for (glm::vec3& p : mesh.positions)
                                        p.z = 0;
                                    return mesh;
                                }(), true},
                      withNonFinite(), withUnusedVertices(), withStrayTriangle()),
    [](const auto& info) { return info.param.name; });

}  // namespace
