/*
 * Writes scenes to OFF files in a temporary folder through the file handler and checks the result
 * in two ways: by reading the file back with the same handler, and by comparing its bytes or its
 * header. writeAndRead does both steps for the tests that expect success. The others look at the
 * handler's last warnings or last error, which belong to the one shared handler and are therefore
 * read before it is used again.
 */
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "MeshTestSupport.h"

#include <gtest/gtest.h>

namespace {

using osg::PrimitiveType;

// Uses EXPECT because gtest's fatal ASSERT macros cannot stand in a function that returns a value.
// A failure is recorded and the result may be null, so callers check it before they use it.
osg::NodeRefPtr writeAndRead(const osg::NodePtr& root, const std::filesystem::path& file)
{
    EXPECT_TRUE(osg::SceneFileHandler::the().write(root, file.c_str())) << osg::SceneFileHandler::the().getLastError();
    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    EXPECT_FALSE(read.isNull()) << osg::SceneFileHandler::the().getLastError();
    return read;
}

TEST(OffWriter, RoundTripKeepsGeometryColoursNormalsAndTexCoords)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(true);
    std::filesystem::path file = folder / "scene.off";
    osg::NodeRefPtr read = writeAndRead(scene.root, file);
    ASSERT_FALSE(read.isNull());
    std::string bytes = meshtest::readBytes(file);
    // The inner find gives the end of the first line, the outer one the end of the second, so this
    // takes the keyword and the counts, with both line breaks.
    EXPECT_EQ(bytes.substr(0, bytes.find('\n', bytes.find('\n') + 1) + 1), "STCNOFF\n10 5 0\n");
    EXPECT_EQ(osg::SceneFileHandler::the().getLastWarnings(), std::vector<std::string>{});

    // A vertex that no face used would be read back as a point, so 0 shows that the faces use all
    // 10.
    EXPECT_EQ(osg::computeSceneStatistics(read).points, 0u);
    meshtest::expectRoundTripSceneBack(read, scene, 0.0f, [](const meshtest::FoundVertex& v) {
        // The quad's normal (0, 0, 1) turned by the node's rotation about x.
        EXPECT_NEAR(v.geometry->getNormals()[v.index].y, -1.0f, 1e-6f);
    });
}

TEST(OffWriter, WarnsOfWhatOffCannotHold)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(false);
    // The triangle's material gains a highlight, which no vertex colour can carry.
    for (const meshtest::Placed& p : meshtest::geometriesOf(scene.root))
        if (p.geometry->getPositions().size() == 3) {
            // The name is set because the expected warning quotes it.
            p.geometry->getMaterial()->name = "shiny";
            p.geometry->getMaterial()->specular = glm::vec3(1.0f);
        }
    std::filesystem::path file = folder / "scene.off";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()));
    EXPECT_EQ(osg::SceneFileHandler::the().getLastWarnings(),
              (std::vector<std::string>{"OFF cannot hold textures: the texture of a material was left out",
                                        "OFF has no materials: only the colour of material \"shiny\" was kept, as "
                                        "vertex colours",
                                        "OFF has no node hierarchy: the scene's 2 geometries were merged into one "
                                        "mesh in world coordinates"}));
}

// Vertices no primitive uses would come back as points of their own.
TEST(OffWriter, WritesOnlyTheVerticesPrimitivesUse)
{
    meshtest::TempFolder folder;
    osg::NodeRefPtr root(osg::Node::create());
    osg::GeometryPtr mesh = osg::Geometry::create();
    // Vertex 0 is the unused one. Leaving it out shifts the others down by one, so the indices 1 2
    // 3 stand in the file as 0 1 2, and the upper bound drops from 9 to 1.
    mesh->editPositions() = {{9, 9, 9}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->editIndices() = {1, 2, 3};
    root->setCore(mesh);
    osg::NodeRefPtr read = writeAndRead(root, folder / "unused.off");
    ASSERT_FALSE(read.isNull());
    osg::SceneStatistics stats = osg::computeSceneStatistics(read);
    EXPECT_EQ(stats.triangles, 1u);
    EXPECT_EQ(stats.points, 0u);
    EXPECT_EQ(stats.bounds.max, glm::vec3(1, 1, 0));
    EXPECT_EQ(meshtest::readBytes(folder / "unused.off"), "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
}

TEST(OffWriter, PointsBesideTrianglesComeBack)
{
    meshtest::TempFolder folder;
    meshtest::expectPointsBesideTrianglesComeBack(folder / "mixed.off");
}

TEST(OffWriter, RefusesWhatItsReaderWouldRefuse)
{
    meshtest::TempFolder folder;
    const struct {
        const char* name;
        std::vector<glm::vec3> positions;
        std::vector<osg::UInt32> indices;
        std::string message;
    } cases[] = {
        {"index beyond the vertices", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 5},
         "a mesh refers to vertex 5 of 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osg::NodeRefPtr root(osg::Node::create());
        osg::GeometryPtr mesh = osg::Geometry::create();
        mesh->editPositions() = c.positions;
        mesh->editIndices() = c.indices;
        root->setCore(mesh);
        std::filesystem::path file = folder / "refused.off";
        EXPECT_FALSE(osg::SceneFileHandler::the().write(root, file.c_str()));
        // Looks for the message as a part of the error, since the handler may put its own words
        // around it.
        EXPECT_NE(osg::SceneFileHandler::the().getLastError().find(c.message), std::string::npos)
            << osg::SceneFileHandler::the().getLastError();
        // A refused write must not leave a file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

}  // namespace
