/*
 * Runs scenetool's render command as a program and judges it by exit status, error output and the
 * files it leaves. The RenderCommand fixture gives each test a folder with a small OBJ scene, and
 * two derived fixtures reuse it for the tables of image formats and of failures. One test also
 * renders the same file in this process through SimpleSceneManager and requires identical pixels.
 * The runs in the failure table must give one line of error text that names what was at fault.
 */
#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/OffscreenContext.h"
#include "scenegraph/render/Renderer.h"

#include "CaseName.h"
#include "ProgramRun.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace osg;

namespace {

using ToolRun = testsupport::ProgramRun;

// Asking stb for 4 channels gives RGBA from a JPEG as well, with alpha filled in. If the load
// fails, rgba stays empty.
Image loadPng(const fs::path& path)
{
    Image image;
    int channels = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
    if (pixels) {
        image.rgba.assign(pixels, pixels + static_cast<size_t>(image.width) * image.height * 4);
        stbi_image_free(pixels);
    }
    return image;
}

class RenderCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = std::make_unique<testsupport::TempFolder>("render-command");
        folder = scratch->path();
        // A red square in front of a white one, offset so the frame is not symmetric.
        scene = folder / "squares.obj";
        std::ofstream(folder / "squares.mtl") << "newmtl red\nKd 1 0 0\nnewmtl white\nKd 1 1 1\n";
        // The bounds run from 0 to 2 in x, and the red square covers the right half, half a unit
        // apart in z. Its left edge at x = 1 passes through the middle of the bounds, so the
        // centre of the picture is close to the border of red and white. The unnamed stream closes
        // at the end of the statement, so the file is complete before the tool reads it.
        std::ofstream(scene) << "mtllib squares.mtl\n"
                                "v 0 0 0\nv 2 0 0\nv 2 1 0\nv 0 1 0\n"
                                "v 1 0 0.5\nv 2 0 0.5\nv 2 1 0.5\nv 1 1 0.5\n"
                                "usemtl white\nf 1 2 3\nf 1 3 4\n"
                                "usemtl red\nf 5 6 7\nf 5 7 8\n";
    }

    ToolRun run(const std::vector<std::string>& args)
    {
        return testsupport::runProgram(fs::path(TOOLS_BIN_DIR) / "scenetool", args, folder);
    }

    std::unique_ptr<testsupport::TempFolder> scratch;
    fs::path folder, scene;
};

}  // namespace

