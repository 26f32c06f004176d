#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/SceneFileHandler.h"

#include "IoTestSupport.h"
#include "TestScenes.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace osg;
namespace fs = std::filesystem;

namespace {

class ReadEntry : public ::testing::TestWithParam<const char*> {};

// The bytes of a file handed over in memory, with its folder for the
// companion files, read the same as the file itself through the handler.
TEST_P(ReadEntry, ReadsBytesInMemoryAsTheHandlerReadsTheFile)
{
    std::string extension = GetParam();
    iotest::ScratchFolder folder(std::string("read-entry-") + GetParam());
    fs::path file = folder / ("scene." + extension);
    NodeRefPtr scene(testsupport::quadAndTriangle());
    ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();

    NodeRefPtr fromFile(SceneFileHandler::the().read(file.c_str(), nullptr));
    ASSERT_FALSE(fromFile.isNull()) << SceneFileHandler::the().getLastError();

    const FormatEntry* format = findFormat(file);
    ASSERT_NE(format, nullptr);
    std::string bytes = iotest::readFile(file);
    ReadSource source(bytes, folder.path(), file.string());
    ReadProgress progress(nullptr, false);
    NodeRefPtr fromMemory(format->read(source, progress));
    ASSERT_FALSE(fromMemory.isNull());

    SceneStatistics a = computeSceneStatistics(fromFile), b = computeSceneStatistics(fromMemory);
    EXPECT_EQ(b.triangles, 3u);
    EXPECT_EQ(b.triangles, a.triangles);
    EXPECT_EQ(b.vertices, a.vertices);
    EXPECT_EQ(b.meshes, a.meshes);
    // Companion files (the OBJ's material file, the glTF's buffer) are found through the folder.
    EXPECT_EQ(b.materials, a.materials);
    EXPECT_EQ(b.bounds.min, a.bounds.min);
    EXPECT_EQ(b.bounds.max, a.bounds.max);
}

INSTANTIATE_TEST_SUITE_P(NativeFormats, ReadEntry, ::testing::Values("obj", "ply", "stl", "off", "glb", "gltf"),
                         [](const auto& info) { return std::string(info.param); });

// Without a folder, a reader opens no other file: the OBJ's material file
// beside it stays unread.
TEST(ReadEntry, WithoutAFolderNoCompanionFileIsOpened)
{
    iotest::ScratchFolder folder("read-entry-no-folder");
    fs::path file = folder / "scene.obj";
    NodeRefPtr scene(testsupport::quadAndTriangle());
    ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
    ASSERT_TRUE(fs::exists(folder / "scene.mtl"));

    std::string bytes = iotest::readFile(file);
    ReadProgress progress(nullptr, false);
    ReadSource withFolder(bytes, folder.path()), withoutFolder(bytes, {});
    NodeRefPtr found(findFormat(file)->read(withFolder, progress));
    NodeRefPtr alone(findFormat(file)->read(withoutFolder, progress));
    EXPECT_EQ(computeSceneStatistics(alone).triangles, 3u);
    auto hasRed = [](const NodePtr& root) {
        bool red = false;
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (!geometry.isNull() && !geometry->getMaterial().isNull())
                red = red || geometry->getMaterial()->diffuse.r > 0.8f;
        });
        return red;
    };
    EXPECT_TRUE(hasRed(found)) << "the material file was read";
    EXPECT_FALSE(hasRed(alone)) << "the material file was opened without a folder";
}

#if SCENE_WITH_ASSIMP
// Assimp's worker opens files by name: bytes in memory are refused, not
// written somewhere behind the caller's back.
TEST(ReadEntry, AssimpRefusesBytesInMemory)
{
    std::string bytes = "MM\x02\0";
    ReadSource source(bytes, {});
    ReadProgress progress(nullptr, false);
    const FormatEntry* format = findFormat("x.3ds");
    ASSERT_NE(format, nullptr);
    ASSERT_NE(format->read, nullptr);
    EXPECT_THROW(NodeRefPtr(format->read(source, progress)), std::invalid_argument);
}
#endif

}  // namespace
