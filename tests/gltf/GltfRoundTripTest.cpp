/*
 * Writes small and large scene graphs as .gltf and .glb through the shared SceneFileHandler and
 * checks what arrives on disk and what comes back. Builder functions make a scene in memory, a
 * test writes it into a TempFolder, and readScene loads it again for comparison. Where the tree
 * may legitimately change shape, the tests compare world-space triangle corners (worldCorners);
 * where it must not, they compare a text form of the tree (treeShape). Some tests also run an
 * external validator or parse the JSON directly. The handler is one object shared by the tests, so
 * its last error and warnings belong to the latest write, and a setting changed on it has to be
 * put back.
 */
#include "GltfTestSupport.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <glm/gtc/matrix_transform.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

using namespace osg;
using namespace gltftest;
namespace fs = std::filesystem;

namespace {

// The node is left unnamed. Callers that need a name set it afterwards, because the writer treats
// named and unnamed mesh nodes differently.
NodePtr geometryNode(const GeometryPtr& geometry)
{
    NodePtr node = Node::create();
    node->setCore(geometry);
    return node;
}

// Keeps the inputs next to the scene, so a test can compare against the exact PNG bytes and matrix
// that went in rather than against values dug out of the graph.
struct TestScene {
    NodeRefPtr root;
    std::vector<unsigned char> png;
    glm::mat4 moved;
};

// A hierarchy with a transform, a textured, vertex-coloured and transparent
// quad, lines and points: one of everything the writer has to carry.
TestScene makeScene()
{
    TestScene scene;
    scene.png = makePng(1);
    scene.root = NodeRefPtr(Node::create());
    scene.root->setCore(Group::create());

    NodePtr moved = Node::create();
    moved->setName("moved");
    TransformPtr transform = Transform::create();
    // The rotation applies first and the translation second, since glm multiplies column vectors
    // from the right. Swapping the two calls would turn the offset as well and put the quad
    // somewhere else.
    scene.moved = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, 0.0f, 0.0f)), glm::radians(90.0f),
                              glm::vec3(0.0f, 0.0f, 1.0f));
    transform->setMatrix(scene.moved);
    moved->setCore(transform);
    scene.root->addChild(moved);

    GeometryPtr quad = Geometry::create();
    quad->editPositions() = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
    quad->editNormals() = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    // These values are exact in binary floating point, which lets the round trip compare colours
    // with plain equality. The one alpha below 1 shows that vertex alpha is carried too.
    quad->editColors() = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 0.5f}, {0.25f, 0.5f, 0.75f, 1}};
    // The v values are not symmetric: 0, 0, 0.75, 1 flipped once gives 1, 1, 0.25, 0. A flip
    // missing on either the write or the read therefore shows up.
    quad->editTexCoords() = {{0, 0}, {1, 0}, {1, 0.75f}, {0, 1}};
    quad->editIndices() = {0, 1, 2, 0, 2, 3};
    MaterialPtr painted = Material::create();
    painted->name = "painted";
    painted->diffuse = glm::vec4(0.2f, 0.4f, 0.6f, 1.0f);
    // Transparency sits in opacity while the diffuse alpha stays 1, so the writer has to combine
    // the two into the single alpha glTF stores.
    painted->opacity = 0.5f;
    painted->emissive = glm::vec3(0.1f, 0.2f, 0.3f);
    painted->metallic = 0.25f;
    painted->roughness = 0.75f;
    painted->doubleSided = true;
    // The image is embedded as bytes and has no path, so a .gltf write must invent a file name for
    // it.
    painted->diffuseTexture.data.assign(scene.png.begin(), scene.png.end());
    painted->diffuseTexture.mimeType = "image/png";
    quad->setMaterial(painted);
    moved->addChild(geometryNode(quad));

    GeometryPtr lines = Geometry::create();
    lines->setType(PrimitiveType::Lines);
    lines->editPositions() = {{0, 0, -3}, {0, 0, 4}, {1, 1, 1}};
    // Two separate segments that share vertex 1: four indices make two lines.
    lines->editIndices() = {0, 1, 1, 2};
    MaterialPtr red = Material::create();
    red->name = "red";
    red->diffuse = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
    lines->setMaterial(red);
    scene.root->addChild(geometryNode(lines));

    // Points have neither indices nor a material, which exercises the paths where both are absent.
    GeometryPtr points = Geometry::create();
    points->setType(PrimitiveType::Points);
    points->editPositions() = {{-1, -2, 0}, {3, 3, 3}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    points->editColors() = {{1, 1, 1, 1}, {0, 0, 0, 1}, {0.5f, 0.5f, 0.5f, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}};
    scene.root->addChild(geometryNode(points));
    return scene;
}

// Returns the first geometry of the given type in traversal order, or null. toWorld is written
// only on a match, so the caller's initial value stands otherwise.
GeometryPtr findGeometry(const NodePtr& root, PrimitiveType type, glm::mat4* toWorld = nullptr)
{
    GeometryPtr found;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& matrix) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        // The traversal carries on after a match, so the check on found is what keeps the first
        // hit from being replaced by a later one.
        if (found.isNull() && !geometry.isNull() && geometry->getType() == type) {
            found = geometry;
            if (toWorld)
                *toWorld = matrix;
        }
    });
    return found;
}

// Like findGeometry, gives the first match in traversal order and null when no node has the name.
// Names are not unique in a scene, so tests pick ones that occur once.
NodePtr findNamed(const NodePtr& root, const std::string& name)
{
    NodePtr found;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        if (found.isNull() && node->getName() == name)
            found = node;
    });
    return found;
}

