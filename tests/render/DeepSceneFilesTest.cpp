// Deep chains and wide flat scenes read from files, drawn offscreen, written
// in each format and read back, all on a thread with a small stack: a walk
// over the tree that recursed would overflow here rather than hide behind
// the main thread's eight megabytes.
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/manager/PassiveWindow.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/OffscreenContext.h"

#include "TempFolder.h"
#include "tests/support/SmallStack.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

using namespace osg;

namespace {

constexpr std::size_t Depth = 100000;
constexpr std::size_t Width = 100000;
constexpr int ImageSize = 64;

// The triangle (0,0,0) (1,0,0) (0,1,0) as a data URI.
constexpr const char* triangleBuffer =
    R"({"byteLength":36,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"})";

std::string gltfWith(const std::string& nodes)
{
    return std::string(R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)") + nodes +
           R"(],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
           R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)"
           R"("bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[)" +
           triangleBuffer + "]}";
}

// Depth nodes each a step of one along x below the one before; the last
// places the triangle, which lands at x = Depth - 1.
std::string chainGltf()
{
    std::string nodes;
    for (std::size_t i = 0; i + 1 < Depth; ++i)
        nodes += R"({"translation":[1,0,0],"children":[)" + std::to_string(i + 1) + "]},";
    nodes += R"({"mesh":0})";
    return gltfWith(nodes);
}

// One root over Width nodes placing the same triangle on a 1000-wide grid.
std::string flatGltf()
{
    std::string nodes = R"({"children":[)";
    for (std::size_t i = 1; i <= Width; ++i)
        nodes += std::to_string(i) + (i < Width ? "," : "]}");
    for (std::size_t i = 0; i < Width; ++i)
        nodes += R"(,{"mesh":0,"translation":[)" + std::to_string(i % 1000) + "," + std::to_string(i / 1000) + ",0]}";
    return gltfWith(nodes);
}

struct Expected {
    std::size_t triangles;  // counted once per distinct mesh
    glm::vec3 min, max;
};

struct FileCase {
    const char* name;
    bool chain;
    const char* writtenAs;
    // Whether the format keeps every node and shares the mesh; the others
    // bake the transforms into the vertices (3MF folds a chain of
    // transforms into one component's).
    bool keepsNodes;
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

const FileCase fileCases[] = {
    {"ChainToGlb", true, "glb", true},    {"ChainToGltf", true, "gltf", true}, {"ChainTo3mf", true, "3mf", false},
    {"ChainToObj", true, "obj", false},   {"ChainToPly", true, "ply", false},  {"FlatToGlb", false, "glb", true},
    {"FlatToGltf", false, "gltf", true},  {"FlatTo3mf", false, "3mf", true},   {"FlatToObj", false, "obj", false},
    {"FlatToPly", false, "ply", false},   {"FlatToStl", false, "stl", false},  {"FlatToOff", false, "off", false},
};

class DeepSceneFiles : public ::testing::TestWithParam<FileCase> {};

// The generated files share one triangle; a format that bakes transforms
// gives each placement of it a mesh of its own.
Expected expectedOf(bool chain, bool shared)
{
    if (chain)
        return {1, {float(Depth - 1), 0, 0}, {float(Depth), 1, 0}};
    return {shared ? 1 : Width, {0, 0, 0}, {1000, float(Width / 1000), 0}};
}

// Draws root the way the viewer does and counts the pixels the scene covers.
int coveredPixels(OffscreenContext& context, const NodePtr& root)
{
    SimpleSceneManager manager;
    PassiveWindowPtr window = PassiveWindowBase::create();
    window->init();
    manager.setWindow(window);
    manager.setRoot(root);
    manager.showAll();
    manager.resize(ImageSize, ImageSize);
    manager.redraw();
    Image image = context.readPixels();
    int covered = 0;
    glm::u8vec4 corner = image.at(0, 0);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            covered += image.at(x, y) != corner ? 1 : 0;
    return covered;
}

void expectScene(const NodePtr& root, const Expected& expected, const std::string& what)
{
    ASSERT_FALSE(root.isNull()) << what << ": " << SceneFileHandler::the().getLastError();
    SceneStatistics stats = computeSceneStatistics(root);
    EXPECT_EQ(stats.triangles, expected.triangles) << what;
    // Steps of exactly one along x add up without rounding.
    EXPECT_EQ(stats.bounds.min, expected.min) << what;
    EXPECT_EQ(stats.bounds.max, expected.max) << what;
}

}  // namespace

TEST_P(DeepSceneFiles, ReadDrawWriteReadBackAndReleaseOnASmallStack)
{
    const FileCase c = GetParam();
    testsupport::TempFolder folder("deep-scene-files");
    const auto input = folder.write(c.chain ? "chain.gltf" : "flat.gltf", c.chain ? chainGltf() : flatGltf());
    const auto output = folder / (std::string("written.") + c.writtenAs);

    testsupport::runWithSmallStack([&] {
        // The context lives on the thread that draws with it.
        OffscreenContext context(ImageSize, ImageSize);
        auto& handler = SceneFileHandler::the();
        NodeRefPtr read(handler.read(input.c_str()));
        expectScene(read, expectedOf(c.chain, true), "the generated file");
        if (read.isNull())
            return;
        const int drawn = coveredPixels(context, read);
        // The scene fills a good part of the frame that showAll chose for it.
        EXPECT_GT(drawn, ImageSize);

        ASSERT_TRUE(handler.write(read, output.c_str())) << handler.getLastError();
        read = NodeRefPtr();

        NodeRefPtr back(handler.read(output.c_str()));
        expectScene(back, expectedOf(c.chain, c.keepsNodes), std::string("the written ") + c.writtenAs);
        if (back.isNull())
            return;
        if (c.keepsNodes) {
            EXPECT_GE(computeSceneStatistics(back).nodes, c.chain ? Depth : Width);
        }
        // Same shapes from the same place: the same pixels, within the
        // edge pixels that rounding of baked vertices may flip.
        EXPECT_NEAR(coveredPixels(context, back), drawn, ImageSize);
        back = NodeRefPtr();
    });
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeepSceneFiles, ::testing::ValuesIn(fileCases),
                         [](const auto& info) { return std::string(info.param.name); });
