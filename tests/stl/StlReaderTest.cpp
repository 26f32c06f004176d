/*
 * Checks the STL reader by composing binary and ASCII files in memory, reading them back, and
 * comparing the geometry or the error text with what the input implies. The helpers at the top
 * turn lists of triangles into bytes, and readBytes feeds those to the in-memory reader; two tests
 * also write a file, one to read it directly and one to go through the scene file handler.
 * Expected values are largely counts of welded vertices, worked out from the shape of the triangle
 * lists and grids. Expected errors name lines, facets and byte counts, so they depend on the exact
 * layout the helpers write: a line added to a helper's output moves the numbers in the tests that
 * use it.
 */
#include "scenegraph/io/FileFormatError.h"
#include "ReadThrough.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/stl/StlFormat.h"
#include "CaseName.h"
#include "MeshTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

namespace {

using meshtest::Bytes;
using Triangle = std::array<glm::vec3, 3>;

// The layout is an 80-byte header, a 32-bit facet count, then 50 bytes a facet: 12 for the normal,
// 36 for three corners, 2 for the attribute. Two triangles thus take 84 + 2 * 50 = 184 bytes, a
// figure the error tests quote. Attributes are either left out, which writes zeros, or given for
// at least as many facets as there are triangles, since attributes[t] is not range checked.
std::string binaryStl(const std::string& header, const std::vector<Triangle>& triangles,
                      const std::vector<osg::UInt16>& attributes = {})
{
    Bytes bytes;
    std::string padded = header;
    // The facet count has to start at byte 80, so a short header is filled with NULs. A header of
    // more than 80 characters would be cut.
    padded.resize(80, '\0');
    bytes.text(padded).put(static_cast<osg::UInt32>(triangles.size()));
    for (size_t t = 0; t < triangles.size(); ++t) {
        // The normal is the same whatever the triangle, even for the sloping facets of the grids.
        // That does no harm here because the tests expect the reader to return no normals.
        bytes.put(0.0f).put(0.0f).put(1.0f);
        for (const glm::vec3& p : triangles[t])
            bytes.put(p.x).put(p.y).put(p.z);
        // The attribute closes the facet and is needed even when no colour is wanted; without its
        // two bytes each later facet would be read from the wrong offset.
        bytes.put(attributes.empty() ? osg::UInt16(0) : attributes[t]);
    }
    return bytes.str();
}

// A facet is seven lines, which the tests that predict line numbers count on. std::to_string
// prints six decimals, so whole coordinates survive exactly while others are rounded by up to
// about 5e-7; tests that compare such values after an ASCII read need a tolerance.
std::string asciiFacet(const Triangle& t)
{
    std::string out = "  facet normal 0 0 1\n    outer loop\n";
    for (const glm::vec3& p : t)
        out += "      vertex " + std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + "\n";
    return out + "    endloop\n  endfacet\n";
}

// Without triangles this leaves just the "solid" and "endsolid" lines. An empty name leaves both
// with a trailing space, which the nameless case also puts to the reader.
std::string asciiSolid(const std::string& name, const std::vector<Triangle>& triangles)
{
    std::string out = "solid " + name + "\n";
    for (const Triangle& t : triangles)
        out += asciiFacet(t);
    return out + "endsolid " + name + "\n";
}

// Two triangles sharing an edge: four vertices once welded.
const std::vector<Triangle> square = {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}, {{{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}}};
// Shares no corner with square, so as a second solid it adds three vertices and one triangle of
// its own, easily told from square's four and two.
const std::vector<Triangle> far = {{{{5, 5, 5}, {6, 5, 5}, {5, 7, 5}}}};

// The shortest way from bytes to a scene. A malformed input leaves as an exception, which the
// error tests catch around this call, so a test that expects success needs no separate check for
// failure. The returned pointer keeps the scene alive and has to be held while its geometries are
// in use.
osg::NodeRefPtr readBytes(const std::string& bytes)
{
    osg::ReadProgress progress(nullptr, false);
    return osg::NodeRefPtr(osg::readStlFromMemory(bytes, progress));
}

// What one geometry must look like, listed in the order geometriesOf returns them. The vertex
// count is the one after welding: square has six corners but expects 4.
struct Expected {
    std::string name;
    size_t vertices;
    size_t triangles;
};

// An empty geometries list is an expectation too: the bytes must read without an error and yield
// no geometry at all.
struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<Expected> geometries;
};
// GoogleTest finds this overload by the argument's type and uses it to print the parameter, so a
// report shows the case name and not the raw bytes of a file.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// Expects text with bare LF line ends. A text that already had CR LF would come out with two CRs
// before each LF.
std::string withCrLf(std::string text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The cast to unsigned char comes first because std::toupper is undefined for negative values
// other than EOF, which a plain char above 127 may be. The solid's name is raised along with the
// keywords, hence the expected "SQUARE" in the case that uses this.
std::string upperCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Rows pair bytes with the geometries they must give. A binary header supplies a name when it
// begins with "solid", so "solid part" gives "part" while "exported by a CAD program" gives an
// empty one. Solids without facets leave no geometry behind, and a loop of four vertices becomes
// two triangles.
std::vector<ReadCase> layoutCases()
{
    // This is square with the first corner of its second facet written as (-0, 0, -0). Comparing
    // coordinates bit by bit would take that for a new position and give five vertices; the row
    // expects 4.
    std::vector<Triangle> signedZeros = {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}, {{{-0.0f, 0, -0.0f}, {1, 1, 0}, {0, 1, 0}}}};
    return {
        {"binary", binaryStl("exported by a CAD program", square), {{"", 4, 2}}},
        {"binary whose header begins with solid", binaryStl("solid part", square), {{"part", 4, 2}}},
        {"binary padded after its facets", binaryStl("solid padded", square) + std::string(7, '\0'), {{"padded", 4, 2}}},
        {"binary without facets", binaryStl("nothing", {}), {}},
        {"ascii", asciiSolid("square", square), {{"square", 4, 2}}},
        {"ascii with CR LF", withCrLf(asciiSolid("square", square)), {{"square", 4, 2}}},
        {"ascii in capitals", upperCase(asciiSolid("square", square)), {{"SQUARE", 4, 2}}},
        {"ascii with two solids", asciiSolid("first", square) + asciiSolid("second", far), {{"first", 4, 2}, {"second", 3, 1}}},
        {"ascii with an empty solid", asciiSolid("empty", {}) + asciiSolid("full", far), {{"full", 3, 1}}},
        {"ascii without a name", asciiSolid("", square), {{"", 4, 2}}},
        {"minus zero welds with zero", binaryStl("", signedZeros), {{"", 4, 2}}},
        // Below the smallest float a coordinate is zero, as strtof reads it, and welds with zero.
        {"ascii coordinates below the smallest float", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                                                      "vertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\nfacet normal 0 0 1\n"
                                                      "outer loop\nvertex 1e-50 -7e-46 0." + std::string(60, '0') + "1\n"
                                                      "vertex 1 1 0\nvertex 0 1 -1e-4000\nendloop\nendfacet\n",
         {{"t", 4, 2}}},
        {"ascii quad loop", "solid q\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\n"
                            "endloop\nendfacet\nendsolid q\n",
         {{"q", 4, 2}}},
        // Words are matched where they stand: at the file's very end, between
        // every kind of space, and after a facet normal of twelve words.
        {"ascii ending without a newline", "solid e\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                           "vertex 1 1 0\nendloop\nendfacet",
         {{"e", 3, 1}}},
        {"ascii with every kind of space", "solid w\nfacet\tnormal\v0\f0 1\r\n outer\t\tloop\nvertex 0\t0\v0\n"
                                           "vertex\f1 0 0\nvertex 1 1 0\r\nendloop\vendfacet\fendsolid w",
         {{"w", 3, 1}}},
        {"ascii normal of twelve words", "solid n\nfacet normal 0 0 1 and then some eight more words than usual\n"
                                         "outer loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\n",
         {{"n", 3, 1}}},
    };
}

