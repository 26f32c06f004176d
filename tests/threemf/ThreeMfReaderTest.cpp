/*
 * Writes small 3MF models as XML strings, zips them in memory and reads them back, then checks the
 * resulting scene or the error raised. model() wraps resources and build items, triangleObject()
 * supplies the usual mesh, and package() and readBytes() take the text through the archive to a
 * node tree. Successful reads are judged by the geometries that meshtest::geometriesOf() finds in
 * the tree and by scene statistics; failing ones by exception type and message, so rewording a
 * reader error means changing the tables here too. The last test reads a file from disk and
 * compares the result with Assimp.
 */
#include "scenegraph/core/Material.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/threemf/ThreeMfFormat.h"
#include "scenegraph/io/threemf/ZipArchive.h"
#include "MeshTestSupport.h"
#include "ThreeMfTestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using osg::PrimitiveType;
using namespace threemftest;

// A model element around resources and build, with the materials namespace as "m".
std::string model(const std::string& resources, const std::string& build, const std::string& attributes = "",
                  const std::string& unit = "millimeter")
{
    // attributes lands directly behind a closing quote in the start tag, so a non-empty value has
    // to begin with a space. Binding "m" here lets the tests use colour and texture elements
    // without declaring the namespace themselves.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><model unit=\"" + unit + "\" "
           "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
           "xmlns:m=\"http://schemas.microsoft.com/3dmanufacturing/material/2015/02\"" +
           attributes + "><resources>" + resources + "</resources><build>" + build + "</build></model>";
}

// A mesh object of one right triangle with legs of 1 along x and y; extra goes into the object element.
std::string triangleObject(int id, const std::string& extra = "", const std::string& triangle = "v1=\"0\" v2=\"1\" v3=\"2\"")
{
    // extra follows a closing quote and needs its own leading space; triangle follows one already
    // and needs none. Replacing triangle replaces the vertex indices too, so callers that add
    // properties repeat v1 to v3.
    return "<object id=\"" + std::to_string(id) + "\" type=\"model\"" + extra +
           "><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
           "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles><triangle " +
           triangle + "/></triangles></mesh></object>";
}

// Kept as a string so that it can be an archive entry and be compared with the texture read back.
// The explicit length matters because PNG data contains zero bytes.
const std::string png(reinterpret_cast<const char*>(meshtest::tinyPng().data()), meshtest::tinyPng().size());

}  // namespace

TEST(ThreeMfReader, PlacesObjectsWhereItemsAndComponentsPutThem)
{
    const struct {
        const char* name;
        std::string model;
        size_t triangles;
        // Bounds of the whole scene in millimetres. A transform lists the images of the x, y and z
        // axes, then the offset: "0 2 0 -2 0 0 0 0 2 0 0 0" sends (1, 0, 0) to (0, 2, 0) and (0,
        // 1, 0) to (-2, 0, 0), hence x from -2 to 0 and y from 0 to 2. In the components case one
        // copy spans x 0 to 1 and the other 3 to 4, and the item's own offset lowers both to z =
        // -1.
        glm::vec3 min, max;
    } cases[] = {
        {"one item", model(triangleObject(1), "<item objectid=\"1\"/>"), 1, {0, 0, 0}, {1, 1, 0}},
        {"an item moved", model(triangleObject(1), "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 20 30\"/>"), 1,
         {10, 20, 30}, {11, 21, 30}},
        {"an item scaled and turned", model(triangleObject(1), "<item objectid=\"1\" transform=\"0 2 0 -2 0 0 0 0 2 0 0 0\"/>"),
         1, {-2, 0, 0}, {0, 2, 0}},
        {"one object, two items",
         model(triangleObject(1), "<item objectid=\"1\"/><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 5\"/>"), 2,
         {0, 0, 0}, {1, 1, 5}},
        {"components", model(triangleObject(1) + "<object id=\"2\" type=\"model\"><components>"
                                                 "<component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 3 0 0\"/>"
                                                 "<component objectid=\"1\"/></components></object>",
                             "<item objectid=\"2\" transform=\"1 0 0 0 1 0 0 0 1 0 0 -1\"/>"),
         2, {0, 0, -1}, {4, 1, -1}},
        {"inches", model(triangleObject(1), "<item objectid=\"1\"/>", "", "inch"), 1, {0, 0, 0},
         {25.4f, 25.4f, 0}},
        {"no build", model(triangleObject(1), ""), 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osg::NodeRefPtr root = readBytes(package(c.model));
        osg::SceneStatistics stats = osg::computeSceneStatistics(root);
        size_t shown = 0;  // per place, where the statistics count each geometry once
        for (const meshtest::Placed& p : meshtest::geometriesOf(root))
            shown += p.geometry->getPrimitiveCount();
        EXPECT_EQ(shown, c.triangles);
        // With nothing placed there are no bounds worth comparing; the object is defined, but no
        // build item shows it.
        if (c.triangles == 0)
            continue;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(stats.bounds.min[k], c.min[k], 1e-5f) << k;
            EXPECT_NEAR(stats.bounds.max[k], c.max[k], 1e-4f) << k;
        }
    }
}