// Compares each component with an absolute tolerance. The checks do not end the test, so one call
// can report up to three differing components.
void expectNear(const glm::vec3& a, const glm::vec3& b, float tolerance = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// The parameter is the file extension without its dot; it selects the text or the binary form of
// glTF.
class GltfRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(GltfRoundTrip, KeepsHierarchyGeometryMaterialsAndTexture)
{
    TempFolder folder;
    TestScene scene = makeScene();
    fs::path file = folder / (std::string("scene.") + GetParam());
    ASSERT_TRUE(SceneFileHandler::the().write(scene.root, file.c_str()))
        << SceneFileHandler::the().getLastError();
    // Exactly the scene file and its companions, nothing left over.
    std::set<std::string> written;
    // Collected into a sorted set because directory iteration has no defined order. The embedded
    // image is expected under its material's name, painted.png, and a .glb must hold everything in
    // one file.
    for (const auto& entry : fs::directory_iterator(folder.path()))
        written.insert(entry.path().filename().string());
    EXPECT_EQ(written, (std::string(GetParam()) == "glb" ? std::set<std::string>{"scene.glb"}
                                                         : std::set<std::string>{"scene.gltf", "scene.bin", "painted.png"}));
    std::string error;
    NodeRefPtr back = readScene(file, error);
    ASSERT_FALSE(back.isNull()) << error;

    SceneStatistics before = computeSceneStatistics(scene.root), after = computeSceneStatistics(back);
    // Six quad indices make 2 triangles, four line indices make 2 lines, and the five points stand
    // alone.
    EXPECT_EQ(after.triangles, 2u);
    EXPECT_EQ(after.lines, 2u);
    EXPECT_EQ(after.points, 5u);
    EXPECT_EQ(after.vertices, before.vertices);
    expectNear(after.bounds.min, before.bounds.min);
    expectNear(after.bounds.max, before.bounds.max);

    NodePtr moved = findNamed(back, "moved");
    ASSERT_FALSE(moved.isNull());
    TransformPtr transform = TransformPtr::dcast(moved->getCore());
    ASSERT_FALSE(transform.isNull());
    // glm matrices are indexed by column first, then row; both sides use the same order.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(transform->getMatrix()[c][r], scene.moved[c][r], 1e-6f);

    // findGeometry fills this with the accumulated matrix of the quad's node, including the
    // transform above it.
    glm::mat4 quadToWorld(1.0f);
    GeometryPtr quad = findGeometry(back, PrimitiveType::Triangles, &quadToWorld);
    GeometryPtr original = findGeometry(scene.root, PrimitiveType::Triangles);
    ASSERT_FALSE(quad.isNull());
    // Corner (2, 1, 0) turned 90 degrees about z becomes (-1, 2, 0), and moving it by 5 in x gives
    // (4, 2, 0). This proves the transform still applies to the quad and not merely that it
    // exists.
    expectNear(glm::vec3(quadToWorld * glm::vec4(2, 1, 0, 1)), glm::vec3(4, 2, 0));
    // The sizes are asserted before the loop because it indexes both arrays up to 3.
    ASSERT_EQ(quad->getColors().size(), 4u);
    ASSERT_EQ(quad->getTexCoords().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(quad->getColors()[i], original->getColors()[i]) << "colour " << i;
        EXPECT_NEAR(quad->getTexCoords()[i].x, original->getTexCoords()[i].x, 1e-6f) << "texcoord " << i;
        EXPECT_NEAR(quad->getTexCoords()[i].y, original->getTexCoords()[i].y, 1e-6f) << "texcoord " << i;
    }
    EXPECT_EQ(quad->getIndices(), original->getIndices());

    MaterialPtr material = quad->getMaterial();
    ASSERT_FALSE(material.isNull());
    EXPECT_EQ(material->name, "painted");
    expectNear(glm::vec3(material->diffuse), glm::vec3(0.2f, 0.4f, 0.6f));
    // Compares the product, since glTF has one alpha in the base colour: 1.0 * 0.5 was written,
    // and how the reader divides it between the two members does not matter here.
    EXPECT_NEAR(material->diffuse.a * material->opacity, 0.5f, 1e-6f);
    EXPECT_TRUE(material->isTransparent());
    expectNear(material->emissive, glm::vec3(0.1f, 0.2f, 0.3f));
    EXPECT_NEAR(material->metallic, 0.25f, 1e-6f);
    EXPECT_NEAR(material->roughness, 0.75f, 1e-6f);
    EXPECT_TRUE(material->doubleSided);

    const TextureImage& texture = material->diffuseTexture;
    if (std::string(GetParam()) == "glb") {
        EXPECT_TRUE(texture.isEmbedded());
        EXPECT_EQ(texture.mimeType, "image/png");
        EXPECT_EQ(std::vector<unsigned char>(texture.data.begin(), texture.data.end()), scene.png);
    } else {
        // Copied beside the scene and found there again.
        ASSERT_FALSE(texture.isEmbedded());
        fs::path path(texture.path);
        EXPECT_TRUE(path.is_absolute()) << texture.path;
        // Both sides are made canonical so that a temporary folder reached through a symbolic link
        // still compares equal.
        EXPECT_EQ(fs::canonical(path.parent_path()), fs::canonical(folder.path()));
        EXPECT_EQ(readBytes(path), scene.png);
        EXPECT_TRUE(fs::exists(folder / "scene.bin"));
    }

    GeometryPtr lines = findGeometry(back, PrimitiveType::Lines);
    ASSERT_FALSE(lines.isNull());
    ASSERT_FALSE(lines->getMaterial().isNull());
    EXPECT_EQ(lines->getMaterial()->name, "red");
    expectNear(glm::vec3(lines->getMaterial()->diffuse), glm::vec3(1, 0, 0));
    // Guards against the quad's transparency leaking into the other material.
    EXPECT_FALSE(lines->getMaterial()->isTransparent());
    GeometryPtr points = findGeometry(back, PrimitiveType::Points);
    ASSERT_FALSE(points.isNull());
    EXPECT_EQ(points->getColors(), findGeometry(scene.root, PrimitiveType::Points)->getColors());
}

// Writing what was read gives the same scene again, so nothing drifts
// through repeated conversions (texture coordinates flip both ways).
TEST_P(GltfRoundTrip, SecondGenerationEqualsFirst)
{
    TempFolder folder;
    TestScene scene = makeScene();
    std::string ext = GetParam();
    // Both generations go into one folder under different base names, so the second write works
    // from a scene whose texture may lie in the very folder it writes to.
    fs::path first = folder / ("first." + ext), second = folder / ("second." + ext);
    ASSERT_TRUE(SceneFileHandler::the().write(scene.root, first.c_str()));
    std::string error;
    NodeRefPtr once = readScene(first, error);
    ASSERT_FALSE(once.isNull()) << error;
    ASSERT_TRUE(SceneFileHandler::the().write(once, second.c_str())) << SceneFileHandler::the().getLastError();
    NodeRefPtr twice = readScene(second, error);
    ASSERT_FALSE(twice.isNull()) << error;
    GeometryPtr a = findGeometry(once, PrimitiveType::Triangles), b = findGeometry(twice, PrimitiveType::Triangles);
    ASSERT_FALSE(a.isNull());
    ASSERT_FALSE(b.isNull());
    // Exact equality is intended. The first trip may round, but the values it yields must then
    // survive another trip unchanged.
    EXPECT_EQ(a->getPositions(), b->getPositions());
    EXPECT_EQ(a->getTexCoords(), b->getTexCoords());
    EXPECT_EQ(a->getColors(), b->getColors());
    // Lets one check serve both formats: a .glb gives the embedded bytes, a .gltf gives a path
    // whose file is read.
    auto textureBytes = [](const TextureImage& texture) {
        return texture.isEmbedded() ? texture.data : readBytes(texture.path);
    };
    // Each generation is compared with the original PNG, not just with the other, so a change made
    // by the first write cannot hide.
    EXPECT_EQ(textureBytes(a->getMaterial()->diffuseTexture), scene.png);
    EXPECT_EQ(textureBytes(b->getMaterial()->diffuseTexture), scene.png);
}

// The name generator makes the extension the last part of the test name, so a single format can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Formats, GltfRoundTrip, ::testing::Values("gltf", "glb"),
                         [](const auto& info) { return std::string(info.param); });

