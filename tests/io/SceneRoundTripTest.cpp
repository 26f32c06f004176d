/*
 * Writes scenes through the file handler or straight through the Assimp writer, reads them back
 * and compares what survived: triangle counts, bounds, colours, texture coordinates, materials and
 * textures. One small built scene feeds the exact checks, and its expected numbers are repeated
 * across the tests, so a change to buildScene means changing them too. Steps that lower process
 * limits, load many models or might abort run in a child process, which reports its verdict as a
 * string for the parent to compare. The failure tests also check that the old file keeps its bytes
 * and that nothing extra stays in the folder.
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
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/WriteTarget.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpWriter.h"
#endif

#include "IoTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include "BoundsComparison.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <tuple>
#include <sys/resource.h>

using namespace osg;
namespace fs = std::filesystem;

namespace {

using testsupport::sameBounds;

// What each writable format can carry, and so what a round trip must keep.
struct FormatCase {
    // Given without the dot. It forms the scene's file name, which selects the format, and it also
    // starts the generated test name, so it must consist of letters and digits.
    const char* extension;
    // In this flag and the next three, false means that the check is skipped, not that the data
    // must be absent after reading.
    bool vertexColors;
    bool texCoords;
    bool materialColors;
    bool textures;
    // Read only by the sweep over the test models, where it turns off the comparison of lines and
    // points. The built scene holds triangles alone and needs no such exception.
    bool trianglesOnly;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as FormatCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.extension; }

// The flags follow the field order: vertex colours, texture coordinates, material colours,
// textures, triangles only. A format that becomes writable needs a row here, or
// EveryWritableExtensionHasACase fails.
const FormatCase formatCases[] = {
    {"obj", true, true, true, true, false},
    {"ply", true, true, false, false, false},
    {"off", true, true, false, false, false},
    // A COLLADA material's diffuse term is a colour or a texture: the textured
    // quad keeps its texture (tests/collada), not its colour.
    {"dae", true, true, false, false, false},
    // A triangle takes a texture or colours, so the textured quad loses its
    // colours; texture coordinates exist only under a texture.
    {"3mf", false, false, true, true, true},
    {"stl", false, false, false, false, true},
    {"assbin", true, true, true, true, false},
    {"fbx", true, true, true, true, false},
    {"gltf", true, true, true, true, false},
    {"glb", true, true, true, true, false},
};

// Channels are 0 or 1, so storing them in eight bits loses nothing, and no colour occurs in both
// arrays: a lost mesh shows up as missing keys.
const glm::vec4 quadColors[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
const glm::vec4 triangleColors[] = {{1, 1, 0, 1}, {0, 1, 1, 1}, {1, 0, 1, 1}};
const glm::vec2 quadTexCoords[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
// These make a vertical flip visible. Replacing v by 1 - v turns the quad's corners into the same
// set of corners, but turns (0.75, 0.25) into (0.75, 0.75), which is not in the expected set.
const glm::vec2 triangleTexCoords[] = {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}};
// The two diffuse colours lie far further apart than the tolerance in findByDiffuse, so a colour
// is enough to tell the materials apart even if a format changes their names.
const glm::vec3 quadDiffuse{0.2f, 0.4f, 0.6f};
const glm::vec3 triangleDiffuse{0.9f, 0.1f, 0.1f};

// A root group with a textured quad under a transform (moved by 10 along x,
// scaled by 2) and an untextured triangle directly under the root.
NodePtr buildScene(const fs::path& texturePath, const std::vector<unsigned char>& embeddedTexture = {})
{
    // The reference pointer holds the tree while it is being built. release() at the end hands the
    // root to the caller, and the callers here put it straight into a NodeRefPtr.
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());

    MaterialPtr quadMaterial = Material::create();
    quadMaterial->name = "painted";
    quadMaterial->diffuse = glm::vec4(quadDiffuse, 1.0f);
    // A caller gives either a path or image bytes. With neither, as in buildScene({}), the
    // material keeps an empty path and no data, so the scene refers to no image.
    quadMaterial->diffuseTexture.path = texturePath.string();
    if (!embeddedTexture.empty()) {
        quadMaterial->diffuseTexture.data.assign(embeddedTexture.begin(), embeddedTexture.end());
        quadMaterial->diffuseTexture.mimeType = "image/png";
    }
    GeometryPtr quad = Geometry::create();
    quad->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad->editNormals().assign(4, glm::vec3(0, 0, 1));
    quad->editColors().assign(std::begin(quadColors), std::end(quadColors));
    quad->editTexCoords().assign(std::begin(quadTexCoords), std::end(quadTexCoords));
    // Two triangles sharing the edge 0-2. Together with the separate triangle they give the count
    // of 3 that the tests expect.
    quad->editIndices() = {0, 1, 2, 0, 2, 3};
    quad->setMaterial(quadMaterial);
    NodePtr quadNode = Node::create();
    quadNode->setCore(quad);

    TransformPtr move = Transform::create();
    // The scale acts first and the move second: corner (1, 1, 0) becomes (2, 2, 0) and then (12,
    // 2, 0), the maximum the tests look for. In the other order x would come out as (1 + 10) * 2 =
    // 22.
    move->setMatrix(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(10, 0, 0)), glm::vec3(2.0f)));
    NodePtr moved = Node::create();
    moved->setName("moved");
    moved->setCore(move);
    moved->addChild(quadNode);
    root->addChild(moved);

    MaterialPtr triangleMaterial = Material::create();
    triangleMaterial->name = "plain";
    triangleMaterial->diffuse = glm::vec4(triangleDiffuse, 1.0f);
    GeometryPtr triangle = Geometry::create();
    // At z = -1 this is the only mesh that reaches the expected minimum, both in z and at x = 0,
    // while the quad alone reaches x = 12. Losing or misplacing either one therefore changes the
    // bounds. Unlike the quad, this mesh is given no index list.
    triangle->editPositions() = {{0, 0, -1}, {1, 0, -1}, {0, 1, -1}};
    triangle->editNormals().assign(3, glm::vec3(0, 0, 1));
    triangle->editColors().assign(std::begin(triangleColors), std::end(triangleColors));
    triangle->editTexCoords().assign(std::begin(triangleTexCoords), std::end(triangleTexCoords));
    triangle->setMaterial(triangleMaterial);
    NodePtr triangleNode = Node::create();
    triangleNode->setCore(triangle);
    root->addChild(triangleNode);
    return root.release();
}

// Rounds each channel to the nearest hundredth, so that small storage errors still give equal
// keys: 0.998 becomes int(100.3) = 100, the same as 1.0. Alpha is left out, so a change in it goes
// unnoticed. The rounding is meant for values that are not negative.
std::string key(const glm::vec4& c) { return std::to_string(int(c.r * 100 + 0.5f)) + "," + std::to_string(int(c.g * 100 + 0.5f)) + "," + std::to_string(int(c.b * 100 + 0.5f)); }
std::string key(const glm::vec2& t) { return std::to_string(int(t.x * 100 + 0.5f)) + "," + std::to_string(int(t.y * 100 + 0.5f)); }

// Collects the keys of both meshes in one set, because gather also merges all meshes it finds. As
// a set it ignores order and repeats, so a writer may split, reorder or duplicate vertices without
// failing the comparison.
template <class T, size_t N, size_t M>
std::set<std::string> keysOf(const T (&first)[N], const T (&second)[M])
{
    std::set<std::string> keys;
    for (const T& item : first)
        keys.insert(key(item));
    for (const T& item : second)
        keys.insert(key(item));
    return keys;
}

// The materials are plain pointers that keep nothing alive. The scene handed to gather must
// outlive this result.
struct ReadBack {
    std::set<std::string> colors, texCoords;
    std::vector<const Material*> materials;
};

// Visits the nodes and merges the attributes of their geometries. The matrix is not needed, since
// colours and texture coordinates don't depend on placement.
ReadBack gather(const NodePtr& root)
{
    ReadBack out;
    std::set<const Material*> seen;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull())
            return;
        for (const glm::vec4& c : geometry->getColors())
            out.colors.insert(key(c));
        for (const glm::vec2& t : geometry->getTexCoords())
            out.texCoords.insert(key(t));
        MaterialPtr material = geometry->getMaterial();
        // insert().second is true only the first time a pointer is seen, so a material shared by
        // several meshes is listed once, in the order of traversal.
        if (!material.isNull() && seen.insert(material.getCPtr()).second)
            out.materials.push_back(material.getCPtr());
    });
    return out;
}

// Returns the first material whose red, green and blue are each within 0.01 of the wanted colour,
// or null if there is none. Rounding to eight bits fits in that: 0.1 stored as 26/255 is 0.102,
// off by 0.002. Alpha is ignored.
const Material* findByDiffuse(const std::vector<const Material*>& materials, const glm::vec3& diffuse)
{
    for (const Material* m : materials)
        if (glm::all(glm::lessThan(glm::abs(glm::vec3(m->diffuse) - diffuse), glm::vec3(0.01f))))
            return m;
    return nullptr;
}

class SceneRoundTrip : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so the library is initialised
    // before a test creates nodes.
    static void SetUpTestSuite() { osgInit(0, nullptr); }
};

}  // namespace

// Checks one direction only: a writable extension must have a row. A row whose format this build
// can't write is allowed, and the round-trip test skips it.
TEST_F(SceneRoundTrip, EveryWritableExtensionHasACase)
{
    for (const std::string& extension : SceneFileHandler::the().getWritableExtensions()) {
        bool found = std::any_of(std::begin(formatCases), std::end(formatCases),
                                 [&](const FormatCase& c) { return extension == c.extension; });
        EXPECT_TRUE(found) << "no round-trip case for ." << extension;
    }
}

// A format and whether the scene's texture is embedded or a file of its own.
class FormatCarries : public ::testing::TestWithParam<std::tuple<FormatCase, bool>> {
protected:
    static void SetUpTestSuite() { osgInit(0, nullptr); }
};

TEST_P(FormatCarries, ThroughARoundTrip)
{
    const auto& [format, embedded] = GetParam();
    const FormatEntry* entry = findFormat(std::string("scene.") + format.extension);
    // Which formats exist depends on the build, so a format that can't go both ways is skipped
    // rather than failed.
    if (!entry || !entry->write || !entry->read)
        GTEST_SKIP() << "." << format.extension << " is not both written and read in this build";
    // Source and output are separate folders so that a texture found beside the output must have
    // been copied there by the writer.
    iotest::ScratchFolder source(std::string("source-") + format.extension);
    iotest::ScratchFolder output(std::string("output-") + format.extension);
    std::vector<unsigned char> png = iotest::tinyPng();
    iotest::writeFile(source / "checker.png", std::string(png.begin(), png.end()));

    NodeRefPtr scene(embedded ? buildScene({}, png) : buildScene(source / "checker.png"));
    fs::path file = output / (std::string("scene.") + format.extension);
    ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str()))
        << SceneFileHandler::the().getLastError();
    // A write that succeeds must also leave the error text empty, so a message from an earlier
    // call or a passing problem counts as a failure.
    EXPECT_EQ(SceneFileHandler::the().getLastError(), "");
    // A name with a leading dot is taken as a leftover of the writing step, which should end with
    // only finished files in the folder.
    for (const auto& entry : fs::directory_iterator(output.path()))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary file left: " << entry.path();

    NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
    SceneStatistics stats = computeSceneStatistics(back);
    EXPECT_EQ(stats.triangles, 3u);
    // The box runs from (0, 0, -1) to (12, 2, 0): the triangle gives the minimum and the scaled,
    // moved quad the maximum. It holds whether the format keeps the transform as a node or applies
    // it to the vertices.
    EXPECT_NEAR(stats.bounds.min.x, 0.0f, 1e-4f);
    EXPECT_NEAR(stats.bounds.min.y, 0.0f, 1e-4f);
    EXPECT_NEAR(stats.bounds.min.z, -1.0f, 1e-4f);
    EXPECT_NEAR(stats.bounds.max.x, 12.0f, 1e-4f);
    EXPECT_NEAR(stats.bounds.max.y, 2.0f, 1e-4f);
    EXPECT_NEAR(stats.bounds.max.z, 0.0f, 1e-4f);

    ReadBack got = gather(back);
    // The sets must be equal, so an invented colour, such as a default white turned grey, fails
    // just as a lost one does.
    if (format.vertexColors) {
        EXPECT_EQ(got.colors, keysOf(quadColors, triangleColors));
    }
    if (format.texCoords) {
        EXPECT_EQ(got.texCoords, keysOf(quadTexCoords, triangleTexCoords));
    }
    if (format.materialColors) {
        EXPECT_NE(findByDiffuse(got.materials, quadDiffuse), nullptr);
        EXPECT_NE(findByDiffuse(got.materials, triangleDiffuse), nullptr);
    }
    if (format.textures) {
        const Material* painted = findByDiffuse(got.materials, quadDiffuse);
        // An assertion rather than an expectation, because the lines below dereference the
        // pointer.
        ASSERT_NE(painted, nullptr);
        const TextureImage& texture = painted->diffuseTexture;
        ASSERT_FALSE(texture.isEmpty());
        // The branch follows what was read back, not the embedded parameter, so a format may turn
        // a texture file into embedded data or the reverse as long as the bytes stay the same.
        if (!texture.isEmbedded()) {
            // Copied beside the output, not referring back to the source folder.
            EXPECT_EQ(fs::path(texture.path).parent_path(), output.path());
            EXPECT_EQ(iotest::readFile(texture.path), std::string(png.begin(), png.end()));
        } else {
            EXPECT_EQ(texture.data, png);
        }
        // The texture must not spread to the other material.
        const Material* plain = findByDiffuse(got.materials, triangleDiffuse);
        ASSERT_NE(plain, nullptr);
        EXPECT_TRUE(plain->diffuseTexture.isEmpty());
    }
}

// Combines the ten rows with both texture kinds into twenty cases. The names come out like
// objTextureFile and objEmbeddedTexture; GoogleTest needs them to be unique.
INSTANTIATE_TEST_SUITE_P(SceneRoundTrip, FormatCarries,
                         ::testing::Combine(::testing::ValuesIn(formatCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).extension) +
                                    (std::get<1>(info.param) ? "EmbeddedTexture" : "TextureFile");
                         });

TEST_F(SceneRoundTrip, AFailedWriteLeavesTheExistingFileAsItWas)
{
    const std::string original = "the file that was here before\n";
    for (const std::string& extension : SceneFileHandler::the().getWritableExtensions()) {
        SCOPED_TRACE(extension);
        iotest::ScratchFolder folder("keep-" + extension);
        fs::path file = folder / ("scene." + extension);
        iotest::writeFile(file, original);
        // Both files are written before the size limit exists, and by the parent, so the limit can
        // only hit the output of the writer.
        std::vector<unsigned char> png = iotest::tinyPng();
        iotest::writeFile(folder / "checker.png", std::string(png.begin(), png.end()));

        // A file size limit makes the write fail part of the way through.
        std::string answer = iotest::inLimitedChild(size_t(8) << 30, [&] {
            // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is
            // ignored, the write call fails with an error instead, and the writer can report it as
            // "file too large".
            std::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit are both 64 bytes. The limit belongs to the process that sets
            // it, which is why it is set in the child: the parent must still be able to write
            // files for the next extension.
            rlimit small{64, 64};
            setrlimit(RLIMIT_FSIZE, &small);
            NodeRefPtr scene(buildScene(folder / "checker.png"));
            bool written = SceneFileHandler::the().write(scene, file.c_str());
            return written ? std::string("written") : SceneFileHandler::the().getLastError();
        });
        // The answer also tells a wrong success ("written") from a failure with a different
        // message, since both arrive as text.
        EXPECT_EQ(answer, "Cannot write \"" + file.string() + "\": file too large.");
        EXPECT_EQ(iotest::readFile(file), original);
        size_t entries = static_cast<size_t>(std::distance(fs::directory_iterator(folder.path()), {}));
        EXPECT_EQ(entries, 2u) << "only the old file and the texture may remain";
    }
}

// Writers of large scenes make their text on many threads and write it
// from whichever thread finished the piece next in line: a failure deep
// into the file, on one of those threads, must still fail the write and
// leave the file that was there.
TEST(SceneRoundTripLarge, AWriteThatFailsDeepIntoManyObjectsLeavesTheExistingFile)
{
    const std::string original = "the file that was here before\n";
    // For gltf the single-entry check below also covers companion files: none may be left behind
    // when the scene fails.
    for (const char* extension : {"obj", "glb", "gltf"}) {
        SCOPED_TRACE(extension);
        iotest::ScratchFolder folder(std::string("keep-large-") + extension);
        fs::path file = folder / (std::string("scene.") + extension);
        iotest::writeFile(file, original);
        std::string answer = iotest::inLimitedChild(size_t(8) << 30, [&] {
            NodeRefPtr scene(Node::create());
            scene->setCore(Group::create());
            // One geometry is shared by all 60000 transforms, which keeps the scene cheap to build
            // while the writer still has that many objects to handle.
            GeometryPtr triangle = Geometry::create();
            triangle->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
            triangle->editNormals().assign(3, glm::vec3(0, 0, 1));
            for (int i = 0; i < 60000; ++i) {
                TransformPtr place = Transform::create();
                // Lays the copies out in rows of 300: i = 299 goes to (299, 0), i = 300 to (0, 1)
                // and the last, 59999, to (299, 199).
                place->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(float(i % 300), float(i / 300), 0)));
                NodePtr placed = Node::create();
                placed->setCore(place);
                NodePtr mesh = Node::create();
                mesh->setCore(triangle);
                placed->addChild(mesh);
                scene->addChild(placed);
            }
            std::signal(SIGXFSZ, SIG_IGN);
            // One MiB, or about 17 bytes for each of the 60000 objects, so the limit is met after
            // much of the output has been written and not at its start.
            rlimit limit{size_t(1) << 20, size_t(1) << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            bool written = SceneFileHandler::the().write(scene, file.c_str());
            return written ? std::string("written") : SceneFileHandler::the().getLastError();
        });
        EXPECT_EQ(answer, "Cannot write \"" + file.string() + "\": file too large.");
        EXPECT_EQ(iotest::readFile(file), original);
        EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder.path()), {})), 1u)
            << "only the old file may remain";
    }
}

// Through Assimp's exporters and over its test models.
#if SCENE_WITH_ASSIMP
TEST_F(SceneRoundTrip, AnEmptySceneIsRefusedWithoutTouchingTheFile)
{
    iotest::ScratchFolder folder("empty-scene");
    fs::path file = folder / "scene.assbin";
    // The old content is the witness: the refusal has to come before anything replaces the file.
    iotest::writeFile(file, "old");
    NodeRefPtr empty(Node::create());
    empty->setCore(GroupBase::create());
    EXPECT_FALSE(SceneFileHandler::the().write(empty, file.c_str()));
    EXPECT_EQ(SceneFileHandler::the().getLastError(),
              "Cannot write \"" + file.string() + "\": the scene holds no geometry that Assimp binary files can carry.");
    EXPECT_EQ(iotest::readFile(file), "old");
}

// The ASCII PLY exporter takes the vertex layout of the whole file from its
// meshes; a mesh without colours used to shift every row after it.
TEST_F(SceneRoundTrip, AssimpPlyKeepsRowsAlignedWhenOnlySomeMeshesHaveColours)
{
    iotest::ScratchFolder folder("ply-partial-colours");
    NodeRefPtr scene(buildScene({}));
    // Strip the colours of the quad only.
    traverseWithMatrix(scene, [](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        // The quad is recognised by its four positions; the triangle has three. The scene is
        // changed in place, before it is written.
        if (!geometry.isNull() && geometry->getPositions().size() == 4)
            geometry->editColors().clear();
    });
    fs::path file = folder / "scene.ply";
    {
        // The block commits and then ends the target's life before the file is read back.
        WriteTarget target(file);
        writeWithAssimpInProcess(scene, target, assimpexport::plyAscii);
        target.commit();
    }
    NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
    SceneStatistics stats = computeSceneStatistics(back);
    EXPECT_EQ(stats.triangles, 3u);
    // A shifted row would put colour or normal numbers into positions, so the bounds reveal it: x
    // = 12 comes from the quad and z = -1 from the triangle.
    EXPECT_NEAR(stats.bounds.max.x, 12.0f, 1e-4f);
    EXPECT_NEAR(stats.bounds.min.z, -1.0f, 1e-4f);
    ReadBack got = gather(back);
    // Only the triangle's colours are required. The quad has none, and whatever the file holds in
    // their place is left open.
    for (const glm::vec4& c : triangleColors)
        EXPECT_EQ(got.colors.count(key(c)), 1u) << key(c);
}

// The Assimp exporters that passed the sweep, called directly: the table
// offers them where no native writer has taken the extension.
TEST_F(SceneRoundTrip, AssimpWritersThatPassedTheSweepKeepGeometry)
{
    const AssimpExportRules* offered[] = {&assimpexport::obj, &assimpexport::plyAscii, &assimpexport::stlBinary,
                                          &assimpexport::assbin, &assimpexport::fbxAsciiBaked};
    // Runs parallel to the array above: entry i names the file that rule set i writes, and the
    // extension decides which reader loads it. Both arrays must grow together.
    const char* extensions[] = {"obj", "ply", "stl", "assbin", "fbx"};
    for (size_t i = 0; i < std::size(offered); ++i) {
        SCOPED_TRACE(offered[i]->exporterId);
        iotest::ScratchFolder folder(std::string("assimp-") + offered[i]->exporterId);
        NodeRefPtr scene(buildScene({}));
        fs::path file = folder / (std::string("scene.") + extensions[i]);
        {
            WriteTarget target(file);
            writeWithAssimpInProcess(scene, target, *offered[i]);
            target.commit();
        }
        NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
        ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
        SceneStatistics stats = computeSceneStatistics(back);
        EXPECT_EQ(stats.triangles, 3u);
        EXPECT_NEAR(stats.bounds.max.x, 12.0f, 1e-4f);
        EXPECT_NEAR(stats.bounds.max.y, 2.0f, 1e-4f);
        EXPECT_NEAR(stats.bounds.min.z, -1.0f, 1e-4f);
    }
}

// The order matters here: write, check that the material file is not yet there, then commit. The
// output goes to a subfolder, so checker.png appearing in it proves a copy and not the source
// image.
TEST_F(SceneRoundTrip, ObjMaterialFileGoesBesideTheSceneUnderItsName)
{
    iotest::ScratchFolder folder("obj-companions");
    std::vector<unsigned char> png = iotest::tinyPng();
    iotest::writeFile(folder / "checker.png", std::string(png.begin(), png.end()));
    NodeRefPtr scene(buildScene(folder / "checker.png"));
    fs::path out = folder / "out";
    fs::create_directories(out);
    {
        WriteTarget target(out / "model.obj");
        writeWithAssimpInProcess(scene, target, assimpexport::obj);
        EXPECT_FALSE(fs::exists(out / "model.mtl")) << "a companion appeared before the commit";
        target.commit();
    }
    std::string obj = iotest::readFile(out / "model.obj");
    EXPECT_NE(obj.find("mtllib model.mtl"), std::string::npos);
    std::string mtl = iotest::readFile(out / "model.mtl");
    // The name must follow map_Kd directly, so a reference that includes a folder, which would
    // break when the files are moved together, does not match.
    EXPECT_NE(mtl.find("map_Kd checker.png"), std::string::npos) << mtl;
    EXPECT_EQ(iotest::readFile(out / "checker.png"), std::string(png.begin(), png.end()));
}

namespace {

// Primitives counted per instance: a writer that flattens the hierarchy
// copies a shared mesh once for each node that shows it.
struct InstanceCounts {
    size_t triangles = 0, lines = 0, points = 0;
    BoxVolume bounds;
};

// Drawing a point twice shows nothing more, so point lists count distinct positions.
size_t distinctPoints(const Geometry& geometry, const glm::mat4& toWorld)
{
    std::set<std::tuple<float, float, float>> seen;
    for (size_t i = 0; i < geometry.getIndexCount(); ++i) {
        glm::vec3 p(toWorld * glm::vec4(geometry.getPositions()[geometry.getIndex(i)], 1.0f));
        seen.emplace(p.x, p.y, p.z);
    }
    return seen.size();
}

// Adds up primitives at each visited node, so a triangle mesh of 10 shown by three nodes counts as
// 30, the same as three separate copies after flattening. Whatever is neither points nor triangles
// is counted as lines.
InstanceCounts countInstances(const NodePtr& root)
{
    InstanceCounts counts;
    counts.bounds = computeSceneStatistics(root).bounds;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull())
            return;
        if (geometry->getType() == PrimitiveType::Points)
            counts.points += distinctPoints(*geometry, toWorld);
        else
            (geometry->getType() == PrimitiveType::Triangles ? counts.triangles : counts.lines) +=
                geometry->getPrimitiveCount();
    });
    return counts;
}

std::string describe(const InstanceCounts& c)
{
    char text[256];
    // snprintf cuts the text at the buffer's size and still ends it with a null, so long numbers
    // can shorten the message but not overrun it.
    std::snprintf(text, sizeof text, "%zu triangles, %zu lines, %zu points, box (%g %g %g)-(%g %g %g)", c.triangles,
                  c.lines, c.points, c.bounds.min.x, c.bounds.min.y, c.bounds.min.z, c.bounds.max.x,
                  c.bounds.max.y, c.bounds.max.z);
    return text;
}

}  // namespace

// A part of the round-trip sweep over assimp-testmodels (tools/assimp-sweep
// runs all of it): each model through each writable extension in a child
// process, so an exporter that aborts fails the case instead of the run.
TEST_F(SceneRoundTrip, TestModelsKeepTheirGeometryThroughEveryWriter)
{
    const fs::path models = ASSIMP_MODELS_DIR;
    const char* folders[] = {"OBJ", "FBX", "Collada", "3DS", "PLY", "STL", "X", "AC", "MD2", "glTF2/BoxTextured-glTF"};
    std::vector<std::string> writable = SceneFileHandler::the().getWritableExtensions();
    iotest::ScratchFolder scratch("test-models");
    size_t compared = 0;
    for (const char* folder : folders) {
        // Looks only at files directly in the folder. A missing folder makes the iterator throw,
        // which fails the test instead of passing over the models.
        for (const auto& entry : fs::directory_iterator(models / folder)) {
            std::string file = entry.path().string();
            if (!entry.is_regular_file() || !findFormat(entry.path()))
                continue;
            NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
            // Models that can't be read or hold nothing to draw are left out, because this test
            // judges writers by comparing with what the reader delivered.
            if (root.isNull())
                continue;
            InstanceCounts before = countInstances(root);
            if (before.triangles + before.lines + before.points == 0)
                continue;
            for (const FormatCase& format : formatCases) {
                if (std::find(writable.begin(), writable.end(), format.extension) == writable.end())
                    continue;
                // Lines and points alone are nothing a triangles-only format can hold.
                if (format.trianglesOnly && before.triangles == 0)
                    continue;
                // Only the stem is kept, so two models such as box.obj and box.ply share an output
                // name. Emptying the scratch folder after each case keeps a leftover from being
                // read as a new result.
                fs::path written = scratch / (entry.path().stem().string() + "." + format.extension);
                std::string answer = iotest::inLimitedChild(size_t(4) << 30, [&]() -> std::string {
                    if (!SceneFileHandler::the().write(root, written.c_str()))
                        return SceneFileHandler::the().getLastError();
                    NodeRefPtr back(SceneFileHandler::the().read(written.c_str()));
                    if (back.isNull())
                        return SceneFileHandler::the().getLastError();
                    InstanceCounts after = countInstances(back);
                    // For a triangles-only format the triangles must match and the rest is
                    // ignored.
                    bool same = after.triangles == before.triangles &&
                                (format.trianglesOnly ||
                                 (after.lines == before.lines && after.points == before.points));
                    // Lines and points stretch the original box but are not written to a
                    // triangles-only format. With triangles up to x = 1 and a line to x = 5, the
                    // box would shrink although no triangle was lost, so bounds are compared only
                    // when there is nothing of that kind.
                    bool comparableBounds = !format.trianglesOnly || before.lines + before.points == 0;
                    if (same && (!comparableBounds || sameBounds(before.bounds, after.bounds)))
                        return "kept";
                    return "wrote " + describe(before) + ", read back " + describe(after);
                });
                EXPECT_EQ(answer, "kept") << file << " as ." << format.extension;
                ++compared;
                std::error_code ignored;
                // The error-code overload keeps a failed removal from throwing and ending the
                // sweep.
                for (const auto& f : fs::directory_iterator(scratch.path()))
                    fs::remove_all(f.path(), ignored);
            }
        }
    }
    // Guards against a sweep that passes because it found next to nothing to compare. Failed cases
    // count too, since this measures coverage and not success.
    EXPECT_GT(compared, 50u);
}

// This Assimp's 3DS exporter asserts (aborts) on meshes whose vertices do not
// fit 16-bit indices; the rule keeps such meshes away from it.
TEST_F(SceneRoundTrip, MeshesTooLargeForAnExporterAreRefusedBeforeItRuns)
{
    iotest::ScratchFolder folder("too-large");
    std::string answer = iotest::inLimitedChild(size_t(8) << 30, [&]() -> std::string {
        NodeRefPtr root(Node::create());
        root->setCore(GroupBase::create());
        GeometryPtr grid = Geometry::create();
        auto& positions = grid->editPositions();
        // 70000 vertices in rows of 300, above the 65535 that the expected message names.
        for (int i = 0; i < 70000; ++i)
            positions.emplace_back(float(i % 300), float(i / 300), 0.0f);
        auto& indices = grid->editIndices();
        // The bound keeps the largest index, i + 300, inside the list: the last i is 69698, giving
        // 69998. Since i is even and a row has 300 vertices, i and i + 1 lie in the same row.
        for (UInt32 i = 0; i + 301 < 70000; i += 2)
            indices.insert(indices.end(), {i, i + 1, i + 300});
        NodePtr child = Node::create();
        child->setCore(grid);
        root->addChild(child);
        for (const AssimpExportRules* rules : {&assimpexport::threeDs, &assimpexport::threeDsBaked}) {
            try {
                // The target is never committed here, so no big.3ds may exist afterwards, which
                // the parent checks.
                WriteTarget target(folder / "big.3ds");
                writeWithAssimpInProcess(root, target, *rules);
                return "written";
            } catch (const UnsupportedSceneError& error) {
                // Another message is returned as the answer, so the parent's failure shows it.
                // "refused" is reached only if both rule sets throw the expected text.
                if (std::string(error.what()) != "3DS files hold at most 65535 vertices per mesh, and a mesh here has 70000")
                    return error.what();
            }
        }
        return "refused";
    });
    EXPECT_EQ(answer, "refused");
    EXPECT_FALSE(fs::exists(folder / "big.3ds"));
}

// Faults of this Assimp's exporters that decide what the format table leaves
// out or works around. Each case checks that the fault is still there, so a
// fixed Assimp shows up here as a failure and the workaround can go.
TEST_F(SceneRoundTrip, AssimpExporterFaultsThatShapeTheTable)
{
    // A rule set made for this test alone; the members not named keep their default values.
    constexpr AssimpExportRules threeMfThroughIoSystem{.exporterId = "3mf", .formatName = "3MF", .trianglesOnly = true};
    const struct {
        const char* what;
        const AssimpExportRules* rules;
        const char* extension;
        // The child returns at the first check that fails, in the order write, read, bounds,
        // material. "material" therefore means that the bounds held, while "bounds" says nothing
        // about materials. Vertex colours are not compared, so the binary PLY row is recognised by
        // its bounds.
        const char* outcome;  // the one that shows the fault (or that a workaround holds)
        bool rotated;       // the scene under a rotation
    } cases[] = {
        {"binary FBX cannot be read back", &assimpexport::fbxBinary, "fbx", "unreadable", false},
        {"ASCII FBX turns rotated nodes wrongly unless baked", &assimpexport::fbxAscii, "fbx", "bounds", true},
        {"baked, it keeps them where they were", &assimpexport::fbxAsciiBaked, "fbx", "kept", true},
        {"DirectX drops materials", &assimpexport::directX, "x", "material", false},
        {"3MF bypasses the IO system", &threeMfThroughIoSystem, "3mf", "write failed", false},
        {"3MF drops material colours", &assimpexport::threeMfBaked, "3mf", "material", false},
        {"3DS moves geometry even when baked", &assimpexport::threeDsBaked, "3ds", "bounds", false},
        {"binary PLY corrupts vertex colours", &assimpexport::plyBinary, "ply", "bounds", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        iotest::ScratchFolder folder(std::string("fault-") + c.rules->exporterId);
        std::string outcome = iotest::inLimitedChild(size_t(8) << 30, [&]() -> std::string {
            NodeRefPtr scene(buildScene({}));
            if (c.rotated) {
                TransformPtr turn = Transform::create();
                // Half a radian about x, which tilts the scene off the axes: the triangle's corner
                // (0, 0, -1) moves to about (0, 0.48, -0.88), so a wrongly turned node changes the
                // box.
                turn->setMatrix(glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(1, 0, 0)));
                NodeRefPtr turned(Node::create());
                turned->setCore(turn);
                turned->addChild(scene);
                scene = turned;
            }
            // Taken after the optional rotation, so the expected box belongs to the scene that is
            // really written.
            const BoxVolume expected = computeSceneStatistics(scene).bounds;
            fs::path file = folder / (std::string("scene.") + c.extension);
            try {
                WriteTarget target(file);
                writeWithAssimpInProcess(scene, target, *c.rules);
                target.commit();
            } catch (const std::exception&) {
                return "write failed";
            }
            NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
            if (back.isNull())
                return "unreadable";
            SceneStatistics stats = computeSceneStatistics(back);
            if (!sameBounds(stats.bounds, expected))
                return "bounds";
            ReadBack got = gather(back);
            // Both colours must be found, so an exporter that keeps one material and drops the
            // other still counts as losing them.
            if (!findByDiffuse(got.materials, quadDiffuse) || !findByDiffuse(got.materials, triangleDiffuse))
                return "material";
            return "kept";
        });
        EXPECT_EQ(outcome, c.outcome);
    }
}
#endif
