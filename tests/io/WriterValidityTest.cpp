/*
 * Gives the scene file writers content that a format cannot hold or that should not reach the
 * file, and checks whether the write is refused, goes through with a warning, or leaves the
 * useless parts out. The tests describe geometry as Mesh values, which sceneOf turns into a scene,
 * and write it into a scratch folder; several then read the file back and compare its statistics.
 * The handler is one shared object that keeps the last error and warnings, so the tests compare
 * them right after the write, before any read.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/SceneFileHandler.h"

#include "IoTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace osg;
namespace fs = std::filesystem;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
const float notNumber = std::numeric_limits<float>::quiet_NaN();

// The defaults make one valid triangle, so a case sets only what it is about. An empty attribute
// list means the mesh has none. Positions are in the mesh's own frame and indices count into them,
// so the two have to be changed together when vertices are added or removed.
struct Mesh {
    std::vector<glm::vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<UInt32> indices = {0, 1, 2};
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> texCoords;
    std::vector<glm::vec4> colors;
    PrimitiveType type = PrimitiveType::Triangles;
    // Becomes the matrix of the transform node above the mesh.
    glm::mat4 toWorld{1.0f};
};

// A root group holding each mesh under a transform, the nodes named "part".
NodePtr sceneOf(const std::vector<Mesh>& meshes)
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    for (const Mesh& mesh : meshes) {
        GeometryPtr geometry = Geometry::create();
        geometry->editPositions() = mesh.positions;
        geometry->editIndices() = mesh.indices;
        geometry->editNormals() = mesh.normals;
        geometry->editTexCoords() = mesh.texCoords;
        geometry->editColors() = mesh.colors;
        geometry->setType(mesh.type);
        NodePtr node = Node::create();
        // The expected messages quote this name. The transform node above gets none, so a message
        // has to name the node that holds the geometry.
        node->setName("part");
        node->setCore(geometry);
        TransformPtr transform = Transform::create();
        transform->setMatrix(mesh.toWorld);
        NodePtr moved = Node::create();
        moved->setCore(transform);
        moved->addChild(node);
        root->addChild(moved);
    }
    return root.release();
}

class WriterValidity : public ::testing::Test {
protected:
    static void SetUpTestSuite() { osgInit(0, nullptr); }
    iotest::ScratchFolder folder{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// The extension picks the writer; the name is the wording that error messages use for the format.
struct FormatName {
    const char* extension;
    const char* name;
};
// The formats the empty-scene test goes through; everyWriter adds COLLADA in each build and two
// more when Assimp is built in.
const FormatName nativeWriters[] = {{"obj", "OBJ"}, {"ply", "PLY"}, {"stl", "STL"}, {"off", "OFF"}, {"3mf", "3MF"}};
const FormatName everyWriter[] = {{"obj", "OBJ"}, {"ply", "PLY"},     {"stl", "STL"},
                                  {"off", "OFF"}, {"3mf", "3MF"},     {"dae", "COLLADA"},
#if SCENE_WITH_ASSIMP
                                  {"fbx", "FBX"}, {"assbin", "Assimp binary"},
#endif
};

}  // namespace

// No reader takes a coordinate that is not a number, so no such file is written.
TEST_F(WriterValidity, PositionsThatAreNotFiniteFailTheWriteNamingTheVertex)
{
    Mesh infinite;
    // Index 1 is the second vertex and the messages count from 1, so the case below expects vertex
    // 2.
    infinite.positions[1].y = inf;
    Mesh notANumber;
    notANumber.positions[2].z = notNumber;
    Mesh overflowing;  // finite in the file's frame, infinite in the world
    // 3e38 is just below the largest float, about 3.4e38; the scale of 10 would make it 3e39,
    // which overflows to infinity. A check of the mesh's own positions alone would let this case
    // through.
    overflowing.positions[1].x = 3e38f;
    overflowing.toWorld = glm::scale(glm::mat4(1.0f), glm::vec3(10.0f));
    const struct {
        const char* name;
        Mesh mesh;
        size_t vertex;
    } cases[] = {{"infinity", infinite, 2}, {"NaN", notANumber, 3}, {"overflow in the world", overflowing, 2}};
    for (const auto& c : cases) {
        // A good mesh of three vertices comes first, so the expected number also shows that
        // counting starts anew in each mesh: vertex 2, not 5.
        NodeRefPtr scene(sceneOf({Mesh{}, c.mesh}));
        for (const FormatName& format : everyWriter) {
            SCOPED_TRACE(std::string(c.name) + " as ." + format.extension);
            fs::path file = folder / (std::string("bad.") + format.extension);
            EXPECT_FALSE(SceneFileHandler::the().write(scene, file.c_str()));
            EXPECT_EQ(SceneFileHandler::the().getLastError(),
                      "Cannot write \"" + file.string() + "\": vertex " + std::to_string(c.vertex) +
                          " of the mesh \"part\" has a coordinate that is not a finite number, which " + format.name +
                          " cannot carry.");
            // A refused write must leave no file behind, not even a partial one.
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// A normal, texture coordinate or colour that is not a number is replaced
// and named in a warning; the file reads back whole.
TEST_F(WriterValidity, AttributesThatAreNotFiniteAreReplacedWithAWarning)
{
    Mesh normals;
    // Two of the three normals are bad, each in one component. The warning counts normals, not
    // components, and says that they are written as zero.
    normals.normals = {{0, 0, 1}, {notNumber, 0, 1}, {0, inf, 0}};
    Mesh texCoords;
    texCoords.texCoords = {{0, 0}, {1, 0}, {0, -inf}};
    Mesh colors;
    colors.colors = {{1, 0, 0, 1}, {0, notNumber, 0, 1}, {0, 0, 1, 1}};
    // The wording is matched exactly, so the singular for one bad value and the plural for two are
    // both covered.
    const struct {
        const char* name;
        Mesh mesh;
        std::vector<const char*> extensions;
        std::string warning;
    } cases[] = {
        {"normals", normals, {"obj", "ply", "off"}, "the mesh \"part\" has 2 normals that are not finite numbers, written as zero"},
        {"texture coordinates", texCoords, {"obj", "ply", "off"},
         "the mesh \"part\" has 1 texture coordinate that is not a finite number, written as zero"},
        {"colours", colors, {"obj", "ply", "off"},
         "the mesh \"part\" has 1 vertex colour that is not a finite number, written as white"},
    };
    for (const auto& c : cases) {
        NodeRefPtr scene(sceneOf({c.mesh}));
        for (const char* extension : c.extensions) {
            SCOPED_TRACE(std::string(c.name) + " as ." + extension);
            fs::path file = folder / (std::string("replaced.") + extension);
            ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
            // Asked for before the file is read back, since these must be the warnings of the
            // write.
            EXPECT_EQ(SceneFileHandler::the().getLastWarnings(), std::vector<std::string>{c.warning});
            NodeRefPtr back(SceneFileHandler::the().read(file.c_str(), nullptr));
            ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
            EXPECT_EQ(computeSceneStatistics(back).triangles, 1u);
        }
    }
}

// A vertex that nothing uses is not written: it would come back as a point
// and stretch the bounding box.
TEST_F(WriterValidity, VerticesNothingUsesAreLeftOut)
{
    Mesh triangles;
    // Vertices 1 and 4 are unused. If either were written, the bounds would reach 50 or -20
    // instead of staying within 0 to 1. With them gone, a format that stores indices needs 0, 2, 3
    // renumbered to 0, 1, 2.
    triangles.positions = {{0, 0, 0}, {50, 50, 50}, {1, 0, 0}, {0, 1, 0}, {-20, 0, 0}};
    triangles.indices = {0, 2, 3};
    triangles.normals.assign(5, glm::vec3(0, 0, 1));
    Mesh lines;
    lines.positions = {{0, 0, 0}, {9, 9, 9}, {0, 0, 2}};
    lines.indices = {0, 2};
    lines.type = PrimitiveType::Lines;
    Mesh points;
    points.positions = {{0, 0, 0}, {-9, -9, -9}, {0, 0.5f, 0}};
    points.indices = {0, 2};
    points.type = PrimitiveType::Points;
    Mesh noPrimitives;  // vertices without a whole triangle
    noPrimitives.positions = {{7, 7, 7}, {8, 8, 8}};
    // Two indices cannot form a triangle, so both vertices count as unused.
    noPrimitives.indices = {0, 1};
    // The counts and bounds are those of the used vertices alone. For all three meshes together
    // the box is 0 to 1 in x and y from the triangle and 0 to 2 in z from the line; the points at
    // y = 0 and 0.5 lie inside it.
    const struct {
        const char* name;
        std::vector<Mesh> meshes;
        std::vector<const char*> extensions;
        size_t triangles, lines, points;
        glm::vec3 min, max;
    } cases[] = {
        {"triangles", {triangles}, {"obj", "ply", "stl", "off", "3mf"}, 1, 0, 0, {0, 0, 0}, {1, 1, 0}},
        {"lines", {lines}, {"obj", "ply", "off"}, 0, 1, 0, {0, 0, 0}, {0, 0, 2}},
        {"points", {points}, {"obj", "ply", "off"}, 0, 0, 2, {0, 0, 0}, {0, 0.5f, 0}},
        {"all three", {triangles, lines, points}, {"obj", "ply", "off"}, 1, 1, 2, {0, 0, 0}, {1, 1, 2}},
        {"a mesh of no whole triangle", {triangles, noPrimitives}, {"obj", "ply", "stl", "off", "3mf"}, 1, 0, 0, {0, 0, 0}, {1, 1, 0}},
    };
    for (const auto& c : cases) {
        NodeRefPtr scene(sceneOf(c.meshes));
        for (const char* extension : c.extensions) {
            SCOPED_TRACE(std::string(c.name) + " as ." + extension);
            fs::path file = folder / (std::string("used.") + extension);
            ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
            NodeRefPtr back(SceneFileHandler::the().read(file.c_str(), nullptr));
            ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
            SceneStatistics stats = computeSceneStatistics(back);
            EXPECT_EQ(stats.triangles, c.triangles);
            EXPECT_EQ(stats.lines, c.lines);
            EXPECT_EQ(stats.points, c.points);
            // Compared exactly: 0, 0.5, 1 and 2 have exact float values, so even a text format can
            // carry them without rounding.
            EXPECT_EQ(stats.bounds.min, c.min);
            EXPECT_EQ(stats.bounds.max, c.max);
        }
    }
}

// Every native format can hold a scene of nothing; it is written as such
// and reads back empty.
TEST_F(WriterValidity, AnEmptySceneIsWrittenAsAValidEmptyFile)
{
    NodeRefPtr groupOnly(Node::create());
    groupOnly->setCore(GroupBase::create());
    Mesh noTriangle;
    noTriangle.positions = {{1, 2, 3}, {4, 5, 6}};
    noTriangle.indices = {0, 1};
    // Held in a variable of its own because the cases below keep only what get returns.
    NodeRefPtr unusedVertices(sceneOf({noTriangle}));
    const struct {
        const char* name;
        NodePtr scene;
    } cases[] = {{"a lone group", groupOnly.get()}, {"a mesh of no whole triangle", unusedVertices.get()}};
    for (const auto& c : cases) {
        for (const FormatName& format : nativeWriters) {
            SCOPED_TRACE(std::string(c.name) + " as ." + format.extension);
            fs::path file = folder / (std::string("empty.") + format.extension);
            ASSERT_TRUE(SceneFileHandler::the().write(c.scene, file.c_str())) << SceneFileHandler::the().getLastError();
            NodeRefPtr back(SceneFileHandler::the().read(file.c_str(), nullptr));
            // An empty file has to read back as a root without primitives, not as a failure.
            ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
            SceneStatistics stats = computeSceneStatistics(back);
            // The points matter here: vertices written without a face could return as points.
            EXPECT_EQ(stats.triangles + stats.lines + stats.points, 0u);
        }
    }
}

// What STL cannot hold is refused when it is all there is, and named when
// triangles remain.
TEST_F(WriterValidity, StlNamesTheLinesAndPointsItLeavesOut)
{
    Mesh lines;
    lines.type = PrimitiveType::Lines;
    lines.indices = {0, 1};
    fs::path file = folder / "lines.stl";
    NodeRefPtr linesOnly(sceneOf({lines}));
    EXPECT_FALSE(SceneFileHandler::the().write(linesOnly, file.c_str()));
    EXPECT_EQ(SceneFileHandler::the().getLastError(),
              "Cannot write \"" + file.string() + "\": STL holds only triangles, and the scene has none.");
    // The same lines beside a triangle: now the write succeeds and the loss becomes a warning,
    // whose text names points too although this scene has none.
    NodeRefPtr mixed(sceneOf({Mesh{}, lines}));
    ASSERT_TRUE(SceneFileHandler::the().write(mixed, file.c_str())) << SceneFileHandler::the().getLastError();
    EXPECT_EQ(SceneFileHandler::the().getLastWarnings(),
              std::vector<std::string>{"the scene's lines and points were left out: STL holds only triangles"});
}

// A texture the format has no room for is named, once per material; the
// one a PLY file does hold is not.
TEST_F(WriterValidity, TexturesLeftOutAreNamed)
{
    // Makes a material with its picture embedded as PNG bytes. The seed has to differ between
    // materials, or the two would hold identical images.
    auto textured = [](const char* name, int seed) {
        MaterialRefPtr material(Material::create());
        material->name = name;
        std::vector<unsigned char> png = iotest::tinyPng();
        png.push_back(static_cast<unsigned char>(seed));  // distinct bytes, the same picture
        material->diffuseTexture.data.assign(png.begin(), png.end());
        material->diffuseTexture.mimeType = "image/png";
        return material;
    };
    // Held here: each case's scene lets go of them.
    MaterialRefPtr wood = textured("wood", 1), stone = textured("stone", 2);
    Mesh withCoordinates;
    withCoordinates.texCoords = {{0, 0}, {1, 0}, {0, 1}};
    const struct {
        const char* name;
        const char* extension;
        bool texCoords;
        std::vector<std::string> warnings;
    } cases[] = {
        {"STL", "stl", true,
         {"STL holds no textures: the texture of material \"wood\" was left out",
          "STL holds no textures: the texture of material \"stone\" was left out"}},
        {"PLY with coordinates", "ply", true,
         {"PLY names one texture for the whole file: the texture of material \"stone\" was left out"}},
        {"PLY without coordinates", "ply", false,
         {"PLY carries a texture only with texture coordinates, and the scene has none: the texture of material "
          "\"wood\" was left out",
          "PLY carries a texture only with texture coordinates, and the scene has none: the texture of material "
          "\"stone\" was left out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh mesh = c.texCoords ? withCoordinates : Mesh{};
        // The wood material on two meshes, the stone one on a third.
        NodeRefPtr scene(sceneOf({mesh, mesh, mesh}));
        // Counts geometries in the order they are visited, leaving out the group and transform
        // nodes, so the first two get wood and the third stone.
        size_t i = 0;
        traverseWithMatrix(scene, [&](const NodePtr& node, const glm::mat4&) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (!geometry.isNull())
                geometry->setMaterial(i++ < 2 ? wood : stone);
        });
        fs::path file = folder / (std::string("textured.") + c.extension);
        ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
        // Wood is on two meshes yet is named at most once. In the PLY case with coordinates it is
        // the texture the file keeps, so stone alone is named.
        EXPECT_EQ(SceneFileHandler::the().getLastWarnings(), c.warnings);
    }
}
