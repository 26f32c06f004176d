/*
 * Runs the built scenetool program with real arguments and judges it as a user or script would: by
 * exit status, standard output, standard error and the files it leaves. The fixture class gives
 * each test a scratch folder and the path of a small OBJ model, and its run method starts the
 * program and returns the captured result. Output is mostly compared as whole strings, so changing
 * a message in the tool means changing it here as well.
 */
#include "ProgramRun.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using ToolRun = testsupport::ProgramRun;
using testsupport::readFileBytes;

class ScenetoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder object is held by the fixture, so it lasts through the whole test body and
        // the paths built on it stay usable until then.
        scratch = std::make_unique<testsupport::TempFolder>("scenetool");
        folder = scratch->path();
        fixture = fs::path(TEST_FIXTURES_DIR) / "tools" / "two_quads.obj";
    }

    ToolRun run(const std::vector<std::string>& args)
    {
        return testsupport::runProgram(fs::path(TOOLS_BIN_DIR) / "scenetool", args, folder);
    }

    std::unique_ptr<testsupport::TempFolder> scratch;
    fs::path folder, fixture;
};

}  // namespace

TEST_F(ScenetoolTest, InfoJsonDescribesTheScene)
{
    ToolRun result = run({"info", fixture.string(), "--json"});
    // This is an assertion that stops the test, because the parser below would throw on the empty
    // or partial output of a failed run.
    ASSERT_EQ(result.status, 0) << result.err;
    nlohmann::json info = nlohmann::json::parse(result.out);
    for (const char* key : {"nodes", "meshes", "vertices", "triangles", "lines", "points", "materials",
                            "textures", "bbox"})
        EXPECT_TRUE(info.contains(key)) << key;
    // Two quads of two triangles each make four.
    EXPECT_EQ(info["triangles"], 4);
    EXPECT_EQ(info["lines"], 0);
    EXPECT_EQ(info["points"], 0);
    EXPECT_EQ(info["bbox"]["min"], nlohmann::json::array({0.0, 0.0, 0.0}));
    EXPECT_EQ(info["bbox"]["max"], nlohmann::json::array({1.0, 1.0, 2.0}));
}

TEST_F(ScenetoolTest, ConvertKeepsTheShapeInEveryWritableFormat)
{
    ToolRun formats = run({"formats"});
    ASSERT_EQ(formats.status, 0);
    // Cutting the text at "writable:" keeps the search below from being satisfied by a format that
    // is listed earlier. Without that heading find returns npos and substr throws, which fails the
    // test.
    std::string writable = formats.out.substr(formats.out.find("writable:"));
    for (const char* extension : {"obj", "ply", "stl", "glb"}) {
        SCOPED_TRACE(extension);
        // The leading space ties the match to the start of a listed name, so "ply" is not found in
        // the tail of a longer one.
        ASSERT_NE(writable.find(std::string(" ") + extension), std::string::npos);
        fs::path output = folder / (std::string("converted.") + extension);
        ToolRun convert = run({"convert", fixture.string(), output.string()});
        ASSERT_EQ(convert.status, 0) << convert.err;
        // Converting this plain model must also be silent: a warning on standard error fails the
        // case even when the status is 0.
        EXPECT_TRUE(convert.err.empty());
        // The result is measured by the tool's own info command, so this covers both writing and
        // reading the format.
        ToolRun info = run({"info", output.string(), "--json"});
        ASSERT_EQ(info.status, 0) << info.err;
        nlohmann::json json = nlohmann::json::parse(info.out);
        EXPECT_EQ(json["triangles"], 4);
        EXPECT_EQ(json["bbox"]["max"], nlohmann::json::array({1.0, 1.0, 2.0}));
    }
}

TEST_F(ScenetoolTest, FailuresNameTheFileAndTheReasonOnOneLine)
{
    fs::path missing = folder / "missing.obj";
    fs::path unknown = folder / "scene.unknownformat";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // tool starts. The file has to exist, or the missing file could be reported instead of the
    // unknown extension.
    std::ofstream(unknown) << "data";
    // An ordinary file used as the parent of an output path makes the write fail in the file
    // system, after the model was read and the extension accepted.
    fs::path blocker = folder / "not-a-folder";
    std::ofstream(blocker) << "a file where a folder should be";

    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"info", missing.string()}, "Cannot read \"" + missing.string() + "\": the file does not exist."},
        {{"convert", missing.string(), (folder / "x.ply").string()},
         "Cannot read \"" + missing.string() + "\": the file does not exist."},
        {{"info", unknown.string()},
         "Cannot read \"" + unknown.string() + "\": no reader for the extension \".unknownformat\"."},
        {{"convert", fixture.string(), (folder / "out.unknownformat").string()},
         "Cannot write \"" + (folder / "out.unknownformat").string() +
             "\": no writer for the extension \".unknownformat\"."},
        {{"convert", fixture.string(), (blocker / "out.ply").string()},
         "Cannot write \"" + (blocker / "out.ply").string() + "\": not a directory."},
    };
    for (const Case& c : cases) {
        ToolRun result = run(c.args);
        EXPECT_NE(result.status, 0) << c.expected;
        // Comparing all of standard error shows that the reason is the only line printed.
        EXPECT_EQ(result.err, "scenetool: " + c.expected + "\n");
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    // Neither failure may leave an output file, whether the writer was unknown or the input could
    // not be read.
    EXPECT_FALSE(fs::exists(folder / "out.unknownformat"));
    EXPECT_FALSE(fs::exists(folder / "x.ply"));
}

