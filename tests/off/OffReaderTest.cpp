/*
 * Feeds OFF texts and binary images to the in-memory reader and checks the vertex arrays, the
 * counts of triangles, edges and points, the warnings and the error messages. readBytes turns
 * bytes into a scene, and firstOfType and countOf search the geometries of that scene, so the
 * tests do not depend on how the reader arranges its nodes. Several tests run a table of cases in
 * a loop, where SCOPED_TRACE names the row that failed. Others go through the file handler,
 * compare a large file read by different routes, or, where Assimp is built in, compare test
 * models.
 */
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/off/OffFormat.h"
#include "MeshTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using meshtest::Bytes;
using osg::PrimitiveType;

// The span takes its length from the string and not from a terminator, so binary bodies with zero
// bytes arrive whole. The counted pointer keeps the scene alive for as long as the caller holds
// the result.
osg::NodeRefPtr readBytes(const std::string& bytes)
{
    osg::ReadProgress progress(nullptr, false);
    return osg::NodeRefPtr(osg::readOffFromMemory(std::span<const char>(bytes.data(), bytes.size()), progress));
}

// Gives a bare pointer into the scene, or null when no geometry has the type. It holds no
// reference of its own, so the caller must keep root in a variable while using it.
const osg::Geometry* firstOfType(const osg::NodePtr& root, PrimitiveType type)
{
    for (const meshtest::Placed& p : meshtest::geometriesOf(root))
        if (p.geometry->getType() == type)
            return p.geometry;
    return nullptr;
}

// Adds up over the whole scene, so one geometry of a type or several give the same answer. Points
// are counted by their positions, and an absent type gives 0.
size_t countOf(const osg::NodePtr& root, PrimitiveType type)
{
    size_t count = 0;
    for (const meshtest::Placed& p : meshtest::geometriesOf(root))
        if (p.geometry->getType() == type)
            count += type == PrimitiveType::Points ? p.geometry->getPositions().size() : p.geometry->getPrimitiveCount();
    return count;
}

// Big-endian binary OFF of one triangle, with a face colour of colorCount floats.
std::string binaryTriangle(int index2 = 2, int colorCount = 0)
{
    // With the defaults this makes 79 bytes: 11 for the keyword line, 12 for the three counts, 36
    // for the vertices and 20 for the face. Tests that cut the result short rely on the face
    // coming last.
    Bytes bytes(true);
    bytes.text("OFF BINARY\n").put<osg::Int32>(3).put<osg::Int32>(1).put<osg::Int32>(0);
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 2.f, 0.5f})
        bytes.put(v);
    // The colour count belongs to a binary face even when it is 0. Nothing is checked here, which
    // lets callers ask for a vertex that does not exist or for a count such as 7.
    bytes.put<osg::Int32>(3).put<osg::Int32>(0).put<osg::Int32>(1).put<osg::Int32>(index2).put<osg::Int32>(colorCount);
    for (int k = 0; k < colorCount; ++k)
        bytes.put(k == 0 ? 1.0f : 0.0f);
    return bytes.str();
}

const std::string triangle = "OFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1 2\n";

// One input and what has to come out of it. An empty optional is a demand too: the mesh must then
// have no array of that kind.
struct LayoutCase {
    const char* name;
    std::string bytes;
    size_t triangles;
    std::optional<glm::vec4> color;  // of vertex 0
    std::optional<glm::vec3> normal;
    std::optional<glm::vec2> texCoord;
};

}  // namespace

