/*
 * Builds PLY files in memory, reads them and checks the geometry or the error that results. The
 * Ply class writes one sequence of values as ASCII, little-endian or big-endian, so a single
 * builder function serves all encodings. The layout test combines each builder with each encoding
 * and hands the bytes to checkCase, while a second table pairs damaged files with their messages.
 * The remaining tests cover indexing, loose vertices, concave polygons and texture paths, and
 * compare large files read by different routes, where dividing the work must not change the
 * result.
 */
#include "scenegraph/core/Material.h"
#include "ReadThrough.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/ply/PlyFormat.h"
#include "CaseName.h"
#include "MeshTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

namespace {

using meshtest::Bytes;
using osg::PrimitiveType;

enum class Encoding { Ascii, Little, Big };

// In a binary body the C++ type of a value decides how many bytes it takes. A plain literal such
// as 3 is an int of 4 bytes, so a uchar list length has to be written as u8(3).
constexpr osg::UInt8 u8(int value) { return static_cast<osg::UInt8>(value); }
constexpr osg::UInt16 u16(int value) { return static_cast<osg::UInt16>(value); }
constexpr osg::UInt32 u32(int value) { return static_cast<osg::UInt32>(value); }

const char* formatLine(Encoding encoding)
{
    switch (encoding) {
    case Encoding::Ascii: return "format ascii 1.0\n";
    case Encoding::Little: return "format binary_little_endian 1.0\n";
    default: return "format binary_big_endian 1.0\n";
    }
}

// Writes a PLY body value by value in any of the three encodings.
class Ply {
public:
    // Bytes swaps to big-endian order when given true. The header is text in all encodings, and
    // beforeFormat goes between the "ply" line and the format line, a place the other header
    // argument cannot reach.
    Ply(Encoding encoding, const std::string& headerAfterFormat, const std::string& beforeFormat = "")
        : _encoding(encoding), _bytes(encoding == Encoding::Big)
    {
        _bytes.text("ply\n" + beforeFormat + formatLine(encoding) + headerAfterFormat + "end_header\n");
    }

    // Writes one value of the current record. T must match the property declared in the header:
    // ASCII output would hide a wrong type, but in binary it shifts everything after it.
    template <class T>
    Ply& operator()(T value)
    {
        if (_encoding == Encoding::Ascii) {
            if (_midRecord)
                _bytes.text(" ");
            // One-byte values go out as numbers, so u8(255) becomes "255" and not a character.
            // std::to_string gives floats six decimals: 0.5 and 0.25 survive exactly, a sine does
            // not, and so the large ASCII grid is compared with a tolerance. NaN is spelled out to
            // give one text whatever its sign.
            if constexpr (sizeof(T) == 1)
                _bytes.text(std::to_string(static_cast<int>(value)));
            else if constexpr (std::is_floating_point_v<T>)
                _bytes.text(std::isnan(value) ? "nan" : std::to_string(value));
            else
                _bytes.text(std::to_string(value));
            // Set after the value, so that the next one in the record is preceded by a space and
            // the first one is not.
            _midRecord = true;
        } else {
            _bytes.put(value);
        }
        return *this;
    }

    // Writes the first value and passes the rest on, until one is left and the overload above
    // takes it. The values keep their order, and each keeps its own type.
    template <class T, class... More>
    Ply& operator()(T value, More... more)
    {
        (*this)(value);
        return (*this)(more...);
    }

    // Closes a record. In binary it writes nothing, since records there simply follow one another.
    // Returning the object allows chains such as ply(0, 1).end()(1, 2).end().
    Ply& end()
    {
        if (_encoding == Encoding::Ascii)
            _bytes.text("\n");
        _midRecord = false;
        return *this;
    }

