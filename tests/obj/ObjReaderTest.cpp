/*
 * Reads OBJ texts and compares the resulting scene, error message or warnings with what is
 * expected. Tables hold most of the cases, and parameterized tests run once per row: readText
 * parses from memory, while the tests of SceneFileHandler and of encodings go through files in a
 * TempFolder. Many texts are read with several chunk sizes on several threads, because the way a
 * text is cut up must change neither the scene nor the line number in a message.
 */
#include "ObjTestSupport.h"
#include "ReadThrough.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace osg;
using namespace objtest;
namespace fs = std::filesystem;

namespace {

// Vertices 1 to 4 go round the square at z = 0 and 5 to 8 round the one at z = 1 in the same
// sense, so vertex k + 4 lies straight above vertex k. The cube rows depend on this numbering.
constexpr const char* cube8 =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n";

// Counts are totals over the geometries of the scene. A position used by two geometries therefore
// counts twice in vertices: a triangle, a line and a point in one group give 3 + 2 + 1 = 6. The
// bounds are ignored when geometries is 0.
struct ReadCase {
    const char* name;
    std::string text;
    size_t triangles, lines, points, vertices, geometries;
    glm::vec3 min, max;
};

// A failing row is named, not dumped byte by byte.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// One position used with many texture coordinates, each face given twice.
std::string manyTexCoordsPerPosition()
{
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    for (int k = 1; k <= 12; ++k)
        text += "vt " + std::to_string(k) + " 0\n";
    // The second round repeats index pairs already seen, so it adds triangles but no vertices: 2 *
    // 12 = 24 triangles on 3 * 12 = 36 vertices, as the row in readCases expects.
    for (int round = 0; round < 2; ++round)
        for (int k = 1; k <= 12; ++k) {
            std::string t = "/" + std::to_string(k);
            text += "f 1" + t + " 2" + t + " 3" + t + "\n";
        }
    return text;
}

// Corners weld when their position, texture and normal indices agree: six quads give 12 triangles
// on 8 vertices, but with a normal per face the 24 corners stay apart. A polyline counts by
// segments, so "l 1 2 3 4 1" is 4 lines on 4 vertices. The row padded with zero bytes passes its
// length, 4 * 8 + 4 = 36, because a string built from the bare literal would end at the first
// zero. After the byte order mark the text may go on in the same literal only because v is not a
// hex digit.
const ReadCase readCases[] = {
    {"triangle", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1, 0, 0, 3, 1, {0, 0, 0}, {1, 1, 0}},
    {"two triangles share their edge's vertices", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n", 2, 0,
     0, 4, 1, {0, 0, 0}, {1, 1, 0}},
    {"quad becomes two triangles", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", 2, 0, 0, 4, 1, {0, 0, 0},
     {1, 1, 0}},
    {"cube of quads keeps eight vertices",
     std::string(cube8) + "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n", 12, 0, 0, 8, 1,
     {0, 0, 0}, {1, 1, 1}},
    {"cube with face normals gets a vertex per corner",
     std::string(cube8) +
         "vn 0 0 -1\nvn 0 0 1\nvn 0 -1 0\nvn 1 0 0\nvn 0 1 0\nvn -1 0 0\n"
         "f 1//1 4//1 3//1 2//1\nf 5//2 6//2 7//2 8//2\nf 1//3 2//3 6//3 5//3\n"
         "f 2//4 3//4 7//4 6//4\nf 3//5 4//5 8//5 7//5\nf 4//6 1//6 5//6 8//6\n",
     12, 0, 0, 24, 1, {0, 0, 0}, {1, 1, 1}},
    {"a position with many texture coordinates", manyTexCoordsPerPosition(), 24, 0, 0, 36, 1, {0, 0, 0},
     {1, 1, 0}},
    {"relative indices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 5 5 5\nv 6 5 5\nv 5 6 5\nf -3 -2 -1\n", 2, 0, 0,
     6, 1, {0, 0, 0}, {6, 6, 5}},
    {"unused vertices are left out", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 9 9 9\nf 1 2 3\n", 1, 0, 0, 3, 1, {0, 0, 0},
     {1, 1, 0}},
    {"polyline and points", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nl 1 2 3 4 1\np 1 3\n", 0, 4, 2, 6, 2, {0, 0, 0},
     {1, 1, 0}},
    {"faces, lines and points of one group", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nl 1 2\np 3\n", 1, 1, 1, 6, 3,
     {0, 0, 0}, {1, 1, 0}},
    {"groups of the same name are one group",
     "v 0 0 0\nv 1 0 0\nv 0 1 0\ng a\nf 1 2 3\ng b\nf 1 2 3\ng a\nf 3 2 1\n", 3, 0, 0, 6, 2, {0, 0, 0},
     {1, 1, 0}},
    {"one geometry per material", "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\nusemtl blue\nf 1 2 3\n", 2, 0,
     0, 6, 2, {0, 0, 0}, {1, 1, 0}},
    {"stray blanks, tabs, CRLF and comments",
     "  # comment\r\n\tv   0 0 0  \r\nv 1\t0 0 # trailing\r\n  v 0 1 0\r\n\r\nf  1   2  3 \r\n", 1, 0, 0, 3, 1,
     {0, 0, 0}, {1, 1, 0}},
    {"backslash continues a line", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 \\\n 2 \\\r\n 3\n", 1, 0, 0, 3, 1, {0, 0, 0},
     {1, 1, 0}},
    {"no line break at the end", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", 1, 0, 0, 3, 1, {0, 0, 0}, {1, 1, 0}},
    {"number formats",
     "v +1 2. -3.0\nv 1e2 -2.E1 3.1+e2\nv 1e-50 .5 -0\nf 1 2 3\n", 1, 0, 0, 3, 1, {0, -20, -3},
     {100, 2, 3.1f}},
    {"numbers below the double's smallest read as zero",
     "v 0." + std::string(400, '0') + "1e+50 -1e-400 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1, 0, 0, 3, 1, {0, 0, 0},
     {1, 1, 0}},
    {"bare carriage returns end lines", "v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\r", 1, 0, 0, 3, 1, {0, 0, 0},
     {1, 1, 0}},
    {"UTF-8 byte order mark", "\xEF\xBB\xBFv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1, 0, 0, 3, 1, {0, 0, 0},
     {1, 1, 0}},
    {"zero bytes padding the end", std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n\0\0\0\0", 36), 1, 0, 0, 3, 1,
     {0, 0, 0}, {1, 1, 0}},
    {"vertices alone are a point cloud", "v 0 0 0\nv 1 2 3\nvn 0 0 1\nvn 0 1 0\n", 0, 0, 2, 2, 1, {0, 0, 0},
     {1, 2, 3}},
    {"statements that are not drawn are skipped",
     "s 1\nvp 0.5\nv 0 0 0\nv 1 0 0\nv 0 1 0\ncstype bezier\nmg 1\nf 1 2 3\nsomething else\n", 1, 0, 0, 3, 1,
     {0, 0, 0}, {1, 1, 0}},
    {"statements without corners are skipped", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf\nf 1 2 3\nl\np # none\n", 1, 0, 0, 3, 1,
     {0, 0, 0}, {1, 1, 0}},
    {"no geometry at all", "# only a comment\nmtllib missing.mtl\n", 0, 0, 0, 0, 0, {}, {}},
    {"comments alone are an empty scene", "# written by a tool\n# nothing here\n", 0, 0, 0, 0, 0, {}, {}},
    {"two-corner face is a line", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2\n", 1, 1, 0, 5, 2, {0, 0, 0},
     {1, 1, 0}},
    {"two-corner face at the end of the file", "v 0 0 0\nv 2 0 0\nf 1 2", 0, 1, 0, 2, 1, {0, 0, 0}, {2, 0, 0}},
    {"corners without texture or normal index", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1// 2// 3//\nf 3/ 2/ 1/\n", 2, 0, 0,
     3, 1, {0, 0, 0}, {1, 1, 0}},
    {"empty normal part beside a texture index", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1/ 2/1/ 3/1/\n", 1, 0,
     0, 3, 1, {0, 0, 0}, {1, 1, 0}},
    {"corner ending a continued line", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1// 2//\\\n 3//\n", 1, 0, 0, 3, 1, {0, 0, 0},
     {1, 1, 0}},
};

// Pairs each character with a zero byte, which is right for ASCII only. The zero goes second in
// little endian and first in big endian, matching the order of the mark in front.
std::string utf16(std::string_view ascii, bool littleEndian)
{
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
        out += littleEndian ? c : '\0';
        out += littleEndian ? '\0' : c;
    }
    return out;
}

// Carries no state; it ties the row type to the tests. Both TEST_P bodies below run for each row,
// so a new row is checked whole and in chunks.
class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, GivesTheFileContents)
{
    const ReadCase& c = GetParam();
    NodeRefPtr root = readText(c.text);
    Summary summary = summarize(root);
    EXPECT_EQ(summary.triangles, c.triangles) << describe(summary);
    EXPECT_EQ(summary.lines, c.lines) << describe(summary);
    EXPECT_EQ(summary.points, c.points) << describe(summary);
    EXPECT_EQ(summary.vertices, c.vertices) << describe(summary);
    EXPECT_EQ(summary.geometries, c.geometries) << describe(summary);
    // An empty scene has no box to compare, and its row leaves min and max at zero.
    if (c.geometries > 0) {
        EXPECT_EQ(summary.bounds.min, c.min) << describe(summary);
        EXPECT_EQ(summary.bounds.max, c.max) << describe(summary);
    }
}