TEST(OffReader, ReadsEachLayout)
{
    // A vertex lists position, normal, colour and texture coordinates in that order, whatever the
    // order of the prefix letters. In the "everything" row, 0 0 0 0 0 1 1 1 0 1 0.5 0.5 splits
    // into position (0, 0, 0), normal (0, 0, 1), colour (1, 1, 0, 1) and texture coordinates (0.5,
    // 0.5). Colours come as bytes, where 255 becomes 1, or as values from 0 to 1, and a missing
    // alpha counts as 1.
    const LayoutCase cases[] = {
        {"plain", triangle, 1, {}, {}, {}},
        {"no keyword", "3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1 2\n", 1, {}, {}, {}},
        {"counts on the keyword's line", "OFF 3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1 2\n", 1, {}, {}, {}},
        {"comments, blank lines, CRLF", "# made by hand\r\nOFF\r\n\r\n3 1 0 # counts\r\n0 0 0\r\n# between\r\n1 0 0\r\n"
                                        "0 2 0.5\r\n\r\n3 0 1 2\r\n",
         1, {}, {}, {}},
        {"byte order mark, no final newline", "\xEF\xBB\xBFOFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1 2", 1, {}, {}, {}},
        {"record over two lines", "OFF\n3 1 0\n0 0\n0\n1 0 0\n0 2 0.5\n3 0 1\n2\n", 1, {}, {}, {}},
        {"quad", "OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n", 2, {}, {}, {}},
        {"byte colours", "COFF\n3 1 0\n0 0 0 255 0 0 255\n1 0 0 0 255 0 255\n0 2 0.5 0 0 255 128\n3 0 1 2\n", 1,
         glm::vec4(1, 0, 0, 1), {}, {}},
        {"float colours without alpha", "COFF\n3 1 0\n0 0 0 0.5 0.25 1\n1 0 0 0 1 0\n0 2 0.5 0 0 1\n3 0 1 2\n", 1,
         glm::vec4(0.5f, 0.25f, 1, 1), {}, {}},
        {"normals", "NOFF\n3 1 0\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 2 0.5 0 0 1\n3 0 1 2\n", 1, {}, glm::vec3(0, 0, 1), {}},
        {"colours and normals", "CNOFF\n3 1 0\n0 0 0 0 1 0 0 0 1 1\n1 0 0 0 1 0 0 0 1 1\n0 2 0.5 0 1 0 0 0 1 1\n3 0 1 2\n",
         1, glm::vec4(0, 0, 1, 1), glm::vec3(0, 1, 0), {}},
        {"texture coordinates", "STOFF\n3 1 0\n0 0 0 0.25 0.75\n1 0 0 1 0\n0 2 0.5 0 1\n3 0 1 2\n", 1, {}, {},
         glm::vec2(0.25f, 0.75f)},
        {"everything", "STCNOFF\n3 1 0\n0 0 0 0 0 1 1 1 0 1 0.5 0.5\n1 0 0 0 0 1 1 1 0 1 1 0\n0 2 0.5 0 0 1 1 1 0 1 0 1\n"
                       "3 0 1 2\n",
         1, glm::vec4(1, 1, 0, 1), glm::vec3(0, 0, 1), glm::vec2(0.5f, 0.5f)},
        {"coordinates below the smallest float", "OFF\n3 1 0\n0 0 0\n1 1e-50 -1e-4000\n0 2 0.5\n3 0 1 2\n", 1, {}, {}, {}},
        {"binary", binaryTriangle(), 1, {}, {}, {}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        osg::NodeRefPtr root = readBytes(c.bytes);
        EXPECT_EQ(countOf(root, PrimitiveType::Triangles), c.triangles);
        const osg::Geometry* mesh = firstOfType(root, PrimitiveType::Triangles);
        // Ends the whole test, not just this round, since the lines below would dereference null.
        ASSERT_NE(mesh, nullptr);
        // Vertex 1 is (1, 0, 0) in all rows, which shows that extra columns, comments and broken
        // lines shifted nothing. In the row with 1e-50 and -1e-4000 both values become zero, and a
        // negative zero compares equal to 0.
        EXPECT_EQ(mesh->getPositions()[1], glm::vec3(1, 0, 0));
        EXPECT_EQ(mesh->getColors().empty(), !c.color);
        if (c.color) {
            // The tolerance leaves room for scaling a byte to the range 0 to 1.
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(mesh->getColors()[0][k], (*c.color)[k], 1e-6f) << k;
        }
        EXPECT_EQ(mesh->getNormals().empty(), !c.normal);
        if (c.normal) {
            EXPECT_EQ(mesh->getNormals()[0], *c.normal);
        }
        EXPECT_EQ(mesh->getTexCoords().empty(), !c.texCoord);
        if (c.texCoord) {
            EXPECT_EQ(mesh->getTexCoords()[0], *c.texCoord);
        }
    }
}

// The two triangles share corners 0 and 2. The reader must keep 4 vertices for 6 indices instead
// of giving each corner its own, and list the indices face by face in file order.
TEST(OffReader, KeepsTheFilesIndexing)
{
    osg::NodeRefPtr root = readBytes("OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 3\n");
    const osg::Geometry* mesh = firstOfType(root, PrimitiveType::Triangles);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->getPositions().size(), 4u);
    EXPECT_EQ(mesh->getIndices(), (std::vector<osg::UInt32>{0, 1, 2, 0, 2, 3}));
}

