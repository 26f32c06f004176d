// Files planted by someone else who can write to the folders a conversion
// reads from and writes to, and files that never end: every row shows that
// the conversion neither follows, blocks on, nor clobbers them.
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/WriteTarget.h"

#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace osg;
namespace fs = std::filesystem;

namespace {

const char* const modelObj = "mtllib scene.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";
const char* const modelMtl = "newmtl red\nKd 1 0 0\n";

class HostileFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { osgInit(0, nullptr); }
    void SetUp() override
    {
        fs::create_directories(model());
        fs::create_directories(out());
        fs::create_directories(elsewhere());
        iotest::writeFile(model() / "scene.obj", modelObj);
        iotest::writeFile(model() / "scene.mtl", modelMtl);
    }

    fs::path model() const { return folder / "model"; }
    fs::path out() const { return folder / "out"; }
    fs::path elsewhere() const { return folder / "elsewhere"; }

    // Reads the model and writes it to out/name; the error when that fails.
    std::string convert(const std::string& name = "result.obj") const
    {
        NodeRefPtr root(SceneFileHandler::the().read((model() / "scene.obj").c_str()));
        if (root.isNull())
            return SceneFileHandler::the().getLastError();
        if (!SceneFileHandler::the().write(root, (out() / name).c_str()))
            return SceneFileHandler::the().getLastError();
        return "";
    }

    // Names and kinds of what a folder holds, sorted.
    static std::vector<std::string> entries(const fs::path& path)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.push_back(entry.path().filename().string() + (entry.is_symlink()  ? "@"
                                                                 : entry.is_fifo() ? "|"
                                                                                   : ""));
        std::sort(names.begin(), names.end());
        return names;
    }

    iotest::ScratchFolder folder{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Every temporary name a predictable scheme would give, and a few guesses.
std::vector<std::string> guessedTemporaryNames(const std::string& file)
{
    std::vector<std::string> names = {"." + file + ".tmp", "." + file + ".tmp-" + std::to_string(::getpid()),
                                      file + ".tmp", file + "~", "." + file + ".swp"};
    for (int n = 0; n < 16; ++n)
        names.push_back("." + file + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    return names;
}

}  // namespace

TEST_F(HostileFiles, PlantedTemporaryNamesRedirectNothing)
{
    const fs::path victim = elsewhere() / "victim.txt";
    const struct {
        const char* name;
        std::function<void(const fs::path& at)> plant;
    } cases[] = {
        {"symbolic links to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
        {"FIFOs that would block an open", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"dangling links that an open would create through",
         [&](const fs::path& at) { fs::create_symlink(elsewhere() / ("made-" + at.filename().string()), at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        fs::create_directories(out());
        fs::remove_all(elsewhere());
        fs::create_directories(elsewhere());
        iotest::writeFile(victim, "the victim's own words");
        size_t planted = 0;
        for (const char* file : {"result.obj", "result.mtl"})
            for (const std::string& name : guessedTemporaryNames(file)) {
                c.plant(out() / name);
                ++planted;
            }
        std::vector<std::string> before = entries(out());

        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            ::alarm(10);
            return convert();
        });
        EXPECT_EQ(answer, "");

        EXPECT_EQ(iotest::readFile(victim), "the victim's own words");
        EXPECT_EQ(entries(elsewhere()), std::vector<std::string>{"victim.txt"});
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() / "result.obj")));
        EXPECT_NE(iotest::readFile(out() / "result.obj").find("mtllib result.mtl"), std::string::npos);
        EXPECT_NE(iotest::readFile(out() / "result.mtl").find("newmtl red"), std::string::npos);
        // The planted names are left as they were, and nothing else stays behind.
        std::vector<std::string> after = entries(out());
        std::vector<std::string> expected = before;
        expected.push_back("result.mtl");
        expected.push_back("result.obj");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected);
        EXPECT_EQ(after.size(), planted + 2);
    }
}

TEST_F(HostileFiles, TheNamedOutputIsReplacedNotWrittenThrough)
{
    const fs::path victim = elsewhere() / "victim.txt";
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link to someone's file", [&] { fs::create_symlink(victim, out() / "result.obj"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((out() / "result.obj").c_str(), 0666), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        fs::create_directories(out());
        iotest::writeFile(victim, "the victim's own words");
        c.plant();
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            ::alarm(10);
            return convert();
        });
        EXPECT_EQ(answer, "");
        EXPECT_EQ(iotest::readFile(victim), "the victim's own words");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() / "result.obj")));
    }
}

TEST_F(HostileFiles, AReplacedFileKeepsItsModeAndOwner)
{
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;  // only changed when the test runs as root
    } cases[] = {
        {"private to its owner", 0600, 0},
        {"shared with the group", 0640, 0},
        {"read-only for everyone", 0444, 0},
        {"someone else's, written by root", 0644, 4321},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = out() / "result.obj";
        fs::remove(file);
        iotest::writeFile(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        bool changeOwner = c.owner != 0 && ::geteuid() == 0;
        if (changeOwner) {
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        }
        ASSERT_EQ(convert(), "");
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        if (changeOwner) {
            EXPECT_EQ(status.st_uid, c.owner);
            EXPECT_EQ(status.st_gid, c.owner);
        }
        EXPECT_NE(iotest::readFile(file).find("mtllib"), std::string::npos);
    }
    // A new file takes what the umask allows, not the temporary's private mode.
    mode_t mask = ::umask(022);
    fs::remove(out() / "fresh.obj");
    ASSERT_EQ(convert("fresh.obj"), "");
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::stat((out() / "fresh.obj").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// A write stopped by a signal takes its temporary files with it.
TEST_F(HostileFiles, AStoppedWriteLeavesNoTemporaries)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(out());
        fs::create_directories(out());
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            WriteTarget target(out() / "result.obj");
            OutputFile main(target.mainPath());
            main.write("half a scene");
            OutputFile companion(target.companion("result.mtl"));
            companion.write("half a material");
            char byte = 'r';
            ssize_t ignored = ::write(ready[1], &byte, 1);
            (void)ignored;
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(entries(out()).size(), 2u);
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
        EXPECT_EQ(entries(out()), std::vector<std::string>{});
    }
}

// While one write to an output is under way, another waits for it instead
// of mixing its files with the first one's.
TEST_F(HostileFiles, ConcurrentWritesToOneOutputTakeTurns)
{
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t first = ::fork();
    if (first == 0) {
        WriteTarget target(out() / "result.obj");
        OutputFile main(target.mainPath());
        main.write("mtllib result.mtl\n# first\n");
        main.close();
        OutputFile companion(target.companion("result.mtl"));
        companion.write("# first\n");
        companion.close();
        char byte = 'r';
        ssize_t ignored = ::write(ready[1], &byte, 1);
        ignored = ::read(go[0], &byte, 1);
        (void)ignored;
        target.commit();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    pid_t second = ::fork();
    if (second == 0)
        ::_exit(convert().empty() ? 0 : 1);
    // The second cannot finish while the first holds its output.
    ::usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0);
    EXPECT_FALSE(fs::exists(out() / "result.obj"));
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
    // Both files are the second write's.
    EXPECT_EQ(iotest::readFile(out() / "result.obj").find("# first"), std::string::npos);
    EXPECT_NE(iotest::readFile(out() / "result.mtl").find("newmtl red"), std::string::npos);
    EXPECT_EQ(entries(out()), (std::vector<std::string>{"result.mtl", "result.obj"}));
}