// Every statement kind must survive being split from its neighbours, so
// the same text read in one-line chunks on several threads gives the same scene.
TEST_P(ReadTable, SameSceneWhenEveryLineIsItsOwnChunk)
{
    const ReadCase& c = GetParam();
    Summary whole = summarize(readText(c.text));
    // A plain vertex line such as "v 0 0 0" takes 8 bytes with its line break, so 7 falls just
    // short of one line and 64 spans several. The borders thus land in different places of the
    // same text.
    for (size_t chunkBytes : {1, 7, 64}) {
        Summary split = summarize(readText(c.text, {4, chunkBytes}));
        EXPECT_TRUE(split == whole) << chunkBytes << "-byte chunks: " << describe(split) << " instead of "
                                    << describe(whole);
    }
}

// GoogleTest accepts only letters, digits and underscores in a test name and wants each name once,
// so the row names, which contain blanks, pass through caseName. Rows need names that still differ
// afterwards.
INSTANTIATE_TEST_SUITE_P(Obj, ReadTable, ::testing::ValuesIn(readCases), [](const auto& info) { return caseName(info.param.name); });

TEST(ObjRead, Utf16WithByteOrderMark)
{
    for (bool littleEndian : {true, false}) {
        Summary summary = summarize(readText(utf16("v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3\r\n", littleEndian)));
        EXPECT_EQ(summary.triangles, 1u) << (littleEndian ? "little" : "big") << " endian";
        EXPECT_EQ(summary.bounds.max, glm::vec3(1, 1, 0));
    }
}