// A texture path that names no image is not carried into the output.
TEST(GltfWriter, LeavesOutTexturesThatAreNotImages)
{
    TempFolder folder;
    TestScene scene = makeScene();
    writeText(folder / "notes.txt", "not an image");
    GeometryPtr quad = findGeometry(scene.root, PrimitiveType::Triangles);
    // Replaces the embedded PNG by a bare path, with no bytes and no MIME type, so the writer has
    // to judge the file itself.
    quad->getMaterial()->diffuseTexture = TextureImage{(folder / "notes.txt").string(), {}, {}};
    // The output goes into a different folder from notes.txt; otherwise the source file would
    // already be there and the check for a stray copy would mean nothing.
    fs::path out = folder / "out" / "scene.gltf";
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(SceneFileHandler::the().write(scene.root, out.c_str())) << SceneFileHandler::the().getLastError();
    EXPECT_FALSE(fs::exists(out.parent_path() / "notes.txt"));
    std::string error;
    NodeRefPtr back = readScene(out, error);
    ASSERT_FALSE(back.isNull()) << error;
    // The write succeeds and the material stays; the texture alone is dropped.
    EXPECT_TRUE(findGeometry(back, PrimitiveType::Triangles)->getMaterial()->diffuseTexture.isEmpty());
}

// glTF knows only PNG and JPEG; other images are converted, not copied as they are.
TEST(GltfWriter, ConvertsOtherImageTypesToPng)
{
    TempFolder folder;
    TestScene scene = makeScene();
    writeBytes(folder / "bricks.bmp", makeBmp(2));
    findGeometry(scene.root, PrimitiveType::Triangles)->getMaterial()->diffuseTexture =
        TextureImage{(folder / "bricks.bmp").string(), {}, {}};
    // The same scene is written twice, so this also needs the first write to leave the BMP
    // reference in the scene usable for the second.
    for (const char* name : {"out.gltf", "out.glb"}) {
        fs::path out = folder / "written" / name;
        fs::create_directories(out.parent_path());
        ASSERT_TRUE(SceneFileHandler::the().write(scene.root, out.c_str())) << SceneFileHandler::the().getLastError();
        std::string error;
        NodeRefPtr back = readScene(out, error);
        ASSERT_FALSE(back.isNull()) << error;
        // A reference into the material held by back, so back must outlive its use.
        const TextureImage& texture = findGeometry(back, PrimitiveType::Triangles)->getMaterial()->diffuseTexture;
        std::vector<unsigned char> bytes =
            texture.isEmbedded() ? std::vector<unsigned char>(texture.data.begin(), texture.data.end())
                                 : readBytes(texture.path);
        // Eight bytes is the length of the PNG signature; the check also keeps the index accesses
        // below in range.
        ASSERT_GE(bytes.size(), 8u) << name;
        // A PNG has the letters P, N, G from its second byte on, while a BMP starts with B, M.
        // Testing the content catches a file that was merely renamed.
        EXPECT_EQ(bytes[1], 'P') << name;
        EXPECT_EQ(bytes[2], 'N') << name;
        // Holds for the .gltf case, where the converted image is a file of its own: the base name
        // stays and the extension follows the new content.
        if (!texture.isEmbedded()) {
            EXPECT_EQ(fs::path(texture.path).filename(), "bricks.png");
        }
    }
}

