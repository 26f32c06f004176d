/*
 * Writes small scenes as STL through the shared scene file handler and checks the result by
 * reading it back, by inspecting the raw bytes and, where it is built in, by letting Assimp read
 * it. The successful writes start from RoundTripScene, whose three triangles are the only part STL
 * can hold. A scene of points alone must be refused without leaving a file.
 */
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#endif
#include "MeshTestSupport.h"

#include <gtest/gtest.h>

namespace {

using osg::PrimitiveType;

// VisCAM colours have five bits a channel.
constexpr float colourTolerance = 0.5f / 31.0f + 1e-6f;

TEST(StlWriter, RoundTripKeepsTrianglesBoundsAndColours)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(true);
    std::filesystem::path file = folder / "scene.stl";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()))
        << osg::SceneFileHandler::the().getLastError();
    std::string bytes = meshtest::readBytes(file);
    // Binary STL is an 80-byte header, a 4-byte facet count and 50 bytes a facet, so 234 bytes
    // show that the polyline added nothing.
    ASSERT_EQ(bytes.size(), 84u + 3 * 50);
    EXPECT_NE(bytes.substr(0, 5), "solid") << "a binary header must not look like ASCII STL";

    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull()) << osg::SceneFileHandler::the().getLastError();
    osg::SceneStatistics after = osg::computeSceneStatistics(read);
    EXPECT_EQ(after.triangles, 3u);
    EXPECT_EQ(after.lines, 0u) << "STL carries no lines";
    // Welded again, but not across colours: the quad's two facets differ in
    // colour, so its diagonal is kept twice (6), and the triangle's three.
    EXPECT_EQ(after.vertices, 9u);
    osg::SceneStatistics before = osg::computeSceneStatistics(scene.root);
    // The scene's lines are not written, so its triangles alone set the bounds.
    osg::BoxVolume triangles;
    for (size_t i = 0; i < 4; ++i)
        triangles.extendBy(scene.quadCorner(i));
    // (-2, -3, -1) is not a vertex of the triangle but the low corner of its box; with (-1, -1,
    // -1) it spans the same box as the three vertices.
    triangles.extendBy(glm::vec3(-1, -1, -1));
    triangles.extendBy(glm::vec3(-2, -3, -1));
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(after.bounds.min[k], triangles.min[k], 1e-5f);
        EXPECT_NEAR(after.bounds.max[k], triangles.max[k], 1e-5f);
    }
    // The polyline reaches (6, 7, 5), so the scene's maximum was (12, 7, 5), while the triangles
    // alone stop at (12, 0, 2).
    EXPECT_NE(before.bounds.max, after.bounds.max);

    // A facet takes the mean of its corners' colours.
    meshtest::FoundVertex blue = meshtest::findVertex(read, {-2, -1, -1}, PrimitiveType::Triangles);
    // findVertex leaves geometry null when nothing matches, so the distance has to be asserted
    // before the pointer is used.
    ASSERT_LT(blue.distance, 1e-6f);
    EXPECT_EQ(blue.geometry->getColors()[blue.index], scene.triangleColor);
    // Corner 1 belongs to the first facet only, so one mean applies: red, green and blue average
    // to 1/3 a channel, and the nearest five-bit step, 10/31, is about 0.011 off.
    meshtest::FoundVertex corner = meshtest::findVertex(read, scene.quadCorner(1), PrimitiveType::Triangles);
    ASSERT_LT(corner.distance, 1e-5f);
    glm::vec4 mean = (scene.quadColors[0] + scene.quadColors[1] + scene.quadColors[2]) / 3.0f;
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(corner.geometry->getColors()[corner.index][k], mean[k], colourTolerance);
}

TEST(StlWriter, FacetNormalsPointOutOfTheWindingInTheWorld)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(false);
    std::filesystem::path file = folder / "normals.stl";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()));
    std::string bytes = meshtest::readBytes(file);
    ASSERT_EQ(bytes.size(), 84u + 3 * 50);
    // The quad comes first; turned about x, its +z normal points along -y.
    float normal[3];
    // The first facet starts at byte 84 with its normal as three floats; the size check above
    // keeps this copy inside the bytes.
    std::memcpy(normal, bytes.data() + 84, sizeof normal);
    EXPECT_NEAR(normal[0], 0.0f, 1e-6f);
    EXPECT_NEAR(normal[1], -1.0f, 1e-6f);
    EXPECT_NEAR(normal[2], 0.0f, 1e-6f);
}

#if SCENE_WITH_ASSIMP
TEST(StlWriter, AssimpReadsWhatWeWrite)
{
    meshtest::TempFolder folder;
    // No polyline here: expectAssimpReadsAs compares the bounds of the whole scene, and STL would
    // drop the lines.
    meshtest::RoundTripScene scene(false);
    std::filesystem::path file = folder / "forassimp.stl";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()));
    meshtest::expectAssimpReadsAs(file, scene.root);
}
#endif

TEST(StlWriter, ASceneWithoutTrianglesIsRefused)
{
    meshtest::TempFolder folder;
    osg::NodeRefPtr root(osg::Node::create());
    osg::GeometryPtr points = osg::Geometry::create();
    points->setType(PrimitiveType::Points);
    points->editPositions() = {{1, 2, 3}};
    root->setCore(points);
    std::filesystem::path file = folder / "points.stl";
    EXPECT_FALSE(osg::SceneFileHandler::the().write(root, file.c_str()));
    EXPECT_EQ(osg::SceneFileHandler::the().getLastError(),
              "Cannot write \"" + file.string() + "\": STL holds only triangles, and the scene has none.");
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