    std::string str() const { return _bytes.str(); }

private:
    Encoding _encoding;
    Bytes _bytes;
    bool _midRecord = false;
};

const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
// Goes with bodies of the form ply(u8(3), 0, 1, 2): a length of one byte, then 4-byte signed
// indices.
const std::string faceList = "element face 1\nproperty list uchar int vertex_indices\n";

std::string colouredTriangle(Encoding e)
{
    Ply ply(e, "element vertex 3\n" + xyz + "property uchar red\nproperty uchar green\nproperty uchar blue\n" + faceList);
    ply(0.0f, 0.0f, 0.0f, u8(255), u8(0), u8(0)).end();
    ply(1.0f, 0.0f, 0.0f, u8(0), u8(255), u8(0)).end();
    ply(0.0f, 2.0f, 0.5f, u8(0), u8(0), u8(255)).end();
    ply(u8(3), 0, 1, 2).end();
    return ply.str();
}

std::string floatColours(Encoding e)
{
    Ply ply(e, "element vertex 3\n" + xyz +
                   "property float red\nproperty float green\nproperty float blue\nproperty float alpha\n" + faceList);
    ply(0.0f, 0.0f, 0.0f, 0.5f, 0.25f, 1.0f, 0.5f).end();
    ply(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f).end();
    ply(0.0f, 2.0f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f).end();
    ply(u8(3), 0, 1, 2).end();
    return ply.str();
}

// The full ushort value 65535 has to become 1, so the first vertex is expected as (1, 0, 1, 1),
// with an alpha of 1 because the file has none.
std::string diffuseShortColours(Encoding e)
{
    Ply ply(e, "element vertex 3\n" + xyz +
                   "property ushort diffuse_red\nproperty ushort diffuse_green\nproperty ushort diffuse_blue\n" + faceList);
    ply(0.0f, 0.0f, 0.0f, u16(65535), u16(0), u16(65535)).end();
    ply(1.0f, 0.0f, 0.0f, u16(0), u16(0), u16(0)).end();
    ply(0.0f, 2.0f, 0.5f, u16(0), u16(0), u16(0)).end();
    ply(u8(3), 0, 1, 2).end();
    return ply.str();
}

// Type aliases, a double coordinate and a short count of unsigned indices.
std::string aliases(Encoding e)
{
    Ply ply(e, "element vertex 3\nproperty float32 x\nproperty float32 y\nproperty float64 z\n"
               "element face 1\nproperty list uint16 uint32 vertex_index\n");
    // The third value is 0.0 without an f, a double of 8 bytes that matches float64. A vertex thus
    // takes 16 bytes, not 12.
    ply(0.0f, 0.0f, 0.0).end()(1.0f, 0.0f, 0.0).end()(0.0f, 2.0f, 0.5).end();
    ply(u16(3), u32(0), u32(1), u32(2)).end();
    return ply.str();
}

std::string normalsAndST(Encoding e)
{
    Ply ply(e, "element vertex 3\n" + xyz +
                   "property float nx\nproperty float ny\nproperty float nz\nproperty float s\nproperty float t\n" + faceList);
    ply(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.25f, 0.75f).end();
    ply(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f).end();
    ply(0.0f, 2.0f, 0.5f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f).end();
    ply(u8(3), 0, 1, 2).end();
    return ply.str();
}

std::string textureUV(Encoding e)
{
    Ply ply(e, "element vertex 3\n" + xyz + "property double texture_u\nproperty double texture_v\n" + faceList);
    ply(0.0f, 0.0f, 0.0f, 0.25, 0.75).end()(1.0f, 0.0f, 0.0f, 1.0, 0.0).end()(0.0f, 2.0f, 0.5f, 0.0, 1.0).end();
    ply(u8(3), 0, 1, 2).end();
    return ply.str();
}

std::string quad(Encoding e)
{
    Ply ply(e, "element vertex 4\n" + xyz + faceList);
    ply(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(1.0f, 2.0f, 0.5f).end()(0.0f, 2.0f, 0.5f).end();
    ply(u8(4), 0, 1, 2, 3).end();
    return ply.str();
}

// The strip -1 0 0 1 after the first is degenerate and gives nothing.
std::string triangleStrips(Encoding e)
{
    Ply ply(e, "element vertex 4\n" + xyz + "element tristrips 1\nproperty list int int vertex_indices\n");
    ply(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(1.0f, 2.0f, 0.5f).end()(0.0f, 2.0f, 0.5f).end();
    // The length 8 counts the -1 as well, which ends one strip and starts the next. The strip 0 1
    // 3 2 gives the triangles 0 1 3 and 3 1 2; the second has its first two corners swapped to
    // keep the same winding. The strip 0 0 1 names one corner twice and so has no area.
    ply(8, 0, 1, 3, 2, -1, 0, 0, 1).end();
    return ply.str();
}

std::string pointCloud(Encoding e)
{
    Ply ply(e, "element vertex 4\n" + xyz + "property uchar red\nproperty uchar green\nproperty uchar blue\n");
    ply(0.0f, 0.0f, 0.0f, u8(255), u8(0), u8(0)).end();
    ply(1.0f, 0.0f, 0.0f, u8(0), u8(0), u8(0)).end();
    ply(1.0f, 2.0f, 0.5f, u8(0), u8(0), u8(0)).end();
    ply(0.0f, 2.0f, 0.0f, u8(0), u8(0), u8(0)).end();
    return ply.str();
}

// Scanners mark missing samples with NaN; such points are dropped.
std::string pointCloudWithNaN(Encoding e)
{
    // Points 0 and 2 have a NaN in x and in y. Points 1 and 3 remain, so the first colour must be
    // the green of point 1: colours have to be dropped together with their positions.
    Ply ply(e, "element vertex 4\n" + xyz + "property uchar red\nproperty uchar green\nproperty uchar blue\n");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ply(nan, 5.0f, 5.0f, u8(255), u8(255), u8(255)).end();
    ply(0.0f, 0.0f, 0.0f, u8(0), u8(255), u8(0)).end();
    ply(9.0f, nan, 5.0f, u8(255), u8(255), u8(255)).end();
    ply(1.0f, 2.0f, 0.5f, u8(0), u8(0), u8(0)).end();
    return ply.str();
}

std::string commentsEverywhere(Encoding e)
{
    // The free-text line begins with no known keyword and must be passed over. The two constructor
    // strings place comments on both sides of the format line.
    Ply ply(e, "comment after format\nobj_info made by hand\nelement vertex 3\ncomment inside an element\n" + xyz +
                   "Created by an exporter that writes free text\n" + faceList + "comment last\n",
            "comment before format\n");
    ply(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(0.0f, 2.0f, 0.5f).end();
    ply(u8(3), 0, 1, 2).end();
    return ply.str();
}

// An element nobody reads, with a list, between the vertices and the faces;
// faces with a property after their list.
std::string unknownElements(Encoding e)
{
    Ply ply(e, "element vertex 3\n" + xyz +
                   "element material 2\nproperty list uchar float weights\nproperty int id\n"
                   "element face 1\nproperty list uchar int vertex_indices\nproperty uchar flags\n"
                   "element trailer 1\nproperty double stamp\n");
    ply(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(0.0f, 2.0f, 0.5f).end();
    // The two records differ in size: in binary the first takes 1 + 8 + 4 = 13 bytes and the
    // second, with an empty list, 1 + 4 = 5. To step over the element, the reader has to look at
    // the length of each list.
    ply(u8(2), 9.0f, 9.0f, 7).end()(u8(0), 8).end();
    ply(u8(3), 0, 1, 2, u8(1)).end();
    ply(1.5).end();
    return ply.str();
}

std::string facesFirst(Encoding e)
{
    // The indices come before the vertices they refer to, so the reader cannot count on having the
    // positions when it meets a face.
    Ply ply(e, faceList + "element vertex 3\n" + xyz);
    ply(u8(3), 0, 1, 2).end();
    ply(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(0.0f, 2.0f, 0.5f).end();
    return ply.str();
}

std::string edges(Encoding e)
{
    Ply ply(e, "element vertex 3\n" + xyz + "element edge 2\nproperty int vertex1\nproperty int vertex2\n");
    ply(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(0.0f, 2.0f, 0.5f).end();
    ply(0, 1).end()(1, 2).end();
    return ply.str();
}

// For ASCII files alone: in a binary body a byte that happens to be 10 would gain a 13 before it
// and shift all that follows.
std::string withCrLf(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// One layout and the geometry expected from it. Storing the builder rather than its bytes lets one
// row serve all encodings. primitives counts what is left after splitting, so one quad gives 2,
// and an empty optional means that the array must be absent.
struct ReadCase {
    const char* name;
    std::string (*make)(Encoding);
    PrimitiveType type;
    size_t vertices;
    size_t primitives;
    glm::vec3 min, max;
    std::optional<glm::vec4> firstColor = std::nullopt;
    std::optional<glm::vec3> firstNormal = std::nullopt;
    std::optional<glm::vec2> firstTexCoord = std::nullopt;
};
// gtest finds this by its name and argument type and prints the case name in a failure, instead of
// a dump of the object's bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

const glm::vec3 origin(0.0f), triangleMax(1.0f, 2.0f, 0.5f);

const ReadCase readCases[] = {
    {"uchar colours", colouredTriangle, PrimitiveType::Triangles, 3, 1, origin, triangleMax, glm::vec4(1, 0, 0, 1)},
    {"float colours with alpha", floatColours, PrimitiveType::Triangles, 3, 1, origin, triangleMax,
     glm::vec4(0.5f, 0.25f, 1.0f, 0.5f)},
    {"diffuse_ ushort colours", diffuseShortColours, PrimitiveType::Triangles, 3, 1, origin, triangleMax,
     glm::vec4(1, 0, 1, 1)},
    {"type aliases", aliases, PrimitiveType::Triangles, 3, 1, origin, triangleMax},
    {"normals and s t", normalsAndST, PrimitiveType::Triangles, 3, 1, origin, triangleMax, std::nullopt,
     glm::vec3(0, 0, 1), glm::vec2(0.25f, 0.75f)},
    {"texture_u texture_v", textureUV, PrimitiveType::Triangles, 3, 1, origin, triangleMax, std::nullopt,
     std::nullopt, glm::vec2(0.25f, 0.75f)},
    {"quad", quad, PrimitiveType::Triangles, 4, 2, origin, triangleMax},
    {"triangle strips", triangleStrips, PrimitiveType::Triangles, 4, 2, origin, triangleMax},
    {"point cloud", pointCloud, PrimitiveType::Points, 4, 4, origin, triangleMax, glm::vec4(1, 0, 0, 1)},
    {"point cloud with NaN", pointCloudWithNaN, PrimitiveType::Points, 2, 2, origin, triangleMax, glm::vec4(0, 1, 0, 1)},
    {"comments everywhere", commentsEverywhere, PrimitiveType::Triangles, 3, 1, origin, triangleMax},
    {"unknown elements", unknownElements, PrimitiveType::Triangles, 3, 1, origin, triangleMax},
    {"faces before vertices", facesFirst, PrimitiveType::Triangles, 3, 1, origin, triangleMax},
    {"edges", edges, PrimitiveType::Lines, 3, 2, origin, triangleMax},
};

// The folder is where a texture named in the file is looked for. With the default, an empty path,
// the name stays as the file gives it.
osg::NodeRefPtr readBytes(const std::string& bytes, const std::filesystem::path& folder = {})
{
    osg::ReadProgress progress(nullptr, false);
    return osg::NodeRefPtr(osg::readPlyFromMemory(bytes, folder, progress));
}

void expectNear(const glm::vec4& actual, const glm::vec4& expected)
{
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-6f) << "component " << k;
}

// The ASSERT lines leave this function and not the test that calls it, so they protect just the
// lines below them, such as the access to placed[0] or to the first colour.
void checkCase(const ReadCase& c, const std::string& bytes)
{
    osg::NodeRefPtr root = readBytes(bytes);
    auto placed = meshtest::geometriesOf(root);
    // A single geometry also means that no vertex was split off as a loose point.
    ASSERT_EQ(placed.size(), 1u);
    const osg::Geometry& g = *placed[0].geometry;
    EXPECT_EQ(g.getType(), c.type);
    EXPECT_EQ(g.getPositions().size(), c.vertices);
    EXPECT_EQ(g.getPrimitiveCount(), c.primitives);
    osg::BoxVolume box;
    for (const glm::vec3& p : g.getPositions())
        box.extendBy(p);
    // Exact comparison works for the ASCII files too, because 0, 1, 2 and 0.5 survive the text
    // form. In the NaN case the box also shows that the dropped points are gone, since they held a
    // 5 and a 9.
    EXPECT_EQ(box.min, c.min);
    EXPECT_EQ(box.max, c.max);
    // An array must have one entry for each vertex or be empty; a partly filled one fails either
    // way.
    ASSERT_EQ(g.getColors().size(), c.firstColor ? c.vertices : 0u);
    if (c.firstColor) {
        expectNear(g.getColors()[0], *c.firstColor);
    }
    ASSERT_EQ(g.getNormals().size(), c.firstNormal ? c.vertices : 0u);
    if (c.firstNormal) {
        EXPECT_EQ(g.getNormals()[0], *c.firstNormal);
    }
    ASSERT_EQ(g.getTexCoords().size(), c.firstTexCoord ? c.vertices : 0u);
    if (c.firstTexCoord) {
        EXPECT_EQ(g.getTexCoords()[0], *c.firstTexCoord);
    }
}

struct EncodingCase {
    const char* name;
    Encoding encoding;
    bool crLf;  // ASCII lines end in CR LF
};
void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

const EncodingCase encodingCases[] = {{"ascii", Encoding::Ascii, false},
                                      {"binary little endian", Encoding::Little, false},
                                      {"binary big endian", Encoding::Big, false},
                                      {"ascii with CR LF", Encoding::Ascii, true}};

// The parameter is a pair taken from two tables, 14 layouts and 4 encodings, which makes 56 tests.
// A new row in either table is combined with the whole of the other.
class PlyLayout : public ::testing::TestWithParam<std::tuple<ReadCase, EncodingCase>> {};

TEST_P(PlyLayout, ReadsInEveryEncoding)
{
    const auto& [c, encoding] = GetParam();
    std::string bytes = c.make(encoding.encoding);
    checkCase(c, encoding.crLf ? withCrLf(bytes) : bytes);
}

INSTANTIATE_TEST_SUITE_P(Ply, PlyLayout, ::testing::Combine(::testing::ValuesIn(readCases), ::testing::ValuesIn(encodingCases)),
                         [](const auto& info) {
                             // Joins both names, for example "quad" and "ascii", since test names
                             // must differ and neither name alone would be unique. gtest also
                             // refuses spaces in them, so the text goes through caseName.
                             return testsupport::caseName(std::string(std::get<0>(info.param).name) + " " +
                                                          std::get<1>(info.param).name);
                         });

TEST(PlyReader, KeepsTheFilesIndexing)
{
    osg::NodeRefPtr root = readBytes(quad(Encoding::Little));
    const osg::Geometry& g = *meshtest::geometriesOf(root)[0].geometry;
    EXPECT_EQ(g.getIndices(), (std::vector<osg::UInt32>{0, 1, 2, 0, 2, 3}));
    // Assigning root lets go of the first scene, so g is not used after this line. The second
    // strip triangle is expected as 3 1 2, not 1 3 2, so that both face the same way.
    root = readBytes(triangleStrips(Encoding::Big));
    EXPECT_EQ(meshtest::geometriesOf(root)[0].geometry->getIndices(), (std::vector<osg::UInt32>{0, 1, 3, 3, 1, 2}));
    root = readBytes(edges(Encoding::Ascii));
    EXPECT_EQ(meshtest::geometriesOf(root)[0].geometry->getIndices(), (std::vector<osg::UInt32>{0, 1, 1, 2}));
}

// The face uses vertices 0, 2 and 3, so 1 and 4 are loose. They must come as a second geometry
// after the triangles, in file order and with their own colours, red and blue.
TEST(PlyReader, VerticesNoFaceUsesBecomePoints)
{
    Ply ply(Encoding::Little, "element vertex 5\n" + xyz + "property uchar red\nproperty uchar green\nproperty uchar blue\n" +
                                  faceList);
    ply(0.0f, 0.0f, 0.0f, u8(0), u8(0), u8(0)).end()(7.0f, 7.0f, 7.0f, u8(255), u8(0), u8(0)).end();
    ply(1.0f, 0.0f, 0.0f, u8(0), u8(0), u8(0)).end()(0.0f, 2.0f, 0.5f, u8(0), u8(0), u8(0)).end();
    ply(8.0f, 8.0f, 8.0f, u8(0), u8(0), u8(255)).end();
    ply(u8(3), 0, 2, 3).end();
    osg::NodeRefPtr root = readBytes(ply.str());
    auto placed = meshtest::geometriesOf(root);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].geometry->getType(), PrimitiveType::Triangles);
    const osg::Geometry& points = *placed[1].geometry;
    EXPECT_EQ(points.getType(), PrimitiveType::Points);
    EXPECT_EQ(points.getPositions(), (std::vector<glm::vec3>{{7, 7, 7}, {8, 8, 8}}));
    EXPECT_EQ(points.getColors(), (std::vector<glm::vec4>{{1, 0, 0, 1}, {0, 0, 1, 1}}));
}

// An L whose first corner cannot see the notch: a fan from it would cover
// the notch, so only a triangulation that respects concavity keeps the area.
TEST(PlyReader, TriangulatesConcavePolygonsWithinTheirOutline)
{
    // In this order the L runs counter-clockwise and covers 3 square units, a 2 by 2 square
    // without a 1 by 1 corner. A fan from (2, 1) would begin with (2, 1), (1, 1), (1, 2), whose
    // signed area is -0.5, and its absolute areas would add up to 4 instead of 3.
    const glm::vec2 outline[] = {{2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 0}, {2, 0}};
    for (bool clockwise : {false, true}) {
        SCOPED_TRACE(clockwise ? "clockwise" : "counter-clockwise");
        Ply ply(Encoding::Ascii, "element vertex 6\n" + xyz + "element face 1\nproperty list uchar int vertex_indices\n");
        for (const glm::vec2& p : outline)
            ply(p.x, p.y, 0.0f).end();
        // No end() here: the six indices have to follow on the same line as the length.
        ply(u8(6));
        for (int i = 0; i < 6; ++i)
            ply(clockwise ? 5 - i : i);
        ply.end();
        osg::NodeRefPtr root = readBytes(ply.str());
        const osg::Geometry& g = *meshtest::geometriesOf(root)[0].geometry;
        // A polygon of 6 corners splits into 6 - 2 = 4 triangles, which is 12 indices. The loop
        // below relies on that number.
        ASSERT_EQ(g.getIndices().size(), 12u);
        float total = 0;
        for (size_t i = 0; i < 12; i += 3) {
            const auto& p = g.getPositions();
            glm::vec3 a = p[g.getIndex(i)], b = p[g.getIndex(i + 1)], c = p[g.getIndex(i + 2)];
            float area = glm::cross(b - a, c - a).z / 2.0f;
            // The sign of the cross product tells the winding. It is turned round for the
            // clockwise run, so a triangle has to face the way its polygon does.
            EXPECT_GT(clockwise ? -area : area, 0.0f) << "triangle " << i / 3 << " is flipped or empty";
            total += std::abs(area);
        }
        EXPECT_FLOAT_EQ(total, 3.0f);
    }
}

TEST(PlyReader, TextureFileCommentNamesTheDiffuseTexture)
{
    meshtest::TempFolder folder;
    folder.write("skin.png", "not looked at here");
    // Written on Windows, with another letter case.
    std::string bytes = "ply\nformat ascii 1.0\ncomment TextureFile textures\\..\\Skin.PNG\nelement vertex 3\n" + xyz +
                        "property float s\nproperty float t\n" + faceList +
                        "end_header\n0 0 0 0 0\n1 0 0 1 0\n0 1 0 0 1\n3 0 1 2\n";
    // Given a folder, the path must lead to the real skin.png, although the file writes
    // backslashes, another letter case and a detour through a folder "textures" that the test does
    // not create. Without a folder there is nothing to search, and the text is kept unchanged.
    for (const auto& [where, expected] :
         {std::pair{folder.path(), (folder / "skin.png").string()}, std::pair{std::filesystem::path(), std::string("textures\\..\\Skin.PNG")}}) {
        osg::NodeRefPtr root = readBytes(bytes, where);
        osg::MaterialPtr material = meshtest::geometriesOf(root)[0].geometry->getMaterial();
        ASSERT_FALSE(material.isNull());
        EXPECT_EQ(material->diffuseTexture.path, expected);
    }
}

struct ErrorCase {
    const char* name;
    std::string bytes;
    std::string message;
};
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

// The arguments reach the body unchecked: y1 becomes the y of vertex 1 and index2 the last corner
// of the face. The body is 36 bytes of vertices and 13 of face.
std::string binaryTriangleWith(float y1, int index2)
{
    Ply ply(Encoding::Little, "element vertex 3\n" + xyz + faceList);
    ply(0.0f, 0.0f, 0.0f).end()(1.0f, y1, 0.0f).end()(0.0f, 2.0f, 0.5f).end();
    ply(u8(3), 0, 1, index2).end();
    return ply.str();
}

// Has to stay below xyz and faceList, because namespace variables of one file are initialised in
// the order of their definitions.
const std::string asciiHeader = "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz + faceList + "end_header\n";

// Built at run time: several files are made by cutting a good one short.
std::vector<ErrorCase> malformedCases()
{
    std::string truncated = binaryTriangleWith(0.0f, 2);
    // Of the 49 body bytes 37 remain: the three whole vertices and the length byte of the face, so
    // the read fails within face 0. Taking 7 more leaves 30, fewer than the 36 that three vertices
    // need, and that is noticed from the declared count.
    truncated.resize(truncated.size() - 12);
    std::string truncatedVertices = truncated.substr(0, truncated.size() - 7);
    std::string longList = asciiHeader.substr(0, asciiHeader.size()) + "0 0 0\n1 0 0\n0 1 0\n200 0 1 2\n";
    Ply binaryLongList(Encoding::Little, "element vertex 3\n" + xyz + faceList);
    // The length says 200 corners but three follow, so the list runs past the end of the data.
    binaryLongList(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(0.0f, 2.0f, 0.5f).end()(u8(200), 0, 1, 2);
    // Header messages count lines from 1, with "ply" as the first. An element count too large for
    // 64 bits is reported as 18446744073709551615, the largest such number, and then fails the
    // size check like any other excess. In the row with the huge edge count, the 12 bytes named
    // are the whole body, so that check comes before the vertex is taken from it. NaN, which a
    // point cloud may contain, is an error once a face uses the vertex.
    return {
        {"no format", "ply\nelement vertex 0\nend_header\n",
         "the header does not say whether the file is ASCII or binary (no \"format\" line)"},
        {"unknown format", "ply\nformat binary_middle_endian 1.0\nend_header\n",
         "line 2 of the header names the unknown format \"binary_middle_endian\""},
        {"no end of header", "ply\nformat ascii 1.0\nelement vertex 3\n",
         "the header never ends (there is no \"end_header\" line)"},
        {"unknown type", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float16 x\nend_header\n",
         "line 4 of the header names the unknown property type \"float16\""},
        {"float list count", "ply\nformat ascii 1.0\nelement face 3\nproperty list float int vertex_indices\nend_header\n",
         "line 4 of the header gives a list the count type \"float\", which is not an integer type"},
        {"property first", "ply\nformat ascii 1.0\nproperty float x\nend_header\n",
         "line 3 of the header declares a property before any element"},
        {"bad count", "ply\nformat ascii 1.0\nelement vertex lots\nend_header\n",
         "line 3 of the header gives the element count \"lots\", which is not a whole number"},
        {"count beyond the file", "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000\n" + xyz + "end_header\n" +
                                      std::string(24, '\0'),
         "the file is cut short or its header is wrong: it declares 1000000000 \"vertex\" elements, more than the "
         "remaining 24 bytes can hold"},
        {"count beyond 64 bits", "ply\nformat ascii 1.0\nelement vertex 99999999999999999999999\n" + xyz + "end_header\n1 2 3\n",
         "the file is cut short or its header is wrong: it declares 18446744073709551615 \"vertex\" elements, more "
         "than the remaining 6 bytes can hold"},
        {"later count beyond 64 bits", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" + xyz +
                                           "element edge 99999999999999999999999\nproperty int vertex1\nproperty int vertex2\n"
                                           "end_header\n" + std::string(12, '\0'),
         "the file is cut short or its header is wrong: it declares 18446744073709551615 \"edge\" elements, more "
         "than the remaining 12 bytes can hold"},
        {"no vertices", "ply\nformat ascii 1.0\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n",
         "the file has no vertex element"},
        {"no positions", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n1 2\n",
         "the vertex element lacks the x, y and z properties"},
        {"faces without indices", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz +
                                      "element face 1\nproperty int flags\nend_header\n1 2 3\n7\n",
         "the face element has no \"vertex_indices\" list"},
        {"binary cut short in the faces", truncated, "the file is cut short: it ends within face 0 of 1"},
        {"binary cut short in the vertices", truncatedVertices,
         "the file is cut short or its header is wrong: it declares 3 \"vertex\" elements, more than the remaining "
         "30 bytes can hold"},
        {"binary list beyond the end", binaryLongList.str(), "the file is cut short: it ends within face 0 of 1"},
        {"ascii list beyond the end", longList, "the file is cut short: it ends within face 0 of 1"},
        {"index out of range", binaryTriangleWith(0.0f, 7), "face 0 refers to vertex 7, but there are only 3 vertices"},
        {"negative index", binaryTriangleWith(0.0f, -1), "face 0 refers to vertex -1, but there are only 3 vertices"},
        {"NaN in a mesh", binaryTriangleWith(std::numeric_limits<float>::quiet_NaN(), 2),
         "vertex 1 has a coordinate that is not a finite number"},
        {"not a number", asciiHeader + "0 0 0\n1 abc 0\n0 1 0\n3 0 1 2\n",
         "vertex 1 holds \"abc\" where its \"y\" value belongs"},
        {"fractional index", asciiHeader + "0 0 0\n1 0 0\n0 1 0\n3 0 1.5 2\n",
         "face 0 has the vertex index \"1.5\", which is not a whole number"},
        {"negative list length", asciiHeader + "0 0 0\n1 0 0\n0 1 0\n-3 0 1 2\n",
         "face 0 gives the list \"vertex_indices\" the length \"-3\""},
        {"ascii cut short", asciiHeader + "0 0 0\n1 0 0\n0 1 0\n3 0 1", "the file is cut short: it ends within face 0 of 1"},
        {"ascii beyond the largest float", asciiHeader + "0 0 0\n1 -1e39 0\n0 1 0\n3 0 1 2\n",
         "vertex 1 has a coordinate that is not a finite number"},
    };
}

class PlyMalformed : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PlyMalformed, FailsWithItsReason)
{
    const ErrorCase& c = GetParam();
    meshtest::expectError<osg::FileFormatError>([&] { readBytes(c.bytes); }, c.message);
}

// The table is built by a function call, and ValuesIn keeps its own copy of the cases, so the
// reference taken in the test stays valid.
INSTANTIATE_TEST_SUITE_P(Ply, PlyMalformed, ::testing::ValuesIn(malformedCases()),
                         [](const auto& info) { return testsupport::caseName(info.param.name); });

// Such an element takes no bytes, so no count is too large for the file;
// reading must not walk through its entries one by one.
// Below the smallest float a coordinate is zero of its sign, as strtof reads it.
TEST(PlyReader, AsciiCoordinatesBelowTheSmallestFloatAreZero)
{
    osg::NodeRefPtr root = readBytes(asciiHeader + "0 0 0\n1 1e-50 -1e-4000\n0 1 0\n3 0 1 2\n");
    auto placed = meshtest::geometriesOf(root);
    ASSERT_EQ(placed.size(), 1u);
    const glm::vec3 p = placed[0].geometry->getPositions()[1];
    // A negative zero equals 0, so this comparison cannot see the sign; the check after it looks
    // at the sign bit itself.
    EXPECT_EQ(p, glm::vec3(1, 0, 0));
    EXPECT_TRUE(std::signbit(p.z));
}

TEST(PlyReader, ElementsWithoutPropertiesAreSkippedAtOnce)
{
    for (Encoding e : {Encoding::Ascii, Encoding::Little}) {
        // The count is 2^64 - 1, so a loop over the entries would not end in any useful time. The
        // vertices that follow must still be found, in ASCII as in binary, where the empty element
        // has left no trace in the body.
        Ply ply(e, "element nothing 18446744073709551615\nelement vertex 3\n" + xyz + faceList);
        ply(0.0f, 0.0f, 0.0f).end()(1.0f, 0.0f, 0.0f).end()(0.0f, 2.0f, 0.5f).end()(u8(3), 0, 1, 2).end();
        osg::NodeRefPtr root = readBytes(ply.str());
        EXPECT_EQ(meshtest::geometriesOf(root)[0].geometry->getPrimitiveCount(), 1u);
    }
}

TEST(PlyReader, HandlerNamesTheFileAndTheReason)
{
    meshtest::TempFolder folder;
    // Just the index is wrong here, 7 where 0 to 2 are allowed, so the message must carry the
    // reader's reason for that face.
    std::filesystem::path file = folder.write("broken.ply", binaryTriangleWith(0.0f, 7));
    EXPECT_TRUE(osg::SceneFileHandler::the().read(file.c_str()).isNull());
    EXPECT_EQ(osg::SceneFileHandler::the().getLastError(),
              "Cannot read \"" + file.string() +
                  "\": the file is damaged (face 0 refers to vertex 7, but there are only 3 vertices)");
}

// Large ASCII files are split among threads at line boundaries; files that
// spread records over lines are read in sequence. Both must agree with the
// binary file of the same grid.
TEST(PlyReader, LargeAsciiFilesMatchTheirBinaryTwin)
{
    const int n = 300;  // quads a side: some 8 MB of text, several pieces
    // One function builds both files, so they can differ in nothing but their encoding and line
    // breaks. The header declares 90601 vertices and 90000 faces. wrapped breaks each vertex line
    // after y, and would change nothing in a binary file, where end() writes no bytes.
    auto grid = [&](Encoding e, bool wrapped) {
        Ply ply(e, "element vertex " + std::to_string((n + 1) * (n + 1)) + "\n" + xyz +
                       "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                       "element face " + std::to_string(n * n) + "\nproperty list uchar int vertex_indices\n");
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) {
                ply(i * 0.5f, j * 0.25f);
                if (wrapped)
                    ply.end();
                // i and j run to 300 but a uchar ends at 255, so the cast wraps and 300 becomes
                // 44. That happens in both files alike and leaves the comparison intact.
                ply(std::sin(i * 0.1f) * std::cos(j * 0.2f), static_cast<osg::UInt8>(i), static_cast<osg::UInt8>(j),
                    u8(7));
                ply.end();
            }
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // The square's corner with the lowest i and j, in rows of n + 1 vertices: j = 2
                // and i = 1 give 603.
                int a = j * (n + 1) + i;
                // Quads and triangle pairs alternate, so pieces see both.
                if ((i + j) % 2)
                    ply(u8(4), a, a + 1, a + n + 2, a + n + 1).end();
                else
                    ply(u8(3), a, a + 1, a + n + 2).end();
            }
        return ply.str();
    };
    osg::NodeRefPtr binary = readBytes(grid(Encoding::Little, false));
    const osg::Geometry& expected = *meshtest::geometriesOf(binary)[0].geometry;
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "records over two lines" : "one record a line");
        std::string text = grid(Encoding::Ascii, wrapped);
        // Stops the test if the grid is ever made so small that the text is no longer above 4 MiB,
        // 4194304 bytes.
        ASSERT_GT(text.size(), 4u << 20);
        osg::NodeRefPtr ascii = readBytes(text);
        const osg::Geometry& actual = *meshtest::geometriesOf(ascii)[0].geometry;
        EXPECT_EQ(actual.getIndices(), expected.getIndices());
        ASSERT_EQ(actual.getPositions().size(), expected.getPositions().size());
        // The height is a product of sine and cosine, which the text rounds to six decimals, so it
        // can be off by about 5e-7. Indices and byte colours lose nothing and are compared
        // exactly.
        for (size_t i = 0; i < expected.getPositions().size(); ++i)
            ASSERT_LT(glm::length(actual.getPositions()[i] - expected.getPositions()[i]), 1e-5f) << "vertex " << i;
        ASSERT_EQ(actual.getColors(), expected.getColors());
    }
}

// A mapped file gives back its pages as they are read, batch by batch: what
// comes out must be what the same bytes in memory give.
TEST(PlyReader, LargeMappedFilesMatchTheSameBytesInMemory)
{
    const int n = 400;  // 320000 faces: more than one batch
    Ply ply(Encoding::Little, "element vertex " + std::to_string((n + 1) * (n + 1)) + "\n" + xyz +
                                  "element face " + std::to_string(2 * n * n) + "\n"
                                  "property list uchar uint vertex_indices\n");
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            ply(static_cast<float>(i), static_cast<float>(j), std::sin(i * 0.1f) * std::cos(j * 0.1f)).end();
    // Each square gives two triangles along the same diagonal. For the first square, a = 0, they
    // are 0 1 402 and 0 402 401.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            osg::UInt32 a = static_cast<osg::UInt32>(j * (n + 1) + i);
            ply(u8(3), a, a + 1, a + n + 2).end()(u8(3), a, a + n + 2, a + n + 1).end();
        }
    meshtest::TempFolder folder;
    std::filesystem::path file = folder.write("grid.ply", ply.str());
    osg::ReadProgress progress(nullptr, false);
    osg::NodeRefPtr mapped = testsupport::readThrough(osg::readPly, file, progress);
    osg::NodeRefPtr inMemory = readBytes(ply.str());
    const osg::Geometry& a = *meshtest::geometriesOf(mapped)[0].geometry;
    const osg::Geometry& b = *meshtest::geometriesOf(inMemory)[0].geometry;
    EXPECT_EQ(a.getPrimitiveCount(), size_t(2 * n * n));
    // Both reads start from the same binary floats, so exact equality is right here, unlike in the
    // comparison with ASCII. EXPECT_TRUE reports a mismatch without printing the arrays.
    EXPECT_TRUE(a.getIndices() == b.getIndices());
    EXPECT_TRUE(a.getPositions() == b.getPositions());
}

}  // namespace