// Files are mapped and let go of early, also when their text is converted first.
TEST(ObjRead, FilesOfEveryEncoding)
{
    const std::string ascii = "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3\r\n";
    std::string crOnly = ascii;
    // Taking out the line feeds leaves the carriage returns as the only line ends.
    crOnly.erase(std::remove(crOnly.begin(), crOnly.end(), '\n'), crOnly.end());
    // Each entry holds the same triangle in another encoding or with other line ends, so one pair
    // of expectations serves them all.
    const std::pair<const char*, std::string> files[] = {
        {"ascii.obj", ascii},
        {"bom.obj", "\xEF\xBB\xBF" + ascii},
        {"utf16le.obj", utf16(ascii, true)},
        {"utf16be.obj", utf16(ascii, false)},
        {"cr.obj", crOnly},
        {"padded.obj", ascii + std::string(100, '\0')},
    };
    TempFolder folder;
    for (const auto& [name, contents] : files) {
        ReadProgress progress(nullptr, false);
        NodeRefPtr root(testsupport::readThrough(readObj, folder.write(name, contents), progress));
        Summary summary = summarize(root);
        EXPECT_EQ(summary.triangles, 1u) << name;
        EXPECT_EQ(summary.bounds.max, glm::vec3(1, 1, 0)) << name;
    }
}