// An object shown twice is one geometry in two places.
TEST(ThreeMfReader, AnObjectUsedTwiceIsOneGeometry)
{
    osg::NodeRefPtr root = readBytes(
        package(model(triangleObject(1), "<item objectid=\"1\"/><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 5\"/>")));
    std::vector<meshtest::Placed> placed = meshtest::geometriesOf(root);
    // An assertion, not an expectation, because the next line indexes both entries.
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].geometry, placed[1].geometry);
}

TEST(ThreeMfReader, PropertiesBecomeMaterialsColoursAndTextures)
{
    // Property indices count from zero: 0 is red, 1 is glass. A colour of six digits is opaque, so
    // red has alpha 1, while the last pair 80 of glass is 128 of 255.
    const std::string bases = "<basematerials id=\"5\"><base name=\"red\" displaycolor=\"#FF0000\"/>"
                              "<base name=\"glass\" displaycolor=\"#00FF0080\"/></basematerials>";
    const std::string colors = "<m:colorgroup id=\"6\"><m:color color=\"#FF0000FF\"/><m:color color=\"#0000FFFF\"/>"
                               "</m:colorgroup>";
    // Group 8 reaches the image through texture 7. Its path starts with a slash, whereas the
    // archive entry below is named without one.
    const std::string texture = "<m:texture2d id=\"7\" path=\"/3D/Texture/t.png\" contenttype=\"image/png\"/>"
                                "<m:texture2dgroup id=\"8\" texid=\"7\"><m:tex2coord u=\"0\" v=\"0\"/>"
                                "<m:tex2coord u=\"1\" v=\"0.5\"/><m:tex2coord u=\"0.25\" v=\"1\"/></m:texture2dgroup>";
    const struct {
        const char* name;
        std::string resources;
        size_t vertices;  // of the one geometry: corners that differ split a vertex
        // Name of the expected material. Empty without a texture means no material at all, so
        // colour groups show up only in the geometry's colours; empty with a texture means an
        // unnamed material with white diffuse, which leaves the image's colours as they are.
        std::string material;
        glm::vec4 diffuse;
        // The distinct colours, highest red first. With p1, p2, p3 of 0, 1, 0 the corners are red,
        // blue, red, and this lists red and blue once each.
        std::vector<glm::vec4> colors;
        std::vector<glm::vec2> texCoords;
        bool textured;
    } cases[] = {
        {"no properties", triangleObject(1), 3, "", {}, {}, {}, false},
        {"object's base material", bases + triangleObject(1, " pid=\"5\" pindex=\"1\""), 3, "glass", {0, 1, 0, 128 / 255.0f},
         {}, {}, false},
        {"triangle's base material", bases + triangleObject(1, " pid=\"5\" pindex=\"1\"", "v1=\"0\" v2=\"1\" v3=\"2\" p1=\"0\""),
         3, "red", {1, 0, 0, 1}, {}, {}, false},
        {"one colour per triangle", colors + triangleObject(1, " pid=\"6\" pindex=\"1\""), 3, "", {}, {{0, 0, 1, 1}}, {},
         false},
        {"colours per corner", colors + triangleObject(1, "", "v1=\"0\" v2=\"1\" v3=\"2\" pid=\"6\" p1=\"0\" p2=\"1\" p3=\"0\""),
         3, "", {}, {{1, 0, 0, 1}, {0, 0, 1, 1}}, {}, false},
        {"texture coordinates", texture + triangleObject(1, "", "v1=\"0\" v2=\"1\" v3=\"2\" pid=\"8\" p1=\"0\" p2=\"1\" p3=\"2\""),
         3, "", {1, 1, 1, 1}, {}, {{0, 0}, {1, 0.5f}, {0.25f, 1}}, true},
        {"texture under a base colour",
         bases + texture + triangleObject(1, " pid=\"5\" pindex=\"0\"", "v1=\"0\" v2=\"1\" v3=\"2\" pid=\"8\" p1=\"0\" p2=\"1\" p3=\"2\""),
         3, "red", {1, 0, 0, 1}, {}, {{0, 0}, {1, 0.5f}, {0.25f, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is packed in every case, so a case without texture properties also shows that
        // its mere presence adds no material.
        osg::NodeRefPtr root = readBytes(package({{"[Content_Types].xml", defaultTypes},
                                                  {"_rels/.rels", defaultRels},
                                                  {"3D/3dmodel.model", model(c.resources, "<item objectid=\"1\"/>")},
                                                  {"3D/Texture/t.png", png}}));
        std::vector<meshtest::Placed> placed = meshtest::geometriesOf(root);
        ASSERT_EQ(placed.size(), 1u);
        const osg::Geometry& g = *placed[0].geometry;
        EXPECT_EQ(g.getPositions().size(), c.vertices);
        EXPECT_EQ(g.getPrimitiveCount(), 1u);
        osg::MaterialPtr material = g.getMaterial();
        EXPECT_EQ(material.isNull(), c.material.empty() && !c.textured);
        if (!material.isNull()) {
            EXPECT_EQ(material->name, c.material);
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(material->diffuse[k], c.diffuse[k], 1e-6f) << k;
            EXPECT_EQ(material->diffuseTexture.isEmbedded(), c.textured);
            if (c.textured) {
                // The embedded data must be the PNG file byte for byte, not decoded pixels.
                EXPECT_EQ(std::string(material->diffuseTexture.data.begin(), material->diffuseTexture.data.end()), png);
                EXPECT_EQ(material->diffuseTexture.mimeType, "image/png");
            }
        }
        std::vector<glm::vec4> colors = g.getColors();
        // std::unique drops only neighbouring duplicates, so equal colours have to be brought
        // together first. Comparing red alone does that because the colours used are pure red and
        // pure blue; a new case with two colours of equal red would need a fuller ordering.
        std::sort(colors.begin(), colors.end(), [](const glm::vec4& a, const glm::vec4& b) { return a.r > b.r; });
        colors.erase(std::unique(colors.begin(), colors.end()), colors.end());
        EXPECT_EQ(colors, c.colors);
        std::vector<glm::vec2> texCoords;
        // Going through the indices gives the coordinates in corner order, however the vertices
        // are stored. A geometry without coordinates leaves the list empty, as the untextured
        // cases expect.
        for (size_t k = 0; k < g.getIndexCount(); ++k)
            if (!g.getTexCoords().empty())
                texCoords.push_back(g.getTexCoords()[g.getIndex(k)]);
        EXPECT_EQ(texCoords, c.texCoords);
    }
}

// Vertices stay shared unless their triangles give them different colours.
TEST(ThreeMfReader, CornersSplitOnlyWhereTheirPropertiesDiffer)
{
    // The two triangles share vertices 0 and 2. With colour 0 on both, the four vertices stay
    // shared; with colour 1 on the second, vertices 0 and 2 are each needed in red and in blue,
    // which makes 4 + 2 = 6.
    const std::string quad = "<m:colorgroup id=\"6\"><m:color color=\"#FF0000\"/><m:color color=\"#0000FF\"/></m:colorgroup>"
                             "<object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/>"
                             "<vertex x=\"1\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"1\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/>"
                             "</vertices><triangles>"
                             "<triangle v1=\"0\" v2=\"1\" v3=\"2\" pid=\"6\" p1=\"0\"/>"
                             "<triangle v1=\"0\" v2=\"2\" v3=\"3\" pid=\"6\" p1=\"P\"/></triangles></mesh></object>";
    for (const auto& [second, vertices] : {std::pair{"0", 4u}, std::pair{"1", 6u}}) {
        std::string resources = quad;
        // The search includes the quotes, so it can match only the placeholder value; the three
        // characters are replaced by the quoted index.
        resources.replace(resources.find("\"P\""), 3, std::string("\"") + second + "\"");
        osg::NodeRefPtr root = readBytes(package(model(resources, "<item objectid=\"1\"/>")));
        std::vector<meshtest::Placed> placed = meshtest::geometriesOf(root);
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(placed[0].geometry->getPositions().size(), vertices) << "second colour " << second;
    }
}

TEST(ThreeMfReader, DamagedPackagesFailWithTheirReason)
{
    std::string good = package(model(triangleObject(1), "<item objectid=\"1\"/>"));
    const std::string wrongType = "<Types><Default Extension=\"model\" ContentType=\"text/xml\"/></Types>";
    const struct {
        const char* name;
        std::string bytes;
        // Indices in the messages count from zero: three vertices end at 2, so 3 is already beyond
        // them. The XML error's byte 17 is the last character of an 18-byte text, 7 for the first
        // tag and 11 for the second. In the coordinate case the first x="1" belongs to the second
        // vertex, which is why vertex 1 is named.
        std::string message;
    } cases[] = {
        {"not a zip", "solid cube\nendsolid\n", "it is not a readable zip archive (Not a zip archive)"},
        {"truncated zip", good.substr(0, good.size() / 2), "it is not a readable zip archive (Not a zip archive)"},
        {"no relationships", package({{"[Content_Types].xml", defaultTypes}, {"3D/3dmodel.model", model("", "")}}),
         "the archive has no package relationships (\"_rels/.rels\"), so it is not a 3MF package"},
        {"no model relationship",
         package({{"[Content_Types].xml", defaultTypes}, {"_rels/.rels", "<Relationships/>"}, {"3D/3dmodel.model", model("", "")}}),
         "the package relationships name no 3MF model part"},
        {"no content types", package({{"_rels/.rels", defaultRels}, {"3D/3dmodel.model", model("", "")}}),
         "the archive has no content types (\"[Content_Types].xml\"), so it is not a 3MF package"},
        {"wrong content type",
         package({{"[Content_Types].xml", wrongType}, {"_rels/.rels", defaultRels}, {"3D/3dmodel.model", model("", "")}}),
         "the content types do not declare the model part \"/3D/3dmodel.model\" a 3MF model (they call it \"text/xml\")"},
        {"missing model part", package({{"[Content_Types].xml", defaultTypes}, {"_rels/.rels", defaultRels}}),
         "the model part \"/3D/3dmodel.model\" is missing from the archive"},
        {"XML that is not 3MF", package("<?xml version=\"1.0\"?><COLLADA><asset/></COLLADA>"),
         "the model part is not a 3MF model (its root element is <COLLADA>, not <model>)"},
        {"malformed XML", package("<model><resources>"),
         "the part \"3D/3dmodel.model\" is not well-formed XML (Start-end tags mismatch at byte 17)"},
        {"vertex index beyond the vertices",
         package(model(triangleObject(1, "", "v1=\"0\" v2=\"1\" v3=\"3\""), "<item objectid=\"1\"/>")),
         "triangle 0 of the object \"1\" refers to vertex 3, but there are only 3 vertices"},
        {"coordinate not a number", package(model(triangleObject(1).replace(triangleObject(1).find("x=\"1\""), 5, "x=\"a\""),
                                                  "<item objectid=\"1\"/>")),
         "vertex 1 of the object \"1\" has x=\"a\", which is not a finite number"},
        {"item of no object", package(model(triangleObject(1), "<item objectid=\"4\"/>")),
         "a build item refers to object 4, which the file does not define"},
        {"component of a later object",
         package(model("<object id=\"2\" type=\"model\"><components><component objectid=\"1\"/></components></object>" +
                           triangleObject(1),
                       "<item objectid=\"2\"/>")),
         "the object \"2\" has a component that refers to no object defined before it"},
        {"bad transform", package(model(triangleObject(1), "<item objectid=\"1\" transform=\"1 0 0 1\"/>")),
         "a build item has the transform \"1 0 0 1\", which is not 12 finite numbers"},
        {"bad colour", package(model("<m:colorgroup id=\"6\"><m:color color=\"red\"/></m:colorgroup>", "")),
         "the colorgroup \"6\" has the colour \"red\", which is not #RRGGBB or #RRGGBBAA"},
        {"unknown property group", package(model(triangleObject(1, " pid=\"9\""), "<item objectid=\"1\"/>")),
         "triangle 0 of the object \"1\" refers to the property group 9, which the file does not define before it"},
        {"colour index beyond the group",
         package(model("<m:colorgroup id=\"6\"><m:color color=\"#FF0000\"/></m:colorgroup>" + triangleObject(1, " pid=\"6\" pindex=\"3\""),
                       "<item objectid=\"1\"/>")),
         "triangle 0 of the object \"1\" uses colour 3 of 1"},
        {"duplicate ids", package(model(triangleObject(1) + triangleObject(1), "")), "two resources have the id 1"},
        {"unknown unit", package(model("", "", "", "furlong")),
         "the model gives the unknown unit \"furlong\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meshtest::expectError<osg::FileFormatError>([&] { readBytes(c.bytes); }, c.message);
    }
}

// The archive's directory gives each entry's sizes; an entry is inflated
// only when they are possible, and only as far as they say.
TEST(ThreeMfReader, ArchivesThatLieAboutSizesFailBeforeInflating)
{
    std::string modelText = model(triangleObject(1), "<item objectid=\"1\"/>");
    std::string good = package(modelText);
    // The sizes stand twice: in the entry's own header and in the directory
    // at the end. Both say the same lie here, so that only inflating can tell.
    size_t local = good.find("3D/3dmodel.model") - 30;
    // The directory comes after all entries, so the name's last occurrence is there, and the
    // nearest directory signature before it starts that entry's record.
    size_t central = good.rfind("PK\x01\x02", good.rfind("3D/3dmodel.model"));
    ASSERT_EQ(good.compare(local, 4, "PK\x03\x04"), 0);
    ASSERT_NE(central, std::string::npos);
    auto withSize = [&](osg::UInt32 size, bool inBoth) {
        std::string bytes = good;
        for (int k = 0; k < 4; ++k) {
            // Zip numbers are little-endian, lowest byte first. The uncompressed size is at offset
            // 24 of a directory record and at offset 22 of a local header.
            bytes[central + 24 + k] = static_cast<char>(size >> (8 * k));
            if (inBoth)
                bytes[local + 22 + k] = static_cast<char>(size >> (8 * k));
        }
        return bytes;
    };
    // Read from the directory at offset 20, because the expected message quotes it. The cast to
    // unsigned char keeps bytes above 127 from being sign-extended and setting the higher bits.
    osg::UInt32 compressed = 0;
    for (int k = 0; k < 4; ++k)
        compressed |= osg::UInt32(static_cast<unsigned char>(good[central + 20 + k])) << (8 * k);
    const osg::UInt32 size = static_cast<osg::UInt32>(modelText.size());
    const struct {
        const char* name;
        std::string bytes;
        // Deflate expands by at most about 1032 to 1, so 3000000000 bytes would need some 2.9
        // million compressed ones, and the claim can be refused without inflating. A size off by
        // 10 is plausible and is found out only by inflating. Changing the directory alone fails
        // sooner, when the archive is opened, because its two headers disagree.
        std::string message;
    } cases[] = {
        {"a zip bomb's claim", withSize(3000000000u, true),
         "the zip entry \"3D/3dmodel.model\" claims 3000000000 bytes, more than its " + std::to_string(compressed) +
             " compressed bytes can hold"},
        {"fewer bytes than inflate", withSize(size - 10, true),
         "the zip entry \"3D/3dmodel.model\" does not hold the " + std::to_string(size - 10) + " bytes it declares"},
        {"more bytes than inflate", withSize(size + 10, true),
         "the zip entry \"3D/3dmodel.model\" does not hold the " + std::to_string(size + 10) + " bytes it declares"},
        {"headers that disagree", withSize(size + 10, false), "it is not a readable zip archive (Zip archive inconsistent)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meshtest::expectError<osg::FileFormatError>([&] { readBytes(c.bytes); }, c.message);
    }
}

// Objects that each use the one before twice would make 2^40 parts.
TEST(ThreeMfReader, ComponentsThatMultiplyWithoutEndAreRefused)
{
    // Object 1 is the triangle and each later object doubles the one before, so object 40 holds
    // 2^39 triangles, and counting every level gives 1 + 2 + ... + 2^39 = 2^40 - 1 parts. The file
    // itself stays tiny; only expanding it is costly, so the limit has to stop the read before the
    // tree is built out.
    std::string resources = triangleObject(1);
    for (int id = 2; id <= 40; ++id)
        resources += "<object id=\"" + std::to_string(id) + "\" type=\"model\"><components><component objectid=\"" +
                     std::to_string(id - 1) + "\"/><component objectid=\"" + std::to_string(id - 1) +
                     "\"/></components></object>";
    try {
        readBytes(package(model(resources, "<item objectid=\"40\"/>")));
        ADD_FAILURE() << "read without an error";
    } catch (const osg::FileFormatError& error) {
        EXPECT_EQ(error.what(), std::string("the model's components make more than 1000000 parts"));
    }
}

TEST(ThreeMfReader, RequiredExtensionsItDoesNotKnowAreUnsupported)
{
    // requiredextensions lists prefixes, not addresses, so the reader must resolve "b" through its
    // xmlns declaration to give the namespace in the message. The model has no beam lattice
    // element: the requirement alone is enough to refuse it, and with a different exception type
    // than damaged files get.
    std::string bytes = package(model(triangleObject(1), "<item objectid=\"1\"/>",
                                      " xmlns:b=\"http://schemas.microsoft.com/3dmanufacturing/beamlattice/2017/02\" "
                                      "requiredextensions=\"b\""));
    try {
        readBytes(bytes);
        ADD_FAILURE() << "read without an error";
    } catch (const osg::UnsupportedFeatureError& error) {
        EXPECT_EQ(error.what(), std::string("the 3MF extension \"http://schemas.microsoft.com/3dmanufacturing/beamlattice/"
                                            "2017/02\", which this reader does not support"));
    }
    // The materials extension it reads may be required.
    EXPECT_EQ(osg::computeSceneStatistics(readBytes(package(model(triangleObject(1), "<item objectid=\"1\"/>",
                                                                  " requiredextensions=\"m\""))))
                  .triangles,
              1u);
}

#if SCENE_WITH_ASSIMP
TEST(ThreeMfReader, TestModelMatchesAssimp)
{
    const std::filesystem::path file = std::filesystem::path(ASSIMP_MODELS_DIR) / "3MF" / "box.3mf";
    // The sample models are installed separately, so their absence skips the test and does not
    // fail it.
    if (!std::filesystem::exists(file))
        GTEST_SKIP() << "assimp-testmodels is not installed";
    meshtest::expectSameAsAssimp(file, osg::readThreeMf);
}
#endif