namespace {

// Binary face lists large enough to be read in pieces on several threads:
// lists of one length are read as records of one size, any other layout in
// sequence, and both must give what the file says.
struct FaceListCase {
    std::string name;
    std::string faceProperties;  // after "element face N"
    int quadsFrom;               // faces from here on are quads (-1: none)
    bool flagAfterList;          // a uchar property follows the list
    std::vector<int> badFaces;   // faces that refer to a vertex beyond the last
    std::string error;           // the expected message when there are bad faces
};

void PrintTo(const FaceListCase& c, std::ostream* out) { *out << c.name; }

class LargeBinaryFaceLists : public ::testing::TestWithParam<FaceListCase> {};

TEST_P(LargeBinaryFaceLists, ReadAsTheFileSaysWhateverTheThreads)
{
    const FaceListCase& c = GetParam();
    const int n = 300, faces = 2 * n * n;  // 180000 faces, several pieces
    const osg::UInt32 vertices = (n + 1) * (n + 1);
    Ply ply(Encoding::Little, "element vertex " + std::to_string(vertices) + "\n" + xyz + "element face " +
                                  std::to_string(faces) + "\n" + c.faceProperties);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            ply(static_cast<float>(i), static_cast<float>(j), 0.0f).end();
    std::vector<osg::UInt32> expected;
    for (int f = 0; f < faces; ++f) {
        // Faces 2k and 2k + 1 belong to square k. For f = 1203 the square is 601, in row 601 / 300
        // = 2 and column 1, so a = 2 * 301 + 1 = 603.
        osg::UInt32 a = static_cast<osg::UInt32>((f / 2) / n * (n + 1) + (f / 2) % n);
        // A bad face gets 90601 + 5 = 90606 as its first corner, the number the expected messages
        // name. Its other corners stay valid.
        osg::UInt32 far = std::find(c.badFaces.begin(), c.badFaces.end(), f) != c.badFaces.end() ? vertices + 5 : a;
        // The test for -1 is needed, since f >= -1 would hold for every face. Two neighbouring
        // quads cover the same square, which does no harm because just the indices are compared.
        if (c.quadsFrom >= 0 && f >= c.quadsFrom) {
            ply(u8(4), far, a + 1, a + n + 2, a + n + 1);
            // A convex quad is fanned from its first corner.
            expected.insert(expected.end(), {a, a + 1, a + n + 2, a, a + n + 2, a + n + 1});
        } else if (f % 2 == 0) {
            ply(u8(3), far, a + 1, a + n + 2);
            expected.insert(expected.end(), {a, a + 1, a + n + 2});
        } else {
            ply(u8(3), far, a + n + 2, a + n + 1);
            expected.insert(expected.end(), {a, a + n + 2, a + n + 1});
        }
        // Makes a record one byte longer than its list, so the reader has to allow for what
        // follows the indices.
        if (c.flagAfterList)
            ply(u8(f % 251));
        ply.end();
    }
    // Several pieces may meet a bad index, in an order that changes from run to run. The read is
    // therefore repeated, and the lowest face must be named each time.
    if (!c.badFaces.empty()) {
        // The first bad face is named however the pieces were shared out.
        for (int attempt = 0; attempt < 3; ++attempt)
            try {
                readBytes(ply.str());
                ADD_FAILURE() << "read without an error";
            } catch (const osg::FileFormatError& error) {
                EXPECT_EQ(error.what(), c.error);
            }
        // A file with a bad face yields no scene, so there is nothing to compare with the expected
        // indices.
        return;
    }
    osg::NodeRefPtr root = readBytes(ply.str());
    const osg::Geometry& geometry = *meshtest::geometriesOf(root)[0].geometry;
    EXPECT_TRUE(geometry.getIndices() == expected);
    EXPECT_EQ(geometry.getPositions().size(), size_t(vertices));
}

const std::string uintList = "property list uchar uint vertex_indices\n";

// The 300 in these numbers is the n of the test body and must change with it. OneQuadAtTheEnd
// makes face 179999 the only quad, so the lists look alike until the very last one. The bad faces
// are listed with the higher number first, 170001 before 11, yet 11 has to be reported. In
// BadIndexInSequence the quads from face 100000 on mix the list lengths, and 120000 must win over
// 150000.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LargeBinaryFaceLists,
    ::testing::Values(FaceListCase{"TrianglesOnly", uintList, -1, false, {}, {}},
                      FaceListCase{"QuadsOnly", uintList, 0, false, {}, {}},
                      FaceListCase{"OneQuadAtTheEnd", uintList, 2 * 300 * 300 - 1, false, {}, {}},
                      FaceListCase{"QuadsFromTheMiddle", uintList, 300 * 300, false, {}, {}},
                      FaceListCase{"PropertyAfterTheList", uintList + "property uchar flags\n", -1, true, {}, {}},
                      FaceListCase{"BadIndicesFarApart", uintList, -1, false, {170001, 11},
                                   "face 11 refers to vertex 90606, but there are only 90601 vertices"},
                      FaceListCase{"BadIndexInSequence", uintList, 100000, false, {150000, 120000},
                                   "face 120000 refers to vertex 90606, but there are only 90601 vertices"}),
    [](const ::testing::TestParamInfo<FaceListCase>& info) { return info.param.name; });

}  // namespace
