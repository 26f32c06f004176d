#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace osg;

namespace {

// The bounds of the vertices the triangles use, each moved by toWorld,
// those that are not finite once moved left out: vertex by vertex.
BoxVolume boundsVertexByVertex(const std::vector<glm::vec3>& positions, const std::vector<UInt32>& indices,
                               const glm::mat4& toWorld)
{
    BoxVolume bounds;
    for (UInt32 v : indices) {
        glm::vec3 p(toWorld * glm::vec4(positions[v], 1.0f));
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            bounds.extendBy(p);
    }
    return bounds;
}

struct PlacedBoundsCase {
    const char* name;
    glm::mat4 toWorld;
    size_t vertices;
};
void PrintTo(const PlacedBoundsCase& c, std::ostream* out) { *out << c.name; }

class PlacedBounds : public ::testing::TestWithParam<PlacedBoundsCase> {};

}  // namespace

// A mesh under a matrix has the bounds of its vertices in use, each moved
// by it, whichever way they are worked out: unused vertices far out,
// non-finite ones, and one that only the matrix takes beyond the floats
// leave them alone.
TEST_P(PlacedBounds, AreThoseOfTheMovedVerticesInUse)
{
    const PlacedBoundsCase& c = GetParam();
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    GeometryPtr geometry = Geometry::create();
    auto& positions = geometry->editPositions();
    for (size_t v = 0; v < c.vertices; ++v)
        positions.push_back({coordinate(random), coordinate(random), coordinate(random)});
    positions[c.vertices / 3] = {-3, 0.5f, 0};
    positions[c.vertices / 5] = {NAN, 100, 0};
    positions[c.vertices / 7] = {0, INFINITY, 0};
    positions[c.vertices / 2] = {0, 1e30f, 0};  // past the floats only when scaled
    positions.back() = {1000, -1000, 1000};      // used by no triangle
    auto& indices = geometry->editIndices();
    for (UInt32 v = 0; v + 1 < c.vertices; ++v)
        indices.push_back(v);
    std::shuffle(indices.begin(), indices.end(), random);
    indices.resize(indices.size() - indices.size() % 3);
    BoxVolume expected = boundsVertexByVertex(positions, indices, c.toWorld);

    NodeRefPtr root(Node::create());
    TransformPtr transform = Transform::create();
    transform->setMatrix(c.toWorld);
    root->setCore(transform);
    NodePtr node = Node::create();
    node->setCore(geometry);
    root->addChild(node);
    SceneStatistics stats = computeSceneStatistics(root);
    ASSERT_FALSE(expected.isEmpty()) << c.name;
    EXPECT_EQ(stats.bounds.min, expected.min) << c.name;
    EXPECT_EQ(stats.bounds.max, expected.max) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, PlacedBounds,
    ::testing::Values(
        PlacedBoundsCase{"identity", glm::mat4(1.0f), 1000},
        PlacedBoundsCase{"scaledAndMoved",
                         glm::scale(glm::translate(glm::mat4(1.0f), {5, -2, 0.25f}), {1.0f / 1023, 3, 0.5f}), 1000},
        PlacedBoundsCase{"scaledAndMovedLarge",
                         glm::scale(glm::translate(glm::mat4(1.0f), {5, -2, 0.25f}), {1.0f / 1023, 3, 0.5f}),
                         600000},
        PlacedBoundsCase{"mirrored", glm::scale(glm::mat4(1.0f), {-2, 1, -0.5f}), 1000},
        PlacedBoundsCase{"flattened", glm::scale(glm::mat4(1.0f), {1, 0, 1}), 1000},
        PlacedBoundsCase{"scaledPastTheFloats", glm::scale(glm::mat4(1.0f), {1, 1e10f, 1}), 1000},
        PlacedBoundsCase{"rotated", glm::rotate(glm::mat4(1.0f), 0.7f, {0.3f, 1, 0.2f}), 1000},
        PlacedBoundsCase{"rotatedLarge", glm::rotate(glm::mat4(1.0f), 0.7f, {0.3f, 1, 0.2f}), 600000}),
    [](const auto& info) { return std::string(info.param.name); });