// Two-corner faces are edges; vertices no face uses stay as points, and a
// file without faces is a point cloud.
TEST(OffReader, EdgesAndLooseVertices)
{
    // In the first row the triangle uses vertices 0 to 2 and the edge 2 and 3, so vertex 4 alone
    // is left as a point. In the last row the one-corner face names vertex 0 but draws nothing, so
    // that vertex still counts as loose, and the empty face adds nothing.
    const struct {
        const char* name;
        std::string bytes;
        size_t triangles, lines, points;
    } cases[] = {
        {"edge and loose vertex", "OFF\n5 2 0\n0 0 0\n1 0 0\n0 1 0\n5 5 5\n9 9 9\n3 0 1 2\n2 2 3\n", 1, 1, 1},
        {"point cloud", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n", 0, 0, 3},
        {"one-corner and empty faces", "OFF\n3 3 0\n0 0 0\n1 0 0\n0 1 0\n1 0\n0\n2 1 2\n", 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osg::NodeRefPtr root = readBytes(c.bytes);
        EXPECT_EQ(countOf(root, PrimitiveType::Triangles), c.triangles);
        EXPECT_EQ(countOf(root, PrimitiveType::Lines), c.lines);
        EXPECT_EQ(countOf(root, PrimitiveType::Points), c.points);
    }
}

// A face colour belongs to the face only: its corners become vertices of
// their own so that neighbours keep theirs.
TEST(OffReader, FaceColoursColourTheirOwnCorners)
{
    for (const std::string& bytes :
         {std::string("OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2 255 0 0\n3 0 2 3 0 0 1 1\n"), binaryTriangle(2, 3)}) {
        osg::NodeRefPtr root = readBytes(bytes);
        const osg::Geometry* mesh = firstOfType(root, PrimitiveType::Triangles);
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->getColors().size(), mesh->getPositions().size());
        // No sharing is left: the text file's two triangles touch 4 file vertices but come out as
        // 6 positions for 6 indices, the binary triangle as 3 for 3.
        EXPECT_EQ(mesh->getPositions().size(), mesh->getIndices().size());
        EXPECT_EQ(mesh->getColors()[mesh->getIndices()[0]], glm::vec4(1, 0, 0, 1));
        // Index 3 is the first corner of the second triangle, which the binary file does not have.
        if (mesh->getIndices().size() == 6) {
            EXPECT_EQ(mesh->getColors()[mesh->getIndices()[3]], glm::vec4(0, 0, 1, 1));
        }
    }
}

// Dropping a colour is not a failure: the read goes on and a warning says what is missing. In the
// second row all three vertices carry an index but one warning is expected, so a repeated cause is
// reported once.
TEST(OffReader, WarnsOfWhatItLeavesOut)
{
    const struct {
        const char* name;
        std::string bytes;
        const char* warning;
    } cases[] = {
        {"colour map index of a face", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2 7\n",
         "colours given as colour map indices were left out"},
        {"colour map index of a vertex", "COFF\n3 1 0\n0 0 0 7\n1 0 0 7\n0 1 0 7\n3 0 1 2\n",
         "colours given as colour map indices were left out"},
        {"face colours beside vertex colours", "COFF\n3 1 0\n0 0 0 1 0 0\n1 0 0 1 0 0\n0 1 0 1 0 0\n3 0 1 2 0 0 1\n",
         "the faces' own colours were left out, since the vertices have colours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osg::WarningLog log;
        {
            // The inner block closes the scope before the log is taken, and a new log in each
            // round keeps one file's warnings out of the next check.
            osg::WarningScope scope(log);
            readBytes(c.bytes);
        }
        EXPECT_EQ(log.take(), std::vector<std::string>{c.warning});
    }
}

TEST(OffReader, MalformedFilesFailWithTheirReason)
{
    std::string binaryCut = binaryTriangle();
    // Leaves 73 of the 79 bytes. The face begins at byte 59, so its corner count, two indices and
    // half of the third remain, and the read has to stop within face 0.
    binaryCut.resize(binaryCut.size() - 6);
    // Declared counts are weighed against the bytes that follow the header: one vertex line of 6
    // bytes cannot hold 100000000 vertices. Messages number vertices and faces from 0. What is
    // left over on a vertex's line is not taken as the next record, so "0 2 0.5 3 0 1 2" leaves
    // face 0 missing. A value beyond the float range, such as -1e39, is refused, whereas one too
    // small for a float is read as zero.
    const struct {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"not OFF", "PLY\n3 1 0\n", "it is not an OFF file (it does not begin with \"OFF\" or with its counts)"},
        {"unknown prefix", "XOFF\n3 1 0\n", "it is not an OFF file (it does not begin with \"OFF\" or with its counts)"},
        {"empty", "", "it is not an OFF file (it does not begin with \"OFF\" or with its counts)"},
        {"no counts", "OFF\n", "the file is cut short: it ends before the vertex and face counts"},
        {"counts not numbers", "OFF\nmany 1 0\n", "the header holds \"many\" where the vertex and face counts belong"},
        {"negative count", "OFF\n-3 1 0\n", "the header holds \"-3\" where the vertex and face counts belong"},
        {"vertex count beyond 64 bits", "OFF\n99999999999999999999999 1 0\n0 0 0\n",
         "the header holds \"99999999999999999999999\" where the vertex and face counts belong"},
        {"vertex count lying", "OFF\n100000000 1 0\n0 0 0\n",
         "the file is cut short or its header is wrong: it declares 100000000 vertices and 1 faces, more than the "
         "remaining 6 bytes can hold"},
        {"face count lying", "OFF\n3 999999999999 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         "the file is cut short or its header is wrong: it declares 3 vertices and 999999999999 faces, more than "
         "the remaining 26 bytes can hold"},
        {"face on a vertex's line", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5 3 0 1 2", "the file is cut short: it ends within face 0"},
        {"cut in a vertex", "OFF\n3 0 0\n0.5 0.5 0.5\n1.5 0 0\n0.5", "the file is cut short: it ends within vertex 2"},
        {"cut in the faces", "OFF\n3 2 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1 2\n3 0", "the file is cut short: it ends within face 1"},
        {"corner count beyond the file", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n300 0 1 2\n",
         "the file is cut short: it ends within face 0"},
        {"index out of range", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1 7\n",
         "face 0 refers to vertex 7, but there are only 3 vertices"},
        {"negative index", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 -1 2\n",
         "face 0 refers to vertex -1, but there are only 3 vertices"},
        {"not a number", "OFF\n3 1 0\n0 0 0\n1 abc 0\n0 2 0.5\n3 0 1 2\n", "vertex 1 holds \"abc\" where a number belongs"},
        {"not finite", "OFF\n3 1 0\n0 0 0\n1 nan 0\n0 2 0.5\n3 0 1 2\n",
         "vertex 1 holds \"nan\", which is not a finite number"},
        {"fractional index", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1.5 2\n", "face 0 holds \"1.5\" where a number belongs"},
        {"beyond the largest float", "OFF\n3 1 0\n0 0 0\n1 -1e39 0\n0 2 0.5\n3 0 1 2\n",
         "vertex 1 holds \"-1e39\", which is not a finite number"},
        {"two colour values", "COFF\n3 1 0\n0 0 0 1 1\n1 0 0 1 1 1\n0 2 0.5 1 1 1\n3 0 1 2\n",
         "vertex 0 has 2 colour values; a colour has 3 or 4"},
        {"no texture coordinates", "STOFF\n3 1 0\n0 0 0 1\n1 0 0 1 1\n0 2 0.5 1 1\n3 0 1 2\n",
         "vertex 0 lacks its texture coordinates"},
        {"binary cut short", binaryCut, "the file is cut short: it ends within face 0"},
        {"binary counts lying", Bytes(true).text("OFF BINARY\n").put<osg::Int32>(1 << 30).put<osg::Int32>(1).put<osg::Int32>(0).str(),
         "the file is cut short or its header is wrong: it declares 1073741824 vertices and 1 faces, more than the "
         "remaining 0 bytes can hold"},
        {"binary without counts", "OFF BINARY\n\0\0", "the file is cut short: it ends before the vertex and face counts"},
        {"binary index out of range", binaryTriangle(9), "face 0 refers to vertex 9, but there are only 3 vertices"},
        {"binary colour count", binaryTriangle(2, 7), "face 0 has 7 colour values; a colour has 3 or 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meshtest::expectError<osg::FileFormatError>([&] { readBytes(c.bytes); }, c.message);
    }
}

// Every cut of a good file fails as damage or reads what is left; none crashes.
TEST(OffReader, EveryTruncationFailsCleanly)
{
    for (const std::string& good : {std::string("CNOFF\n3 1 0\n0 0 0 0 0 1 1 0 0\n1 0 0 0 0 1 0 1 0\n0 2 0 0 0 1 0 0 1\n"
                                                "3 0 1 2\n"),
                                    binaryTriangle(2, 4)}) {
        // Runs from an empty file to one that lacks its last 2 bytes; the cut that takes just the
        // final byte is not tried. Adding 1 on the left avoids subtracting from an unsigned size.
        for (size_t length = 0; length + 1 < good.size(); ++length) {
            SCOPED_TRACE(length);
            // Two results are allowed, one triangle or a FileFormatError. An exception of another
            // type is not caught here and fails the test.
            try {
                osg::NodeRefPtr root = readBytes(good.substr(0, length));
                // Only a cut inside the last number or its line break still reads.
                EXPECT_EQ(countOf(root, PrimitiveType::Triangles), 1u);
            } catch (const osg::FileFormatError&) {
            }
        }
    }
}

TEST(OffReader, OtherDimensionsAreUnsupportedNotDamaged)
{
    // nOFF gives its dimension, here 5, on a line before the counts. Both files are well formed,
    // so they have to raise a different exception type from the damaged ones.
    const std::pair<const char*, const char*> cases[] = {
        {"4OFF\n1 0 0\n0 0 0 1\n", "four-dimensional vertices (4OFF), which this reader does not support"},
        {"nOFF\n5\n1 0 0\n0 0 0 0 0\n", "vertices of a chosen dimension (nOFF), which this reader does not support"},
    };
    for (const auto& [bytes, message] : cases) {
        try {
            readBytes(bytes);
            ADD_FAILURE() << "read without an error: " << bytes;
        } catch (const osg::UnsupportedFeatureError& error) {
            EXPECT_EQ(error.what(), std::string(message));
        }
    }
}

// The handler does not let the exception through: read gives a null scene, and getLastError holds
// the reader's reason behind the quoted path. The handler is one shared object, so the text is
// fetched right after the failed read.
TEST(OffReader, HandlerNamesTheFileAndTheReason)
{
    meshtest::TempFolder folder;
    std::filesystem::path file = folder.write("broken.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 2 0.5\n3 0 1 7\n");
    EXPECT_TRUE(osg::SceneFileHandler::the().read(file.c_str()).isNull());
    EXPECT_EQ(osg::SceneFileHandler::the().getLastError(),
              "Cannot read \"" + file.string() +
                  "\": the file is damaged (face 0 refers to vertex 7, but there are only 3 vertices)");
}

// Large files are split among threads at line boundaries; one record spread
// over two lines sends the read back to one thread. Both must agree, and
// with the file read from disk.
TEST(OffReader, LargeFilesReadInPiecesMatchTheSequentialRead)
{
    const int n = 400;  // quads a side: some 7 MB of text, several pieces
    std::string text = "COFF\n# a grid\n" + std::to_string((n + 1) * (n + 1)) + " " + std::to_string(n * n) + " 0\n";
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            text += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string((x * y) % 7) + " " +
                    std::to_string(x % 256) + " " + std::to_string(y % 256) + " 0 255\n";
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Rows hold n + 1 vertices, and a is the quad's corner with the lowest x and y. For x
            // = 0 and y = 1 it is 401, and the face is 401 402 803 802.
            int a = y * (n + 1) + x;
            text += "4 " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + n + 2) + " " +
                    std::to_string(a + n + 1) + "\n";
        }
    std::string spread = text;
    // rfind lands on the line break before the last face, and 2 further on is the space after its
    // 4. Vertex lines with x = 4 begin the same way but come earlier, so the search has to run
    // from the end.
    spread.replace(spread.rfind("\n4 ") + 2, 1, "\n");  // the last face's corner count on a line of its own

    meshtest::TempFolder folder;
    std::filesystem::path file = folder.write("grid.off", text);
    osg::ReadProgress progress(nullptr, false);
    osg::NodeRefPtr fromDisk = testsupport::readThrough(osg::readOff, file, progress);
    osg::NodeRefPtr inPieces = readBytes(text);
    osg::NodeRefPtr inSequence = readBytes(spread);
    const osg::Geometry* reference = firstOfType(inSequence, PrimitiveType::Triangles);
    ASSERT_NE(reference, nullptr);
    // Ties the reference itself to the grid, 320000 triangles, since reads that all lost the same
    // part would otherwise agree.
    EXPECT_EQ(reference->getPrimitiveCount(), size_t(2 * n * n));
    for (const osg::NodeRefPtr* other : {&fromDisk, &inPieces}) {
        const osg::Geometry* mesh = firstOfType(*other, PrimitiveType::Triangles);
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->getPositions(), reference->getPositions());
        EXPECT_EQ(mesh->getColors(), reference->getColors());
        EXPECT_EQ(mesh->getIndices(), reference->getIndices());
    }
}

#if SCENE_WITH_ASSIMP
// Assimp's reader, which read this extension before, is the reference on
// the test models; the one it accepts though damaged is refused.
TEST(OffReader, TestModelsMatchAssimp)
{
    const std::filesystem::path models = std::filesystem::path(ASSIMP_MODELS_DIR) / "OFF";
    if (!std::filesystem::exists(models / "Wuson.off"))
        GTEST_SKIP() << "assimp-testmodels is not installed";
    for (const char* name : {"Cube.off", "Wuson.off"})
        meshtest::expectSameAsAssimp(models / name, osg::readOff);
    osg::ReadProgress progress(nullptr, false);
    try {
        testsupport::readThrough(osg::readOff, models / "invalid.off", progress);
        ADD_FAILURE() << "invalid.off read without an error";
    } catch (const osg::FileFormatError& error) {
        EXPECT_EQ(error.what(), std::string("face 1 refers to vertex 20, but there are only 3 vertices"));
    }
}
#endif
