// Files planted by someone else who can write to the folders a conversion
// reads from and writes to, and files that never end: every row shows that
// the conversion neither follows, blocks on, nor clobbers them.
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Traversal.h"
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

// The tests lean on these names: mtllib must match the scene.mtl that SetUp writes beside it, and
// usemtl must match newmtl below, since the checks look for "newmtl red" in the written material
// file.
const char* const modelObj = "mtllib scene.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";
const char* const modelMtl = "newmtl red\nKd 1 0 0\n";

// Gives each test a scratch folder with three parts: model() is read from, out() is written to,
// and elsewhere() stands for places a conversion has no business touching. SetUp runs once per
// test, not per table row, so rows that share a folder have to reset it themselves through
// emptied().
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

    // Empties the named folders for the next row of a table.
    static void emptied(std::initializer_list<fs::path> folders)
    {
        // remove_all deletes a symbolic link itself and does not follow it, so a row that planted
        // links into elsewhere() can be cleared without losing their targets. The folder is made
        // again because the next row plants files in it straight away.
        for (const fs::path& f : folders) {
            fs::remove_all(f);
            fs::create_directories(f);
        }
    }

    fs::path model() const { return folder / "model"; }
    fs::path out() const { return folder / "out"; }
    fs::path elsewhere() const { return folder / "elsewhere"; }

    // Reads the model and writes it to out/name; the error when that fails.
    std::string convert(const std::string& name = "result.obj") const
    {
        // Goes through the same singleton handler for both halves, so the error has to be fetched
        // right after the half that failed. An empty string means success, which is why callers
        // compare the result with "" and get the message itself in the test output when it
        // differs.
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
        // The suffix makes a change of kind visible as a change of name: a planted link
        // .result.obj.tmp is listed as ".result.obj.tmp@" and would lose the "@" if a regular file
        // took its place. The link test comes first because is_fifo follows links, so a link to a
        // FIFO would otherwise be listed as a FIFO.
        for (const auto& entry : fs::directory_iterator(path))
            names.push_back(entry.path().filename().string() + (entry.is_symlink()  ? "@"
                                                                 : entry.is_fifo() ? "|"
                                                                                   : ""));
        // Directory iteration has no defined order; without sorting, two listings of the same
        // folder could not be compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Named after the running test, so tests with different names do not share files. The lookup
    // works in a member initializer because googletest builds a fresh fixture object while that
    // test is current.
    iotest::ScratchFolder folder{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

std::string pngBytes()
{
    // A std::string rather than a byte vector, so that the bytes can be compared with what
    // readFile returns and searched for inside a larger output file.
    std::vector<unsigned char> png = iotest::tinyPng();
    return {png.begin(), png.end()};
}

// A textured triangle whose material names its image as textureName.
void writeTexturedModel(const fs::path& folder, const std::string& textureName)
{
    // Each corner has a texture coordinate, so the map_Kd image applies to real geometry. The
    // image itself is left to the caller, because many rows want it missing, outside the folder or
    // not a regular file.
    iotest::writeFile(folder / "scene.obj", "mtllib scene.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                            "usemtl painted\nf 1/1 2/2 3/3\n");
    iotest::writeFile(folder / "scene.mtl", "newmtl painted\nKd 1 1 1\nmap_Kd " + textureName + "\n");
}

// The value after keyword on the first line that starts with it, or empty.
std::string valueAfter(const std::string& text, const std::string& keyword)
{
    // The added newline lets a keyword on the very first line match the same "\nkeyword " pattern
    // as later ones, and keeps a keyword in the middle of a line from matching.
    std::string lines = "\n" + text;
    size_t at = lines.find("\n" + keyword + " ");
    if (at == std::string::npos)
        return {};
    // The 2 skips the newline and the space around the keyword. For "mtllib result.mtl\n", at is 0
    // and start is 0 + 6 + 2 = 8; the next newline is at 18, which leaves the ten characters
    // "result.mtl". On a last line without a newline, find gives npos and substr stops at the end
    // of the text.
    size_t start = at + keyword.size() + 2;
    return lines.substr(start, lines.find('\n', start) - start);
}

// Every temporary name a predictable scheme would give, and a few guesses.
std::vector<std::string> guessedTemporaryNames(const std::string& file)
{
    // Five fixed patterns here and sixteen numbered ones below make 21 names for each output file.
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
    // Each plant function puts one obstacle at the path it is given. The three kinds fail in
    // different ways: a followed link overwrites the victim, an opened FIFO blocks, and a dangling
    // link opened for creation makes a new file in elsewhere().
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
        // elsewhere() is reset too, because the check below wants victim.txt to be its sole entry,
        // and a file made through a link in one row would otherwise be blamed on the next. The
        // victim has to be written after this, not before.
        emptied({out(), elsewhere()});
        iotest::writeFile(victim, "the victim's own words");
        size_t planted = 0;
        // Both files of the conversion are covered, since the material file is written beside the
        // scene file and needs the same care.
        for (const char* file : {"result.obj", "result.mtl"})
            for (const std::string& name : guessedTemporaryNames(file)) {
                c.plant(out() / name);
                ++planted;
            }
        // Taken after planting and before converting, with the kind suffixes, so the later
        // comparison notices a planted name that was removed or replaced as well as one that was
        // added.
        std::vector<std::string> before = entries(out());

        // The limit is 1 GiB. The alarm turns a blocked open into a failure: SIGALRM ends the
        // process by default after ten seconds, so a FIFO without a partner cannot hang the whole
        // suite.
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            ::alarm(10);
            return convert();
        });
        EXPECT_EQ(answer, "");

        EXPECT_EQ(iotest::readFile(victim), "the victim's own words");
        // This is the check for the dangling links: had one been opened for creation, a "made-..."
        // file would be listed beside the victim.
        EXPECT_EQ(entries(elsewhere()), std::vector<std::string>{"victim.txt"});
        // symlink_status looks at the entry itself. Plain status would follow a link and report
        // its target as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() / "result.obj")));
        EXPECT_NE(iotest::readFile(out() / "result.obj").find("mtllib result.mtl"), std::string::npos);
        EXPECT_NE(iotest::readFile(out() / "result.mtl").find("newmtl red"), std::string::npos);
        // The planted names are left as they were, and nothing else stays behind.
        std::vector<std::string> after = entries(out());
        // The two outputs are appended out of order, so the list is sorted again to match what
        // entries() returns. With 21 names for each of two files, 42 entries are planted and 44
        // are expected.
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
    // Here the obstacle sits at the output's own name, which the user did ask to write. The name
    // must end up as a new regular file, without the old entry being opened for writing: that
    // would change the victim through the link or block on the FIFO.
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link to someone's file", [&] { fs::create_symlink(victim, out() / "result.obj"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((out() / "result.obj").c_str(), 0666), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emptied({out()});
        iotest::writeFile(victim, "the victim's own words");
        c.plant();
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            ::alarm(10);
            return convert();
        });
        EXPECT_EQ(answer, "");
        EXPECT_EQ(iotest::readFile(victim), "the victim's own words");
        // Asked without following links, because a link left in place with the victim behind it
        // would pass an ordinary is_regular_file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() / "result.obj")));
    }
}

