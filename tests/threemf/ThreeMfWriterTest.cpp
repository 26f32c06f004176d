/*
 * Writes small scenes to 3MF files in a temporary folder and checks what a reader gets back, along
 * with the warnings and errors the scene file handler reports. The tests look at a written file in
 * two ways: as raw zip parts and model text through entry, and as a scene read again, compared by
 * triangle counts, bounds, colours and textures. Where Assimp is built in, its reader serves as a
 * second opinion on the same files. The handler is one shared object, so its last error and
 * warnings must be checked before the next read or write.
 */
#include "scenegraph/core/Material.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#endif
#include "scenegraph/io/threemf/ThreeMfFormat.h"
#include "scenegraph/io/threemf/ZipArchive.h"
#include "MeshTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <set>

namespace {

using osg::PrimitiveType;

// A part that is absent and a part that is empty both come back as "", so comparing with "" is
// enough to show that a part exists and holds something.
std::string entry(const std::filesystem::path& file, const std::string& name)
{
    // The zip reader works on a span over these bytes, so they stay in a named variable that
    // outlives it.
    std::string bytes = meshtest::readBytes(file);
    osg::ZipReader zip(std::span<const char>(bytes.data(), bytes.size()));
    return zip.read(name).value_or("");
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes one character after the last hit. Callers end the tag name with a space,
    // so that "<item " does not also count a longer tag that merely starts the same way.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The colours a scene shows, to a byte: vertex colours where a mesh has
// them, else its material's.
std::set<std::string> shownColors(const osg::NodePtr& root)
{
    std::set<std::string> colors;
    // Rounding to a byte lets a colour that went through a file's 8-bit form equal its float
    // source: 0.5 gives 127.5 and so 128. Alpha is left out of the key.
    auto key = [](const glm::vec4& c) {
        return std::to_string(std::lround(c.r * 255)) + "," + std::to_string(std::lround(c.g * 255)) + "," +
               std::to_string(std::lround(c.b * 255));
    };
    // A mesh placed twice is visited twice, but the set keeps one entry per colour. A mesh with
    // neither vertex colours nor a material adds nothing.
    for (const meshtest::Placed& p : meshtest::geometriesOf(root)) {
        if (!p.geometry->getColors().empty()) {
            for (const glm::vec4& c : p.geometry->getColors())
                colors.insert(key(c));
        } else if (!p.geometry->getMaterial().isNull()) {
            colors.insert(key(p.geometry->getMaterial()->diffuse));
        }
    }
    return colors;
}

// A red triangle by material, a quad of vertex colours (or blue by
// material) shown twice, under transforms of their own.
osg::NodeRefPtr colouredScene(bool vertexColors = true)
{
    osg::NodeRefPtr root(osg::Node::create());
    root->setCore(osg::GroupBase::create());
    osg::GeometryPtr triangle = osg::Geometry::create();
    triangle->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    osg::MaterialPtr red = osg::Material::create();
    red->name = "red";
    red->diffuse = glm::vec4(1, 0, 0, 1);
    triangle->setMaterial(red);
    osg::NodePtr triangleNode = osg::Node::create();
    triangleNode->setCore(triangle);
    root->addChild(triangleNode);

    osg::GeometryPtr quad = osg::Geometry::create();
    quad->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    if (vertexColors) {
        quad->editColors() = {{0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {0, 1, 1, 1}};
    } else {
        osg::MaterialPtr blue = osg::Material::create();
        blue->diffuse = glm::vec4(0, 0, 1, 1);
        quad->setMaterial(blue);
    }
    // Two triangles share the diagonal from corner 0 to corner 2. With the quad shown twice, the
    // scene has 1 + 2 + 2 = 5 triangles on 7 distinct vertices.
    quad->editIndices() = {0, 1, 2, 0, 2, 3};
    for (float z : {2.0f, 4.0f}) {
        osg::TransformPtr move = osg::Transform::create();
        // The rotation acts first and the shift second. For z = 2, the corner (1, 0, 0) turns by
        // 0.5 radians about y to about (0.878, 0, -0.479) and lands at (3.878, 0, 1.521), so a
        // lost or swapped step shows up in the bounds.
        move->setMatrix(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(3, 0, z)), 0.5f, glm::vec3(0, 1, 0)));
        osg::NodePtr moved = osg::Node::create();
        moved->setCore(move);
        osg::NodePtr quadNode = osg::Node::create();
        // Both nodes hold the same geometry object, not a copy. The test that counts written
        // meshes depends on this sharing.
        quadNode->setCore(quad);
        moved->addChild(quadNode);
        root->addChild(moved);
    }
    return root;
}

}  // namespace