// Names with spaces and other characters that a URI must escape, and names
// the write target has to change for the companion buffer file.
TEST(GltfWriter, NamesItsBufferFileAsItEndsUp)
{
    // Each row gives the scene's file name, the buffer reference expected in the JSON and the
    // buffer's name on disk. A space becomes %20 and # becomes %23 in the reference only; a
    // leading dot is dropped from both.
    const struct {
        const char* scene;
        const char* uri;
        const char* bin;
    } cases[] = {
        {"my scene #1.gltf", "my%20scene%20%231.bin", "my scene #1.bin"},
        {".hidden.gltf", "hidden.bin", "hidden.bin"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        TestScene scene = makeScene();
        fs::path out = folder / c.scene;
        ASSERT_TRUE(SceneFileHandler::the().write(scene.root, out.c_str())) << SceneFileHandler::the().getLastError();
        std::vector<unsigned char> bytes = readBytes(out);
        std::string json(bytes.begin(), bytes.end());
        // The quotes are part of the search, so the whole string has to match: "hidden.bin" is not
        // found inside ".hidden.bin".
        EXPECT_NE(json.find("\"" + std::string(c.uri) + "\""), std::string::npos) << json;
        EXPECT_TRUE(fs::exists(folder / c.bin)) << c.scene;
        std::string error;
        NodeRefPtr back = readScene(out, error);
        ASSERT_FALSE(back.isNull()) << error;
        // The triangles live in the buffer file, so getting both back shows that the reader undoes
        // the escaping and finds it.
        EXPECT_EQ(computeSceneStatistics(back).triangles, 2u);
    }
}

// JSON strings are UTF-8: names in it survive, names in another encoding
// (Latin-1 from an old OBJ) lose their odd bytes instead of failing the write.
TEST(GltfWriter, WritesNamesAsUtf8)
{
    TempFolder folder;
    TestScene scene = makeScene();
    // C3 A9 and E2 9C 93 are complete two-byte and three-byte UTF-8 sequences, so this name must
    // come back byte for byte.
    findNamed(scene.root, "moved")->setName("caf\xC3\xA9 \xE2\x9C\x93");
    // In UTF-8, E9 announces a three-byte sequence, but the string ends there, so the byte is
    // invalid and is expected to come back as a question mark.
    findGeometry(scene.root, PrimitiveType::Triangles)->getMaterial()->name = "caf\xE9";
    fs::path out = folder / "names.glb";
    ASSERT_TRUE(SceneFileHandler::the().write(scene.root, out.c_str())) << SceneFileHandler::the().getLastError();
    std::string error;
    NodeRefPtr back = readScene(out, error);
    ASSERT_FALSE(back.isNull()) << error;
    EXPECT_FALSE(findNamed(back, "caf\xC3\xA9 \xE2\x9C\x93").isNull());
    EXPECT_EQ(findGeometry(back, PrimitiveType::Triangles)->getMaterial()->name, "caf?");
}

// What glTF cannot carry fails the write with the reason, and leaves no file.
TEST(GltfWriter, RefusesScenesGltfCannotCarry)
{
    // Each row damages the quad in one way and gives the reason the writer must report. The
    // lambdas capture nothing, so they convert to plain function pointers.
    const struct {
        const char* name;
        void (*spoil)(Geometry& quad);
        std::string reason;
    } cases[] = {
        {"index past the vertices", [](Geometry& quad) { quad.editIndices()[4] = 9; },
         "a mesh refers to vertex 9 of 4"},
        {"infinite coordinate", [](Geometry& quad) { quad.editPositions()[1].y = std::numeric_limits<float>::infinity(); },
         "a mesh has a vertex whose coordinates are not finite numbers, which glTF cannot carry"},
        {"NaN coordinate", [](Geometry& quad) { quad.editPositions()[2].z = std::numeric_limits<float>::quiet_NaN(); },
         "a mesh has a vertex whose coordinates are not finite numbers, which glTF cannot carry"},
    };
    for (const auto& c : cases) {
        for (const char* ext : {"gltf", "glb"}) {
            // A new folder and a new scene per run: the emptiness check needs the folder, and the
            // damage from one row must not reach the next.
            TempFolder folder;
            TestScene scene = makeScene();
            // For the first row the indices become 0, 1, 2, 0, 9, 3 with four vertices present,
            // hence "vertex 9 of 4".
            c.spoil(*findGeometry(scene.root, PrimitiveType::Triangles));
            fs::path out = folder / (std::string("scene.") + ext);
            EXPECT_FALSE(SceneFileHandler::the().write(scene.root, out.c_str())) << c.name;
            // The whole message is compared, including the quoted output path and the final full
            // stop, so a change to the wording must be made here as well.
            EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot write \"" + out.string() + "\": " + c.reason + ".")
                << c.name;
            // Covers companions too: neither a buffer nor painted.png may remain when the geometry
            // is refused.
            EXPECT_TRUE(fs::is_empty(folder.path())) << c.name << " " << ext;
        }
    }
}

// Values glTF forbids in attributes are replaced, so the file stays valid.
TEST(GltfWriter, MakesAttributesValid)
{
    TempFolder folder;
    TestScene scene = makeScene();
    GeometryPtr quad = findGeometry(scene.root, PrimitiveType::Triangles);
    // A zero vector has no direction to normalise, so it must be replaced; (0, 0, 1) is expected
    // back. The next normal has length 3 and must shrink to (0, 1, 0).
    quad->editNormals()[0] = glm::vec3(0.0f);
    quad->editNormals()[1] = glm::vec3(0.0f, 3.0f, 0.0f);
    // Covers too large, negative and not a number in one colour: 2 becomes 1, -1 becomes 0, NaN
    // becomes 0, and the valid 0.5 stays.
    quad->editColors()[2] = glm::vec4(2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f);
    quad->editTexCoords()[3] = glm::vec2(std::numeric_limits<float>::infinity(), 0.5f);
    fs::path out = folder / "scene.glb";
    ASSERT_TRUE(SceneFileHandler::the().write(scene.root, out.c_str())) << SceneFileHandler::the().getLastError();
    ValidatorResult result = runValidator(out);
    EXPECT_EQ(result.status, 0) << result.output;
    std::string error;
    NodeRefPtr back = readScene(out, error);
    ASSERT_FALSE(back.isNull()) << error;
    GeometryPtr read = findGeometry(back, PrimitiveType::Triangles);
    EXPECT_EQ(read->getNormals()[0], glm::vec3(0, 0, 1));
    EXPECT_EQ(read->getNormals()[1], glm::vec3(0, 1, 0));
    EXPECT_EQ(read->getColors()[2], glm::vec4(1, 0, 0, 0.5f));
    // The finite 0.5 is not kept: one bad component replaces the whole coordinate. A stored (0, 0)
    // reads back as (0, 1) because v is flipped on reading, 1 - 0 = 1.
    EXPECT_EQ(read->getTexCoords()[3], glm::vec2(0, 1));
}

// The scenes the writer produces, checked by Khronos' own validator.
struct ValidationCase {
    const char* name;
    // Receives the folder the output will go to, so a builder can place files there first; those
    // that need none ignore it.
    NodeRefPtr (*make)(const fs::path& folder);
};

// The returned reference keeps the scene alive after the temporary TestScene is gone.
NodeRefPtr plainScene(const fs::path&) { return makeScene().root; }

