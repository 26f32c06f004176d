/*
 * Gives the scene file handler files and scenes that it has to refuse, and compares the error text
 * it leaves behind, mostly word for word. A refused read returns null and a refused write returns
 * false; the reason is then taken from getLastError. Reads that might block or ask for huge
 * amounts of memory go through inLimitedChild, whose work returns the error text as a string,
 * because a handler's state in a forked child is not visible to the parent. The last test also
 * checks input that must be accepted, so that a refusal can be pinned on one changed character.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/io/threemf/ZipArchive.h"

#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace osg;
namespace fs = std::filesystem;

namespace {

// Builds a group with one child that holds three positions and neither indices nor normals; the
// tests that damage it rely on the geometry being child 0. The reference pointer holds the root
// during the building, and release hands it to the caller, who puts it in a NodeRefPtr.
NodePtr oneTriangle()
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    GeometryPtr geometry = Geometry::create();
    geometry->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    NodePtr child = Node::create();
    child->setCore(geometry);
    root->addChild(child);
    return root.release();
}

// A text shorter than n comes back whole.
std::string prefix(const std::string& bytes, size_t n) { return bytes.substr(0, std::min(n, bytes.size())); }

class SceneErrors : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests find the library initialised.
    static void SetUpTestSuite() { osgInit(0, nullptr); }
    // The fixture is constructed anew for each test while that test is current, so the folder
    // takes the running test's name.
    iotest::ScratchFolder folder{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

}  // namespace

// Each row is meant to fail for one reason only. The files with an unknown or absent extension do
// exist and have contents, so neither a missing nor an empty file can be the reason given.
TEST_F(SceneErrors, ReadFailuresNameTheFileAndTheReason)
{
    iotest::writeFile(folder / "scene.xyz", "solid\n");
    iotest::writeFile(folder / "empty.obj", "");
    iotest::writeFile(folder / "noextension", "OFF\n");
    // The first 120 bytes of a 3DS file: its main chunk claims far more.
    iotest::writeFile(folder / "truncated.3ds",
                      prefix(iotest::readFile(fs::path(ASSIMP_MODELS_DIR) / "3DS" / "fels.3ds"), 120));
    // Without Assimp, no reader for the extension is the reason.
    const std::string truncated3ds =
        SCENE_WITH_ASSIMP ? "the file is damaged (chunk is too large)" : "no reader for the extension \".3ds\".";
    iotest::writeFile(folder / "garbage.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n");
    // The folder carries an extension that has a reader, so its being a folder is the only thing
    // left to complain about.
    fs::create_directories(folder / "folder.obj");

    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {(folder / "missing.obj").string(), "the file does not exist."},
        {(folder / "scene.xyz").string(), "no reader for the extension \".xyz\"."},
        {(folder / "noextension").string(), "the file name has no extension, so its format is unknown."},
        {(folder / "empty.obj").string(), "the file is empty."},
        {(folder / "truncated.3ds").string(), truncated3ds},
        {(folder / "folder.obj").string(), "it is a folder, not a file."},
        {"", "no file name was given."},
    };
    for (const auto& c : cases) {
        NodePtr root = SceneFileHandler::the().read(c.file.c_str());
        EXPECT_TRUE(root.isNull()) << c.file;
        EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot read \"" + c.file + "\": " + c.reason);
    }
}

// Some other file under a model's name is not called damaged: the reader
// says it found nothing of its format.
TEST_F(SceneErrors, AnotherFileUnderAModelsNameIsToldApart)
{
    // A binary STL begins with an 80-byte header and a four-byte triangle count. This text is long
    // enough for its bytes 80 to 83 to be taken for such a count, while short.stl below covers a
    // file that ends before one.
    const std::string prose =
        "Dear reader,\nthis is a letter that was renamed. It runs past the eighty-four bytes of a binary STL "
        "header so that STL cannot take it for one.\n";
    // In readme.obj the first line is a valid OBJ comment, so a leading '#' must not be enough to
    // accept the file.
    const struct {
        const char* file;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"letter.obj", prose, "it does not look like an OBJ file."},
        {"letter.ply", prose, "it does not look like a PLY file: it does not begin with \"ply\"."},
        {"letter.stl", prose, "it does not look like an STL file."},
        {"short.stl", "hello\n", "it does not look like an STL file."},
        {"readme.obj", "# Model\n\nA few words.\n", "it does not look like an OBJ file."},
    };
    for (const auto& c : cases) {
        fs::path file = folder / c.file;
        iotest::writeFile(file, c.bytes);
        NodePtr root = SceneFileHandler::the().read(file.c_str());
        EXPECT_TRUE(root.isNull()) << c.file;
        EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot read \"" + file.string() + "\": " + c.reason);
    }
}

// Opening a FIFO for reading waits for a writer that never comes, and a
// device never ends: both must be refused at once. The alarm turns a wait
// into a failure instead of a hung test.
TEST_F(SceneErrors, OnlyRegularFilesAreRead)
{
    // The names end in extensions of known formats, so the refusal has to come from the kind of
    // file and not from its name.
    ASSERT_EQ(::mkfifo((folder / "pipe.obj").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "pipe.glb").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero.stl");
    // The check must look at what a link leads to: this one ends at the FIFO, zero.stl at a
    // device.
    fs::create_symlink(folder / "pipe.obj", folder / "link-to-pipe.ply");
    // The two bare device paths have no extension, yet the expected reason is the same. The kind
    // of file therefore has to be checked before the extension.
    const std::string cases[] = {
        (folder / "pipe.obj").string(),
        (folder / "pipe.glb").string(),
        (folder / "zero.stl").string(),
        (folder / "link-to-pipe.ply").string(),
        "/dev/zero",
        "/dev/null",
    };
    for (const std::string& file : cases) {
        // The alarm is set inside the work because a forked child does not inherit a pending one.
        // If the read blocks, SIGALRM ends the child and the answer becomes "child ended by signal
        // 14", which fails the comparison below.
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            ::alarm(10);
            NodePtr root = SceneFileHandler::the().read(file.c_str());
            return root.isNull() ? SceneFileHandler::the().getLastError() : std::string("read a scene");
        });
        EXPECT_EQ(answer, "Cannot read \"" + file + "\": it is not a regular file.");
    }
}

// The rows fail at two stages: the first three and the empty name when a format is chosen, the two
// with sceneName when the file is opened, where the reason is the system's own.
TEST_F(SceneErrors, WriteFailuresNameTheFileAndTheReason)
{
    // Used below as if it were a folder, which makes opening a path beneath it fail with "not a
    // directory".
    iotest::writeFile(folder / "regular", "a file, not a folder");
    NodeRefPtr scene(oneTriangle());
    // The extension needs a writer in either build; otherwise the missing writer would be reported
    // instead of the folder.
    const std::string sceneName = std::string("scene.") + (SCENE_WITH_ASSIMP ? "assbin" : "ply");
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {(folder / "scene.xyz").string(), "no writer for the extension \".xyz\"."},
        {(folder / "scene.blend").string(), "no writer for the extension \".blend\"."},
        {(folder / "noextension").string(), "the file name has no extension, so no format can be chosen."},
        {(folder / "regular" / sceneName).string(), "not a directory."},
        {(folder / "missing" / sceneName).string(), "no such file or directory."},
        {"", "no file name was given."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(SceneFileHandler::the().write(scene, c.file.c_str())) << c.file;
        EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot write \"" + c.file + "\": " + c.reason);
    }
    // A refused write must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(folder / "scene.xyz"));
}

// The handler checks a scene once before any writer sees it: every writer
// refuses the same defects with the same words, and leaves an existing file
// as it was.
TEST_F(SceneErrors, ABrokenSceneBuiltInCodeIsRefused)
{
    // The scene has three vertices, numbered 0 to 2. The last row puts index 3, the lowest one out
    // of range, after a complete triangle, so a check that looked only at whole groups of three
    // indices would miss it.
    const struct {
        const char* name;
        std::function<void(Geometry&)> breakIt;
        std::string reason;
    } defects[] = {
        {"index beyond the vertices", [](Geometry& g) { g.editIndices() = {0, 1, 7}; },
         "a mesh refers to vertex 7 of 3."},
        {"normals shorter than positions", [](Geometry& g) { g.editNormals() = {{0, 0, 1}}; },
         "a mesh has vertex attributes of different lengths."},
        {"index beyond the vertices after a whole triangle", [](Geometry& g) { g.editIndices() = {0, 1, 2, 3}; },
         "a mesh refers to vertex 3 of 3."},
    };
    for (const std::string& extension : SceneFileHandler::the().getWritableExtensions()) {
        for (const auto& d : defects) {
            SCOPED_TRACE(extension + ", " + d.name);
            // Built anew for each round, because breakIt changes the geometry in place and the
            // defects must not add up.
            NodeRefPtr scene(oneTriangle());
            d.breakIt(*GeometryPtr::dcast(scene->getChild(0)->getCore()));
            std::string file = (folder / ("broken." + extension)).string();
            // The old contents show whether the refusal came before the file was opened for
            // writing: opening it first would already have truncated it.
            iotest::writeFile(file, "kept");
            EXPECT_FALSE(SceneFileHandler::the().write(scene, file.c_str()));
            EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot write \"" + file + "\": " + d.reason);
            EXPECT_EQ(iotest::readFile(file), "kept");
        }
    }
}

// Root ignores permission bits, but sysfs refuses new files even to root.
TEST_F(SceneErrors, UnwritableFolderIsPermissionDenied)
{
    // Again an extension that has a writer in either build, so that the attempt gets as far as
    // creating the file.
    fs::path file = SCENE_WITH_ASSIMP ? "/sys/scene.assbin" : "/sys/scene.ply";
    // Where /sys is absent the reason would be a missing folder, not a permission, so the test is
    // skipped.
    if (!fs::is_directory("/sys") || ::access("/sys", F_OK) != 0)
        GTEST_SKIP() << "no sysfs here";
    NodeRefPtr scene(oneTriangle());
    EXPECT_FALSE(SceneFileHandler::the().write(scene, file.c_str()));
    EXPECT_EQ(SceneFileHandler::the().getLastError(), "Cannot write \"" + file.string() + "\": permission denied.");
    EXPECT_FALSE(fs::exists(file));
}

// The header claims 353 billion vertices in 309 bytes. Under a 1 GiB limit
// a reader that believed it would fail to allocate or be killed; the read
// must fail on the header alone.
TEST_F(SceneErrors, HostileHeaderFailsOnTheHeaderAlone)
{
    const std::string file = std::string(ASSIMP_MODELS_DIR) + "/invalid/OutOfMemory.off";
    // Without the model file the read would fail as well, but for a reason that says nothing about
    // the header.
    ASSERT_TRUE(fs::exists(file));
    // The child's limit is 1 GiB (1 << 30 bytes) above what is already mapped. If the reader runs
    // into it and the child dies, the answer describes how the child ended and does not match.
    std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
        NodePtr root = SceneFileHandler::the().read(file.c_str());
        return root.isNull() ? SceneFileHandler::the().getLastError() : std::string("read a scene");
    });
    // Of the 309 bytes, 21 have been read when the counts are judged, which leaves 288. Even at
    // one byte per vertex, 353535235358 vertices could not fit.
    EXPECT_EQ(answer, "Cannot read \"" + file +
                          "\": the file is damaged (the file is cut short or its header is wrong: it declares "
                          "353535235358 vertices and 6 faces, more than the remaining 288 bytes can hold)");
}

// The counts, three or four thousand million, fit an unsigned 32-bit integer but not a signed one,
// and each file holds only a handful of real elements. Each read gets a child of its own, so one
// that exhausts its memory does not disturb the next.
TEST_F(SceneErrors, ImpossibleCountsFailBeforeAnythingIsAllocated)
{
    // PLY may be read by a reader of its own; whichever reads it must refuse.
    const char* const declares = "declares";
    // Assimp's worker runs out of the address space it inherits and says so
    // (under AddressSanitizer there is no limit, and its allocator ends the
    // worker on an impossible request instead of failing it). The limit it
    // names is the test's 1 GiB above what this process had mapped.
#if defined(__SANITIZE_ADDRESS__)
    [[maybe_unused]] const char* const memory = "Assimp's ";
#else
    [[maybe_unused]] const char* const memory = "importer needed more than ";
#endif
    // Rows that give no reason keep the default and must be refused by a look at the counts. In
    // huge.ply, 4000000000 vertices of three floats would take 48 GB, while the 64 bytes that
    // follow the header hold five.
    const struct {
        const char* name;
        std::string contents;
        const char* reason = "declares";
    } cases[] = {
        {"huge.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\n"
                     "property float x\nproperty float y\nproperty float z\nend_header\n" + std::string(64, '\0')},
#if SCENE_WITH_ASSIMP
        {"huge.ase", "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n *MESH {\n  *MESH_NUMVERTEX 3000000000\n"
                     "  *MESH_NUMFACES 3000000000\n  *MESH_VERTEX_LIST {\n   *MESH_VERTEX 0 0 0 0\n  }\n }\n}\n"},
        {"huge.x", "xof 0303txt 0032\nMesh m {\n 3;\n 0;0;0;,\n 1;0;0;,\n 0;1;0;;\n 3000000000;\n 3;0,1,2;;\n}\n"},
        // These the worker's memory limit catches rather than a look at the counts.
        {"huge.bvh", "HIERARCHY\nROOT a\n{\nOFFSET 0 0 0\nCHANNELS 3 Xposition Yposition Zposition\nEnd Site\n"
                     "{\nOFFSET 0 0 1\n}\n}\nMOTION\nFrames: 3000000000\nFrame Time: 0.1\n0 0 0\n", memory},
        {"huge.md5mesh", "MD5Version 10\ncommandline \"\"\nnumJoints 1\nnumMeshes 1\njoints {\n\"root\" -1 ( 0 0 0 ) "
                         "( 0 0 0 )\n}\nmesh {\nshader \"x\"\nnumverts 3000000000\nvert 0 ( 0 0 ) 0 1\n}\n", memory},
        {"huge.mesh.xml", "<mesh><submeshes><submesh material=\"m\" usesharedvertices=\"false\"><faces count=\"1\">"
                          "<face v1=\"0\" v2=\"0\" v3=\"0\"/></faces><geometry vertexcount=\"3000000000\">"
                          "<vertexbuffer positions=\"true\"><vertex><position x=\"0\" y=\"0\" z=\"0\"/></vertex>"
                          "</vertexbuffer></geometry></submesh></submeshes></mesh>\n", memory},
#endif
    };
    for (const auto& c : cases) {
        iotest::writeFile(folder / c.name, c.contents);
        std::string file = (folder / c.name).string();
        std::string answer = iotest::inLimitedChild(size_t(1) << 30, [&] {
            NodePtr root = SceneFileHandler::the().read(file.c_str());
            return root.isNull() ? SceneFileHandler::the().getLastError() : std::string("read a scene");
        });
        // Compared as strings, since two equal literals need not share one address.
        if (std::string(c.reason) == declares) {
            // rfind from position 0 can match only at the very start, so this asks whether the
            // answer begins with the text. The rest of the message is left open, as it differs
            // between readers.
            EXPECT_EQ(answer.rfind("Cannot read \"" + file + "\": the file is damaged (", 0), 0u) << answer;
        }
        EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    }
}

// Whatever a reader quotes from a file reaches a terminal or a dialog: a
// control byte there must arrive as \xNN, and a cut must not split a UTF-8
// character in two.
TEST_F(SceneErrors, QuotedPiecesOfAFileStayPrintable)
{
    using namespace std::string_literals;
    // Each accented letter is two bytes, C3 A9, so the first one fills bytes 60 and 61 of the
    // word. A cut after 60 bytes would leave a lone C3; the expected text therefore stops after
    // the 59 letters.
    const std::string longName = "format " + std::string(59, 'a') + "\xC3\xA9\xC3\xA9 1.0";
    // The shown column holds the escape spelled out, so "\\x1B" is four visible characters. The s
    // suffix on nul.off keeps the bytes after the embedded zero, where conversion from a plain
    // literal would stop. In delete.off the literal is split after \x7F because the following 1
    // would otherwise be read as another hex digit.
    const struct {
        const char* file;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"escape.ply", "ply\nformat \x1B[2J 1.0\nend_header\n", "\"\\x1B[2J\""},
        {"bell.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty fl\x07oat x\nend_header\n", "\"fl\\x07oat\""},
        {"nul.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1\0 0\n3 0 1 2\n"s, "\"1\\x00\""},
        {"delete.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 \x7F" "1 0\n3 0 1 2\n", "\\x7F"},
        {"cut.ply", "ply\n" + longName + "\nend_header\n", "\"" + std::string(59, 'a') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        iotest::writeFile(folder / c.file, c.bytes);
        NodePtr root = SceneFileHandler::the().read((folder / c.file).string().c_str());
        EXPECT_TRUE(root.isNull());
        const std::string error = SceneFileHandler::the().getLastError();
        EXPECT_NE(error.find(c.shown), std::string::npos) << error;
        // The cast matters where char is signed: a UTF-8 byte such as C3 would be -61 there and
        // pass for a control character. 7F is tested separately because it lies above the range
        // below 0x20.
        EXPECT_TRUE(std::none_of(error.begin(), error.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }))
            << error;
        // Catches a character cut in half, which the test for control bytes lets through.
        EXPECT_TRUE(isValidUtf8(error)) << error;
    }
}

// A number may carry a '+' (exporters write "+1.5e+02"), and every reader
// passes over it before it reads the digits; a sign after it makes the text
// no number, whatever the format.
TEST_F(SceneErrors, APlusSignStandsOnlyBeforeDigits)
{
    // Builds a whole 3MF package in memory, with vertex as the x of the first vertex and move as
    // the tenth of the twelve transform numbers, the shift along x. The two places are set
    // separately, so each can be tested while the other holds a plain number.
    auto threeMf = [](const std::string& vertex, const std::string& move) {
        ZipWriter zip;
        zip.add("[Content_Types].xml",
                "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>"
                "</Types>");
        // The relationship leads a reader to the model part, so its target has to match the name
        // under which that part is added below, apart from the leading slash.
        zip.add("_rels/.rels",
                "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Target=\"/3D/3dmodel.model\" Id=\"r0\" "
                "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>");
        zip.add("3D/3dmodel.model",
                "<?xml version=\"1.0\"?><model unit=\"millimeter\" "
                "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>"
                "<object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"" + vertex +
                    "\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"1\"/>"
                    "</vertices><triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh></object>"
                    "</resources><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 " + move +
                    " 0 0\"/></build></model>");
        // Copied by range because a zip holds zero bytes, at which a conversion from a C string
        // would stop.
        std::vector<char> bytes = zip.finish();
        return std::string(bytes.begin(), bytes.end());
    };
    // Lacks its "facet normal" line, which usual.stl supplies just before it; together they make
    // that file's second facet.
    const std::string facet = " outer loop\n  vertex 1 0 0\n  vertex 0 1 0\n  vertex 0 0 1\n endloop\nendfacet\n";
    // Every row puts the number where 1 gives a sound triangle, so the sign is the only thing that
    // varies. The lambdas that use facet or threeMf hold them by reference, which works because
    // both outlive the loop.
    const struct {
        const char* file;
        std::function<std::string(const std::string&)> withNumber;
    } cases[] = {
        {"usual.stl",
         [&](const std::string& n) {
             return "solid s\nfacet normal 0 0 1\n outer loop\n  vertex " + n + " 0 0\n  vertex 0 1 0\n  vertex 0 0 1\n"
                    " endloop\nendfacet\nfacet normal 0 0 1\n" + facet + "endsolid s\n";
         }},
        {"capitals.stl",
         [&](const std::string& n) {
             // The same grammar in capitals with a single facet, so the rule is also checked for
             // keywords that are not in lower case.
             return "SOLID S\nFACET NORMAL 0 0 1\n OUTER LOOP\n  VERTEX " + n + " 0 0\n  VERTEX 0 1 0\n  VERTEX 0 0 1\n"
                    " ENDLOOP\nENDFACET\nENDSOLID S\n";
         }},
        {"coordinate.off", [](const std::string& n) { return "OFF\n3 1 0\n" + n + " 0 0\n0 1 0\n0 0 1\n3 0 1 2\n"; }},
        {"float.ply",
         [](const std::string& n) {
             return "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                    "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
                    n + " 0 0\n0 1 0\n0 0 1\n3 0 1 2\n";
         }},
        {"integer.ply",
         [](const std::string& n) {
             // Differs from float.ply only in the declared type, so the rule is checked for
             // integers as well as floats.
             return "ply\nformat ascii 1.0\nelement vertex 3\nproperty int x\nproperty int y\nproperty int z\n"
                    "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
                    n + " 0 0\n0 1 0\n0 0 1\n3 0 1 2\n";
         }},
        {"coordinate.obj", [](const std::string& n) { return "v " + n + " 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n"; }},
        {"vertex.3mf", [&](const std::string& n) { return threeMf(n, "0"); }},
        {"transform.3mf", [&](const std::string& n) { return threeMf("1", n); }},
    };
    // The file with "+1" has to load first. That shows the rest of it is sound, so the refusals
    // that follow can only come from the second sign.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = (folder / c.file).string();
        iotest::writeFile(file, c.withNumber("+1"));
        // A successful read returns a scene, and the reference pointer frees it at the end of the
        // round.
        NodeRefPtr signed_(SceneFileHandler::the().read(file.c_str()));
        EXPECT_FALSE(signed_.isNull()) << SceneFileHandler::the().getLastError();
        // A reader that skips the '+' and hands the rest to a number parser would see "-1" in the
        // first text, a perfectly good number, so it has to look at the next character itself.
        for (const char* twoSigns : {"+-1", "++1"}) {
            SCOPED_TRACE(twoSigns);
            iotest::writeFile(file, c.withNumber(twoSigns));
            NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
            EXPECT_TRUE(root.isNull());
            // Only the beginning is compared, because the detail in the brackets depends on the
            // format.
            EXPECT_EQ(SceneFileHandler::the().getLastError().rfind("Cannot read \"" + file + "\": the file is damaged (", 0),
                      0u)
                << SceneFileHandler::the().getLastError();
        }
    }
}