TEST(ThreeMfWriter, RoundTripKeepsPlacesMaterialsColoursAndTextures)
{
    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(true);
    std::filesystem::path file = folder / "scene.3mf";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()))
        << osg::SceneFileHandler::the().getLastError();
    // Comparing the whole list fixes the number, wording and order of the warnings, so a new or
    // reordered warning fails here too.
    EXPECT_EQ(osg::SceneFileHandler::the().getLastWarnings(),
              (std::vector<std::string>{"the scene's lines and points were left out: 3MF holds only triangles",
                                        "3MF holds no normals: those of 2 meshes were left out, to be made again from "
                                        "the triangles",
                                        "3MF gives a triangle either a texture or colours: the vertex colours of a mesh "
                                        "were left out for its texture"}));
    // The picture must be stored as a part and also be named in the model's own relationships; a
    // reader finds it through the second.
    EXPECT_NE(entry(file, "3D/Texture/texture0.png"), "");
    EXPECT_NE(entry(file, "3D/_rels/3dmodel.model.rels").find("/3D/Texture/texture0.png"), std::string::npos);

    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull()) << osg::SceneFileHandler::the().getLastError();
    osg::SceneStatistics before = osg::computeSceneStatistics(scene.root);
    osg::SceneStatistics after = osg::computeSceneStatistics(read);
    EXPECT_EQ(after.triangles, before.triangles);
    EXPECT_EQ(after.lines, 0u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("quad corner " + std::to_string(i));
        // Corners are looked up by position, because the file may order its vertices differently
        // from the scene. The small tolerance leaves room for coordinates that passed through a
        // transform and text.
        meshtest::FoundVertex v = meshtest::findVertex(read, scene.quadCorner(i), PrimitiveType::Triangles);
        ASSERT_LT(v.distance, 1e-5f);
        // Corner i must keep its own coordinate: corner 0 has (0, 0) and corner 3 has (0, 1). A
        // vertical flip made on only one side of the trip would swap these two.
        EXPECT_EQ(v.geometry->getTexCoords()[v.index], (std::vector<glm::vec2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}[i]));
        const osg::TextureImage& texture = v.geometry->getMaterial()->diffuseTexture;
        // The bytes must be identical, so a PNG has to travel as it is and not be decoded and
        // encoded again.
        EXPECT_EQ(texture.data, meshtest::tinyPng());
        EXPECT_EQ(texture.mimeType, "image/png");
    }
    meshtest::FoundVertex blue = meshtest::findVertex(read, {-2, -1, -1}, PrimitiveType::Triangles);
    ASSERT_LT(blue.distance, 1e-6f);
    // This is an exact comparison, so it holds only for a colour that the file can store without
    // rounding.
    EXPECT_EQ(blue.geometry->getMaterial()->diffuse, scene.triangleColor);
}

// A mesh shown in two places is written once and placed twice, and reads
// back as one geometry.
TEST(ThreeMfWriter, AMeshShownTwiceIsWrittenOnce)
{
    meshtest::TempFolder folder;
    osg::NodeRefPtr scene = colouredScene();
    std::filesystem::path file = folder / "twice.3mf";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene, file.c_str())) << osg::SceneFileHandler::the().getLastError();
    std::string modelText = entry(file, "3D/3dmodel.model");
    // The two objects are the triangle and the quad, and the three items are one triangle and two
    // quads. The vertices are 3 + 4 = 7; a quad written once per place would give 11.
    EXPECT_EQ(occurrences(modelText, "<object "), 2u);
    EXPECT_EQ(occurrences(modelText, "<item "), 3u);
    EXPECT_EQ(occurrences(modelText, "<vertex "), 7u);

    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull());
    // Collecting addresses tells a shared geometry from equal copies: three placements must lead
    // to just two objects.
    std::set<const osg::Geometry*> distinct;
    for (const meshtest::Placed& p : meshtest::geometriesOf(read))
        distinct.insert(p.geometry);
    EXPECT_EQ(distinct.size(), 2u);
    meshtest::expectSameBounds(osg::computeSceneStatistics(read).bounds, osg::computeSceneStatistics(scene).bounds);
    EXPECT_EQ(shownColors(read), shownColors(scene));
}

#if SCENE_WITH_ASSIMP
// Assimp's reader is the independent judge: the same triangles, in the same
// place, in the same material colours.
TEST(ThreeMfWriter, AssimpReadsWhatWeWriteAsWeDo)
{
    meshtest::TempFolder folder;
    // Colours by material only: see the next test for vertex colours.
    osg::NodeRefPtr scene = colouredScene(false);
    std::filesystem::path file = folder / "forassimp.3mf";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene, file.c_str())) << osg::SceneFileHandler::the().getLastError();
    osg::ReadProgress progress(nullptr, false);
    // Both readers are called by name instead of through the handler, so the handler's choice of
    // reader for .3mf cannot turn this into a comparison of one reader with itself.
    osg::NodeRefPtr ours = testsupport::readThrough(osg::readThreeMf, file, progress);
    osg::NodeRefPtr theirs(osg::readWithAssimp(file, progress));
    osg::SceneStatistics a = osg::computeSceneStatistics(ours), b = osg::computeSceneStatistics(theirs);
    // Our result is held against the source scene as well as against Assimp's, since two readers
    // that agree could still both miss something the writer dropped.
    EXPECT_EQ(a.triangles, osg::computeSceneStatistics(scene).triangles);
    EXPECT_EQ(a.triangles, b.triangles);
    meshtest::expectSameBounds(a.bounds, b.bounds);
    meshtest::expectSameBounds(a.bounds, osg::computeSceneStatistics(scene).bounds);
    // The literal colours anchor the comparison below, which two empty sets would also pass.
    EXPECT_EQ(shownColors(ours), (std::set<std::string>{"255,0,0", "0,0,255"}));
    EXPECT_EQ(shownColors(ours), shownColors(theirs));
}