TEST_F(HostileFiles, AReplacedFileKeepsItsModeAndOwner)
{
    // An owner of 0 means the row leaves ownership alone. The mode has to survive even for 0444,
    // where the old file cannot be opened for writing by an ordinary user; replacing it needs
    // write permission on the folder instead.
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
        // The file left by the previous row may be read-only, and writeFile could then not open it
        // as an ordinary user. Removing it depends on the folder's permissions, not the file's.
        fs::remove(file);
        iotest::writeFile(file, "old");
        // Set with chmod because a mode given at creation would be narrowed by the umask.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // An ordinary user cannot give a file away, so without root the last row still runs but
        // checks its mode 0644 alone.
        bool changeOwner = c.owner != 0 && ::geteuid() == 0;
        if (changeOwner) {
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        }
        ASSERT_EQ(convert(), "");
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits besides the nine
        // permission bits, so a replacement that gained one of them fails too.
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        if (changeOwner) {
            EXPECT_EQ(status.st_uid, c.owner);
            EXPECT_EQ(status.st_gid, c.owner);
        }
        EXPECT_NE(iotest::readFile(file).find("mtllib"), std::string::npos);
    }
    // A new file takes what the umask allows, not the temporary's private mode.
    mode_t mask = ::umask(022);
    // With the umask fixed at 022 the expected mode does not depend on who runs the test: 0666
    // without 022 is 0644. The name must be free, since an existing file would pass on its own
    // mode instead.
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
    // Each signal ends a process by default, and each gets a fresh child, as the signal is meant
    // to kill it.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        emptied({out()});
        // The pipe carries one byte from the child once both of its files are open. Without it the
        // parent could send the signal before there was anything to clean up, and the test would
        // pass for no reason.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            // The write is left half done on purpose: both files come from one WriteTarget and
            // commit() is not called, so whatever is in out() at this point is temporary.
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
        // The parent has closed its own copy of the write end, so if the child dies early the read
        // returns 0 and the assertion fails instead of waiting for ever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // Proves that there is something to remove: one temporary for the scene and one for the
        // material, with no further helper file in the folder.
        EXPECT_EQ(entries(out()).size(), 2u);
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The child must die of the signal itself. Cleaning up and then leaving through an
        // ordinary exit would fail here, as a shell or parent process could no longer tell that
        // the program was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
        EXPECT_EQ(entries(out()), std::vector<std::string>{});
    }
}