TEST(ObjRead, RelativeIndicesCountFromTheirOwnLine)
{
    // Each face takes the three vertices just above it, also across chunks.
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 5 5 5\nv 6 5 5\nv 5 6 5\nf -1 -2 -3\n";
    // At 1 byte the face and the vertices it counts back to are in different chunks, so a chunk
    // has to learn how many vertices came before it.
    for (size_t chunkBytes : {size_t(0), size_t(1)}) {
        NodeRefPtr root = readText(text, {4, chunkBytes});
        auto triangles = worldTriangles(root);
        ASSERT_EQ(triangles.size(), 2u);
        EXPECT_EQ(triangles[0][0], glm::vec3(0, 0, 0));
        EXPECT_EQ(triangles[0][2], glm::vec3(0, 1, 0));
        // Six vertices precede the second face, so -1 -2 -3 means 6 5 4: its first corner is the
        // last vertex, (5, 6, 5). Counting from the first three vertices or from the end of a
        // chunk would give other corners.
        EXPECT_EQ(triangles[1][0], glm::vec3(5, 6, 5));
        EXPECT_EQ(triangles[1][2], glm::vec3(5, 5, 5));
    }
}

TEST(ObjRead, VertexColoursTextureCoordinatesAndNormals)
{
    // Three further numbers after a position are its colour. The last vt has a single number on
    // purpose.
    NodeRefPtr root = readText(
        "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 0.5\nvt 0.25 0.75\nvt 1 0\nvt 0\nvn 0 0 1\n"
        "f 1/1/1 2/2/1 3/3/1\n");
    auto placed = geometriesOf(root);
    ASSERT_EQ(placed.size(), 1u);
    const Geometry& g = *placed[0].geometry;
    ASSERT_EQ(g.getColors().size(), 3u);
    // Corners are looked up through getIndex, since the order of the vertices inside the geometry
    // is left to the reader.
    EXPECT_EQ(g.getColors()[g.getIndex(0)], glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(g.getColors()[g.getIndex(1)], glm::vec4(0, 1, 0, 1));
    EXPECT_EQ(g.getColors()[g.getIndex(2)], glm::vec4(0, 0, 0.5f, 1));
    ASSERT_EQ(g.getTexCoords().size(), 3u);
    EXPECT_EQ(g.getTexCoords()[g.getIndex(0)], glm::vec2(0.25f, 0.75f));
    EXPECT_EQ(g.getTexCoords()[g.getIndex(2)], glm::vec2(0, 0));  // "vt 0": v defaults to 0
    ASSERT_EQ(g.getNormals().size(), 3u);
    EXPECT_EQ(g.getNormals()[g.getIndex(1)], glm::vec3(0, 0, 1));
}

TEST(ObjRead, UncolouredVerticesOfAColouredFileAreWhite)
{
    // The coloured vertex is black, so a colour given as 0 0 0 can be told from a missing one,
    // which must come out white.
    NodeRefPtr root = readText("v 0 0 0 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // The list from geometriesOf is gone after this statement; g stays valid because root still
    // holds the scene.
    const Geometry& g = *geometriesOf(root).at(0).geometry;
    ASSERT_EQ(g.getColors().size(), 3u);
    EXPECT_EQ(g.getColors()[g.getIndex(0)], glm::vec4(0, 0, 0, 1));
    EXPECT_EQ(g.getColors()[g.getIndex(1)], glm::vec4(1, 1, 1, 1));
}

TEST(ObjRead, NormalsOnOnlySomeCornersAreLeftToBeComputed)
{
    // The second face has no normal indices. Normals are kept for a whole geometry or not at all,
    // so those of the first face are dropped as well, while both triangles stay.
    NodeRefPtr root = readText("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\nf 2 4 3\n");
    const Geometry& g = *geometriesOf(root).at(0).geometry;
    EXPECT_EQ(g.getPrimitiveCount(), 2u);
    EXPECT_TRUE(g.getNormals().empty());
}

TEST(ObjRead, GroupsBecomeNamedNodesAndMaterialsSplitThem)
{
    NodeRefPtr root = readText(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\n"
        "o first\nusemtl red\nf 1 2 3\nusemtl green\nf 1 2 3\n"
        "g second\nf 3 2 1\n");
    ASSERT_EQ(root->getNChildren(), 2u);
    NodePtr first = root->getChild(0), second = root->getChild(1);
    EXPECT_EQ(first->getName(), "first");
    // Two materials within one group give two child nodes in the order of use, and the group's
    // node keeps the name.
    ASSERT_EQ(first->getNChildren(), 2u);
    GeometryPtr red = GeometryPtr::dcast(first->getChild(0)->getCore());
    GeometryPtr green = GeometryPtr::dcast(first->getChild(1)->getCore());
    ASSERT_FALSE(red.isNull());
    ASSERT_FALSE(green.isNull());
    EXPECT_EQ(red->getMaterial()->name, "red");
    EXPECT_EQ(green->getMaterial()->name, "green");
    // The material stays in force into the next group.
    EXPECT_EQ(second->getName(), "second");
    // A group with a single material gets no child: the geometry is the core of the named node
    // itself.
    GeometryPtr third = GeometryPtr::dcast(second->getCore());
    ASSERT_FALSE(third.isNull());
    // Compares the pointers, so both geometries must share one Material, not merely have equal
    // ones.
    EXPECT_EQ(third->getMaterial(), green->getMaterial());
}

TEST(ObjRead, ReportsProgressUpToTheEnd)
{
    // Static, so that the callback can reach it without a capture. It outlives the test, hence the
    // clear, without which a repeated run would start with old values.
    static std::vector<UInt32> seen;
    seen.clear();
    ReadProgress progress([](UInt32 percent) { seen.push_back(percent); }, true);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "v " + std::to_string(i) + " 0 0\n";
    for (int i = 1; i + 2 <= 2000; ++i)
        text += "f " + std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(i + 2) + "\n";
    // About four thousand lines in chunks of 1024 bytes give many chunks, and so many chances for
    // the progress to run backwards if threads reported out of turn.
    NodeRefPtr root(readObjText(text, {}, progress, {4, 1024}));
    ASSERT_FALSE(seen.empty());
    // Repeated percentages are fine; only a step back fails.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.back(), 95u);
}

// Large meshes are welded on all cores, small ones on one thread; both must
// give one vertex per distinct index triple and the same corners. Flat
// normals make most positions carry several triples.
TEST(ObjRead, LargeMeshWeldsAlikeOnOneThreadAndOnMany)
{
    // Gives 121 * 121 = 14641 positions and 120 * 120 = 14400 quads, hence 86400 corners in the
    // index and 57600 welded vertices. Lowering it may bring the mesh under the size at which
    // several threads weld, and the comparison would then show nothing.
    const int size = 120;
    std::string text;
    for (int j = 0; j <= size; ++j)
        for (int i = 0; i <= size; ++i)
            text += "v " + std::to_string(i) + " " + std::to_string(j) + " " + std::to_string((i * j) % 7) + "\n";
    text += "vt 0 0\nvt 1 0\nvt 0 1\n";
    size_t faces = 0;
    for (int j = 0; j < size; ++j)
        for (int i = 0; i < size; ++i) {
            // Indices start at 1 and a row holds size + 1 vertices. The first quad has a = 1, b =
            // 2, c = 122, d = 123, and the face lists them as a b d c to go round its edge.
            int a = j * (size + 1) + i + 1, b = a + 1, c = a + size + 1, d = c + 1;
            text += "vn 0 0 " + std::to_string(++faces) + "\n";
            // Half the faces name a texture coordinate too.
            std::string t1 = (faces % 2) ? "/1/" : "//", t2 = (faces % 2) ? "/2/" : "//";
            // The first face reads 1/1/-1 2/2/-1 123/1/-1 122/2/-1, the second 2//-1 3//-1 124//-1
            // 123//-1. The -1 means the normal written just before, even when a chunk border
            // separates the two lines.
            text += "f " + std::to_string(a) + t1 + "-1 " + std::to_string(b) + t2 + "-1 " + std::to_string(d) + t1 +
                    "-1 " + std::to_string(c) + t2 + "-1\n";
        }
    // One thread against eight with chunks of 4096 bytes; the first result is the yardstick for
    // the second.
    NodeRefPtr single = readText(text, {1, 0}), many = readText(text, {8, 4096});
    const Geometry& a = *geometriesOf(single).at(0).geometry;
    const Geometry& b = *geometriesOf(many).at(0).geometry;
    ASSERT_EQ(a.getIndexCount(), faces * 6);
    ASSERT_EQ(b.getIndexCount(), a.getIndexCount());
    EXPECT_EQ(b.getPositions().size(), a.getPositions().size());
    EXPECT_EQ(a.getPositions().size(), faces * 4);  // every corner differs in its normal
    ASSERT_EQ(a.getNormals().size(), a.getPositions().size());
    // Only every other face names texture coordinates, yet the array must cover all vertices, so
    // the remaining ones get a filler.
    ASSERT_EQ(b.getTexCoords().size(), b.getPositions().size());
    // The two runs may number their vertices differently, so values are compared corner by corner
    // through each geometry's own index. ASSERT stops at the first difference instead of reporting
    // up to 86400 of them.
    for (size_t k = 0; k < a.getIndexCount(); ++k) {
        UInt32 ia = a.getIndex(k), ib = b.getIndex(k);
        ASSERT_EQ(a.getPositions()[ia], b.getPositions()[ib]) << "corner " << k;
        ASSERT_EQ(a.getNormals()[ia], b.getNormals()[ib]) << "corner " << k;
        ASSERT_EQ(a.getTexCoords()[ia], b.getTexCoords()[ib]) << "corner " << k;
    }
}

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as the struct.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

const ErrorCase errorCases[] = {
    {"index past the end", triangle + "f 1 2 4\n", "the face on line 4 refers to vertex 4 of 3"},
    {"index zero", triangle + "f 0 1 2\n", "the face on line 4 refers to vertex 0; indices start at 1"},
    {"relative index before the start", triangle + "f -4 -1 -2\n",
     "the face on line 4 refers to vertex -4, but only 3 come before it"},
    {"texture coordinate past the end", triangle + "vt 0 0\nf 1/1 2/2 3/1\n",
     "the face on line 5 refers to texture coordinate 2 of 1"},
    {"texture coordinate the file lacks", triangle + "f 1/1 2/1 3/1\n",
     "the face on line 4 refers to texture coordinate 1, but the file has none"},
    {"normal past the end", triangle + "vn 0 0 1\nf 1//1 2//1 3//7\n", "the face on line 5 refers to normal 7 of 1"},
    {"huge index", triangle + "f 1 2 99999999999999999999999\n",
     "the face on line 4 refers to vertex 99999999999999999999999 of 3"},
    {"polyline index", triangle + "l 1 5\n", "the polyline on line 4 refers to vertex 5 of 3"},
    {"point index", triangle + "p -9\n", "the point list on line 4 refers to vertex -9, but only 3 come before it"},
    {"one corner", triangle + "f 1\n", "the face on line 4 has fewer than three corners"},
    {"truncated face", triangle + "f 1", "the face on line 4 has fewer than three corners"},
    {"corner of slashes only", triangle + "f // 2 3\n", "the face on line 4 has a corner that is not an index: \"//\""},
    {"text after an empty part", triangle + "f 1//x 2 3\n",
     "the face on line 4 has a corner that is not an index: \"1//x\""},
    {"corner that is no index", triangle + "f 1 2 x\n", "the face on line 4 has a corner that is not an index: \"x\""},
    {"corner with four parts", triangle + "f 1/1/1/1 2 3\n",
     "the face on line 4 has a corner that is not an index: \"1/1/1/1\""},
    {"polyline of one point", triangle + "l 1\n", "the polyline on line 4 has fewer than two points"},
    {"vertex with two coordinates", "v 1 2\n", "the vertex on line 1 has fewer than three coordinates"},
    {"truncated vertex", triangle + "v 1", "the vertex on line 4 has fewer than three coordinates"},
    {"vertex without coordinates", "v\n", "the vertex on line 1 has no coordinates"},
    {"NaN coordinate", "v 1 nan 2\n", "the vertex on line 1 has a coordinate that is not a finite number: \"nan\""},
    {"MSVC NaN", "v 1 2 -1.#IND\n",
     "the vertex on line 1 has a coordinate that is not a finite number: \"-1.#IND\""},
    {"coordinate too large for a float", "v 1 1e39 2\n",
     "the vertex on line 1 has a coordinate that is not a finite number: \"1e39\""},
    {"coordinate beyond the double's range with a negative exponent",
     "v 1 1" + std::string(400, '0') + "e-10 2\n",
     "the vertex on line 1 has a coordinate that is not a finite number: \"1" + std::string(39, '0') + "...\""},
    {"word as coordinate", "v 1 abc 2\n", "the vertex on line 1 has a coordinate that is not a number: \"abc\""},
    {"decimal comma", "v 1,5 2 3\n", "the vertex on line 1 has a coordinate that is not a number: \"1,5\""},
    {"infinite colour", "v 1 2 3 1 inf 1\n",
     "the vertex on line 1 has a coordinate that is not a finite number: \"inf\""},
    {"normal with two coordinates", "vn 0 1\n", "the normal on line 1 has fewer than three coordinates"},
    {"texture coordinate without numbers", "vt\n", "the texture coordinate on line 1 has no coordinates"},
    {"binary data", triangle + std::string("f 1 2 3\n\x01\x00\x02", 11), "line 5 holds binary data, not text"},
    {"line numbers count continued lines", "v 0 \\\n0 0\nv 1 0 0\n\nf 1 2 \\\n 9\n",
     "the face on line 5 refers to vertex 9 of 2"},
    {"line numbers count CRLF lines", "v 0 0 0\r\nv 1 0 0\r\n\r\nf 1 2 3\r\n",
     "the face on line 4 refers to vertex 3 of 2"},
    {"absurdly long number", "v 1 2 " + std::string(100000, '7') + "\n",
     "the vertex on line 1 has a coordinate that is not a finite number: \"" + std::string(40, '7') + "...\""},
    {"first of several defects", triangle + "f 1 2 3\nf 1 2 9\nf 0 1 2\nv 1\n",
     "the face on line 5 refers to vertex 9 of 4"},
};

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, FailsNamingTheLine)
{
    const ErrorCase& c = GetParam();
    // The full message must match at each size. With small chunks several defects can turn up at
    // once, and the earliest in the file still has to be the one reported, with its line counted
    // from the start of the file.
    for (size_t chunkBytes : {size_t(0), size_t(1), size_t(9)}) {
        try {
            readText(c.text, {4, chunkBytes});
            // ADD_FAILURE does not end the test, so the other chunk sizes are still tried. An
            // exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "read without complaint in " << chunkBytes << "-byte chunks";
        } catch (const FileFormatError& e) {
            EXPECT_EQ(e.what(), c.message) << "in " << chunkBytes << "-byte chunks";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Obj, ErrorTable, ::testing::ValuesIn(errorCases), [](const auto& info) { return caseName(info.param.name); });

TEST(ObjRead, HandlerNamesTheFileAndTheDefect)
{
    TempFolder folder;
    fs::path file = folder.write("broken.obj", triangle + "f 1 2 4\n");
    // The handler does not pass the reader's exception on: it returns null and keeps a message
    // that wraps the reader's own text, which follows the path in parentheses.
    NodePtr root = SceneFileHandler::the().read(file.c_str(), nullptr);
    EXPECT_TRUE(root.isNull());
    EXPECT_EQ(SceneFileHandler::the().getLastError(),
              "Cannot read \"" + file.string() + "\": the file is damaged (the face on line 4 refers to vertex 4 of 3)");
}

// The list is compared whole and in order, so an empty one demands that nothing was reported.
struct WarningCase {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
};
void PrintTo(const WarningCase& c, std::ostream* out) { *out << c.name; }

const WarningCase warningCases[] = {
    {"clean file", triangle + "f 1 2 3\n", {}},
    {"one two-corner face", triangle + "f 1 2 3\nf 1 2\n",
     {"the face on line 5 has only two corners, so it was read as a line"}},
    {"several two-corner faces", triangle + "f 2 3\nf 1 2 3\nf 1 2\nf 3 1\n",
     {"3 faces have only two corners (the first on line 4), so they were read as lines"}},
    {"free-form curve", triangle + "cstype bspline\ndeg 1\ncurv 0 1 1 2\nend\nf 1 2 3\nsurf 0 1 0 1 1 2 3\n",
     {"the free-form curves and surfaces (the first on line 6) were left out: only polygons, lines and points are read"}},
};

class WarningTable : public ::testing::TestWithParam<WarningCase> {};

TEST_P(WarningTable, HandlerTellsWhatWasApproximated)
{
    const WarningCase& c = GetParam();
    TempFolder folder;
    fs::path file = folder.write("model.obj", c.text);
    NodeRefPtr root(SceneFileHandler::the().read(file.c_str(), nullptr));
    // A warning must not cost the scene: the model is still returned.
    ASSERT_FALSE(root.isNull()) << SceneFileHandler::the().getLastError();
    // Rows may run one after another in the same process on the same handler, so the clean row
    // also shows that warnings of an earlier read do not linger.
    EXPECT_EQ(SceneFileHandler::the().getLastWarnings(), c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Obj, WarningTable, ::testing::ValuesIn(warningCases), [](const auto& info) { return caseName(info.param.name); });

struct ForeignCase {
    const char* name;
    std::string text;
};
void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

// These lie close to texts that readCases accepts. Comments alone are an empty scene there, but a
// heading followed by prose, or nothing but blank lines, is refused here; an unknown statement is
// skipped only among real OBJ statements.
const ForeignCase foreignCases[] = {
    {"prose", "Dear reader,\nthis is a letter, not a model.\n"},
    {"markdown with a heading", "# Notes\n\nSome text about the model.\n"},
    {"blank lines only", "  \n\t\n\n"},
    {"JSON", "{\"asset\": {\"version\": \"2.0\"}}\n"},
};

class ForeignTable : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignTable, FailsSayingItIsNoObjFile)
{
    TempFolder folder;
    fs::path file = folder.write("renamed.obj", GetParam().text);
    NodePtr root = SceneFileHandler::the().read(file.c_str(), nullptr);
    EXPECT_TRUE(root.isNull());
    // Unlike a damaged file, a foreign one gets a message without a line or a detail, since there
    // is no defect to point at.
    EXPECT_EQ(SceneFileHandler::the().getLastError(),
              "Cannot read \"" + file.string() + "\": it does not look like an OBJ file.");
    // Read directly, the text must raise ForeignFormatError at either chunk size, so the verdict
    // cannot hang on what a single chunk happens to contain.
    for (size_t chunkBytes : {size_t(0), size_t(1)})
        EXPECT_THROW(readText(GetParam().text, {4, chunkBytes}), ForeignFormatError) << chunkBytes;
}

INSTANTIATE_TEST_SUITE_P(Obj, ForeignTable, ::testing::ValuesIn(foreignCases), [](const auto& info) { return caseName(info.param.name); });

TEST(ObjRead, HandlerReadsThroughTheTable)
{
    TempFolder folder;
    // The upper-case extension must lead to the OBJ reader just as ".obj" does.
    fs::path file = folder.write("Model.OBJ", triangle + "f 1 2 3\n");
    // Leaves out the second argument, where the other tests pass nullptr. That brings in the
    // default graph operations, and the three normals checked below come from them, as the text
    // has no vn.
    NodeRefPtr root(SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(root.isNull()) << SceneFileHandler::the().getLastError();
    Summary summary = summarize(root);
    EXPECT_EQ(summary.triangles, 1u);
    // The default graph operations gave the triangle normals.
    EXPECT_EQ(geometriesOf(root).at(0).geometry->getNormals().size(), 3u);
}

}  // namespace