class StlLayout : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StlLayout, ReadsAsItsLayoutSays)
{
    const ReadCase& c = GetParam();
    osg::NodeRefPtr root = readBytes(c.bytes);
    auto placed = meshtest::geometriesOf(root);
    // Asserted, not just expected, because the loop uses one index for both lists and would run
    // past the end of the shorter one if the sizes differed.
    ASSERT_EQ(placed.size(), c.geometries.size());
    for (size_t i = 0; i < placed.size(); ++i) {
        EXPECT_EQ(placed[i].node->getName(), c.geometries[i].name);
        EXPECT_EQ(placed[i].geometry->getPositions().size(), c.geometries[i].vertices);
        EXPECT_EQ(placed[i].geometry->getPrimitiveCount(), c.geometries[i].triangles);
        // Holds for the binary rows as well, although their facets store a normal: the reader
        // leaves it out of the geometry.
        EXPECT_TRUE(placed[i].geometry->getNormals().empty()) << "normals are the graph operation's";
        EXPECT_TRUE(placed[i].geometry->getColors().empty());
    }
}

// GoogleTest allows just letters, digits and underscores in the name of a parameterised test, and
// these row names have spaces in them, so they go through caseName first. The resulting names must
// also differ from one another within the suite.
INSTANTIATE_TEST_SUITE_P(Stl, StlLayout, ::testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return testsupport::caseName(info.param.name); });

// Counts alone would not notice corners swapped or joined to the wrong vertex. This looks each one
// up through the index list, where corner k of triangle t is entry t * 3 + k. Exact comparison
// works for ASCII too, since the coordinates of square are whole numbers and print without
// rounding.
TEST(StlReader, WeldedTrianglesKeepTheirCorners)
{
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "ascii" : "binary");
        osg::NodeRefPtr root = readBytes(ascii ? asciiSolid("s", square) : binaryStl("", square));
        // The list from geometriesOf is a temporary that ends with this statement, so g relies on
        // root to keep the geometry alive. Root must therefore outlive g; the same pattern returns
        // in later tests.
        const osg::Geometry& g = *meshtest::geometriesOf(root)[0].geometry;
        for (size_t t = 0; t < square.size(); ++t)
            for (size_t k = 0; k < 3; ++k)
                EXPECT_EQ(g.getPositions()[g.getIndex(t * 3 + k)], square[t][k]) << "triangle " << t << " corner " << k;
    }
}

// A grid repeats each inner vertex in six facets; welding keeps one of each.
// Large meshes are welded on all cores, small ones in sequence: both sizes.
std::vector<Triangle> gridFacets(int n)
{
    // The result has 2 * n * n facets over (n + 1) * (n + 1) distinct positions: n = 40 gives 3200
    // facets and 1681 positions, n = 150 gives 45000 and 22801.
    std::vector<Triangle> grid;
    // The height depends on x and y alone, so neighbouring facets compute exactly the same bits
    // for a corner they share. A height that varied with the facet would keep those corners from
    // welding.
    auto at = [](int x, int y) { return glm::vec3(x, y, std::sin(x * 0.3f) * std::cos(y * 0.2f)); };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // The order of the pushes matters to other tests. Quads run along a row first, two
            // facets each, so t / 2 is the quad of facet t and t / 2 % n its column. The
            // diagonal's ends come first and third here, first and second in the next facet.
            grid.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            grid.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return grid;
}