// While one write to an output is under way, another waits for it instead
// of mixing its files with the first one's.
TEST_F(HostileFiles, ConcurrentWritesToOneOutputTakeTurns)
{
    // ready tells the parent that the first writer holds the output; go tells that writer to
    // finish. Between the two the parent can look at the folder while the write is known to be
    // open.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t first = ::fork();
    if (first == 0) {
        // Having built its target, the first writer owns the output until it commits. It closes
        // both files before reporting, so when it is released only the commit remains to be done.
        WriteTarget target(out() / "result.obj");
        OutputFile main(target.mainPath());
        main.write("mtllib result.mtl\n# first\n");
        main.close();
        OutputFile companion(target.companion("result.mtl"));
        companion.write("# first\n");
        companion.close();
        char byte = 'r';
        ssize_t ignored = ::write(ready[1], &byte, 1);
        // Blocks until the parent writes to go, which keeps the target uncommitted for as long as
        // the parent needs.
        ignored = ::read(go[0], &byte, 1);
        (void)ignored;
        target.commit();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Forked after the ready byte has arrived, so the order of the two writers is settled. It runs
    // a whole conversion and passes the result back as its exit code: 0 for an empty error, 1
    // otherwise.
    pid_t second = ::fork();
    if (second == 0)
        ::_exit(convert().empty() ? 0 : 1);
    // The second cannot finish while the first holds its output.
    ::usleep(300 * 1000);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, and the child's id once it
    // has ended. The pause before gives the second writer time to reach the output and, if it did
    // not wait, to finish.
    EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0);
    // Neither writer has committed, so the output's name must not exist yet; a reader cannot meet
    // a half-written scene under it.
    EXPECT_FALSE(fs::exists(out() / "result.obj"));
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    // Each child is waited for by its own id, because either could be the first to end once the
    // parent has let go.
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
    // The scene file is the second write's and names the second write's
    // material file; the first one's, which the second did not make, stays.
    std::string obj = iotest::readFile(out() / "result.obj");
    EXPECT_EQ(obj.find("# first"), std::string::npos);
    // When its turn comes, the second write finds result.mtl holding "# first", which differs from
    // its own material. It therefore takes the next free name, and the scene file has to refer to
    // that one.
    EXPECT_NE(obj.find("mtllib result_1.mtl\n"), std::string::npos);
    EXPECT_NE(iotest::readFile(out() / "result_1.mtl").find("newmtl red"), std::string::npos);
    EXPECT_EQ(iotest::readFile(out() / "result.mtl"), "# first\n");
    EXPECT_EQ(entries(out()), (std::vector<std::string>{"result.mtl", "result.obj", "result_1.mtl"}));
}