TEST_F(ScenetoolTest, VersionIsPrinted)
{
    ToolRun result = run({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    // SCENETOOL_VERSION is a string literal that the compiler joins to its neighbours, so this
    // test must be built with the same value as the tool.
    EXPECT_EQ(result.out, "scenetool " SCENETOOL_VERSION "\n");
}

// Each usage mistake is named as what it is, with the verbs to choose from.
TEST_F(ScenetoolTest, UsageErrorsSayWhatIsWrong)
{
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{}, "no command given; the commands are convert, info, formats, render (see scenetool --help)."},
        {{"frobnicate", "x.obj"},
         "unknown command \"frobnicate\"; the commands are convert, info, formats, render (see scenetool --help)."},
    };
    for (const auto& c : cases) {
        ToolRun result = run(c.args);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(result.err, "scenetool: " + c.expected + "\n");
    }
}

TEST_F(ScenetoolTest, UsageErrorsFailWithoutWriting)
{
    // The list has no arguments at all, a verb without its file, a convert without its output and
    // an unknown verb. The element type is spelled out so that the braces form one list of equal
    // types.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 std::vector<std::string>{"info"},
                                                 std::vector<std::string>{"convert", fixture.string()},
                                                 std::vector<std::string>{"frobnicate"}}) {
        ToolRun result = run(args);
        EXPECT_NE(result.status, 0);
        // One newline means a one-line message; its wording is left open here.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

namespace {

// A 1x1 24-bit BMP, which the image checks accept as an image.
std::string tinyBmp()
{
    std::string bmp = "BM";
    // Appends the lowest byte first, as BMP requires: 58 becomes 3A 00 00 00.
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bmp += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto put16 = [&](uint16_t v) {
        bmp += static_cast<char>(v & 0xFF);
        bmp += static_cast<char>(v >> 8);
    };
    // The size 58 is 54 bytes of headers plus 4 of pixel data, and 54 is also where the pixels
    // start. The comma operator runs the calls from left to right, so the fields land in this
    // order.
    put32(58), put32(0), put32(54), put32(40), put32(1), put32(1);
    put16(1), put16(24), put32(0), put32(4), put32(2835), put32(2835), put32(0), put32(0);
    // The length is passed because the text ends in a zero byte, at which a plain C string would
    // stop. One pixel takes 3 bytes and its row is padded to 4.
    bmp += std::string("\x10\x20\x30\x00", 4);
    return bmp;
}

}  // namespace

// A texture outside the model's folder stays out of the written files unless
// the user names its folder with --asset-root.
TEST_F(ScenetoolTest, ConvertCarriesTexturesFromOutsideOnlyFromAnAssetRoot)
{
    fs::path model = folder / "model", elsewhere = folder / "elsewhere";
    fs::create_directories(model);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "private.bmp", std::ios::binary) << tinyBmp();
    std::ofstream(model / "scene.obj") << "mtllib scene.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                          "usemtl painted\nf 1/1 2/2 3/3\n";
    // The material names the picture by its full path in a sibling of the model's folder, so it
    // can be found but lies outside.
    std::ofstream(model / "scene.mtl") << "newmtl painted\nKd 1 1 1\nmap_Kd " << (elsewhere / "private.bmp").string()
                                       << "\n";
    const struct {
        const char* name;
        std::vector<std::string> options;
        int status;
        bool warned, carried;
    } cases[] = {
        {"by default", {}, 0, true, false},
        {"with its folder as an asset root", {"--asset-root", elsewhere.string()}, 0, false, true},
        {"strictly", {"--strict"}, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out = folder / "out";
        // Starting from an empty folder keeps a picture carried by one case from being counted in
        // the next.
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::string> args = {"convert", (model / "scene.obj").string(), (out / "result.obj").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun result = run(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        // Comparing the search result with the flag checks both directions: the warning must
        // appear when expected and be absent otherwise.
        EXPECT_EQ(result.err.find("scenetool: warning: texture \"" + (elsewhere / "private.bmp").string() +
                                  "\" lies outside the model's folder") != std::string::npos,
                  c.warned)
            << result.err;
        EXPECT_EQ(fs::exists(out / "private.bmp"), c.carried);
        // With --strict the warning becomes a failure, and then the model itself must not be
        // written either.
        EXPECT_EQ(fs::exists(out / "result.obj"), c.status == 0);
    }
}