TEST(StlReader, WeldingGivesOneVertexPerPosition)
{
    // A new size has to stay on the side of the reader's small or large path it is meant for, or
    // one of the two ways of welding goes untested here.
    for (int n : {40, 150}) {
        std::vector<Triangle> grid = gridFacets(n);
        for (bool ascii : {false, true}) {
            if (ascii && n > 40)
                continue;
            SCOPED_TRACE((ascii ? "ascii, " : "binary, ") + std::to_string(n) + " quads a side");
            osg::NodeRefPtr root = readBytes(ascii ? asciiSolid("grid", grid) : binaryStl("", grid));
            const osg::Geometry& g = *meshtest::geometriesOf(root)[0].geometry;
            // For n = 40 this asks for 41 * 41 = 1681 vertices out of 9600 corners. More would
            // mean equal positions left apart, fewer would mean different ones merged.
            EXPECT_EQ(g.getPositions().size(), size_t((n + 1) * (n + 1)));
            ASSERT_EQ(g.getPrimitiveCount(), grid.size());
            // A sample keeps the check short. The step is odd, so it alternates between the first
            // and second facet of a quad. The tolerance is there for the ASCII text, whose heights
            // are rounded to six decimals.
            for (size_t t = 0; t < grid.size(); t += 97)
                for (size_t k = 0; k < 3; ++k)
                    ASSERT_LT(glm::length(g.getPositions()[g.getIndex(t * 3 + k)] - grid[t][k]), 1e-5f) << "facet " << t;
            // Vertices come in the order of their first corner.
            EXPECT_EQ(g.getIndices()[0], 0u);
            EXPECT_EQ(g.getIndices()[1], 1u);
            EXPECT_EQ(g.getIndices()[2], 2u);
            // Entries 3 and 4 go back to vertices 0 and 2 along the diagonal, so the sixth corner,
            // the grid point (0, 1), is the fourth position met and gets number 3.
            EXPECT_EQ(g.getIndices()[5], 3u);
        }
    }
}

// Colours keep facets of different colours apart: with alternating colours
// by column, each inner column of vertices is there twice.
TEST(StlReader, WeldingKeepsColoursApart)
{
    // The vertex count holds for both sizes, so small and large meshes must treat colour as part
    // of a vertex's identity in the same way.
    for (int n : {40, 150}) {
        SCOPED_TRACE(std::to_string(n) + " quads a side");
        std::vector<Triangle> grid = gridFacets(n);
        std::vector<osg::UInt16> colours;
        // The expression reads from left to right as ((t / 2) % n) % 2, the parity of the quad's
        // column: odd columns get blue, even ones red. Both facets of a quad get the same colour,
        // so its diagonal still welds.
        for (size_t t = 0; t < grid.size(); ++t)
            colours.push_back(t / 2 % n % 2 ? osg::UInt16(0x8000 | 31) : osg::UInt16(0x8000 | 31 << 10));
        osg::NodeRefPtr root = readBytes(binaryStl("", grid, colours));
        const osg::Geometry& g = *meshtest::geometriesOf(root)[0].geometry;
        // Each of the n columns of quads keeps its own left and right line of n + 1 vertices,
        // since the neighbour beside it has the other colour, while quads above one another share
        // theirs. For n = 40 that is 41 * 80 = 3280 vertices, for n = 150 it is 151 * 300 = 45300.
        EXPECT_EQ(g.getPositions().size(), size_t((n + 1) * 2 * n));
        ASSERT_EQ(g.getColors().size(), g.getPositions().size());
        // An odd step again, so both facets of a quad turn up in the sample. Colour and position
        // are read through the same index, which shows that the two arrays stay in step.
        for (size_t t = 0; t < grid.size(); t += 89)
            for (size_t k = 0; k < 3; ++k) {
                glm::vec4 expected = t / 2 % n % 2 ? glm::vec4(0, 0, 1, 1) : glm::vec4(1, 0, 0, 1);
                ASSERT_EQ(g.getColors()[g.getIndex(t * 3 + k)], expected) << "facet " << t;
                ASSERT_EQ(g.getPositions()[g.getIndex(t * 3 + k)], grid[t][k]) << "facet " << t;
            }
    }
}

// One triangle written in every form a file may give it.
std::vector<std::string> everyFacetForm()
{
    // Each form must read as (0, 0, 0), (1, 0, 0), (1, 1, 0), or the callers' count of three
    // vertices fails. Each also has to end in white space, because callers join the forms directly
    // and "endfacet" would otherwise run into the next "facet". The first form must end in exactly
    // one newline, which one caller strips. Words between "facet" and "outer" may number up to
    // twelve, with "normal" counted among them.
    return {
        "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\n",
        "FACET NORMAL 0 0 1\nOUTER LOOP\nVERTEX 0 0 0\nVertex 1 0 0\nvErTeX 1 1 0\nENDLOOP\nEndFacet\n",
        "  facet  normal\t0 0 1\r\n\t outer \t loop\r\n  vertex\t0\v0\f0\r\n vertex 1   0 0\n\n\nvertex 1 1 0 endloop endfacet ",
        "facet normal 0 0 1\nouter loop\nvertex +0 +0 +0\nvertex +1 0 +0\nvertex 1 +1 0\nendloop\nendfacet\n",
        "facet normal 0 0 1\nouter loop\nvertex 0e5 0.0 .0\nvertex 1.0e0 0.0e1 0\nvertex 10e-1 0.1e1 000\nendloop\nendfacet\n",
        // Beyond what the quick reader takes: from_chars reads them, to the same floats.
        "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1.000000000000000000001 0 0\n"
        "vertex 0.99999999999999999999999 1e0 0\nendloop\nendfacet\n",
        "facet normal 0 0 1\nouter loop\nvertex -0 -0.0 1e-50\nvertex 1 0 -0\nvertex 1 1 -1e-4000\nendloop\nendfacet\n",
        "facet outer loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\n",
        "facet normal 0 0 1 and then some eight more words than usual\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
        "vertex 1 1 0\nendloop\nendfacet\n",
        "facet normal " + std::string(3000, ' ') + "0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\n"
        "endloop\nendfacet\n",
        // Words longer than a block of text that the reader looks at in one go.
        "facet normal 0 0 " + std::string(70, '1') + "\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\n"
        "endloop\nendfacet\n",
        "facet normal 0 0 1\nouter loop\nvertex 0." + std::string(70, '0') + " 0 0\nvertex 1 0 0\nvertex 1." +
            std::string(80, '0') + " 1 0\nendloop\nendfacet\n",
    };
}