// Names for companions come from the model or from the output's name;
// neither may replace a file that this write did not make.
TEST_F(HostileFiles, CompanionsNeverReplaceAnotherFile)
{
    const std::string png = pngBytes();
    // A taken name gets _1, _2 and so on before its extension, and the first free one wins: with
    // wood.png and wood_1.png present the image becomes wood_2.png. Names claimed by the write
    // itself count as taken too, so a texture called result.mtl becomes result_1.mtl. The
    // exception is a file already holding the same bytes, which is reused.
    const struct {
        const char* name;
        std::string texture;                          // as the model names it
        std::vector<std::pair<std::string, std::string>> present;  // out/ before the write
        std::string output;
        std::string expectedMaterialFile, expectedImage;
    } cases[] = {
        {"a texture named like the user's document", "report.txt", {{"report.txt", "my report"}}, "result.obj",
         "result.mtl", "report_1.txt"},
        {"a texture named like the material file", "result.mtl", {}, "result.obj", "result.mtl", "result_1.mtl"},
        {"a texture named like the scene file", "result.obj", {}, "result.obj", "result.mtl", "result_1.obj"},
        {"the user's own material file under the output's name", "wood.png", {{"result.mtl", "newmtl mine\n"}},
         "result.obj", "result_1.mtl", "wood.png"},
        {"the user's own image under the texture's name", "wood.png", {{"wood.png", "my picture"}}, "result.obj",
         "result.mtl", "wood_1.png"},
        {"both taken, and the first free variants too", "wood.png",
         {{"wood.png", "a"}, {"wood_1.png", "b"}, {"result.mtl", "c"}, {"result_1.mtl", "d"}}, "result.obj",
         "result_2.mtl", "wood_2.png"},
        {"the same image already there is referred to, not copied again", "wood.png", {{"wood.png", png}},
         "result.obj", "result.mtl", "wood.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emptied({model(), out()});
        writeTexturedModel(model(), c.texture);
        // The image holds PNG bytes whatever its name says, so a texture called report.txt or
        // result.obj is still a real image to be copied.
        iotest::writeFile(model() / c.texture, png);
        for (const auto& [name, bytes] : c.present)
            iotest::writeFile(out() / name, bytes);

        ASSERT_EQ(convert(c.output), "");
        for (const auto& [name, bytes] : c.present)
            EXPECT_EQ(iotest::readFile(out() / name), bytes) << name;
        std::string obj = iotest::readFile(out() / c.output);
        EXPECT_EQ(valueAfter(obj, "mtllib"), c.expectedMaterialFile);
        std::string mtl = iotest::readFile(out() / c.expectedMaterialFile);
        // rfind with position 0 is a starts-with test. It shows that the expected material file
        // really is one, and not the texture that wanted the same name.
        EXPECT_EQ(mtl.rfind("# Wavefront MTL\n", 0), 0u);
        EXPECT_EQ(valueAfter(mtl, "map_Kd"), c.expectedImage);
        EXPECT_EQ(iotest::readFile(out() / c.expectedImage), png);
        // Exactly the user's files and this write's, nothing more.
        size_t expectedCount = c.present.size() + 3;
        // A write adds three files: scene, material and image. When the expected image is one of
        // the user's files it has been counted twice, so one is taken off: the last row gives 1 +
        // 3 - 1 = 3, while the row with four taken names gives 4 + 3 = 7.
        for (const auto& [name, bytes] : c.present)
            if (name == c.expectedImage)
                --expectedCount;
        EXPECT_EQ(entries(out()).size(), expectedCount);
    }
}

// Converting the same model to the same output again changes nothing
// beside it: the companions already there are this conversion's own bytes.
TEST_F(HostileFiles, ARepeatedConversionAddsNoFiles)
{
    writeTexturedModel(model(), "wood.png");
    iotest::writeFile(model() / "wood.png", pngBytes());
    // out() is not emptied between the two formats, so the glTF pass also has to share the
    // wood.png that the OBJ pass left there instead of adding a wood_1.png.
    for (const char* output : {"result.obj", "result.gltf"}) {
        SCOPED_TRACE(output);
        ASSERT_EQ(convert(output), "");
        std::vector<std::string> first = entries(out());
        ASSERT_EQ(convert(output), "");
        EXPECT_EQ(entries(out()), first);
    }
    // The five names show that no numbered variant was made in any of the four conversions.
    EXPECT_EQ(entries(out()), (std::vector<std::string>{"result.bin", "result.gltf", "result.mtl", "result.obj",
                                                        "wood.png"}));
}

TEST_F(HostileFiles, AGltfBufferNeverReplacesTheUsersFile)
{
    writeTexturedModel(model(), "wood.png");
    iotest::writeFile(model() / "wood.png", pngBytes());
    iotest::writeFile(out() / "result.bin", "the user's own data");
    ASSERT_EQ(convert("result.gltf"), "");
    EXPECT_EQ(iotest::readFile(out() / "result.bin"), "the user's own data");
    std::string gltf = iotest::readFile(out() / "result.gltf");
    // Matches the writer's exact spelling, with no space after the colon. The new name must appear
    // in the glTF text as well as on disk, or the scene would load the user's data as its buffer.
    EXPECT_NE(gltf.find("\"uri\":\"result_1.bin\""), std::string::npos) << gltf;
    EXPECT_TRUE(fs::is_regular_file(out() / "result_1.bin"));
    // Reading the result back shows that the reference leads to a usable buffer, not merely to a
    // file of that name.
    NodeRefPtr back(SceneFileHandler::the().read((out() / "result.gltf").c_str()));
    EXPECT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
}

// A model from anywhere may name any file on the machine as its texture.
// The view still draws what the reader found; a written file carries an
// image only from inside the model's folder (or a folder the user allowed).
TEST_F(HostileFiles, TexturesOutsideTheModelAreNotCarried)
{
    const std::string png = pngBytes();
    const fs::path privateImage = elsewhere() / "private.png";
    // carried and warned are separate because there are three outcomes: an image that may be used
    // is carried without a warning, one found outside is left out with a warning, and one that was
    // not found at all is left out without this warning.
    const struct {
        const char* name;
        std::string reference;  // the model's map_Kd
        std::function<void()> setUp;
        std::vector<std::string> assetRoots;
        const char* output;
        bool carried;
        bool warned;
    } cases[] = {
        {"an absolute path", privateImage.string(), [] {}, {}, "result.obj", false, true},
        {"a path climbing out", "../elsewhere/private.png", [] {}, {}, "result.obj", false, true},
        {"a link in the model's folder to a file outside", "link.png",
         [&] { fs::create_symlink(privateImage, model() / "link.png"); }, {}, "result.obj", false, true},
        {"a linked folder leading outside", "pictures/private.png",
         [&] { fs::create_symlink(elsewhere(), model() / "pictures"); }, {}, "result.obj", false, true},
        {"a file URL", "file://" + privateImage.string(), [] {}, {}, "result.obj", false, true},
        {"an absolute path embedded into a GLB", privateImage.string(), [] {}, {}, "result.glb", false, true},
        {"an absolute path beside a glTF", privateImage.string(), [] {}, {}, "result.gltf", false, true},
        {"a Windows path to a folder the model does not have", "C:\\Users\\me\\private.png", [] {}, {}, "result.obj",
         false, false},
        {"a name found only in the working folder", "private.png",
         [&] { fs::current_path(elsewhere()); }, {}, "result.obj", false, false},
        {"an absolute path inside an allowed folder", privateImage.string(), [] {}, {elsewhere().string()},
         "result.obj", true, false},
        {"an image in a subfolder of the model's own", "maps/inside.png",
         [&] {
             fs::create_directories(model() / "maps");
             iotest::writeFile(model() / "maps" / "inside.png", pngBytes());
         },
         {}, "result.obj", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emptied({model(), out()});
        iotest::writeFile(privateImage, png);
        writeTexturedModel(model(), c.reference);
        // Some of the work here changes state that belongs to the process, such as the working
        // folder and the handler's asset roots. Doing it in the child keeps one row from affecting
        // the next.
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            // Must come before the read, because it creates the links and folders that the
            // material's reference is resolved through.
            c.setUp();
            NodeRefPtr root(SceneFileHandler::the().read((model() / "scene.obj").c_str()));
            if (root.isNull())
                return SceneFileHandler::the().getLastError();
            // Set between the read and the write, so the allowed folders are seen to govern what
            // is written. Each row passes its own list, and an empty one allows nothing beyond the
            // model's folder.
            SceneFileHandler::the().setAssetRoots(c.assetRoots);
            bool written = SceneFileHandler::the().write(root, (out() / c.output).c_str());
            std::string report = written ? "written" : SceneFileHandler::the().getLastError();
            for (const std::string& warning : SceneFileHandler::the().getLastWarnings())
                report += "\nwarning: " + warning;
            return report;
        });
        // A refused texture must not fail the conversion: the report has to begin with "written",
        // and any warnings follow on later lines.
        EXPECT_EQ(answer.rfind("written", 0), 0u) << answer;
        EXPECT_EQ(answer.find("lies outside the model's folder") != std::string::npos, c.warned) << answer;
        // Looks for the image's bytes in every output file and not for its name, so a renamed copy
        // counts, and so does an image packed into the binary part of a GLB.
        bool found = false;
        for (const auto& entry : fs::directory_iterator(out()))
            found = found || iotest::readFile(entry.path()).find(png) != std::string::npos;
        EXPECT_EQ(found, c.carried);
        EXPECT_EQ(iotest::readFile(privateImage), png);
    }
}

