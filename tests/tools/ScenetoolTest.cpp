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

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ScenetoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = std::make_unique<testsupport::TempFolder>("scenetool");
        folder = scratch->path();
        fixture = fs::path(TEST_FIXTURES_DIR) / "tools" / "two_quads.obj";
    }

    // Arguments are quoted for the shell; the paths are the test's own.
    ToolRun run(const std::vector<std::string>& args)
    {
        std::string command = "'" + (fs::path(TOOLS_BIN_DIR) / "scenetool").string() + "'";
        for (const std::string& arg : args)
            command += " '" + arg + "'";
        command += " >'" + (folder / "out.txt").string() + "' 2>'" + (folder / "err.txt").string() + "'";
        ToolRun result;
        int status = std::system(command.c_str());
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(folder / "out.txt");
        result.err = readFile(folder / "err.txt");
        return result;
    }

    std::unique_ptr<testsupport::TempFolder> scratch;
    fs::path folder, fixture;
};

}  // namespace

TEST_F(ScenetoolTest, InfoJsonDescribesTheScene)
{
    ToolRun result = run({"info", fixture.string(), "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    nlohmann::json info = nlohmann::json::parse(result.out);
    for (const char* key : {"nodes", "meshes", "vertices", "triangles", "lines", "points", "materials",
                            "textures", "bbox"})
        EXPECT_TRUE(info.contains(key)) << key;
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
    std::string writable = formats.out.substr(formats.out.find("writable:"));
    for (const char* extension : {"obj", "ply", "stl", "glb"}) {
        SCOPED_TRACE(extension);
        ASSERT_NE(writable.find(std::string(" ") + extension), std::string::npos);
        fs::path output = folder / (std::string("converted.") + extension);
        ToolRun convert = run({"convert", fixture.string(), output.string()});
        ASSERT_EQ(convert.status, 0) << convert.err;
        EXPECT_TRUE(convert.err.empty());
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
    std::ofstream(unknown) << "data";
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
        EXPECT_EQ(result.err, "scenetool: " + c.expected + "\n");
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    EXPECT_FALSE(fs::exists(folder / "out.unknownformat"));
    EXPECT_FALSE(fs::exists(folder / "x.ply"));
}

TEST_F(ScenetoolTest, VersionIsPrinted)
{
    ToolRun result = run({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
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
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 std::vector<std::string>{"info"},
                                                 std::vector<std::string>{"convert", fixture.string()},
                                                 std::vector<std::string>{"frobnicate"}}) {
        ToolRun result = run(args);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}