// Each facet must read as the plain one does, so the file welds to its
// three corners, in the order the plain facet names them.
void expectTheOneTriangle(const osg::NodeRefPtr& root, size_t facets)
{
    auto placed = meshtest::geometriesOf(root);
    // Asserted before placed[0] is touched, since a read that gave no geometry would leave nothing
    // to index.
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].geometry->getPrimitiveCount(), facets);
    const std::vector<glm::vec3> corners = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    ASSERT_EQ(placed[0].geometry->getPositions().size(), corners.size());
    for (size_t i = 0; i < corners.size(); ++i) {
        EXPECT_EQ(placed[0].geometry->getPositions()[i], corners[i]) << "corner " << i;
        // The comparison above cannot see a negative zero, because -0.0f == 0.0f is true. The sign
        // bit shows whether a -0 from one of the later forms replaced the plain zero that the
        // first facet put there.
        EXPECT_FALSE(std::signbit(placed[0].geometry->getPositions()[i].x)) << "corner " << i;
    }
    const std::vector<osg::UInt32>& indices = placed[0].geometry->getIndices();
    // Facets in one and the same corner order give 0, 1, 2, 0, 1, 2 and so on. A form read with
    // its corners in another order would break the pattern at its own place, and i / 3 then tells
    // which facet it was.
    for (size_t i = 0; i < indices.size(); ++i)
        ASSERT_EQ(indices[i], i % 3) << "corner " << i;
}

TEST(StlReader, AsciiFacetsOfEveryFormReadAlike)
{
    // Joining the forms in one solid makes them weld together, so a coordinate that differs in its
    // last bit shows up as a fourth vertex. No "endsolid" line closes the text; the reader must
    // accept its end right after "endfacet".
    const std::vector<std::string> forms = everyFacetForm();
    std::string text = "solid forms\n";
    for (const std::string& form : forms)
        text += form;
    // The last facet ends the file, where no block of bytes follows it.
    text += forms[0].substr(0, forms[0].size() - 1);
    // One more than the number of forms, for the copy of the first form added at the end without
    // its newline.
    expectTheOneTriangle(readBytes(text), forms.size() + 1);
}

// The reader looks at the text in blocks: every word of every form falls
// across a block's end somewhere when the facets are shifted byte by byte.
TEST(StlReader, AsciiFacetsReadAlikeWhereverTheyFall)
{
    const std::vector<std::string> forms = everyFacetForm();
    std::string text = "solid shifted\n";
    // Counted along with the text, so adding a form needs no change here: twelve forms at 130
    // shifts each make 1560 facets. The shifts are leading spaces that stay in the text, so each
    // one also moves all that follows it.
    size_t facets = 0;
    for (const std::string& form : forms)
        for (size_t shift = 0; shift < 130; ++shift, ++facets)
            text += std::string(shift, ' ') + form;
    expectTheOneTriangle(readBytes(text), facets);
}

// Large ASCII files are parsed by several threads; the result must be the
// binary file's, solid boundaries included.
TEST(StlReader, LargeAsciiFilesMatchTheirBinaryTwin)
{
    // The facets stand on a grid of 200 by 200 places. Heights from sin and cos are not whole, so
    // the ASCII text rounds them while the binary file does not. Index lists are compared exactly
    // further down, so the data must not contain two positions that differ only beyond the sixth
    // decimal.
    std::vector<Triangle> many;
    for (int i = 0; i < 40000; ++i) {
        float x = static_cast<float>(i % 200), y = static_cast<float>(i / 200);
        many.push_back({glm::vec3(x, y, 0), glm::vec3(x + 1, y, std::sin(x)), glm::vec3(x, y + 1, std::cos(y))});
    }
    std::string text = asciiSolid("one", many) + asciiSolid("two", far) + asciiSolid("three", many);
    // Keeps the test honest about "large": should the facet count or the text format shrink, it
    // stops here and does not go on to pass on a small file.
    ASSERT_GT(text.size(), 8u << 20);
    osg::NodeRefPtr ascii = readBytes(text);
    osg::NodeRefPtr binary = readBytes(binaryStl("", many));
    // The binary twin holds the facets of "one" and "three" just once, so b has a single geometry
    // that serves as the reference for both.
    auto a = meshtest::geometriesOf(ascii), b = meshtest::geometriesOf(binary);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[1].node->getName(), "two");
    EXPECT_EQ(a[1].geometry->getPrimitiveCount(), 1u);
    // Vertex numbers start again at zero in each solid. The first and third therefore must have
    // the same index list as the binary file, wherever the threads' pieces happened to begin and
    // although "two" lies between them.
    for (size_t solid : {0u, 2u}) {
        EXPECT_EQ(a[solid].geometry->getIndices(), b[0].geometry->getIndices());
        ASSERT_EQ(a[solid].geometry->getPositions().size(), b[0].geometry->getPositions().size());
        for (size_t i = 0; i < b[0].geometry->getPositions().size(); ++i)
            ASSERT_LT(glm::length(a[solid].geometry->getPositions()[i] - b[0].geometry->getPositions()[i]), 1e-5f);
    }
}