NodeRefPtr largeScene(const fs::path&)
{
    // Over 65535 vertices, so indices need 32 bits; bright emission needs the strength extension.
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    GeometryPtr grid = Geometry::create();
    // 300 * 300 gives 90000 vertices, and the 299 * 299 cells give 536406 indices.
    const UInt32 side = 300;
    auto& positions = grid->editPositions();
    auto& normals = grid->editNormals();
    for (UInt32 y = 0; y < side; ++y)
        for (UInt32 x = 0; x < side; ++x) {
            // x runs fastest, so vertex (x, y) has index y * side + x, which the index loop below
            // relies on.
            positions.emplace_back(float(x), float(y), float((x * y) % 7));
            normals.emplace_back(0.0f, 0.0f, x % 2 ? 2.0f : 0.0f);  // not unit, some zero
        }
    auto& indices = grid->editIndices();
    // Stops one short of the edge in both directions, because a cell reaches to the next row and
    // column.
    for (UInt32 y = 0; y + 1 < side; ++y)
        for (UInt32 x = 0; x + 1 < side; ++x) {
            // For x = 1, y = 2 this is 601, and the cell's triangles are 601, 602, 901 and 602,
            // 902, 901; both wind the same way.
            UInt32 i = y * side + x;
            indices.insert(indices.end(), {i, i + 1, i + side, i + 1, i + side + 1, i + side});
        }
    MaterialPtr glow = Material::create();
    // glTF limits the emissive factor to 1 per channel, so these values do not fit without a
    // separate strength.
    glow->emissive = glm::vec3(4.0f, 2.0f, 0.0f);
    grid->setMaterial(glow);
    root->addChild(geometryNode(grid));
    return root;
}

// The image already lies in the output folder, and the space in its name means the reference to it
// needs escaping.
NodeRefPtr externalTextureScene(const fs::path& folder)
{
    TestScene scene = makeScene();
    writeBytes(folder / "wood grain.png", makePng(3));
    findGeometry(scene.root, PrimitiveType::Triangles)->getMaterial()->diffuseTexture =
        TextureImage{(folder / "wood grain.png").string(), {}, {}};
    return scene.root;
}

TEST(GltfValidator, ReportsNoErrorsOnWhatTheWriterWrites)
{
    const ValidationCase cases[] = {
        {"plain", plainScene},
        {"large", largeScene},
        {"external texture", externalTextureScene},
    };
    TempFolder folder;
    for (const ValidationCase& c : cases) {
        for (const char* ext : {"gltf", "glb"}) {
            // One folder per scene and format, so companions of one run cannot satisfy or disturb
            // another.
            fs::path sub = folder / (std::string(c.name) + "-" + ext);
            fs::create_directories(sub);
            // The folder must exist before this call, since externalTextureScene writes its image
            // into it.
            NodeRefPtr scene = c.make(sub);
            fs::path file = sub / (std::string("out.") + ext);
            ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
            ValidatorResult result = runValidator(file);
            // Status 2 is kept apart from a failed validation, so a missing tool is reported as
            // such and not as a bad file.
            ASSERT_NE(result.status, 2) << "the validator could not run (install it with scripts/install-deps.sh): "
                                        << result.output;
            EXPECT_EQ(result.status, 0) << c.name << " " << ext << ":\n" << result.output;
            EXPECT_NE(result.output.find("errors: 0"), std::string::npos) << c.name << " " << ext << ":\n"
                                                                        << result.output;
        }
    }
}

// The validator itself notices a broken file, so its silence above means something.
TEST(GltfValidator, FindsErrorsInABrokenFile)
{
    TempFolder folder;
    fs::path file = folder / "broken.gltf";
    // The scene index 3 refers to a list the document does not have, which is an error by the glTF
    // rules although the JSON itself is well formed.
    writeText(file, R"({"asset":{"version":"2.0"},"scene":3})");
    ValidatorResult result = runValidator(file);
    ASSERT_NE(result.status, 2) << result.output;
    // Status 1 means the validator ran and found errors, in contrast to 0 for none and 2 for not
    // having run.
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.output.find("errors: 0"), std::string::npos) << result.output;
}

}  // namespace

namespace {

// Hierarchies that glTF holds only with care: each written file is valid,
// reads back with the same world-space geometry, and any approximation is
// named in a warning.
struct HierarchyCase {
    const char* name;
    NodeRefPtr (*make)();
    // Compared as a complete message, not as a fragment. With null, the write must give no
    // warnings whatsoever.
    const char* warning;      // a warning that must appear, or null for none
    // Searched for in the raw bytes of the scene file. For .glb that includes the binary buffer;
    // for .gltf the separate buffer file is not searched.
    const char* forbidden;    // text the file must not contain
};

// A group without children, so there is no mesh and nothing to put into a buffer.
NodeRefPtr emptyScene()
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    return root;
}

// Mixes the ways a node can hold nothing: an unnamed group, a named group inside it, and a
// geometry without vertices. No triangle corners are expected before or after.
NodeRefPtr emptyNodes()
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    NodePtr empty = Node::create();
    empty->setCore(Group::create());
    root->addChild(empty);
    NodePtr named = Node::create();
    named->setName("named");
    named->setCore(Group::create());
    empty->addChild(named);
    root->addChild(geometryNode(Geometry::create()));  // no vertices at all
    return root;
}

NodeRefPtr textureWithoutCoordinates()
{
    TestScene scene = makeScene();
    GeometryPtr quad = findGeometry(scene.root, PrimitiveType::Triangles);
    // A second quad shares the textured material but has no coordinates.
    GeometryPtr bare = Geometry::create();
    bare->editPositions() = quad->getPositions();
    bare->editIndices() = quad->getIndices();
    // Sharing the material object is the point: the textured quad must keep the texture while this
    // one is written without it.
    bare->setMaterial(quad->getMaterial());
    scene.root->addChild(geometryNode(bare));
    return scene.root;
}

NodePtr placedQuad(const glm::mat4& matrix)
{
    NodePtr placed = Node::create();
    placed->setName("placed");
    TransformPtr transform = Transform::create();
    transform->setMatrix(matrix);
    placed->setCore(transform);
    GeometryPtr quad = Geometry::create();
    // The last corner is lifted to z = 3, so the shape is not flat and a mistake along z moves a
    // corner visibly.
    quad->editPositions() = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 3}};
    quad->editNormals() = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    quad->editIndices() = {0, 1, 2, 0, 2, 3};
    placed->addChild(geometryNode(quad));
    return placed;
}

NodeRefPtr nearlyOrthonormal()
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    // A rotation as exporters leave it: rounded to a few digits.
    glm::mat4 m = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), 0.7f, glm::vec3(0.3f, 0.5f, 0.8f));
    // Rounds the upper 3 by 3 part to five decimals, 0.123456 to 0.12346, and leaves the
    // translation alone. The axes are then no longer exactly perpendicular or of unit length, and
    // the writer must still split the matrix.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            m[c][r] = std::round(m[c][r] * 1e5f) / 1e5f;
    // The negative z scale mirrors the quad. A rotation cannot express that, so the sign has to
    // survive in the scale.
    m = glm::scale(m, glm::vec3(2.0f, 2.0f, -2.0f));
    root->addChild(placedQuad(m));
    return root;
}