// Reading resolves a found texture to an absolute path once, so what the
// view draws does not depend on the working folder.
TEST_F(HostileFiles, FoundTexturesAreAbsoluteAndMissingOnesStayAsWritten)
{
    // The material says Wood.PNG but the file is wood.png, so finding it takes a comparison that
    // ignores case, and the path checked below has the spelling used on disk.
    writeTexturedModel(model(), "Wood.PNG");
    iotest::writeFile(model() / "wood.png", pngBytes());
    NodeRefPtr root(SceneFileHandler::the().read((model() / "scene.obj").c_str()));
    ASSERT_FALSE(root.isNull());
    std::vector<TextureImage> textures;
    // Nodes whose core is not a geometry give a null pointer from dcast and are skipped, as are
    // geometries without a material. The model has one textured triangle, so one texture is
    // expected.
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull() && !geometry->getMaterial().isNull())
            textures.push_back(geometry->getMaterial()->diffuseTexture);
    });
    ASSERT_EQ(textures.size(), 1u);
    // lexically_normal tidies the "." and ".." parts as text without resolving links, so both
    // sides can be compared as strings even when the scratch folder is reached through a link.
    EXPECT_EQ(textures[0].path, (fs::absolute(model()) / "wood.png").lexically_normal().string());
    EXPECT_EQ(textures[0].modelFolder, fs::absolute(model()).lexically_normal().string());
}