// Large ASCII files made to break the threads' split: pieces begin at lines
// that open a facet or a solid, which a hostile file also puts inside a
// facet. Each reads as it would in one piece: the same facets, or the same
// error at the same line. A row's fault sits in a late piece; where it
// repeats, in every piece whatever the number of threads.
//
// The files are made by each row's test, not when the rows are listed: a
// listing that builds tens of megabytes of text outlasts the time the test
// runner gives it under the sanitizers.
struct LargeAsciiFile {
    std::string text;
    size_t facets = 0, vertices = 0;  // read, when there is no error
    // Also decides how the row is tested: when it is empty the file must read and the two counts
    // apply, otherwise the read must fail and the counts are not looked at.
    std::string message;              // the error, where there is one
};
struct LargeAsciiCase {
    const char* name;
    LargeAsciiFile (*make)();
};
void PrintTo(const LargeAsciiCase& c, std::ostream* out) { *out << c.name; }

size_t lineAt(const std::string& text, size_t offset)
{
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Built on the first call and kept until the program ends, so the rows that start from it share
// one copy of its 2 * 180 * 180 = 64800 facets. It is const because a change made for one row
// would reach the others.
const std::string& largeBody()
{
    static const std::string body = asciiSolid("big", gridFacets(180));
    return body;
}

// The large text with more inserted before the facet that begins after
// about four fifths of it, at the offset at.
std::string withLate(const std::string& inserted, size_t& at)
{
    // The two spaces before "facet" make the search stop at a facet's opening and not inside
    // "endfacet", and they put the offset at the start of a line. Since the insertion goes in
    // right there, the offset is also where it begins in the returned text, and lineAt(text, at)
    // is the number of its first line.
    const std::string& body = largeBody();
    at = body.find("  facet", body.size() / 5 * 4);
    return body.substr(0, at) + inserted + body.substr(at);
}

LargeAsciiFile everyFacetOpensTwice()
{
    // A facet that says "facet" twice before its loop reads as one, the
    // second time after a long run of spaces, where a piece is most likely
    // to begin.
    const std::vector<Triangle> small = gridFacets(40);
    // The loop copies up to each opening, puts a second opening in front of it, and resumes one
    // character later so that the search cannot find the same place again. That drops one of the
    // facet's two leading spaces, which changes nothing for the reader. The loop leaves out what
    // follows the last opening, so the last facet is appended after it.
    const std::string plain = asciiSolid("big", small);
    std::string doubled;
    for (size_t at = 0, next; (next = plain.find("  facet normal", at)) != std::string::npos; at = next + 1)
        doubled += plain.substr(at, next - at) + "  facet normal 0 0 1" + std::string(2000, ' ') + "\n";
    doubled += plain.substr(plain.rfind("  facet normal"));
    // Text between the first "facet" and "outer" is "normal 0 0 1 facet normal 0 0 1", nine words
    // and so within the twelve a facet may have. The padding makes the file large: 3200 added
    // lines of 2021 bytes are 6467200 bytes, already above the 6 MiB that the test demands. The
    // vertex count is that of a 40 by 40 grid.
    return {doubled, small.size(), 41 * 41, ""};
}

LargeAsciiFile endsolidInsideALateFacet()
{
    size_t at = 0;
    std::string text = withLate("  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\nendsolid big\n", at);
    // The inserted text opens its facet on the first line, the loop on the second, a vertex on the
    // third, and has "endsolid" on the fourth, hence the + 3.
    std::string message = "unexpected \"endsolid\" on line " + std::to_string(lineAt(text, at) + 3) + " inside a facet";
    return {std::move(text), 0, 0, std::move(message)};
}

LargeAsciiFile nulInALateCoordinate()
{
    size_t at = 0;
    // The NUL is added as a string of length one, because a "\0" within the literal would end it
    // there and lose the rest of the line. The vertex is the third inserted line, so its number is
    // the first one plus two.
    std::string text = withLate("  facet normal 0 0 1\n    outer loop\n      vertex 1" + std::string(1, '\0') + " 0 0\n", at);
    std::string message = "a vertex on line " + std::to_string(lineAt(text, at) + 2) +
                          " has the coordinate \"1\\x00\", which is not a number";
    return {std::move(text), 0, 0, std::move(message)};
}

LargeAsciiFile hugeLineOfOneWord()
{
    size_t at = 0;
    // Three mebibytes without a space or newline leave no line start in that stretch where a piece
    // could begin. The word stands between two facets, so the message does not say "inside a
    // facet", and it quotes just the first 40 characters.
    std::string text = withLate(std::string(3u << 20, 'x') + "\n", at);
    std::string message = "unexpected \"" + std::string(40, 'x') + "\" on line " + std::to_string(lineAt(text, at));
    return {std::move(text), 0, 0, std::move(message)};
}

LargeAsciiFile normalThatRunsOn()
{
    size_t at = 0;
    // Fifteen words, "normal" and fourteen numbers, come before "outer", which is more than the
    // twelve allowed. The "outer loop" that does follow must not be accepted, however far the
    // mebibyte of spaces has moved it from its "facet".
    std::string text =
        withLate("  facet normal" + std::string(1u << 20, ' ') + "1 2 3 4 5 6 7 8 9 10 11 12 13 14 outer loop\n", at);
    std::string message = "the facet on line " + std::to_string(lineAt(text, at)) + " has no \"outer loop\"";
    return {std::move(text), 0, 0, std::move(message)};
}

LargeAsciiFile cutInsideTheLastFacet()
{
    const std::string& body = largeBody();
    // Cutting at the last "endsolid" keeps the facets before it whole, so the unfinished one
    // appended here is the only fault. The text stops inside the second vertex, after one
    // coordinate.
    std::string text =
        body.substr(0, body.rfind("endsolid")) + "  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 1";
    // The search from the end finds the appended opening, and the message gives that line, not the
    // one where the text stops.
    std::string message = "the file ends inside the facet that begins on line " +
                          std::to_string(lineAt(text, text.rfind("  facet")));
    return {std::move(text), 0, 0, std::move(message)};
}

class StlLargeAscii : public ::testing::TestWithParam<LargeAsciiCase> {};

TEST_P(StlLargeAscii, ReadsAsInOnePiece)
{
    // The file is made here and held for the whole test, as both the read and the expectations use
    // it.
    const LargeAsciiFile c = GetParam().make();
    // A row whose text became too short would no longer say anything about files that are split,
    // so it fails here.
    ASSERT_GT(c.text.size(), 6u << 20);
    if (!c.message.empty()) {
        meshtest::expectError<osg::FileFormatError>([&] { readBytes(c.text); }, c.message);
        // A failed read leaves no scene to look at, so the checks on the counts are for the other
        // rows.
        return;
    }
    osg::NodeRefPtr root = readBytes(c.text);
    auto geometries = meshtest::geometriesOf(root);
    ASSERT_EQ(geometries.size(), 1u);
    EXPECT_EQ(geometries[0].geometry->getPrimitiveCount(), c.facets);
    EXPECT_EQ(geometries[0].geometry->getPositions().size(), c.vertices);
}

INSTANTIATE_TEST_SUITE_P(Stl, StlLargeAscii,
                         ::testing::Values(LargeAsciiCase{"EveryFacetOpensTwice", everyFacetOpensTwice},
                                           LargeAsciiCase{"EndsolidInsideALateFacet", endsolidInsideALateFacet},
                                           LargeAsciiCase{"NulInALateCoordinate", nulInALateCoordinate},
                                           LargeAsciiCase{"HugeLineOfOneWord", hugeLineOfOneWord},
                                           LargeAsciiCase{"NormalThatRunsOn", normalThatRunsOn},
                                           LargeAsciiCase{"CutInsideTheLastFacet", cutInsideTheLastFacet}),
                         [](const auto& info) { return std::string(info.param.name); });

// Large binary files are welded in windows, front to back, and a mapped file
// gives back what lies behind; the numbering must still be the one a single
// pass over the corners gives, with and without colours.
TEST(StlReader, LargeBinaryFilesWeldAsOnePassWould)
{
    // This makes 2 * 420 * 420 = 352800 facets. The loop below reads the size anew on each round
    // while it adds one facet, and ends because its step of 1009 outruns that growth: 350 copies
    // are added, for 353150 facets. The copies are taken from the end of the grid back towards its
    // start, so the last of them repeat vertices with very low numbers.
    std::vector<Triangle> grid = gridFacets(420);
    // Repeat far-apart corners so that vertices first met in one window come back in later ones.
    for (size_t t = 0; t < grid.size(); t += 1009)
        grid.push_back(grid[grid.size() - 1 - t]);
    std::vector<osg::UInt16> colours, lateColours;
    for (size_t t = 0; t < grid.size(); ++t) {
        // One facet in three gets a colour, in up to seven shades of green, and the rest get zero.
        // In the late list the first three quarters hold values from 0 to 4 with the top bit
        // clear: these are not colours, so they must not keep equal positions apart.
        colours.push_back(t % 3 ? osg::UInt16(0) : osg::UInt16(0x8000 | (t % 7) << 5));
        // Coloured facets only in the last quarter: the file is known to be coloured many windows in.
        lateColours.push_back(t < grid.size() * 3 / 4 ? osg::UInt16(t % 5) : colours.back());
    }
    meshtest::TempFolder folder;
    // The late variant overwrites colours, so it has to come last; a coloured run after it would
    // get the wrong list.
    for (int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant == 0 ? "plain" : variant == 1 ? "coloured" : "coloured late");
        const bool coloured = variant != 0;
        if (variant == 2)
            colours = lateColours;
        std::string bytes = binaryStl("", grid, coloured ? colours : std::vector<osg::UInt16>{});
        std::vector<osg::UInt32> indices;
        std::vector<glm::vec3> positions;
        // The reference numbering: a position together with its colour leads to the number it got
        // when first met. It is built by one plain pass, independent of the reader, in the same
        // corner order.
        std::map<std::tuple<float, float, float, osg::UInt16>, osg::UInt32> seen;
        for (size_t t = 0; t < grid.size(); ++t)
            for (const glm::vec3& p : grid[t]) {
                // Mirrors the rule for what counts as a colour: just attributes with the top bit
                // set take part in the key. A facet marked with colour 0x8000 still differs from
                // an unmarked one, whose key is 0.
                osg::UInt16 colour = coloured && (colours[t] & 0x8000) ? colours[t] : osg::UInt16(0);
                // Emplace leaves an existing entry alone, so at->second is the first number given
                // to this vertex. The number offered is the size of positions before the corner is
                // appended, which is exactly the index it gets if it turns out to be new.
                auto [at, added] = seen.emplace(std::make_tuple(p.x + 0.0f, p.y + 0.0f, p.z + 0.0f, colour),
                                                static_cast<osg::UInt32>(positions.size()));
                if (added)
                    positions.push_back(p);
                indices.push_back(at->second);
            }
        // The 353150 facets have 1059450 corners, just above the 1048576 demanded. A smaller grid
        // would fail here before it could pass without the volume this test is about.
        ASSERT_GT(indices.size(), 1u << 20);
        osg::ReadProgress progress(nullptr, false);
        osg::NodeRefPtr fromFile = testsupport::readThrough(osg::readStl, folder.write("large.stl", bytes), progress);
        // The same bytes are read from memory and from a file, and both results must agree with
        // the reference to the last index.
        for (const osg::NodeRefPtr& root : {readBytes(bytes), fromFile}) {
            const osg::Geometry& g = *meshtest::geometriesOf(root)[0].geometry;
            ASSERT_EQ(g.getPositions().size(), positions.size());
            // There is a colour for each vertex or none at all, also when the first coloured facet
            // comes only in the last quarter.
            EXPECT_EQ(g.getColors().size(), coloured ? positions.size() : 0u);
            EXPECT_TRUE(g.getPositions() == positions);
            EXPECT_TRUE(g.getIndices() == indices);
        }
    }
}