NodeRefPtr sheared()
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    glm::mat4 shear(1.0f);
    // Column 1, row 0: x becomes x + 0.5 * y. Corner (0, 1, 3) goes to (0.5, 1, 3), and the
    // translation then lifts it to (0.5, 1, 8).
    shear[1][0] = 0.5f;  // x grows with y
    NodePtr placed = placedQuad(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 5)) * shear);
    // A transform below the shear is baked with it.
    NodePtr below = Node::create();
    TransformPtr move = Transform::create();
    move->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(0, 4, 0)));
    below->setCore(move);
    // Just the geometry node is wanted, without placedQuad's own transform; the reference holds
    // the helper tree while the child is taken from it. Its corner (0, 1, 3) moves to (0, 5, 3),
    // shears to (2.5, 5, 3) and ends at (2.5, 5, 8).
    NodeRefPtr spare(placedQuad(glm::mat4(1.0f)));
    below->addChild(spare->getChild(0));
    placed->addChild(below);
    root->addChild(placed);
    return root;
}

// More nodes, meshes, accessors and materials than the writer formats on
// one thread, so the pieces formatted side by side must join into one valid
// document; a chain of transforms beside them, and names that need escapes.
NodeRefPtr manyObjects()
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    NodePtr parent = root.get();
    for (int i = 0; i < 9000; ++i) {
        NodePtr placed = Node::create();
        TransformPtr transform = Transform::create();
        // Lays the objects out in rows of 100; i = 250 gives (50, 2, 0.25).
        transform->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(float(i % 100), float(i / 100), 0.25f)));
        placed->setCore(transform);
        // Quote, tab and backslash all need escaping in a JSON string, and the number makes each
        // name distinct.
        placed->setName("placed \"" + std::to_string(i) + "\"\t\\");
        GeometryPtr own = Geometry::create();
        // The last z differs for each i, so no two meshes have equal data that could be merged.
        own->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, float(i) * 1e-3f}};
        MaterialPtr material = Material::create();
        material->name = "m" + std::to_string(i);
        material->diffuse = glm::vec4(float(i % 7) / 7.0f, 0.5f, 0.25f, 1.0f);
        own->setMaterial(material);
        placed->addChild(geometryNode(own));
        (i % 300 == 0 ? parent : root.get())->addChild(placed);
        // Every 300th node hangs below the previous such node, giving a chain of 30; the others go
        // directly under the root. The parent moves on after the node has been attached, as
        // otherwise the node would become its own parent.
        if (i % 300 == 0)
            parent = placed;
    }
    return root;
}

// Every triangle corner in world space, so scenes placed differently compare.
std::vector<glm::vec3> worldCorners(const NodePtr& root)
{
    // Corners are listed in traversal order, so two scenes compare index by index, and a change in
    // the order of children counts as a difference.
    std::vector<glm::vec3> out;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry->getType() != PrimitiveType::Triangles)
            return;
        // Adds one entry per index, not per vertex: a quad of four vertices gives six corners.
        for (size_t i = 0; i < geometry->getIndexCount(); ++i)
            out.push_back(glm::vec3(toWorld * glm::vec4(geometry->getPositions()[geometry->getIndex(i)], 1.0f)));
    });
    return out;
}

TEST(GltfWriter, WritesHierarchiesAsValidGltf)
{
    const HierarchyCase cases[] = {
        {"empty scene", emptyScene, nullptr, "null"},
        {"empty nodes", emptyNodes, nullptr, "null"},
        {"texture without coordinates", textureWithoutCoordinates,
         "the texture of material \"painted\" was left out of meshes that have no texture coordinates", nullptr},
        {"nearly orthonormal matrix", nearlyOrthonormal, nullptr, "\"matrix\""},
        {"sheared matrix", sheared,
         "the transform of node \"placed\" is not a rotation, scale and translation, so it was baked into its meshes",
         "\"matrix\""},
        {"many objects", manyObjects, nullptr, "null"},
    };
    for (const HierarchyCase& c : cases) {
        for (const char* ext : {"gltf", "glb"}) {
            TempFolder folder;
            NodeRefPtr scene = c.make();
            fs::path file = folder / (std::string("out.") + ext);
            SceneFileHandler& handler = SceneFileHandler::the();
            ASSERT_TRUE(handler.write(scene, file.c_str())) << c.name << ": " << handler.getLastError();
            // Looked at right after the write, before other work can go through the shared
            // handler.
            const std::vector<std::string>& warnings = handler.getLastWarnings();
            if (c.warning) {
                // Looks for one exact message and tolerates others beside it.
                EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end()) << c.name;
            } else {
                EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings.front());
            }
            ValidatorResult result = runValidator(file);
            ASSERT_NE(result.status, 2) << result.output;
            EXPECT_EQ(result.status, 0) << c.name << " " << ext << ":\n" << result.output;
            EXPECT_NE(result.output.find("errors: 0"), std::string::npos) << c.name << " " << ext << ":\n"
                                                                        << result.output;
            std::vector<unsigned char> bytes = readBytes(file);
            std::string text(bytes.begin(), bytes.end());
            if (c.forbidden) {
                EXPECT_EQ(text.find(c.forbidden), std::string::npos) << c.name << " " << ext;
            }
            std::string error;
            NodeRefPtr back = readScene(file, error);
            ASSERT_FALSE(back.isNull()) << c.name << ": " << error;
            // World positions are the right measure here: a baked shear changes matrices and
            // vertices, but their product stays the same.
            std::vector<glm::vec3> before = worldCorners(scene), after = worldCorners(back);
            ASSERT_EQ(after.size(), before.size()) << c.name;
            // The chain in manyObjects adds up to y = 1305, where neighbouring floats are about
            // 0.0001 apart, so the default tolerance would be finer than the numbers themselves.
            for (size_t i = 0; i < before.size(); ++i)
                expectNear(after[i], before[i], 1e-3f);
        }
    }
}

}  // namespace