TEST_F(RenderCommand, WritesThePictureTheViewerWouldShow)
{
    fs::path out = folder / "out.png";
    ToolRun result = run({"render", scene.string(), out.string(), "--size", "90x60"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.empty()) << result.err;
    Image tool = loadPng(out);
    ASSERT_EQ(tool.width, 90);
    ASSERT_EQ(tool.height, 60);

    // The same file through the manager as the viewer drives it.
    osgInit(0, nullptr);
    NodeRefPtr root(SceneFileHandler::the().read(scene.c_str()));
    ASSERT_FALSE(root.isNull()) << SceneFileHandler::the().getLastError();
    // The context has to exist before redraw(). It is declared before the manager, so it also
    // outlives it.
    OffscreenContext context(90, 60);
    auto manager = std::make_unique<SimpleSceneManager>();
    manager->setWindow(PassiveWindowBase::create());
    manager->setRoot(root);
    // The framing is done before the size is known, so resize() has to frame again for 90 by 60.
    manager->showAll();
    manager->resize(90, 60);
    manager->redraw();
    Image viewer = context.readPixels();
    manager.reset();

    EXPECT_EQ(tool.rgba, viewer.rgba);
    // Scales the 0 to 1 colour to bytes with rounding, not truncation: 0.34 * 255 = 86.7 becomes
    // 87.
    glm::ivec3 background(glm::round(glm::vec3(Renderer::backgroundColor()) * 255.0f));
    EXPECT_EQ(glm::ivec3(tool.at(1, 1)), background);
    glm::u8vec4 middle = tool.at(45, 30);
    EXPECT_GT(middle.r, 150);
    EXPECT_LT(middle.g, 40) << "the red square is in front";
}

TEST_F(RenderCommand, WithoutASizeTheImageIs800By600)
{
    fs::path out = folder / "default.png";
    ToolRun result = run({"render", scene.string(), out.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    Image image = loadPng(out);
    EXPECT_EQ(image.width, 800);
    EXPECT_EQ(image.height, 600);
}

// The bytes are the format the name asks for, whatever the case of its extension.
namespace {

// The signature comes from a literal, which std::string reads up to the first zero byte, so this
// suits formats whose leading bytes hold none.
struct FormatCase {
    const char* name;
    std::string signature;
};
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

const FormatCase formatCases[] = {
    {"out.png", "\x89PNG\r\n\x1a\n"},
    {"out.PNG", "\x89PNG\r\n\x1a\n"},
    {"out.jpg", "\xff\xd8\xff"},
    {"out.JPEG", "\xff\xd8\xff"},
};

class RenderCommandFormat : public RenderCommand, public ::testing::WithParamInterface<FormatCase> {};

}  // namespace

TEST_P(RenderCommandFormat, WritesTheImageFormatTheNameAsksFor)
{
    const FormatCase& c = GetParam();
    fs::path out = folder / c.name;
    ToolRun result = run({"render", scene.string(), out.string(), "--size", "40x30"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string bytes = testsupport::readFileBytes(out);
    EXPECT_EQ(bytes.substr(0, c.signature.size()), c.signature);
    Image image = loadPng(out);  // stb tells the format from the bytes
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ(image.height, 30);
    // The red square in front is red in either encoding.
    ASSERT_FALSE(image.rgba.empty());
    glm::u8vec4 middle = image.at(20, 15);
    // JPEG is lossy, so the limits leave room for colours shifting near the border of red and
    // white.
    EXPECT_GT(middle.r, 150);
    EXPECT_LT(middle.g, 60);
}

INSTANTIATE_TEST_SUITE_P(RenderCommand, RenderCommandFormat, ::testing::ValuesIn(formatCases),
                         [](const auto& info) { return testsupport::caseName(info.param.name); });

namespace {

// Arguments and the words the message must hold: "@scene" stands for the
// test's model, "@/name" for a name in the test's folder.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::string mentions;
    std::string reason;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Size limits are met in two places: 70000 is refused as a --size value, while 65535x65535 is
// expected to pass that check and fail at drawing, so its message names the scene.
const FailureCase failureCases[] = {
    {"missing input", {"@/absent.obj", "@/a.png"}, "@/absent.obj", ""},
    {"output folder missing", {"@scene", "@/no/b.png"}, "@/no/b.png", "no such file or directory"},
    {"output is a folder", {"@scene", "@/taken.png"}, "@/taken.png", ""},
    {"size without height", {"@scene", "@/c.png", "--size", "640"}, "--size", ""},
    {"zero width", {"@scene", "@/c.png", "--size", "0x480"}, "--size", ""},
    {"negative height", {"@scene", "@/c.png", "--size", "640x-4"}, "--size", ""},
    {"too large for a window", {"@scene", "@/c.png", "--size", "70000x10"}, "--size", ""},
    {"not numbers", {"@scene", "@/c.png", "--size", "axb"}, "--size", ""},
    {"image type not written", {"@scene", "@/a.bmp"}, "@/a.bmp", "images are written as PNG (.png) or JPEG (.jpg, .jpeg)"},
    {"no image extension", {"@scene", "@/a"}, "@/a", "images are written as PNG"},
    {"larger than OpenGL draws here", {"@scene", "@/c.png", "--size", "65535x65535"}, "@scene",
     "outside what OpenGL can draw"},
};

class RenderCommandFailure : public RenderCommand, public ::testing::WithParamInterface<FailureCase> {
protected:
    // Turns "@/no/b.png" into no/b.png under the test's folder and leaves words such as --size as
    // they are. The slash is cut off with the @, because joining a path that begins with a slash
    // would discard the folder.
    std::string expand(const std::string& word) const
    {
        if (word == "@scene")
            return scene.string();
        if (word.rfind("@/", 0) == 0)
            return (folder / word.substr(2)).string();
        return word;
    }
};

}  // namespace

TEST_P(RenderCommandFailure, SaysWhichFileAndWhyOnOneLine)
{
    const FailureCase& c = GetParam();
    // A folder with an image's name blocks the output in the "output is a folder" case. It is made
    // for all cases, so the checks at the end can run for each.
    fs::create_directories(folder / "taken.png");
    std::vector<std::string> args = {"render"};
    for (const std::string& arg : c.args)
        args.push_back(expand(arg));
    ToolRun result = run(args);
    EXPECT_NE(result.status, 0);
    // Counts line ends, so an extra warning fails, and so does a message without a final newline.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(expand(c.mentions)), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    // Nothing was written by the failed run.
    for (const char* name : {"a.png", "c.png", "a.bmp", "a"})
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "taken.png"));
    // The distance from the first entry to the end iterator is the number of entries; 0 means the
    // run left nothing inside, not even a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "taken.png"), fs::directory_iterator()), 0);
}

INSTANTIATE_TEST_SUITE_P(RenderCommand, RenderCommandFailure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return testsupport::caseName(info.param.name); });

TEST_F(RenderCommand, AFailedRenderLeavesAnExistingImageAlone)
{
    fs::path out = folder / "keep.png";
    std::ofstream(out) << "previous";
    // The input does not exist, so the run fails, and the old image must come through with its
    // bytes unchanged.
    ToolRun result = run({"render", (folder / "absent.obj").string(), out.string()});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(testsupport::readFileBytes(out), "previous");
}
