// Large vertex and triangle lists are read ahead of the XML parser; these
// tests hold that reading to what the XML parser makes of the same text.
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/threemf/MeshLists.h"
#include "MeshTestSupport.h"
#include "ThreeMfTestSupport.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>

namespace {

// Without a precision, std::to_chars gives the shortest text that reads back as the same float,
// whatever the locale, so the tests can compare positions exactly. It writes no terminating NUL,
// hence the string is cut at the returned end.
std::string number(float value)
{
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// A grid of side x side quads: big enough that its lists are read in pieces.
constexpr int side = 300;
// 300 quads in a row need 301 vertices, so the grid has 301 x 301 = 90601 vertices and 2 x 300 x
// 300 = 180000 triangles.
constexpr int columns = side + 1;

// Each coordinate is a small multiple of a power of two, which a float holds exactly, so == is a
// fair comparison. Vertex 302 is in column 1 of row 1 and 302 % 7 is 1, giving (0.25, 0.5, 0.125).
// Column and row together make every position distinct.
glm::vec3 gridVertex(int i) { return {float(i % columns) * 0.25f, float(i / columns) * 0.5f, 0.125f * float(i % 7)}; }

std::vector<std::array<int, 3>> gridTriangles()
{
    std::vector<std::array<int, 3>> triangles;
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            // Both triangles share the diagonal from a to a + columns + 1. The first quad gives
            // {0, 1, 302} and {0, 302, 301}; the last has a = 90298 and reaches 90600, the last
            // vertex.
            int a = row * columns + column;
            triangles.push_back({a, a + 1, a + columns + 1});
            triangles.push_back({a, a + columns + 1, a + columns});
        }
    return triangles;
}

// How a writer lays out the lists.
struct Layout {
    std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    std::string prefix;  // of the list and element names
    std::function<std::string(const std::string& name, const glm::vec3&)> vertex = [](const std::string& name,
                                                                                      const glm::vec3& p) {
        return "<" + name + " x=\"" + number(p.x) + "\" y=\"" + number(p.y) + "\" z=\"" + number(p.z) + "\"/>";
    };
    std::function<std::string(const std::string& name, const std::array<int, 3>&)> triangle =
        [](const std::string& name, const std::array<int, 3>& t) {
            return "<" + name + " v1=\"" + std::to_string(t[0]) + "\" v2=\"" + std::to_string(t[1]) + "\" v3=\"" +
                   std::to_string(t[2]) + "\"/>";
        };
    // gridModel() puts this into both lists, so one value here affects the vertices and the
    // triangles alike.
    std::string insideLists;  // after the first element of each list
    std::string beforeResources;
};

std::string gridModel(const Layout& layout, int vertices = columns * columns)
{
    // The core namespace is bound both as the default and to the prefix, so prefixed lists and the
    // unprefixed elements around them mean the same vocabulary.
    const std::string p = layout.prefix.empty() ? "" : layout.prefix + ":";
    std::string text = layout.declaration +
                       "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"" +
                       (layout.prefix.empty() ? "" : " xmlns:" + layout.prefix +
                                                         "=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"") +
                       ">" + layout.beforeResources + "<resources><object id=\"1\" type=\"model\"><mesh><" + p +
                       "vertices>";
    for (int i = 0; i < vertices; ++i) {
        text += layout.vertex(p + "vertex", gridVertex(i)) + "\n";
        if (i == 0)
            text += layout.insideLists;
    }
    text += "</" + p + "vertices><" + p + "triangles>";
    bool first = true;
    for (const auto& t : gridTriangles()) {
        text += layout.triangle(p + "triangle", t) + "\n";
        if (std::exchange(first, false))
            text += layout.insideLists;
    }
    return text + "</" + p + "triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
}

osg::NodeRefPtr readModel(const std::string& modelText) { return threemftest::readBytes(threemftest::package(modelText)); }

// Every triangle's corners, where they are: what the file means, whatever
// order the reader keeps its vertices in.
std::vector<glm::vec3> cornersOf(const osg::NodePtr& root)
{
    // Positions are taken as the geometry stores them, without its placement, which suits the grid
    // because its build item has no transform. The order of the triangles and of their corners
    // still counts.
    std::vector<glm::vec3> corners;
    for (const meshtest::Placed& placed : meshtest::geometriesOf(root))
        for (osg::UInt32 index : placed.geometry->getIndices())
            corners.push_back(placed.geometry->getPositions()[index]);
    return corners;
}

std::vector<glm::vec3> gridCorners()
{
    std::vector<glm::vec3> corners;
    for (const auto& t : gridTriangles())
        for (int v : t)
            corners.push_back(gridVertex(v));
    return corners;
}

struct LayoutCase {
    const char* name;
    Layout layout;
    size_t listsReadAhead;  // the others are left to the XML parser
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure, not
// the struct's raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

std::vector<LayoutCase> layoutCases()
{
    std::vector<LayoutCase> cases;
    cases.push_back({"plain", Layout{}, 2});
    Layout quoted;
    // The attributes run backwards, in single quotes, with a tab, a newline, a plus sign and a
    // trailing space in x. Both lists must still be read ahead.
    quoted.vertex = [](const std::string& name, const glm::vec3& p) {
        return "<" + name + "  z = '" + number(p.z) + "'\ty='" + number(p.y) + "'\nx='+" + number(p.x) + " '></" +
               name + " >";
    };
    cases.push_back({"single_quotes_spaces_and_end_tags", quoted, 2});
    Layout extra;
    // The quoted > would end the element early for a reader that just looks for the next one. The
    // vertices keep the default layout, so one list is still read ahead.
    extra.triangle = [](const std::string& name, const std::array<int, 3>& t) {
        return "<" + name + " v3=\"" + std::to_string(t[2]) + "\" v1=\"" + std::to_string(t[0]) +
               "\" note=\"a > b\" v2=\"" + std::to_string(t[1]) + "\"/>";
    };
    cases.push_back({"triangles_with_a_value_holding_a_tag_end", extra, 1});
    Layout prefixed;
    prefixed.prefix = "c";
    cases.push_back({"prefixed_names", prefixed, 2});
    Layout comment;
    comment.insideLists = "<!-- a note -->";
    cases.push_back({"a_comment_inside_the_lists", comment, 0});
    Layout reference;
    reference.vertex = [](const std::string& name, const glm::vec3& p) {
        return "<" + name + " x=\"" + number(p.x) + "\" y=\"" + number(p.y) + "\" z=\"&#32;" + number(p.z) + "\"/>";
    };
    cases.push_back({"vertices_with_a_character_reference", reference, 1});
    Layout latin;
    latin.declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    cases.push_back({"a_latin1_declaration", latin, 0});
    Layout fakeInComment;
    fakeInComment.beforeResources = "<!-- <vertices><vertex x=\"9\" y=\"9\" z=\"9\"/></vertices> <triangles> -->";
    cases.push_back({"lists_inside_a_comment_before_the_mesh", fakeInComment, 2});
    return cases;
}

class MeshListLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MeshListLayouts, ReadAsTheXmlParserReadsThem)
{
    const LayoutCase& c = GetParam();
    std::string text = gridModel(c.layout);
    // scanMeshLists() takes its text by reference and may change it, so it works on a copy; the
    // original is needed for the comparison and for the full read below.
    std::string scannedText = text;
    osg::threemf::ScannedMeshLists scanned = osg::threemf::scanMeshLists(scannedText);
    size_t lists = 0;
    // The comparison adds 1 or 0, so a list counts only when it is complete: 90601 positions here,
    // 180000 triangles in the next loop.
    for (const auto& [at, positions] : scanned.vertices)
        lists += positions.size() == size_t(columns * columns);
    for (const auto& [at, triangles] : scanned.triangles)
        lists += triangles.size() == size_t(2 * side * side);
    EXPECT_EQ(lists, c.listsReadAhead);
    if (c.listsReadAhead == 0) {
        EXPECT_EQ(scannedText, text) << "a list left to the XML parser is left as it was";
    }

    osg::NodeRefPtr root = readModel(text);
    ASSERT_FALSE(root.isNull());
    EXPECT_EQ(cornersOf(root), gridCorners());
}

// GoogleTest accepts only unique names of letters, digits and underscores here, which is what the
// case names must keep to.
INSTANTIATE_TEST_SUITE_P(Layouts, MeshListLayouts, ::testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged list is worded the same whichever way it is read: the comment
// that keeps a list from being read ahead changes nothing else.
TEST(MeshLists, DamageIsReportedAsTheXmlParserReportsIt)
{
    const struct {
        const char* name;
        // Zero-based, in the triangle list if isTriangle is set, else in the vertex list. Of the
        // damaged values, 1e39 is past the largest float, about 3.4e38, and 99999999 is past the
        // last vertex, 90600.
        int vertex;  // the element damaged
        std::string element;
        bool isTriangle;
    } cases[] = {
        {"a coordinate that is not a number", 7, "<vertex x=\"abc\" y=\"0\" z=\"0\"/>", false},
        {"a missing coordinate", 7, "<vertex x=\"1\" y=\"0\"/>", false},
        {"a coordinate that overflows", 7, "<vertex x=\"1e39\" y=\"0\" z=\"0\"/>", false},
        {"an index past the vertices", 5, "<triangle v1=\"0\" v2=\"1\" v3=\"99999999\"/>", true},
        {"a negative index", 5, "<triangle v1=\"-1\" v2=\"1\" v3=\"2\"/>", true},
        {"a missing index", 5, "<triangle v1=\"0\" v2=\"1\"/>", true},
        {"an index written with a sign", 5, "<triangle v1=\"+0\" v2=\"1\" v3=\"2\"/>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = [&](const std::string& insideLists) {
            Layout layout;
            layout.insideLists = insideLists;
            if (c.isTriangle)
                layout.triangle = [&, base = layout.triangle, count = 0](const std::string& name,
                                                                     const std::array<int, 3>& t) mutable {
                    // base was copied before the assignment, so this call does not recurse. count
                    // lives in the lambda, which is new for each damaged() call, so both runs
                    // replace the same triangle.
                    return count++ == c.vertex ? c.element : base(name, t);
                };
            else
                layout.vertex = [&, base = layout.vertex](const std::string& name, const glm::vec3& p) {
                    // The callback gets no index, so the vertex is recognised by its position:
                    // vertex 7 is (1.75, 0, 0), which no other grid vertex shares.
                    return p == gridVertex(c.vertex) ? c.element : base(name, p);
                };
            try {
                readModel(gridModel(layout));
            } catch (const osg::FileFormatError& error) {
                return std::string(error.what());
            }
            return std::string("no error");
        };
        std::string readAhead = damaged("");
        // Without this check, two runs that both accepted the damage would agree and pass.
        EXPECT_NE(readAhead, "no error");
        EXPECT_EQ(readAhead, damaged("<!-- keeps the list for the XML parser -->"));
    }
}

// Text that only looks like a list, or a list cut off, is left to the
// XML parser, which words what is wrong with it.
TEST(MeshLists, TextThatIsNotAWholeListIsLeftAlone)
{
    const struct {
        const char* name;
        // The texts with NUL bytes are built with a length, since a std::string made from a plain
        // pointer would end at the first NUL.
        std::string text;
    } cases[] = {
        {"no end tag", "<model><vertices><vertex x=\"1\" y=\"2\" z=\"3\"/>"},
        {"an end tag only", "<model></vertices><vertex x=\"1\" y=\"2\" z=\"3\"/></vertices>"},
        {"an unquoted value", "<model><vertices><vertex x=1 y=\"2\" z=\"3\"/></vertices></model>"},
        {"no space between attributes", "<model><vertices><vertex x=\"1\"y=\"2\" z=\"3\"/></vertices></model>"},
        {"an unclosed element", "<model><vertices><vertex x=\"1\" y=\"2\" z=\"3\"></vertices></model>"},
        {"text between elements", "<model><vertices>text<vertex x=\"1\" y=\"2\" z=\"3\"/></vertices></model>"},
        {"a repeated attribute", "<model><vertices><vertex x=\"1\" x=\"5\" y=\"2\" z=\"3\"/></vertices></model>"},
        {"a NUL in a value", std::string("<model><vertices><vertex x=\"1\0\" y=\"2\" z=\"3\"/></vertices></model>", 62)},
        {"another element", "<model><vertices><vertex x=\"1\" y=\"2\" z=\"3\"/><v/></vertices></model>"},
        {"UTF-16", std::string("\xFF\xFE<\0m\0>\0", 8) + "<vertices><vertex x=\"1\" y=\"2\" z=\"3\"/></vertices>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        osg::threemf::ScannedMeshLists scanned = osg::threemf::scanMeshLists(text);
        EXPECT_TRUE(scanned.vertices.empty());
        // An empty result is not enough: a list altered in the text but not returned would be lost
        // to the XML parser too.
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace

namespace {

// The XML parser lets a '<' stand in an attribute value, so a list may be
// found where the parser sees only a value; blanking it there can turn a
// malformed part into a well-formed one. Such a part is read again as it is.
TEST(MeshLists, AListFoundWhereTheParserSeesNoneIsReadAgainWithout)
{
    Layout layout;
    // The value opened by a single quote ends at the next one, right after x=, and the 1 that
    // follows is no attribute. With the whole inner list blanked, the quotes around it would
    // enclose only spaces and the element would be well-formed, hiding the error.
    layout.beforeResources = "<metadata name='a' value='<vertices><vertex x='1' y='2' z='3'/></vertices>'/>";
    std::string asIs = "no error", parserOnly = "no error";
    try {
        readModel(gridModel(layout));
    } catch (const osg::FileFormatError& error) {
        asIs = error.what();
    }
    layout.insideLists = "<!-- keeps the lists for the XML parser -->";
    try {
        readModel(gridModel(layout));
    } catch (const osg::FileFormatError& error) {
        parserOnly = error.what();
    }
    EXPECT_NE(asIs, "no error") << "the value's quotes end it early: the part is not well-formed";
    EXPECT_EQ(asIs, parserOnly);
}

}  // namespace