// This Assimp's 3MF reader drops colour groups, which we write for vertex
// colours; the case fails once it keeps them, and the comparison above can
// take vertex colours too.
TEST(ThreeMfWriter, AssimpDropsTheColourGroupsWeWrite)
{
    meshtest::TempFolder folder;
    osg::NodeRefPtr scene = colouredScene();
    std::filesystem::path file = folder / "colours.3mf";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene, file.c_str())) << osg::SceneFileHandler::the().getLastError();
    osg::ReadProgress progress(nullptr, false);
    osg::NodeRefPtr ours = testsupport::readThrough(osg::readThreeMf, file, progress);
    osg::NodeRefPtr theirs(osg::readWithAssimp(file, progress));
    // Ours must show five colours: the red material and the quad's green, blue, yellow and cyan
    // corners. Only the red one is expected from Assimp.
    EXPECT_EQ(shownColors(ours), shownColors(scene));
    EXPECT_EQ(shownColors(theirs), std::set<std::string>{"255,0,0"});
}
#endif

TEST(ThreeMfWriter, LinesAloneAreRefusedAndNothingIsAnEmptyModel)
{
    meshtest::TempFolder folder;
    osg::NodeRefPtr lines(osg::Node::create());
    osg::GeometryPtr geometry = osg::Geometry::create();
    geometry->setType(PrimitiveType::Lines);
    geometry->editPositions() = {{0, 0, 0}, {1, 0, 0}};
    lines->setCore(geometry);
    std::filesystem::path file = folder / "lines.3mf";
    EXPECT_FALSE(osg::SceneFileHandler::the().write(lines, file.c_str()));
    EXPECT_EQ(osg::SceneFileHandler::the().getLastError(),
              "Cannot write \"" + file.string() + "\": 3MF holds only triangles, and the scene has none.");
    // A refused write must leave no file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// 3MF holds PNG and JPEG textures only; any other image the image library
// decodes is carried as a PNG of the same pixels, not left out.
TEST(ThreeMfWriter, ATextureNeitherPngNorJpegIsCarriedAsPng)
{
    // A 2x1 BMP, 24 bits, bottom-up rows padded to 4 bytes: red, then green.
    std::vector<unsigned char> bmp = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                                      40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
                                      8, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 255, 0, 255, 0, 0, 0};
    std::optional<osg::RgbaImage> pixels = osg::decodeImage(bmp, 100);
    // Checking the decoder first separates an image library that cannot read the fixture from a
    // writer that fails to convert it.
    ASSERT_TRUE(pixels) << "the image library does not read the BMP fixture";

    meshtest::TempFolder folder;
    meshtest::RoundTripScene scene(false);
    meshtest::FoundVertex quad = meshtest::findVertex(scene.root, scene.quadCorner(0), PrimitiveType::Triangles);
    ASSERT_LT(quad.distance, 1e-6f);
    // This edits the material inside the scene itself, so the write below sees the new image.
    // Bytes and type are changed together to keep them in agreement.
    quad.geometry->getMaterial()->diffuseTexture.data.assign(bmp.begin(), bmp.end());
    quad.geometry->getMaterial()->diffuseTexture.mimeType = "image/bmp";
    std::filesystem::path file = folder / "bmp.3mf";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()))
        << osg::SceneFileHandler::the().getLastError();
    // Other warnings are allowed here; only one saying that a texture was affected would fail the
    // test.
    for (const std::string& warning : osg::SceneFileHandler::the().getLastWarnings())
        EXPECT_EQ(warning.find("texture of"), std::string::npos) << warning;
    std::string png = entry(file, "3D/Texture/texture0.png");
    // A PNG starts with an 8-byte signature whose second to fourth bytes spell "PNG". The size
    // check keeps substr in range and asks for content after the signature.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");

    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull()) << osg::SceneFileHandler::the().getLastError();
    meshtest::FoundVertex back = meshtest::findVertex(read, scene.quadCorner(0), PrimitiveType::Triangles);
    ASSERT_LT(back.distance, 1e-5f);
    // The carried file has another encoding, so the two images are compared as decoded pixels, not
    // as bytes.
    std::optional<osg::RgbaImage> carried = osg::decodeTexture(back.geometry->getMaterial()->diffuseTexture, 100);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->width, 2);
    EXPECT_EQ(carried->pixels, pixels->pixels);
}