namespace {

// A mesh node with children of its own reads back as a group of the mesh
// and the children, as the reader makes every glTF node with both.

// The tree's shape in words: T for a transform, G a group, M a mesh, a name
// after a colon, children in brackets.
std::string treeShape(const NodePtr& node)
{
    std::string out;
    // An explicit stack in place of recursion: each entry is a node and the index of the child to
    // visit next.
    std::vector<std::pair<NodePtr, UInt32>> path{{node, 0}};
    auto describe = [&](const NodePtr& n) {
        NodeCorePtr core = n->getCore();
        // The transform and geometry casts decide the letter; whatever is neither becomes G.
        out += !TransformPtr::dcast(core).isNull() ? "T" : !GeometryPtr::dcast(core).isNull() ? "M" : "G";
        if (!n->getName().empty())
            out += ":" + n->getName();
        // The bracket opened here is closed when the node leaves the stack, under the same
        // condition, so brackets always pair up.
        if (n->getNChildren() > 0)
            out += "(";
    };
    describe(node);
    while (!path.empty()) {
        // These are references into the vector. The push_back at the end of the loop may move its
        // storage, so neither name may be used after it.
        auto& [current, next] = path.back();
        if (next == current->getNChildren()) {
            if (current->getNChildren() > 0)
                out += ")";
            path.pop_back();
            continue;
        }
        NodePtr child = current->getChild(next++);
        // next has already been advanced, so a value above 1 means this is not the first child and
        // a space must separate it, as in "G(M M:below)".
        if (next > 1)
            out += " ";
        describe(child);
        path.push_back({child, 0});
    }
    return out;
}

// The translation is not zero, so the writer cannot drop the transform as having no effect.
NodePtr placedNode(const char* name)
{
    NodePtr placed = Node::create();
    placed->setName(name);
    TransformPtr transform = Transform::create();
    transform->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)));
    placed->setCore(transform);
    return placed;
}

// An empty name counts as no name, which is what allows the writer to fold the mesh into the
// transform above it.
NodePtr triangleNode(const char* name)
{
    GeometryPtr triangle = Geometry::create();
    triangle->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    NodePtr node = geometryNode(triangle);
    node->setName(name);
    return node;
}

struct PlacedMeshCase {
    const char* name;
    NodeRefPtr (*make)();
    size_t gltfNodes;      // nodes the file holds
    const char* readBack;  // the tree read back (treeShape)
};

// GoogleTest finds this by argument lookup and prints the row's name in messages in place of the
// raw bytes of the struct.
void PrintTo(const PlacedMeshCase& row, std::ostream* out) { *out << row.name; }

// Under a two-child scene group, which the writer makes the file's scene.
NodeRefPtr inScene(const NodePtr& placed)
{
    // The root becomes the scene and not a node, so it adds nothing to the node counts below;
    // "beside" adds one to each.
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    root->addChild(placed);
    root->addChild(triangleNode("beside"));
    return root;
}

const PlacedMeshCase placedMeshCases[] = {
    {"UnnamedMeshIsOneNodeWithItsTransform",
     [] {
         // Transform and mesh share one glTF node, which with "beside" makes 2. The reader splits
         // it again into T with M below.
         NodePtr placed = placedNode("placed");
         placed->addChild(triangleNode(""));
         return inScene(placed);
     },
     2, "G(T:placed(M) M:beside)"},
    {"NamedMeshKeepsItsOwnNode",
     [] {
         // Folding would lose one of the two names, so the mesh stays separate: placed, own name
         // and beside make 3.
         NodePtr placed = placedNode("placed");
         placed->addChild(triangleNode("own name"));
         return inScene(placed);
     },
     3, "G(T:placed(M:own name) M:beside)"},
    {"MeshWithChildrenKeepsItsOwnNode",
     [] {
         // Four nodes: placed, mesh, below and beside. The mesh comes back as a group of itself
         // and its child, so this tree differs from the one written.
         NodePtr placed = placedNode("");
         NodePtr mesh = triangleNode("");
         mesh->addChild(triangleNode("below"));
         placed->addChild(mesh);
         return inScene(placed);
     },
     4, "G(T(G(M M:below)) M:beside)"},
    {"TwoMeshesKeepTheirOwnNodes",
     [] {
         // A glTF node refers to one mesh at most, so two meshes under one transform keep a node
         // each.
         NodePtr placed = placedNode("");
         placed->addChild(triangleNode(""));
         placed->addChild(triangleNode(""));
         return inScene(placed);
     },
     4, "G(T(M M) M:beside)"},
    {"MeshUnderAnUnmovedGroupKeepsItsOwnNode",
     [] {
         // A group without a transform is not merged with its single mesh: group, mesh and beside
         // make 3.
         NodePtr group = Node::create();
         group->setCore(Group::create());
         group->addChild(triangleNode(""));
         return inScene(group);
     },
     3, "G(G(M) M:beside)"},
};

class PlacedMeshes : public ::testing::TestWithParam<PlacedMeshCase> {};

