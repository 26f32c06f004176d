/*
 * Writes small scenes to binary PLY in a temporary folder, then checks them from two sides: the
 * raw bytes of the file, and the scene that comes back through the same SceneFileHandler. Reading
 * back alone would miss a mistake shared by writer and reader, so the header text is also compared
 * directly, and Assimp reads one file where it is built in. Helpers from meshtest supply the
 * scenes and the vertex lookups.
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

TEST(PlyWriter, RoundTripKeepsGeometryColoursTexCoordsAndTexture)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(true);
    std::filesystem::path file = folder / "scene.ply";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()))
        << osg::SceneFileHandler::the().getLastError();

    std::string bytes = meshtest::readBytes(file);
    // Cuts the text off before end_header, so the binary data after it stays out of the
    // comparison. If the marker is missing, find gives npos, substr keeps the whole file and the
    // comparison fails.
    EXPECT_EQ(bytes.substr(0, bytes.find("end_header")),
              "ply\nformat binary_little_endian 1.0\ncomment TextureFile scene.png\nelement vertex 10\n"
              "property float x\nproperty float y\nproperty float z\n"
              "property float nx\nproperty float ny\nproperty float nz\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
              "property float s\nproperty float t\n"
              "element face 3\nproperty list uchar uint vertex_indices\n"
              "element edge 2\nproperty uint vertex1\nproperty uint vertex2\n");
    EXPECT_EQ(meshtest::readBytes(folder / "scene.png"),
              std::string(reinterpret_cast<const char*>(meshtest::tinyPng().data()), meshtest::tinyPng().size()));

    // Rounding a colour to the nearest byte errs by at most 0.5/255, about 0.00196; the tolerance
    // of 0.6/255 below leaves a little room for float error.
    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull()) << osg::SceneFileHandler::the().getLastError();
    // Colours travel as bytes.
    meshtest::expectRoundTripSceneBack(read, scene, 0.6f / 255.0f, [&](const meshtest::FoundVertex& v) {
        osg::MaterialPtr material = v.geometry->getMaterial();
        ASSERT_FALSE(material.isNull());
        // The header names only scene.png, so the reader has to resolve it against the folder of
        // the PLY file.
        EXPECT_EQ(material->diffuseTexture.path, (folder / "scene.png").string());
    });
}

TEST(PlyWriter, NormalsFollowTheTransform)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(false);
    std::filesystem::path file = folder / "normals.ply";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()));
    // Makes sure the normals are stored in the file, not worked out on reading.
    EXPECT_NE(meshtest::readBytes(file).find("property float nx\nproperty float ny\nproperty float nz\n"),
              std::string::npos);
    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull());
    meshtest::FoundVertex v = meshtest::findVertex(read, scene.quadCorner(2), PrimitiveType::Triangles);
    // The nearest vertex must really be the wanted corner, or the normal below would belong to
    // another one.
    ASSERT_LT(v.distance, 1e-5f);
    glm::vec3 normal = v.geometry->getNormals()[v.index];
    EXPECT_NEAR(normal.x, 0.0f, 1e-6f);
    EXPECT_NEAR(normal.y, -1.0f, 1e-6f);
    EXPECT_NEAR(normal.z, 0.0f, 1e-6f);
}

#if SCENE_WITH_ASSIMP
// Assimp's reader is the independent judge of what we write.
TEST(PlyWriter, AssimpReadsWhatWeWrite)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(false);
    std::filesystem::path file = folder / "forassimp.ply";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()));
    meshtest::expectAssimpReadsAs(file, scene.root);
}
#endif

TEST(PlyWriter, PointsAloneBecomeAVertexElement)
{
    meshtest::TempFolder folder;
    osg::NodeRefPtr root(osg::Node::create());
    osg::GeometryPtr points = osg::Geometry::create();
    points->setType(PrimitiveType::Points);
    points->editPositions() = {{1, 2, 3}, {4, 5, 6}};
    root->setCore(points);
    std::filesystem::path file = folder / "points.ply";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(root, file.c_str()));
    EXPECT_EQ(meshtest::readBytes(file).find("element face"), std::string::npos);
    EXPECT_EQ(meshtest::readBytes(file).find("property float nx"), std::string::npos);
    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull());
    osg::SceneStatistics stats = osg::computeSceneStatistics(read);
    EXPECT_EQ(stats.points, 2u);
    // Small whole numbers are exact in float, so the bounds can be compared without a tolerance.
    EXPECT_EQ(stats.bounds.max, glm::vec3(4, 5, 6));
}

TEST(PlyWriter, PointsBesideTrianglesComeBack)
{
    meshtest::TempFolder folder;
    meshtest::expectPointsBesideTrianglesComeBack(folder / "mixed.ply");
}

}  // namespace