// Inputs that never end, given where a texture or a material file is
// expected: the read and the write go on without them.
TEST_F(HostileFiles, TexturesAndMaterialFilesThatAreNotRegularFiles)
{
    // obj holds just the mtllib line, which decides whether the obstacle is met as a material file
    // or, through scene.mtl, as a texture. The rest of the scene is the same for all rows.
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string obj;
    } cases[] = {
        {"a FIFO as the texture", [&] { ASSERT_EQ(::mkfifo((model() / "wood.png").c_str(), 0666), 0); },
         "mtllib scene.mtl\n"},
        {"a link to a device as the texture", [&] { fs::create_symlink("/dev/zero", model() / "wood.png"); },
         "mtllib scene.mtl\n"},
        {"the device itself as the texture", [&] { writeTexturedModel(model(), "/dev/zero"); }, "mtllib scene.mtl\n"},
        {"a FIFO as the material file", [&] { ASSERT_EQ(::mkfifo((model() / "pipe.mtl").c_str(), 0666), 0); },
         "mtllib pipe.mtl\n"},
        {"a device as the material file", [&] { fs::create_symlink("/dev/zero", model() / "zero.mtl"); },
         "mtllib zero.mtl\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emptied({model(), out()});
        // The order matters. This writes a default scene.mtl, which the plant may replace with one
        // naming /dev/zero, and scene.obj is then written last so that the row's own mtllib line
        // is the one that stays.
        writeTexturedModel(model(), "wood.png");
        c.plant();
        iotest::writeFile(model() / "scene.obj", c.obj + "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                                         "usemtl painted\nf 1/1 2/2 3/3\n");
        // The two guards catch different failures: the alarm ends a read of a FIFO that has no
        // writer, and the 1 GiB limit stops an attempt to load /dev/zero whole.
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            ::alarm(10);
            return convert();
        });
        EXPECT_EQ(answer, "");
        EXPECT_TRUE(fs::is_regular_file(out() / "result.obj"));
        for (const auto& entry : fs::directory_iterator(out()))
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        // An image that could not be read must leave no copy behind, not even an empty or partial
        // one.
        EXPECT_FALSE(fs::exists(out() / "wood.png"));
    }
}