TEST_P(PlacedMeshes, ReadBackAsTheTreeTheyWereWrittenFrom)
{
    const PlacedMeshCase& row = GetParam();
    TempFolder folder;
    NodeRefPtr scene = row.make();
    // The text format is used so the whole file can be handed to the JSON parser.
    fs::path file = folder / "placed.gltf";
    SceneFileHandler& handler = SceneFileHandler::the();
    ASSERT_TRUE(handler.write(scene, file.c_str())) << handler.getLastError();
    std::vector<unsigned char> bytes = readBytes(file);
    nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(json["nodes"].size(), row.gltfNodes) << json["nodes"].dump();
    std::string error;
    NodeRefPtr back = readScene(file, error);
    ASSERT_FALSE(back.isNull()) << error;
    EXPECT_EQ(treeShape(back), row.readBack);
    std::vector<glm::vec3> before = worldCorners(scene), after = worldCorners(back);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        expectNear(after[i], before[i], 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlacedMeshes, ::testing::ValuesIn(placedMeshCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A node of many children, of every kind the writer treats apart, across
// several of the stretches it looks at ahead on every core; one child is
// itself a node of many, and one is sheared, which is baked with a warning.
NodeRefPtr wideScene(bool withShear)
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    NodePtr wide = Node::create();
    wide->setCore(Group::create());
    root->addChild(wide);
    root->addChild(triangleNode("beside"));
    // Overrides the placement placedNode gave. The + 1 keeps x away from zero, so no child has an
    // identity transform; i = 605 lands at (6, 2, 0).
    auto moved = [](int i) {
        NodePtr placed = placedNode("");
        TransformPtr::dcast(placed->getCore())
            ->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(float(i % 300 + 1), float(i / 300), 0.0f)));
        return placed;
    };
    // The index alone decides each child's kind, so the scene is the same on each call. In all it
    // holds 45000 triangles, "beside" included.
    for (int i = 0; i < 40000; ++i) {
        NodePtr child;
        if (i == 23456) {
            child = Node::create();
            child->setCore(Group::create());
            for (int k = 0; k < 5000; ++k) {
                NodePtr inner = moved(k);
                inner->addChild(triangleNode(""));
                child->addChild(inner);
            }
        } else if (i % 5 == 3) {
            child = triangleNode(("mesh " + std::to_string(i)).c_str());
        } else {
            child = moved(i);
            // Remainder 3 was handled above as a bare mesh, so the default case is remainder 4: a
            // named transform with nothing below it.
            switch (i % 5) {
            case 0:  // one glTF node with its mesh
                child->addChild(triangleNode(""));
                break;
            case 1:
                child->setName("placed " + std::to_string(i));
                child->addChild(triangleNode(("own name " + std::to_string(i)).c_str()));
                break;
            // Two meshes under one transform, which cannot be folded into a single node.
            case 2:
                child->addChild(triangleNode(""));
                child->addChild(triangleNode(""));
                break;
            default:
                child->setName("group " + std::to_string(i));
                break;
            }
        }
        // 30001 leaves remainder 1, so this child is a transform and the cast below succeeds.
        // Choosing an index with remainder 3 would give a geometry core and a null pointer.
        if (i == 30001 && withShear) {
            glm::mat4 shear(1.0f);
            shear[1][0] = 0.5f;
            child->setName("sheared");
            TransformPtr::dcast(child->getCore())->setMatrix(shear);
        }
        wide->addChild(child);
    }
    return root;
}

struct WideCase {
    const char* name;
    MeshCompression::Method method;
    bool shear;
    // False for the rows with a shear, since baking removes the transform and the tree read back
    // is a different one.
    bool sameShape;  // reads back as the same tree
};
void PrintTo(const WideCase& row, std::ostream* out) { *out << row.name; }

class WideScene : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideScene, ReadsBackInTheOrderItWasWritten)
{
    const WideCase& row = GetParam();
    TempFolder folder;
    NodeRefPtr scene = wideScene(row.shear);
    fs::path file = folder / "wide.glb";
    SceneFileHandler& handler = SceneFileHandler::the();
    MeshCompression compression;
    compression.method = row.method;
    handler.setMeshCompression(compression);
    // The result is stored and the compression reset before it is asserted. A failing ASSERT
    // returns at once and would leave the setting on the shared handler for later tests.
    bool written = handler.write(scene, file.c_str());
    handler.setMeshCompression(MeshCompression());
    ASSERT_TRUE(written) << handler.getLastError();
    std::vector<std::string> expectedWarnings;
    if (row.shear)
        expectedWarnings.push_back(
            "the transform of node \"sheared\" is not a rotation, scale and translation, so it was baked into its meshes");
    // The complete list is compared: exactly one warning with the shear, none without.
    EXPECT_EQ(handler.getLastWarnings(), expectedWarnings);
    std::string error;
    NodeRefPtr back = readScene(file, error);
    ASSERT_FALSE(back.isNull()) << error;
    if (row.sameShape) {
        // Where the trees part, not both trees of forty thousand nodes.
        const std::string wrote = treeShape(scene), read = treeShape(back);
        // The length of the common beginning. The form with both end iterators stops at the
        // shorter string, so a truncated result is handled too.
        size_t at = std::mismatch(wrote.begin(), wrote.end(), read.begin(), read.end()).first - wrote.begin();
        EXPECT_EQ(read.size(), wrote.size());
        // Shows 80 characters around the first difference: at 100 the window starts at 60, and up
        // to 40 it starts at 0. at never exceeds either length, so substr stays in range.
        EXPECT_EQ(read.substr(at > 40 ? at - 40 : 0, 80), wrote.substr(at > 40 ? at - 40 : 0, 80)) << "at " << at;
    }
    std::vector<glm::vec3> before = worldCorners(scene), after = worldCorners(back);
    ASSERT_EQ(after.size(), before.size());
    // ASSERT stops at the first wrong corner, where EXPECT could print more than a hundred
    // thousand messages.
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_NEAR(glm::distance(after[i], before[i]), 0.0f, 1e-3f) << "corner " << i;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WideScene,
                         ::testing::Values(WideCase{"plain", MeshCompression::Method::none, false, true},
                                           WideCase{"sheared", MeshCompression::Method::none, true, false},
                                           WideCase{"quantized", MeshCompression::Method::meshopt, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transform that is not finite fails the write wherever it stands among
// the children, naming its node, as on a node of few.
TEST(WideSceneFailure, ANonFiniteTransformFailsTheWriteNamingItsNode)
{
    // The first and the last of the 40000 children, and two neighbours in between.
    for (int at : {0, 16383, 16384, 39999}) {
        TempFolder folder;
        NodeRefPtr scene = wideScene(false);
        // Child 0 of the root is the wide node, because wideScene adds it before "beside".
        NodePtr bad = scene->getChild(0)->getChild(UInt32(at));
        bad->setName("bad");
        // Installs a new core and does not edit the old one, since the kinds differ: 16383 leaves
        // remainder 3 and is a mesh node without a transform to change.
        TransformPtr transform = Transform::create();
        glm::mat4 matrix(1.0f);
        // Column 3, row 0 is the x translation, so a single bad number in an otherwise plain
        // matrix must be enough.
        matrix[3][0] = std::numeric_limits<float>::infinity();
        transform->setMatrix(matrix);
        bad->setCore(transform);
        fs::path file = folder / "wide.glb";
        SceneFileHandler& handler = SceneFileHandler::the();
        EXPECT_FALSE(handler.write(scene, file.c_str())) << at;
        EXPECT_NE(handler.getLastError().find("the transform of node \"bad\" holds numbers that are not finite"),
                  std::string::npos)
            << at << ": " << handler.getLastError();
        // The failure must also leave no partly written file under the requested name.
        EXPECT_FALSE(fs::exists(file)) << at;
    }
}

}  // namespace