TEST(StlReader, BinaryColourExtensionsBecomeVertexColours)
{
    // VisCAM: a set top bit marks a colour, blue in the low bits.
    osg::UInt16 visCamRed = 0x8000 | 31 << 10, visCamBlue = 0x8000 | 31;
    // The header begins with "solid", as an ASCII file does, so the bytes must also be recognised
    // as binary for the colours to be found.
    osg::NodeRefPtr root = readBytes(binaryStl("solid", square, {visCamRed, visCamBlue}));
    const osg::Geometry& g = *meshtest::geometriesOf(root)[0].geometry;
    // The shared edge's corners differ in colour, so they are not welded.
    ASSERT_EQ(g.getPositions().size(), 6u);
    ASSERT_EQ(g.getColors().size(), 6u);
    // Entry 0 is the first corner of the first facet and entry 3 that of the second. They are the
    // same point in space, so only the colour tells the two vertices apart.
    EXPECT_EQ(g.getColors()[g.getIndex(0)], glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(g.getColors()[g.getIndex(3)], glm::vec4(0, 0, 1, 1));

    // Materialise: "COLOR=" and a default in the header, a clear top bit for a
    // facet's own colour, red in the low bits.
    std::string header = "COLOR=";
    // The list of characters keeps the zero bytes, where a literal read as a C string would stop
    // at the first one. The four bytes are red, green, blue and alpha, an opaque green.
    header += std::string{char(0), char(255), char(0), char(255)};
    // The first facet has its top bit set and so takes the header's green; the second has it
    // clear, and its low bits give red. Under the other convention 0x8000 would be a colour in
    // itself. Assigning root also lets go of the first scene, so g must not be used from here on.
    root = readBytes(binaryStl(header, square, {0x8000, 31}));
    const osg::Geometry& m = *meshtest::geometriesOf(root)[0].geometry;
    ASSERT_EQ(m.getColors().size(), m.getPositions().size());
    EXPECT_EQ(m.getColors()[m.getIndex(0)], glm::vec4(0, 1, 0, 1));
    EXPECT_EQ(m.getColors()[m.getIndex(3)], glm::vec4(1, 0, 0, 1));
}

TEST(StlReader, HandlerNamesTheFileAndTheReason)
{
    meshtest::TempFolder folder;
    std::string bytes = binaryStl("", square);
    // A hundred bytes keep the 84-byte header whole, so the reader learns that two facets are
    // declared and can say that 184 bytes were needed.
    std::filesystem::path file = folder.write("cut.stl", bytes.substr(0, 100));
    // Unlike the direct calls, the handler answers a failure with a null result and keeps the
    // reason for getLastError. The message adds the file's path in front of the reader's own
    // words.
    EXPECT_TRUE(osg::SceneFileHandler::the().read(file.c_str()).isNull());
    EXPECT_EQ(osg::SceneFileHandler::the().getLastError(),
              "Cannot read \"" + file.string() +
                  "\": the file is damaged (the header declares 2 facets, which need 184 bytes, but the file has "
                  "only 100: it is cut short, or not STL)");
}

struct MalformedCase {
    const char* name;
    std::string bytes;
    std::string message;
};
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

// Each row has one fault and the message it must cause. Facets and lines are numbered from one in
// the messages, while the code here indexes facets from zero.
std::vector<MalformedCase> malformedCases()
{
    std::string truncated = binaryStl("", square);
    // Takes 60 of the 184 bytes away, which leaves the 124 in the expected message and cuts into
    // the first facet.
    truncated.resize(truncated.size() - 60);
    std::vector<Triangle> withNaN = square;
    withNaN[1][2].y = std::numeric_limits<float>::quiet_NaN();
    std::vector<Triangle> withInfinity = square;
    withInfinity[0][0].x = std::numeric_limits<float>::infinity();
    // A coloured facet after the first plain ones makes the file a coloured
    // one; a coordinate that is not finite is told wherever it stands.
    std::vector<Triangle> strip = gridFacets(4);
    // The strip has 2 * 4 * 4 = 32 facets, and the one at index 9 is the first with a colour. The
    // faults are placed at index 5 before it, 20 after it and 9 itself, and must be reported as
    // facets 6, 21 and 10.
    std::vector<osg::UInt16> lateColour(strip.size(), 0);
    lateColour[9] = 0x8000 | 31;
    std::vector<Triangle> nanBeforeColour = strip, nanAfterColour = strip, nanInColoured = strip;
    nanBeforeColour[5][1].z = std::numeric_limits<float>::quiet_NaN();
    nanAfterColour[20][2].x = -std::numeric_limits<float>::infinity();
    nanInColoured[9][0].y = std::numeric_limits<float>::quiet_NaN();
    // Ten facets, 71 lines and more than a kilobyte.
    const std::string plainFacet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
    std::string textPrelude = "solid s\n";
    for (int k = 0; k < 10; ++k)
        textPrelude += asciiFacet(far[0]);
    return {
        {"binary cut short", truncated,
         "the header declares 2 facets, which need 184 bytes, but the file has only 124: it is cut short, or not STL"},
        {"too short for either", std::string("\x01\x02\0\x04", 4),
         "it is neither ASCII STL (which begins with \"solid\") nor binary STL (4 bytes are too few for its "
         "84-byte header)"},
        {"binary NaN", binaryStl("", withNaN), "facet 2 has a vertex coordinate that is not a finite number"},
        {"binary infinity", binaryStl("", withInfinity), "facet 1 has a vertex coordinate that is not a finite number"},
        {"binary NaN before the first coloured facet", binaryStl("", nanBeforeColour, lateColour),
         "facet 6 has a vertex coordinate that is not a finite number"},
        {"binary infinity after the first coloured facet", binaryStl("", nanAfterColour, lateColour),
         "facet 21 has a vertex coordinate that is not a finite number"},
        {"binary NaN in the first coloured facet", binaryStl("", nanInColoured, lateColour),
         "facet 10 has a vertex coordinate that is not a finite number"},
        {"ascii not a number", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0x 0\nvertex 0 1 0\nendloop\nendfacet\n",
         "a vertex on line 5 has the coordinate \"0x\", which is not a number"},
        {"ascii beyond float", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 1e99 0\nvertex 0 1 0\nendloop\nendfacet\n",
         "a vertex on line 5 has a coordinate that is not a finite number"},
        {"ascii beyond float below zero", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 -0.5e39 0\nvertex 0 1 0\nendloop\nendfacet\n",
         "a vertex on line 5 has a coordinate that is not a finite number"},
        {"ascii ends inside a facet", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0", "the file ends inside the facet that begins on line 2"},
        {"ascii two vertices", "solid s\n  facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\n",
         "the facet on line 2 has fewer than three vertices"},
        {"ascii no outer loop", "solid s\nfacet normal 0 0 1\nvertex 0 0 0\n", "the facet on line 2 has no \"outer loop\""},
        {"ascii no endfacet", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendsolid s\n",
         "the facet that begins on line 2 lacks \"endfacet\""},
        {"ascii normal inside a facet", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nnormal 1\n",
         "unexpected \"normal\" on line 7 inside a facet"},
        {"ascii unknown keyword", "solid s\nfacets are here\n", "unexpected \"facets\" on line 2"},
        {"ascii keyword run into a number", "solid s\nfacet normal 0 0 1\nouter loop\nvertex1 0 0 0\n",
         "unexpected \"vertex1\" on line 4 inside a facet"},
        // Control bytes past the first kilobyte, which tells ASCII from binary.
        {"ascii keyword run into a control byte", textPrelude + "facet\x01normal 0 0 1\n",
         "unexpected \"facet\\x01normal\" on line 72"},
        {"ascii control byte inside a long word", textPrelude + "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                                  "vertex 1 1 0\nend\x02loop\nendfacet\n",
         "unexpected \"end\\x02loop\" on line 77 inside a facet"},
        {"ascii normal of thirteen words", "solid s\nfacet normal 0 0 1 and then some nine more words than usual here\n"
                                           "outer loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\n",
         "the facet on line 2 has no \"outer loop\""},
        {"ascii outer without loop", "solid s\nfacet normal 0 0 1\nouter\nvertex 0 0 0\n",
         "the facet on line 2 has no \"outer loop\""},
        // Facets read in one go where they stand, unless something is amiss;
        // a plain facet follows, so that the text goes on past them.
        {"ascii normal holding the word outer", "solid s\nfacet normal 1 OUTER 2 outer loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                                "vertex 0 1 0\nendloop\nendfacet\n" + plainFacet,
         "the facet on line 2 has no \"outer loop\""},
        {"ascii keyword run into a number after a quick facet",
         "solid s\n" + plainFacet + "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n"
         "endfacet1\n" + plainFacet,
         "the facet that begins on line 9 lacks \"endfacet\""},
        {"ascii coordinate run into the next keyword", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0vertex 1 0 0\n"
                                                       "vertex 0 1 0\nendloop\nendfacet\n" + plainFacet,
         "a vertex on line 4 has the coordinate \"0vertex\", which is not a number"},
        {"ascii coordinate run into a letter", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                                               "vertex 1 0.12345678e-3f 0\nvertex 0 1 0\nendloop\nendfacet\n" + plainFacet,
         "a vertex on line 5 has the coordinate \"0.12345678e-3f\", which is not a number"},
        {"ascii ends after a keyword", "solid s\nfacet normal 0 0 1\nouter loop\nvertex", "the file ends inside the facet that begins on line 2"},
        // Faults with text enough behind them to be looked at in blocks.
        {"ascii normal of thirteen words before more facets",
         "solid s\nfacet normal 0 0 1 and then some nine more words than usual here\n"
         "outer loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\n" + plainFacet + plainFacet,
         "the facet on line 2 has no \"outer loop\""},
        {"ascii keyword run into a number before more facets",
         "solid s\nfacet normal 0 0 1\nouter loop\nvertex1 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n" +
             plainFacet + plainFacet,
         "unexpected \"vertex1\" on line 4 inside a facet"},
        {"ascii keyword with a letter more before more facets",
         "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloops\nendfacet\n" +
             plainFacet + plainFacet,
         "unexpected \"endloops\" on line 7 inside a facet"},
        {"ascii not a number before more facets",
         "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0x 0\nvertex 0 1 0\nendloop\nendfacet\n" +
             plainFacet + plainFacet,
         "a vertex on line 5 has the coordinate \"0x\", which is not a number"},
        {"ascii four vertices before more facets",
         "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 0 1 0 1\nendloop\n"
         "endfacet\n" + plainFacet + plainFacet,
         "unexpected \"1\" on line 7 inside a facet"},
    };
}

class StlMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(StlMalformed, FailsWithItsReason)
{
    const MalformedCase& c = GetParam();
    // The read happens inside the lambda, so that expectError can run it and compare what it
    // throws with the row's message.
    meshtest::expectError<osg::FileFormatError>([&] { readBytes(c.bytes); }, c.message);
}

// These row names have spaces too and need the same conversion. Rows are built when the tests are
// registered, not when they run, so their inputs are best kept small.
INSTANTIATE_TEST_SUITE_P(Stl, StlMalformed, ::testing::ValuesIn(malformedCases()),
                         [](const auto& info) { return testsupport::caseName(info.param.name); });

}  // namespace
