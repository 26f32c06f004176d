/*
 * Reads Assimp's own test models and checks the scene graphs that come out of them. Some tests go
 * through SceneFileHandler, which chooses the reader and keeps the last error, and others call
 * readWithAssimp directly with a ReadProgress of their own. Most then walk the tree with
 * traverseWithMatrix and count what they find in the node cores. Such counts are also checked to
 * be above zero, because a check made inside the walk passes silently when no node reaches it.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/assimp/AssimpReader.h"

#include "IoTestSupport.h"

#include <assimp/cimport.h>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace osg;
namespace fs = std::filesystem;

namespace {

const fs::path models = ASSIMP_MODELS_DIR;

class AssimpReader : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one initialised scene graph
    // library.
    static void SetUpTestSuite() { osgInit(0, nullptr); }
};

// Assimp's own count: triangles of the distinct meshes the node tree reaches.
size_t assimpTriangles(const aiScene& scene)
{
    // A set of mesh indices, so a mesh that several nodes refer to is counted once.
    std::set<unsigned> meshes;
    // An explicit stack in place of recursion, so deep node trees cost heap rather than call
    // stack.
    std::vector<const aiNode*> pending{scene.mRootNode};
    while (!pending.empty()) {
        const aiNode* node = pending.back();
        pending.pop_back();
        // Child pointers can be null in scenes loaded without validation.
        if (!node)
            continue;
        for (unsigned i = 0; i < node->mNumMeshes; ++i)
            meshes.insert(node->mMeshes[i]);
        for (unsigned i = 0; i < node->mNumChildren; ++i)
            pending.push_back(node->mChildren[i]);
    }
    size_t triangles = 0;
    for (unsigned m : meshes) {
        if (m >= scene.mNumMeshes || !scene.mMeshes[m])
            continue;
        // Triangulation leaves points and lines alone, as faces of one or two indices, so the
        // faces with exactly three are picked out.
        for (unsigned f = 0; f < scene.mMeshes[m]->mNumFaces; ++f)
            triangles += scene.mMeshes[m]->mFaces[f].mNumIndices == 3;
    }
    return triangles;
}

// At namespace scope because the progress callback is a lambda that captures nothing.
std::vector<UInt32> progressSeen;

}  // namespace

TEST_F(AssimpReader, TriangleCountsAgreeWithAssimpOnTheTestModels)
{
    // Counts the files really compared. Files that either side cannot read are skipped, so without
    // the check at the end a reader that refused everything would pass.
    size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        if (!entry.is_regular_file())
            continue;
        const FormatEntry* format = findFormat(entry.path());
        if (!format || !format->read)
            continue;
        std::string file = entry.path().string();
        NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
        if (root.isNull())
            continue;
        // Without the pyramids Assimp makes for the nodes (lights, cameras)
        // of a scene without meshes, as our reader reads all but motion capture.
        std::string extension = lowerCaseExtension(entry.path());
        aiPropertyStore* properties = aiCreatePropertyStore();
        // The value is 1, meaning no skeleton pyramids, for every extension but .bvh and .csm.
        // With the pyramids on one side only, the triangle counts would differ.
        aiSetImportPropertyInteger(properties, AI_CONFIG_IMPORT_NO_SKELETON_MESHES,
                                   extension != ".bvh" && extension != ".csm");
        const aiScene* scene = aiImportFileExWithProperties(file.c_str(), aiProcess_Triangulate, nullptr, properties);
        aiReleasePropertyStore(properties);
        // Assimp reads some files (UTF-16 OBJ) as empty scenes that a native reader reads in full.
        if (!scene || scene->mNumMeshes == 0) {
            // Also reached with a null scene when the import failed, which aiReleaseImport
            // ignores.
            aiReleaseImport(scene);
            continue;
        }
        EXPECT_EQ(computeSceneStatistics(root).triangles, assimpTriangles(*scene)) << file;
        aiReleaseImport(scene);
        ++compared;
    }
    EXPECT_GT(compared, 250u);
}

TEST_F(AssimpReader, KeepsTheHierarchyAndItsTransforms)
{
    ReadProgress progress(nullptr, false);
    // Read with Assimp's defaults this file has seven "$AssimpFbx$" pivot helper nodes.
    NodeRefPtr root(readWithAssimp(models / "FBX" / "cubes_with_mirroring_and_pivot.fbx", progress));
    ASSERT_FALSE(root.isNull());
    size_t transforms = 0, helpers = 0;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        transforms += !TransformPtr::dcast(node->getCore()).isNull();
        helpers += node->getName().find("$AssimpFbx$") != std::string::npos;
    });
    // Guards the check below: a reader that threw away the whole hierarchy would have no helper
    // nodes either.
    EXPECT_GT(transforms, 0u);
    EXPECT_EQ(helpers, 0u) << "pivot helper nodes are not ours to show";
}

TEST_F(AssimpReader, SplitsMeshesByPrimitiveType)
{
    ReadProgress progress(nullptr, false);
    NodeRefPtr root(readWithAssimp(models / "OBJ" / "testmixed.obj", progress));
    ASSERT_FALSE(root.isNull());
    // Collects the distinct primitive types over all geometries. At least two must turn up, since
    // each geometry holds a single type and a mixed mesh has to become several.
    std::set<PrimitiveType> types;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull())
            types.insert(geometry->getType());
    });
    SceneStatistics stats = computeSceneStatistics(root);
    EXPECT_GT(stats.triangles, 0u);
    EXPECT_GT(stats.lines + stats.points, 0u);
    EXPECT_GE(types.size(), 2u);
}

TEST_F(AssimpReader, PointCloudsBecomePointGeometry)
{
    ReadProgress progress(nullptr, false);
    NodeRefPtr root(readWithAssimp(models / "OBJ" / "point_cloud.obj", progress));
    ASSERT_FALSE(root.isNull());
    SceneStatistics stats = computeSceneStatistics(root);
    EXPECT_GT(stats.points, 0u);
    EXPECT_EQ(stats.triangles, 0u);
}

TEST_F(AssimpReader, NullChildNodesNeitherCrashTheReaderNorTheWriters)
{
    // These load with null child nodes when validation is off, and every
    // exporter handed such a scene crashes; ours never sees the nulls.
    iotest::ScratchFolder folder("null-children");
    for (const char* name : {"RAW/WithColor.raw", "RAW/WithTexture.raw", "OpenGEX/empty_camera.ogex"}) {
        SCOPED_TRACE(name);
        std::string file = (models / name).string();
        ASSERT_TRUE(fs::exists(file));
        NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
        // Two outcomes are accepted: a refusal that leaves an error message, or a scene with
        // triangles that every writable format must then be able to store.
        if (root.isNull()) {
            EXPECT_NE(SceneFileHandler::the().getLastError(), "");
            continue;
        }
        EXPECT_GT(computeSceneStatistics(root).triangles, 0u);
        for (const std::string& extension : SceneFileHandler::the().getWritableExtensions()) {
            std::string out = (folder / ("out." + extension)).string();
            // The limit is 4 GiB; the cast matters because 4 << 30 does not fit an int. Success
            // and failure both come back as a string, so a failing format shows the handler's own
            // message.
            std::string answer = iotest::inLimitedChild(size_t(4) << 30, [&] {
                return SceneFileHandler::the().write(root, out.c_str()) ? std::string("written")
                                                                         : SceneFileHandler::the().getLastError();
            });
            EXPECT_EQ(answer, "written") << extension;
        }
    }
}

TEST_F(AssimpReader, EmbeddedTexturesBecomeImageBytes)
{
    // Binary glTF refers to its images as "*N"; FBX names them by file name.
    for (const char* name : {"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", "FBX/embedded_ascii/box.FBX"}) {
        SCOPED_TRACE(name);
        fs::path file = models / name;
        // A model that is not there is passed over, not counted as a failure.
        if (!fs::exists(file))
            continue;
        ReadProgress progress(nullptr, false);
        NodeRefPtr root(readWithAssimp(file, progress));
        ASSERT_FALSE(root.isNull());
        size_t embedded = 0;
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            // The material is tested for null before its texture is looked at, as geometry may
            // have none.
            if (!geometry.isNull() && !geometry->getMaterial().isNull() &&
                geometry->getMaterial()->diffuseTexture.isEmbedded())
                ++embedded;
        });
        EXPECT_GT(embedded, 0u);
    }
}

TEST_F(AssimpReader, RawEmbeddedTexelsBecomeAPng)
{
    // Half-Life models carry their skins as uncompressed texels.
    ReadProgress progress(nullptr, false);
    NodeRefPtr root(readWithAssimp(models / "MDL" / "MDL (HL1)" / "man.mdl", progress));
    ASSERT_FALSE(root.isNull());
    size_t pngs = 0;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry->getMaterial().isNull())
            return;
        const TextureImage& texture = geometry->getMaterial()->diffuseTexture;
        if (!texture.isEmbedded())
            return;
        int width = 0, height = 0, channels = 0;
        // A failed ASSERT in here leaves only the lambda, not the test; the walk goes on with the
        // next node, and pngs is not raised for this one.
        ASSERT_EQ(texture.mimeType, "image/png");
        // Reads just the image header, which is enough to show that the bytes form a PNG with a
        // size, without decoding the texels.
        ASSERT_TRUE(stbi_info_from_memory(texture.data.data(), static_cast<int>(texture.data.size()), &width,
                                          &height, &channels));
        EXPECT_GT(width * height, 0);
        ++pngs;
    });
    EXPECT_GT(pngs, 0u);
}

TEST_F(AssimpReader, TexturePathsResolveDespiteHowTheModelWroteThem)
{
    // spider.obj's material file names its textures with case mismatches.
    ReadProgress progress(nullptr, false);
    NodeRefPtr root(readWithAssimp(models / "OBJ" / "spider.obj", progress));
    ASSERT_FALSE(root.isNull());
    size_t textured = 0, found = 0;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry->getMaterial().isNull())
            return;
        const TextureImage& texture = geometry->getMaterial()->diffuseTexture;
        if (texture.path.empty())
            return;
        ++textured;
        // The path must be absolute as well as exist; a relative one could be found merely because
        // of the directory the test runs in.
        found += fs::path(texture.path).is_absolute() && fs::is_regular_file(texture.path);
    });
    EXPECT_GT(textured, 0u);
    // Each texture path has to lead to a file, so a single unresolved name fails the test.
    EXPECT_EQ(found, textured);
}

TEST_F(AssimpReader, ReportsProgressUpToTheEnd)
{
    // The vector outlives the test, so values from an earlier run in the same process would break
    // the order check.
    progressSeen.clear();
    SceneFileHandler::the().setReadProgressCB([](UInt32 percent) { progressSeen.push_back(percent); }, false);
    std::string file = (models / "OBJ" / "spider.obj").string();
    NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
    // The callback is taken out before the first assertion, which could otherwise end the test and
    // leave it in place for the tests that follow.
    SceneFileHandler::the().setReadProgressCB(nullptr, false);
    ASSERT_FALSE(root.isNull());
    ASSERT_GE(progressSeen.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progressSeen.begin(), progressSeen.end()));
    // The first report has to lie strictly between 0 and 100: together with the final 100 it shows
    // that progress arrives during the read and not just at its end.
    EXPECT_GT(progressSeen.front(), 0u);
    EXPECT_LT(progressSeen.front(), 100u);
    EXPECT_EQ(progressSeen.back(), 100u);
}

TEST_F(AssimpReader, ParallelReadsDoNotInterfere)
{
    std::string file = (models / "OBJ" / "spider.obj").string();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and the vector never moves;
    // no lock is needed.
    std::vector<size_t> triangles(4);
    // i is captured by value, since the loop changes it while threads are already running; the
    // rest is shared by reference and stays alive until the joins.
    for (size_t i = 0; i < triangles.size(); ++i)
        threads.emplace_back([&, i] {
            ReadProgress progress(nullptr, false);
            NodeRefPtr root(readWithAssimp(file, progress));
            triangles[i] = computeSceneStatistics(root).triangles;
        });
    // All threads are joined before the results are read.
    for (std::thread& t : threads)
        t.join();
    for (size_t t : triangles)
        EXPECT_EQ(t, 1368u);
}

// LightWave maps textures by projection (spherical, cylindrical, planar)
// rather than by coordinates; the scene graph draws only coordinates, so the
// reader makes them, with the UV scaling applied.
TEST_F(AssimpReader, TexturesMappedByProjectionGetTextureCoordinates)
{
    for (const char* name : {"earth_spherical_x.lwo", "earth_cylindrical_y.lwo", "earth_planar_z.lwo",
                             "earth_cylindrical_x_scale_222_wrap_21.lwo"}) {
        SCOPED_TRACE(name);
        ReadProgress progress(nullptr, false);
        NodeRefPtr root(readWithAssimp(models / "LWO" / "LWO2" / "MappingModes" / name, progress));
        ASSERT_FALSE(root.isNull());
        size_t textured = 0;
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            // Geometry without a texture needs no coordinates and is left out; the check at the
            // end makes sure that some was textured.
            if (geometry.isNull() || geometry->getMaterial().isNull() ||
                geometry->getMaterial()->diffuseTexture.isEmpty())
                return;
            ++textured;
            // One coordinate for each position. Only the number is compared, not the values, so a
            // wrong projection with the right count would pass.
            EXPECT_EQ(geometry->getTexCoords().size(), geometry->getPositions().size());
        });
        EXPECT_GT(textured, 0u);
    }
}

// For a file without meshes Assimp can make a pyramid per node to show a
// skeleton: drawn for motion capture, whose skeleton is the whole file, and
// never invented for a scene that is just empty.
TEST_F(AssimpReader, OnlyMotionCaptureSkeletonsAreDrawn)
{
    iotest::ScratchFolder folder("skeletons");
    fs::path empty = folder / "empty.dae";
    // Two nested nodes and no geometry: enough for skeleton pyramids if they were switched on, but
    // nothing that should be drawn.
    iotest::writeFile(empty, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                             "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
                             " <asset><unit name=\"meter\" meter=\"1\"/><up_axis>Y_UP</up_axis></asset>\n"
                             " <library_visual_scenes><visual_scene id=\"scene\">\n"
                             "  <node id=\"a\" type=\"NODE\"><node id=\"b\" type=\"NODE\"/></node>\n"
                             " </visual_scene></library_visual_scenes>\n"
                             " <scene><instance_visual_scene url=\"#scene\"/></scene>\n"
                             "</COLLADA>\n");
    const struct {
        const char* name;
        fs::path file;
        bool drawn;
    } cases[] = {{"COLLADA nodes without meshes", empty, false},
                 {"BVH motion capture", models / "BVH" / "Boxing_Toes.bvh", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadProgress progress(nullptr, false);
        NodeRefPtr root(readWithAssimp(c.file, progress));
        // Both files have to load; what tells them apart is whether triangles appear, not whether
        // the read succeeds.
        ASSERT_FALSE(root.isNull());
        EXPECT_EQ(computeSceneStatistics(root).triangles > 0, c.drawn);
    }
}

// Sound files that Assimp refuses for what they are are named as using
// something unsupported, not as damaged.
TEST_F(AssimpReader, SoundFilesAssimpRefusesSayWhatTheyUse)
{
    const char* sequenceGroup = "it uses Half-Life's MDL sequence-group format, which holds only the animations of a "
                                "model kept in another file, and which this reader does not support.";
    const struct {
        fs::path file;
        const char* reason;
    } cases[] = {
        {models / "MDL" / "MDL (HL1)" / "man01.mdl", sequenceGroup},
        {models / "MDL" / "MDL (HL1)" / "duplicate_sequence_groups" / "duplicate_sequence_groups03.mdl", sequenceGroup},
    };
    for (const auto& c : cases) {
        NodeRefPtr root(SceneFileHandler::the().read(c.file.c_str()));
        EXPECT_TRUE(root.isNull());
        // The whole sentence is compared, path included, so a change of wording in the reader has
        // to be made here too.
        EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot read \"" + c.file.string() + "\": " + c.reason);
    }
}
