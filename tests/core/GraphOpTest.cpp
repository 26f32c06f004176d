/*
 * Builds small scenes by hand and checks two operations over a whole scene: filling in missing
 * vertex normals and gathering statistics. Each test sets meshes as node cores, runs the operation
 * from the root and compares the outcome with values worked out by hand or by a plain loop.
 * Normals are written into the geometry itself, so the tests read them back through the handle
 * they kept. For the statistics the question is what counts once, what counts per placement and
 * which vertices may widen the bounds.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/GraphOp.h"

#include <glm/gtc/matrix_transform.hpp>
#include <cmath>
#include <vector>
#include <gtest/gtest.h>

using namespace osg;

namespace {

// Two triangles folded along the x axis, sharing vertices 0 and 1.
GeometryPtr makeFoldedQuad()
{
    GeometryPtr geometry = Geometry::create();
    geometry->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // With this winding the first triangle faces +z, (1,0,0) x (0,1,0) = (0,0,1), and the second
    // +y, (-1,0,0) x (-1,0,1) = (0,1,0). The expected normals rest on that order.
    geometry->editIndices() = {0, 1, 2, 1, 0, 3};
    return geometry;
}

}  // namespace

TEST(GenerateNormals, SharedVerticesGetTheAverageOfTheirFaces)
{
    NodeRefPtr root(Node::create());
    GeometryPtr geometry = makeFoldedQuad();
    root->setCore(geometry);
    GenerateNormalsGraphOp().traverse(root);

    const auto& normals = geometry->getNormals();
    ASSERT_EQ(normals.size(), 4u);
    EXPECT_NEAR(normals[2].z, 1.0f, 1e-6f);  // only on the first face
    EXPECT_NEAR(normals[3].y, 1.0f, 1e-6f);  // only on the second
    // Both faces have the same area and the same angle at each shared vertex, so weighting by
    // either still gives (0,0,1) + (0,1,0), normalized.
    glm::vec3 shared = glm::normalize(glm::vec3(0, 1, 1));
    EXPECT_NEAR(glm::length(normals[0] - shared), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::length(normals[1] - shared), 0.0f, 1e-5f);
}

TEST(GenerateNormals, KeepsExistingNormalsAndSkipsLinesAndPoints)
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    GeometryPtr withNormals = makeFoldedQuad();
    // This direction runs along the fold, where neither a face normal nor their average can point,
    // so a recomputed normal would show.
    withNormals->editNormals().assign(4, glm::vec3(1, 0, 0));
    GeometryPtr lines = Geometry::create();
    lines->setType(PrimitiveType::Lines);
    lines->editPositions() = {{0, 0, 0}, {1, 0, 0}};
    for (GeometryPtr core : {withNormals, lines}) {
        NodePtr node = Node::create();
        node->setCore(core);
        root->addChild(node);
    }
    GenerateNormalsGraphOp().traverse(root);
    EXPECT_EQ(withNormals->getNormals()[0], glm::vec3(1, 0, 0));
    EXPECT_TRUE(lines->getNormals().empty());
}

TEST(SceneStatistics, CountsSharedMeshesOnceAndBoundsEveryInstance)
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    GeometryPtr shared = makeFoldedQuad();
    for (float x : {0.0f, 10.0f}) {
        TransformPtr transform = Transform::create();
        transform->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(x, 0, 0)));
        NodePtr place = Node::create();
        place->setCore(transform);
        NodePtr instance = Node::create();
        instance->setCore(shared);
        place->addChild(instance);
        root->addChild(place);
    }
    SceneStatistics stats = computeSceneStatistics(root);
    // The five nodes are the root and two pairs of place and instance. The mesh spans 0 to 1 on
    // each axis, so the instance moved by 10 ends at x = 11.
    EXPECT_EQ(stats.nodes, 5u);
    EXPECT_EQ(stats.meshes, 1u);
    EXPECT_EQ(stats.vertices, 4u);
    EXPECT_EQ(stats.triangles, 2u);
    EXPECT_EQ(stats.bounds.min, glm::vec3(0, 0, 0));
    EXPECT_EQ(stats.bounds.max, glm::vec3(11, 1, 1));
    EXPECT_TRUE(computeSceneStatistics(NodePtr()).bounds.isEmpty());
}

// Large meshes are measured on every core: the bounds must be those of a
// plain pass over the used, finite vertices, placed and unplaced.
TEST(SceneStatistics, LargeMeshesGiveTheBoundsOfAPlainPass)
{
    const size_t count = size_t(1) << 20;
    GeometryRefPtr geometry(Geometry::create());
    std::vector<glm::vec3>& positions = geometry->editPositions();
    std::vector<UInt32>& indices = geometry->editIndices();
    for (size_t i = 0; i < count; ++i) {
        float t = static_cast<float>(i);
        positions.push_back({std::sin(t * 0.37f) * 3.0f, std::cos(t * 0.11f) - 2.0f, std::fmod(t, 977.0f)});
    }
    // Single vertices, far into the mesh, that alone set the bounds.
    positions[777777] = {-40.0f, 30.0f, -20.0f};
    positions[count - 7] = {45.0f, -35.0f, 2000.0f};
    positions[count - 3] = {1e6f, -1e6f, 1e6f};  // used by no triangle
    positions[count / 2] = {NAN, 0, 0};       // used, but not finite
    // The last i is count - 4, and triangles touching count - 3 are left out, so the last one kept
    // starts at count - 6. Vertices count - 3 to count - 1 stay unused, while count - 7 is still
    // used.
    for (UInt32 i = 0; i + 3 < count; ++i)
        if (i != count - 3 && (i + 1) != count - 3 && (i + 2) != count - 3)
            indices.insert(indices.end(), {i, i + 1, i + 2});
    // The rotation applies first, then the shift. Because it turns the mesh, a box around the
    // rotated corners of the plain box could be larger than the box of the rotated vertices, which
    // is the one expected here.
    const glm::mat4 placement = glm::translate(glm::mat4(1.0f), glm::vec3(5, 0, 0)) *
                                glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 0, 1));
    BoxVolume plain, placed;
    std::vector<bool> used(count, false);
    for (UInt32 i : indices)
        used[i] = true;
    for (size_t i = 0; i < count; ++i) {
        glm::vec3 p = positions[i], q = glm::vec3(placement * glm::vec4(p, 1.0f));
        if (used[i] && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
            plain.extendBy(p);
            placed.extendBy(q);
        }
    }
    // The mesh hangs in the scene twice, once directly and once under the transform, so the
    // scene's box must cover both passes.
    BoxVolume both = plain;
    both.extendBy(placed);

    NodeRefPtr root(Node::create());
    root->setCore(GroupRefPtr(GroupBase::create()).get());
    NodeRefPtr direct(Node::create()), place(Node::create()), instance(Node::create());
    direct->setCore(geometry.get());
    TransformPtr transform = Transform::create();
    transform->setMatrix(placement);
    place->setCore(transform);
    instance->setCore(geometry.get());
    place->addChild(instance);
    root->addChild(direct);
    root->addChild(place);
    SceneStatistics stats = computeSceneStatistics(root);
    EXPECT_EQ(stats.meshes, 1u);
    EXPECT_EQ(stats.vertices, count);
    EXPECT_EQ(stats.bounds.min, both.min);
    EXPECT_EQ(stats.bounds.max, both.max);
}

TEST(SceneStatistics, VerticesNoPrimitiveUsesDoNotWidenTheBounds)
{
    NodeRefPtr root(Node::create());
    GeometryPtr geometry = makeFoldedQuad();
    // Vertex 4 is far out and no index names it; vertex 5 is not finite but joins 0 and 1 in a
    // third triangle. Both count as vertices, and neither may move the box.
    geometry->editPositions().push_back({100, 100, 100});
    geometry->editPositions().push_back({NAN, 0, 0});
    geometry->editIndices().push_back(5);  // a non-finite vertex in use is still skipped
    geometry->editIndices().insert(geometry->editIndices().end(), {0, 1});
    root->setCore(geometry);
    SceneStatistics stats = computeSceneStatistics(root);
    EXPECT_EQ(stats.vertices, 6u);
    EXPECT_EQ(stats.triangles, 3u);
    EXPECT_EQ(stats.bounds.min, glm::vec3(0, 0, 0));
    EXPECT_EQ(stats.bounds.max, glm::vec3(1, 1, 1));
}