namespace {

// A binary STL with `records` distinct facets whose header claims `declared`.
std::string binaryStl(UInt32 declared, unsigned records, size_t extraBytes = 0)
{
    // The layout is an 80-byte header, a four-byte count and 50 bytes for each facet, so five
    // facets make 84 + 250 = 334 bytes. The header is all zeros and so does not begin with
    // "solid", the word that opens a text STL.
    std::string bytes(80, '\0');
    bytes.append(reinterpret_cast<const char*>(&declared), 4);
    for (unsigned r = 0; r < records; ++r) {
        // A normal followed by three corners. Facet 2 has the corners (2,0,0), (3,0,0) and
        // (2,1,0): shifting each facet by its number keeps them distinct and with a real area, so
        // none is dropped as a duplicate or as degenerate.
        float values[12] = {0, 0, 1, float(r), 0, 0, float(r) + 1, 0, 0, float(r), 1, 0};
        bytes.append(reinterpret_cast<const char*>(values), sizeof values);
        // The two-byte attribute field that completes a record: 48 bytes of floats and 2 more make
        // 50.
        bytes.append(2, '\0');
    }
    return bytes + std::string(extraBytes, '\x7f');
}

}  // namespace

// The facet count in a binary STL header is a claim; the file's size is a fact.
// Each read runs under an address-space limit, so believing a huge count fails.
TEST_F(HostileFiles, BinaryStlWhoseCountDisagreesWithItsSize)
{
    // If the bytes after the count are a whole number of facets, that number is used, with a
    // warning when the header disagrees. If not, the declared count is taken when it fits: 5
    // facets and 20 spare bytes read as 5. Nine facets need 84 + 450 = 534 bytes, so a file of 334
    // + 20 = 354 fits neither rule and is an error.
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;  // triangles and warnings, or the error
    } cases[] = {
        {"a count of one before five facets", binaryStl(1, 5),
         "5 triangles\nwarning: the header declares 1 facets, but the file holds 5, which were read"},
        {"a count of zero before five facets", binaryStl(0, 5),
         "5 triangles\nwarning: the header declares 0 facets, but the file holds 5, which were read"},
        {"a count of nine before five facets", binaryStl(9, 5),
         "5 triangles\nwarning: the header declares 9 facets, but the file holds only 5, which were read"},
        {"the largest count before five facets", binaryStl(0xFFFFFFFFu, 5),
         "5 triangles\nwarning: the header declares 4294967295 facets, but the file holds only 5, which were read"},
        {"the count it holds, then bytes that are no facet", binaryStl(5, 5, 20), "5 triangles"},
        {"a count of nine before five facets and a part of one", binaryStl(9, 5, 20),
         "the file is damaged (the header declares 9 facets, which need 534 bytes, but the file has only 354: it is "
         "cut short, or not STL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = model() / "part.stl";
        iotest::writeFile(file, c.bytes);
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
            if (root.isNull()) {
                const std::string& error = SceneFileHandler::the().getLastError();
                // Drops everything up to and including the quote, colon and space after the file
                // name, so the expected text need not contain the scratch folder's path.
                return error.substr(error.find("\": ") + 3);
            }
            size_t triangles = 0;
            // Adds up the geometries of the whole scene, three indices to a triangle, so the count
            // does not depend on how the reader splits the facets among nodes.
            traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
                GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
                if (!geometry.isNull())
                    triangles += geometry->getIndexCount() / 3;
            });
            std::string report = std::to_string(triangles) + " triangles";
            for (const std::string& warning : SceneFileHandler::the().getLastWarnings())
                report += "\nwarning: " + warning;
            return report;
        });
        EXPECT_EQ(answer, c.expected);
    }
}
