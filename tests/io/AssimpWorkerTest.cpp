// Reads and writes through Assimp's worker process: hostile files end the
// worker, never the caller, and each ending has its own sentence; nothing of
// the worker is left behind.

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/io/assimp/AssimpWorkerClient.h"
#include "scenegraph/io/assimp/AssimpWriter.h"

#include "HostileAssimpFiles.h"
#include "IoTestSupport.h"
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Each hostile case writes a file, sets limits on memory, time or stack, and reads the file
// through SceneFileHandler, then compares the error with the expected sentence. The same file then
// goes to the scenetool program, which gets its limits through environment variables and must
// report the same words. Open descriptors are counted before and after, and child processes looked
// for, to show that nothing remains. The other tests cover progress reports, the sandbox, a
// missing worker, writes stopped by a limit, and images shared between materials. Limits and
// callbacks outlast a single read, so they are put back after use.
extern char** environ;

using namespace osg;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts the entries Linux lists for this process. The listing itself holds a descriptor open, but
// it does so in every call, so two counts can still be compared.
size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// waitpid fails with ECHILD only when there is no child at all. It returns 0 for one still running
// and a process id for one that has ended but was not yet waited for, and both count as left
// behind.
bool hasChildren()
{
    int status = 0;
    return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

using ToolRun = testsupport::ProgramRun;

// One of our programs with extra environment settings.
ToolRun runTool(const std::string& name, const std::vector<std::string>& arguments,
                const std::vector<std::string>& settings, const fs::path& folder)
{
    return testsupport::runProgram(fs::path(TOOLS_BIN_DIR) / name, arguments, folder, settings);
}

class AssimpWorker : public ::testing::Test {
protected:
    static void SetUpTestSuite() { osgInit(0, nullptr); }
    // The limits stay set between tests, and TearDown runs even after a failed ASSERT, so a tight
    // limit cannot leak into the next test.
    void TearDown() override { setAssimpWorkerLimits(defaultAssimpWorkerLimits()); }
    // Built anew for each test and named after it, so tests do not see one another's files.
    iotest::ScratchFolder folder{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// One hostile input with the ending it should have. An unset limit leaves the default in force.
struct HostileCase {
    const char* name;
    const char* fileName;
    // A plain function pointer, which lambdas without captures convert to; the contents, some of
    // them large, are made only when the case runs.
    std::string (*make)();
    // After "Cannot read \"<file>\": "; null when the file may also read.
    const char* reason;
    std::optional<UInt64> memoryMiB;
    std::optional<double> seconds;
    std::optional<UInt64> stackMiB;
};

// Freeing a scene recurses once per level, which a sanitizer build's
// frames cannot afford 20,000 times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr int readableDepth = 4000;
#else
constexpr int readableDepth = 20000;
#endif

std::vector<HostileCase> hostileCases()
{
    std::vector<HostileCase> cases;
    for (const hostile::CrashingFile& file : hostile::crashingFiles())
        cases.push_back({file.name, file.fileName, file.make, file.reason, {}, {}, {}});
    // The last three values are memory in MiB, seconds and stack in MiB, so {}, {}, 2 asks for a 2
    // MiB stack and default limits otherwise.
    const HostileCase more[] = {
        // The large stack carries Assimp's recursive COLLADA parser through.
        {"ColladaNestedDeep", "deep.dae", [] { return hostile::deepCollada(readableDepth); }, nullptr, {}, {}, {}},
        {"ColladaNested20000DeepOnASmallStack", "deep.dae", [] { return hostile::deepCollada(20000); },
         "Assimp's COLLADA importer ran out of stack on this file (it nests too deeply).", {}, {}, 2},
        {"BvhNested120000DeepOnTheUsualStack", "deep.bvh", [] { return hostile::deepBvh(120000); },
         "Assimp's BVH importer ran out of stack on this file (it nests too deeply).", {}, {}, 8},
        // The deep DirectX file keeps the worker busy for several tenths of a second.
        {"DirectXNested120000Deep", "deep.x", [] { return hostile::deepDirectX(120000); },
         "Assimp's DirectX importer took longer than 0.1 s.", {}, 0.1, {}},
        {"ManyTrianglesUnderALowMemoryLimit", "many.raw", [] { return hostile::manyRawTriangles(300000); },
         "Assimp's RAW importer needed more than 64 MiB of memory.", 64, {}, {}},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    return cases;
}

class HostileAssimpInput : public AssimpWorker, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileAssimpInput, EndsTheWorkerWithItsSentenceAndLeavesNothingBehind)
{
    const HostileCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (c.memoryMiB)
        GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    const std::string contents = c.make();
    // An empty string means that the model a mutant is made from could not be found.
    ASSERT_FALSE(contents.empty()) << "the test model is missing";
    const fs::path file = folder / c.fileName;
    iotest::writeFile(file, contents);

    // Every limit is set twice: in limits for the read in this process, and in settings for the
    // tool started further down. The two must agree, or the tool would end with a different
    // sentence.
    AssimpWorkerLimits limits = defaultAssimpWorkerLimits();
    std::vector<std::string> settings;
    if (c.memoryMiB) {
        // MiB to bytes: 64 << 20 is 67,108,864.
        limits.memoryBytes = *c.memoryMiB << 20;
        settings.push_back("SCENE_ASSIMP_WORKER_MEMORY_MB=" + std::to_string(*c.memoryMiB));
    }
    if (c.seconds) {
        // 0.1 s becomes 100 ms here, while the tool receives the text "0.100000".
        limits.time = std::chrono::milliseconds(long(*c.seconds * 1000));
        settings.push_back("SCENE_ASSIMP_WORKER_SECONDS=" + std::to_string(*c.seconds));
    }
    if (c.stackMiB) {
        limits.stackBytes = *c.stackMiB << 20;
        settings.push_back("SCENE_ASSIMP_WORKER_STACK_MB=" + std::to_string(*c.stackMiB));
    }
    setAssimpWorkerLimits(limits);

    // Taken after the file is written and closed, so the comparison covers the read alone.
    const size_t descriptorsBefore = openDescriptors();
    NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
    // Copied right after the read, since the text is needed again for comparison with the tool's
    // output.
    const std::string error = SceneFileHandler::the().getLastError();
    if (c.reason) {
        EXPECT_TRUE(root.isNull());
#if defined(__SANITIZE_ADDRESS__)
        // Assimp's faults are undefined behaviour: under the sanitizer's
        // allocator a mutant may end by another signal, or not fault at all.
        if (std::string(c.reason).find("crashed on this file") != std::string::npos)
            EXPECT_EQ(error.rfind("Cannot read \"" + file.string() + "\": ", 0), 0u) << error;
        else
#endif
            EXPECT_EQ(error, "Cannot read \"" + file.string() + "\": " + c.reason);
    } else {
        // Without a fixed reason both endings are allowed, but they must be consistent: no scene
        // together with an error naming the file, or a scene and no error.
        EXPECT_TRUE(root.isNull() ? error.rfind("Cannot read \"" + file.string() + "\": ", 0) == 0
                                  : error.empty())
            << error;
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a descriptor of the worker's was left open";
    EXPECT_FALSE(hasChildren()) << "a worker was left behind";

    // The same file in a fresh process: the tool has to fail with the identical sentence after its
    // own name.
    ToolRun tool = runTool("scenetool", {"info", file.string()}, settings, folder.path());
    if (c.reason) {
        EXPECT_NE(tool.status, 0);
        EXPECT_EQ(tool.err, "scenetool: " + error + "\n");
    } else {
        // Where either ending is allowed, the tool must still come to the same one as the read
        // above.
        EXPECT_EQ(tool.status == 0, root.isNull() == false) << tool.err;
    }
}

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Mutants, HostileAssimpInput, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AssimpWorker, ProgressCrossesTheWall)
{
    // Static, so that the callback can use them without capturing; the lock covers reports that
    // arrive on another thread.
    static std::mutex mutex;
    static std::vector<UInt32> seen;
    // Static storage keeps the values of an earlier run, which would spoil the order check.
    seen.clear();
    SceneFileHandler::the().setReadProgressCB(
        [](UInt32 percent) {
            std::lock_guard lock(mutex);
            seen.push_back(percent);
        },
        false);
    const fs::path duck = hostile::modelsFolder() / "Collada" / "duck.dae";
    NodeRefPtr root(SceneFileHandler::the().read(duck.c_str()));
    // Removed before any assertion can leave the test, and before seen is read without the lock.
    SceneFileHandler::the().setReadProgressCB(nullptr, false);
    ASSERT_FALSE(root.isNull()) << SceneFileHandler::the().getLastError();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100u);
    // 0 and 100 can come from the handler alone, so one value in between is needed to show that
    // the worker's own reports get through.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](UInt32 p) { return p > 0 && p < 100; }))
        << "only the handler's own start and end arrived";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// The worker refuses what no importer needs, whatever its input steers it to.
TEST_F(AssimpWorker, TheSandboxRefusesWritesProcessesAndTheNetwork)
{
    ToolRun check = runTool("assimp-worker", {"sandbox-check", folder.path().string()}, {}, folder.path());
    EXPECT_EQ(check.status, 0) << check.err;
    // The worker tries each action in this order and prints one line for each. Reading and
    // starting threads must stay possible, so a sandbox that blocks too much fails as well.
    EXPECT_EQ(check.err, "create refused\nread allowed\nsocket refused\nfork refused\nexec refused\n"
                         "thread allowed\n");
    // Looks for the file itself and does not rely on the worker's word that creating it was
    // refused.
    EXPECT_FALSE(fs::exists(folder / "created"));
}

TEST_F(AssimpWorker, AMissingWorkerIsNamed)
{
    const fs::path duck = hostile::modelsFolder() / "Collada" / "duck.dae";
    ::setenv("SCENE_ASSIMP_WORKER", "/nonexistent/assimp-worker", 1);
    // The variable is set for this one read and cleared before the checks, so the other tests find
    // the real worker again.
    NodeRefPtr root(SceneFileHandler::the().read(duck.c_str()));
    ::unsetenv("SCENE_ASSIMP_WORKER");
    EXPECT_TRUE(root.isNull());
    EXPECT_EQ(SceneFileHandler::the().getLastError(),
              "Cannot read \"" + duck.string() +
                  "\": the Assimp worker program \"/nonexistent/assimp-worker\" is missing (reinstall, or set "
                  "SCENE_ASSIMP_WORKER to where it is).");
}

// Builds a root with one geometry child whose vertices lie in rows of 300: vertex 301 sits at (1,
// 1). Both callers pass enough vertices for triangles; fewer than 302 would give none.
NodePtr gridOf(int vertices)
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    GeometryPtr grid = Geometry::create();
    auto& positions = grid->editPositions();
    for (int i = 0; i < vertices; ++i)
        positions.emplace_back(float(i % 300), float(i / 300), 0.0f);
    auto& indices = grid->editIndices();
    // Each triangle joins two neighbours and the vertex one row up, the first being 0, 1, 300.
    // Steps of two keep i and i + 1 in the same row, and the bound keeps i + 300 inside the grid:
    // 1000 vertices give 350 triangles.
    for (UInt32 i = 0; i + 301 < UInt32(vertices); i += 2)
        indices.insert(indices.end(), {i, i + 1, i + 300});
    NodePtr child = Node::create();
    child->setCore(grid);
    root->addChild(child);
    // The local pointer gives the root up so that it outlives this function; the callers take it
    // into a NodeRefPtr.
    return root.release();
}

// A write whose exporter ends by a limit fails with its sentence, and
// neither the new file nor a temporary is left.
TEST_F(AssimpWorker, AnExporterStoppedByALimitLeavesNoFileBehind)
{
    // Each case makes one limit tight and the other generous, 64 MiB with 60 s and 4096 MiB with
    // 20 ms, so it is clear which one stops the exporter.
    const struct {
        const char* name;
        UInt64 memoryMiB;
        std::chrono::milliseconds time;
        const char* reason;
    } cases[] = {
        {"memory", 64, 60s, "Assimp's FBX exporter needed more than 64 MiB of memory."},
        {"time", 4096, 20ms, "Assimp's FBX exporter took longer than 0.02 s."},
    };
    // 300,000 vertices make about 150,000 triangles, enough work to run into either limit.
    NodeRefPtr scene(gridOf(300000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
        if (std::string(c.name) == "memory")
            continue;  // no address-space limit under AddressSanitizer
#endif
        // The third value is the stack, 1 GiB in both cases, so it plays no part in the result.
        setAssimpWorkerLimits({c.memoryMiB << 20, c.time, UInt64(1) << 30});
        const fs::path file = folder / "big.fbx";
        const size_t descriptorsBefore = openDescriptors();
        EXPECT_FALSE(SceneFileHandler::the().write(scene, file.c_str()));
        EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot write \"" + file.string() + "\": " + c.reason);
        // The folder was empty before the write, so this catches a temporary under whatever name
        // as well as big.fbx itself.
        EXPECT_TRUE(fs::is_empty(folder.path())) << "a file was left";
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
        EXPECT_FALSE(hasChildren());
    }
}

TEST_F(AssimpWorker, WritesThroughTheWorkerLeaveNothingOpen)
{
    NodeRefPtr scene(gridOf(1000));
    const size_t descriptorsBefore = openDescriptors();
    for (const char* name : {"grid.fbx", "grid.assbin"}) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name;
        ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
        NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
        ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
    }
    // Compared once after two writes and two reads, so a descriptor lost in any of them shows up.
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    EXPECT_FALSE(hasChildren());
}

// Many materials often share a few images: each is placed beside the
// scene file once, under one name that every material refers to.
TEST_F(AssimpWorker, EachImageIsWrittenOnce)
{
    const std::vector<unsigned char> png = iotest::tinyPng();
    const fs::path images = folder / "images";
    fs::create_directories(images);
    // The three files have the same contents, yet three are expected in the output: images given
    // by path are told apart by path, not by their bytes.
    for (const char* name : {"a.png", "b.png", "c.png"})
        iotest::writeFile(images / name, std::string(png.begin(), png.end()));
    NodeRefPtr scene(Node::create());
    scene->setCore(GroupBase::create());
    for (int i = 0; i < 14; ++i) {
        MaterialPtr material = Material::create();
        material->name = "material" + std::to_string(i);
        // The first twelve materials take a, b and c in turn, so each file is shared by four.
        // Materials 12 and 13 carry the same bytes in memory and no path.
        if (i < 12)
            material->diffuseTexture.path = (images / (std::string(1, char('a' + i % 3)) + ".png")).string();
        else
            material->diffuseTexture.data.assign(png.begin(), png.end());
        GeometryPtr triangle = Geometry::create();
        triangle->editPositions() = {{float(i), 0, 0}, {float(i) + 1, 0, 0}, {float(i), 1, 0}};
        triangle->setMaterial(material);
        NodePtr child = Node::create();
        child->setCore(triangle);
        scene->addChild(child);
    }
    for (const char* extension : {"fbx", "assbin"}) {
        SCOPED_TRACE(extension);
        // One directory for each format, so the listing below holds the files of a single write.
        const fs::path out = folder / extension;
        fs::create_directories(out);
        const fs::path file = out / (std::string("scene.") + extension);
        ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
        std::vector<std::string> written;
        for (const auto& entry : fs::directory_iterator(out))
            written.push_back(entry.path().filename().string());
        // Directory order is not defined, so the names are sorted. The scene file comes before
        // scene_material12.png because '.' sorts before '_'.
        std::sort(written.begin(), written.end());
        // The two embedded images become one file, named after the scene and the first material
        // that uses it; no scene_material13.png may appear.
        EXPECT_EQ(written, (std::vector<std::string>{"a.png", "b.png", "c.png", std::string("scene.") + extension,
                                                     "scene_material12.png"}));
        NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
        ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
        size_t found = 0;
        for (UInt32 i = 0; i < back->getNChildren(); ++i)
            traverseWithMatrix(back->getChild(i), [&](const NodePtr& node, const glm::mat4&) {
                GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
                // An empty path does not exist, so a material that lost its texture on the way is
                // not counted.
                if (!geometry.isNull() && !geometry->getMaterial().isNull() &&
                    fs::exists(geometry->getMaterial()->diffuseTexture.path))
                    ++found;
            });
        // One for each of the 14 triangles, the two with embedded images included, which now refer
        // to the file written for them.
        EXPECT_EQ(found, 14u) << "every material still finds its image";
    }
}

}  // namespace
