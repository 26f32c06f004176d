/*
 * Writes small scene graphs to OBJ through SceneFileHandler, reads them back and checks that what
 * comes out matches what went in, down to exact floats where the text has to preserve them. The
 * fixture builds one mixed scene that several tests write as it is or alter first; the other tests
 * build their own scenes for failures, large meshes, many objects and shared copies. Reading goes
 * through readBack, and the results are flattened into world-frame lists, because the reader is
 * free to number vertices in another order. Some tests also look at the raw text, and the Assimp
 * parts are compiled only when SCENE_WITH_ASSIMP is set.
 */
#include "ObjTestSupport.h"
#include "ReadThrough.h"

#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#endif

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include "TestImages.h"

#include <algorithm>
#include <map>

using namespace osg;
using namespace objtest;
namespace fs = std::filesystem;

namespace {

// Returns the encoded bytes as a string so that they compare directly with what readBytes gives
// for a texture file.
std::string tinyPng()
{
    const unsigned char pixels[2 * 2 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
    std::vector<unsigned char> png = testsupport::encodePng(2, 2, 3, pixels);
    return std::string(png.begin(), png.end());
}

NodePtr node(const std::string& name, const NodeCorePtr& core)
{
    NodePtr n = Node::create();
    n->setName(name);
    n->setCore(core);
    return n;
}

NodeRefPtr readBack(const fs::path& file)
{
    ReadProgress progress(nullptr, false);
    return testsupport::readThrough(readObj, file, progress);
}

// Gives the first match, or null if there is none. The result points into the list passed in, so
// callers keep that list in a local variable for as long as they use the pointer.
const PlacedGeometry* findNamed(const std::vector<PlacedGeometry>& placed, const std::string& name)
{
    for (const PlacedGeometry& p : placed)
        if (p.node->getName() == name)
            return &p;
    return nullptr;
}

// Tests reach the panel as the first child of the root's first child, so the order of the addChild
// calls in SetUp matters to them.
class ObjRoundTrip : public ::testing::Test {
protected:
    // A tilted, coloured, textured panel under a transform with a
    // non-uniform scale, an untextured triangle, a polyline and two points.
    void SetUp() override
    {
        png = tinyPng();
        // The image lies in a subfolder of its own, so a copy found beside the written model
        // cannot be the original.
        texturePath = folder.write("source/crate.png", png);

        root = NodeRefPtr(node("", GroupBase::create()));
        TransformPtr transform = Transform::create();
        // Read from right to left: scale, then turn, then move. The corner (1, 1, 1) becomes (1,
        // 3, 0.5), is turned about x to roughly (1, 0.915, 2.900) and ends near (11, 0.915,
        // -0.100).
        toWorld = glm::translate(glm::mat4(1.0f), glm::vec3(10, 0, -3)) *
                  glm::rotate(glm::mat4(1.0f), 1.1f, glm::vec3(1, 0, 0)) *
                  glm::scale(glm::mat4(1.0f), glm::vec3(1, 3, 0.5f));
        transform->setMatrix(toWorld);
        NodePtr turned = node("turned", transform);
        root->addChild(turned);

        GeometryPtr panel = Geometry::create();
        // A quad in the plane y = z, whose normal a non-uniform scale tilts.
        panel->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}};
        // This is the cross product of the edges (1, 0, 0) and (0, 1, 1). Scaling it like a
        // position would give a direction along (0, -3, 0.5), whose product with the scaled edge
        // (0, 3, 0.5) is -8.75; dividing by the scale instead gives (0, -1/3, 2) and a product of
        // 0.
        glm::vec3 normal = glm::normalize(glm::vec3(0, -1, 1));
        panel->editNormals() = {normal, normal, normal, normal};
        panel->editTexCoords() = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        panel->editColors() = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0.5f, 0.25f, 0.125f, 1}};
        // Two triangles share the diagonal from 0 to 2, so four vertices serve six corners.
        panel->editIndices() = {0, 1, 2, 0, 2, 3};
        MaterialPtr wood = Material::create();
        wood->name = "wood";
        wood->diffuse = {0.2f, 0.4f, 0.6f, 1.0f};
        wood->specular = {0.1f, 0.1f, 0.1f};
        wood->shininess = 32.0f;
        wood->diffuseTexture.path = texturePath.string();
        panel->setMaterial(wood);
        turned->addChild(node("panel", panel));

        GeometryPtr plain = Geometry::create();
        // No indices are set: the three positions are taken in order as one triangle, which makes
        // three triangles in the scene together with the panel's two.
        plain->editPositions() = {{-1, -1, -1}, {-2, -1, -1}, {-1, -2, -1}};
        root->addChild(node("plain", plain));

        GeometryPtr wire = Geometry::create();
        wire->setType(PrimitiveType::Lines);
        wire->editPositions() = {{0, 5, 0}, {1, 5, 0}, {1, 6, 0}};
        // Indices go in pairs, so these are two segments that meet at vertex 1.
        wire->editIndices() = {0, 1, 1, 2};
        root->addChild(node("wire", wire));

        GeometryPtr dots = Geometry::create();
        dots->setType(PrimitiveType::Points);
        dots->editPositions() = {{7, 7, 7}, {8, 8, 8}};
        root->addChild(node("dots", dots));
    }

    // Declared first and therefore destroyed last, after the scene that names a file inside it.
    TempFolder folder;
    std::string png;
    fs::path texturePath;
    NodeRefPtr root;
    // The root carries no transform, so this matrix alone takes the panel's corners to the world,
    // and the tests use it to work out where they must land.
    glm::mat4 toWorld;
};

TEST_F(ObjRoundTrip, KeepsGeometryColoursAndTextures)
{
    fs::path out = folder.path() / "out" / "scene.obj";
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    EXPECT_TRUE(fs::exists(out.parent_path() / "scene.mtl"));

    NodeRefPtr back = readBack(out);
    Summary before = summarize(root), after = summarize(back);
    // The fixed numbers come from SetUp: two panel triangles and the plain one, two segments, two
    // points.
    EXPECT_EQ(after.triangles, 3u);
    EXPECT_EQ(after.lines, 2u);
    EXPECT_EQ(after.points, 2u);
    EXPECT_EQ(after.triangles, before.triangles);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_FLOAT_EQ(after.bounds.min[axis], before.bounds.min[axis]);
        EXPECT_FLOAT_EQ(after.bounds.max[axis], before.bounds.max[axis]);
    }

    // Held in a variable because findNamed returns pointers into it; back must stay alive as well,
    // since the entries point at its geometries.
    auto placed = geometriesOf(back);
    const PlacedGeometry* panel = findNamed(placed, "panel");
    ASSERT_NE(panel, nullptr);
    const Geometry& g = *panel->geometry;
    // These sizes must hold before the loops below index the arrays with 0 to 3, hence ASSERT,
    // which ends the test, rather than EXPECT.
    ASSERT_EQ(g.getPositions().size(), 4u);
    ASSERT_EQ(g.getColors().size(), 4u);
    ASSERT_EQ(g.getTexCoords().size(), 4u);
    ASSERT_EQ(g.getNormals().size(), 4u);

    // Each vertex keeps its colour and texture coordinate at its world position.
    const glm::vec3 source[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}};
    const glm::vec4 colours[4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0.5f, 0.25f, 0.125f, 1}};
    const glm::vec2 uvs[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Vertices are matched by position and not by index, since the file may list them in another
    // order. The four corners lie far more than 1e-5 apart, so at most one can match.
    for (int i = 0; i < 4; ++i) {
        glm::vec3 world(toWorld * glm::vec4(source[i], 1.0f));
        // 4 is one past the last vertex and stands for "no match"; the ASSERT below stops the test
        // before it could be used as an index.
        size_t found = 4;
        for (size_t k = 0; k < 4; ++k)
            if (glm::length(g.getPositions()[k] - world) < 1e-5f)
                found = k;
        ASSERT_LT(found, 4u) << "vertex " << i << " is not where the transform put it";
        EXPECT_EQ(g.getColors()[found], colours[i]);
        EXPECT_EQ(g.getTexCoords()[found], uvs[i]);
        // The normal stays perpendicular to the transformed surface.
        glm::vec3 edgeA(toWorld * glm::vec4(1, 0, 0, 0)), edgeB(toWorld * glm::vec4(0, 1, 1, 0));
        // The edges were transformed with w = 0, which leaves out the translation and keeps only
        // direction and length.
        EXPECT_NEAR(glm::dot(g.getNormals()[found], glm::normalize(edgeA)), 0.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(g.getNormals()[found], glm::normalize(edgeB)), 0.0f, 1e-5f);
        EXPECT_NEAR(glm::length(g.getNormals()[found]), 1.0f, 1e-5f);
        // The two checks for a right angle would also pass for a normal pointing the opposite way.
        // The scale has no negative factor, so the cross product of the edges still faces the
        // front.
        EXPECT_GT(glm::dot(g.getNormals()[found], glm::cross(edgeA, edgeB)), 0.0f);
    }

    const Material* material = g.getMaterial().getCPtr();
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->name, "wood");
    EXPECT_EQ(material->diffuse, glm::vec4(0.2f, 0.4f, 0.6f, 1.0f));
    EXPECT_EQ(material->specular, glm::vec3(0.1f));
    EXPECT_EQ(material->shininess, 32.0f);
    fs::path copied(material->diffuseTexture.path);
    // The path read back must name the copy beside the model, in absolute form and without dot
    // segments, and not the file under "source".
    EXPECT_EQ(copied.parent_path(), fs::absolute(out.parent_path()).lexically_normal());
    // Equal bytes show that the image was copied as it is and not encoded again.
    EXPECT_EQ(readBytes(copied), png);

    // Geometry without a material after one with a material gets a plain one,
    // since OBJ keeps a material in force across objects.
    const PlacedGeometry* plain = findNamed(placed, "plain");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(plain->geometry->getMaterial().getCPtr(), nullptr);
    EXPECT_NE(plain->geometry->getMaterial()->name, "wood");
    ASSERT_NE(findNamed(placed, "wire"), nullptr);
    EXPECT_EQ(findNamed(placed, "wire")->geometry->getType(), PrimitiveType::Lines);
    ASSERT_NE(findNamed(placed, "dots"), nullptr);
    EXPECT_EQ(findNamed(placed, "dots")->geometry->getType(), PrimitiveType::Points);
}

#if SCENE_WITH_ASSIMP
// Other programs must read what we write: Assimp finds the same triangles,
// bounds, colours and material.
TEST_F(ObjRoundTrip, AssimpReadsWhatWeWrite)
{
    fs::path out = folder.path() / "for-assimp.obj";
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    ReadProgress progress(nullptr, false);
    NodeRefPtr back(readWithAssimp(out, progress));
    Summary before = summarize(root), after = summarize(back);
    EXPECT_EQ(after.triangles, before.triangles);
    for (int axis = 0; axis < 3; ++axis) {
        // Uses an absolute tolerance here, where the test with our own reader allows only a few
        // units in the last place.
        EXPECT_NEAR(after.bounds.min[axis], before.bounds.min[axis], 1e-5f);
        EXPECT_NEAR(after.bounds.max[axis], before.bounds.max[axis], 1e-5f);
    }
    // Without this flag the test would pass if no geometry had the material, because the loop
    // would then check nothing.
    bool foundPanel = false;
    for (const PlacedGeometry& placed : geometriesOf(back)) {
        const Material* material = placed.geometry->getMaterial().getCPtr();
        if (!material || material->name != "wood")
            continue;
        foundPanel = true;
        EXPECT_EQ(material->diffuse, glm::vec4(0.2f, 0.4f, 0.6f, 1.0f));
        // Compares the two counts instead of expecting 4, so the check does not depend on how
        // Assimp splits or joins vertices.
        EXPECT_EQ(placed.geometry->getColors().size(), placed.geometry->getPositions().size());
        EXPECT_EQ(fs::path(material->diffuseTexture.path).filename(), "crate.png");
    }
    EXPECT_TRUE(foundPanel);
}
#endif

TEST_F(ObjRoundTrip, EmbeddedTextureIsWrittenBesideTheModel)
{
    // First child of the root is "turned", and its first child is the panel. The core is the one
    // in the scene itself, so the changes below are in place when the scene is written.
    GeometryPtr panel = GeometryPtr::dcast(root->getChild(0)->getChild(0)->getCore());
    TextureImage& texture = panel->getMaterial()->diffuseTexture;
    // With the path gone, the bytes in memory are the only source for the image.
    texture.path.clear();
    texture.data.assign(png.begin(), png.end());
    texture.mimeType = "image/png";
    fs::path out = folder.path() / "embedded.obj";
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    NodeRefPtr back = readBack(out);
    auto placed = geometriesOf(back);
    const PlacedGeometry* read = findNamed(placed, "panel");
    ASSERT_NE(read, nullptr);
    fs::path copied(read->geometry->getMaterial()->diffuseTexture.path);
    // There is no file name to take over, so the name comes from the material, "wood", and the
    // extension matches the type image/png.
    EXPECT_EQ(copied.filename(), "wood.png");
    EXPECT_EQ(readBytes(copied), png);
}

TEST_F(ObjRoundTrip, TextureThatIsNoImageIsLeftBehind)
{
    // The file does exist, so what is tested is its content being no image, not a missing file.
    fs::path notAnImage = folder.write("source/readme.txt", "plain text");
    GeometryPtr panel = GeometryPtr::dcast(root->getChild(0)->getChild(0)->getCore());
    panel->getMaterial()->diffuseTexture.path = notAnImage.string();
    fs::path out = folder.path() / "out.obj";
    // A texture that cannot be used does not make the write fail; the material is still written,
    // only without its map_Kd line.
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    EXPECT_EQ(readBytes(folder.path() / "out.mtl").find("map_Kd"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path() / "readme.txt"));
}

TEST(ObjWrite, NoMaterialFileWithoutMaterials)
{
    TempFolder folder;
    // The lambda is called on the spot, and the geometry it returns becomes the core of the node.
    NodeRefPtr root(node("tri", [] {
        GeometryPtr g = Geometry::create();
        g->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        return g;
    }()));
    fs::path out = folder.path() / "bare.obj";
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    EXPECT_FALSE(fs::exists(folder.path() / "bare.mtl"));
    std::string text = readBytes(out);
    EXPECT_EQ(text.find("mtllib"), std::string::npos);
    EXPECT_EQ(text.find("usemtl"), std::string::npos);
    EXPECT_NE(text.find("o tri\n"), std::string::npos);
    EXPECT_EQ(summarize(readBack(out)).triangles, 1u);
}

TEST(ObjWrite, FailureIsReportedAndLeavesNothing)
{
    TempFolder folder;
    NodeRefPtr root(node("tri", [] {
        GeometryPtr g = Geometry::create();
        g->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        // Three positions allow the indices 0 to 2, so 5 is out of range and the message must name
        // both numbers.
        g->editIndices() = {0, 1, 5};
        return g;
    }()));
    fs::path out = folder.path() / "bad.obj";
    EXPECT_FALSE(SceneFileHandler::the().write(root, out.c_str()));
    EXPECT_EQ(SceneFileHandler::the().getLastError(),
              "Cannot write \"" + out.string() + "\": a mesh refers to vertex 5 of 3.");
    // An empty folder means that neither a partly written model nor a material file stays behind
    // after the failure.
    EXPECT_TRUE(fs::is_empty(folder.path()));

    fs::path nowhere = folder.path() / "missing" / "x.obj";
    EXPECT_FALSE(SceneFileHandler::the().write(root, nowhere.c_str()));
}

// Large arrays are formatted in blocks on several threads; the blocks must
// come out in order and every float must read back exactly.
TEST(ObjWrite, LargeMeshReadsBackExactly)
{
    TempFolder folder;
    GeometryPtr g = Geometry::create();
    // That is 401 * 301 = 120701 vertices and 240000 triangles, or 720000 indices.
    const size_t columns = 400, rows = 300;
    auto& positions = g->editPositions();
    // Tenths, thirds and sines mostly have no short decimal form, so a writer that drops digits
    // would be caught by the exact comparison below.
    for (size_t j = 0; j <= rows; ++j)
        for (size_t i = 0; i <= columns; ++i)
            positions.emplace_back(static_cast<float>(i) * 0.1f, static_cast<float>(j) / 3.0f,
                                   std::sin(static_cast<float>(i * j)) * 1e-3f);
    auto& indices = g->editIndices();
    for (UInt32 j = 0; j < rows; ++j)
        for (UInt32 i = 0; i < columns; ++i) {
            // A row holds columns + 1 vertices. For j = 1 and i = 2 this gives a = 403, b = 404, c
            // = 804 and d = 805, and the triangles 403 404 805 and 403 805 804.
            UInt32 a = j * (columns + 1) + i, b = a + 1, c = a + columns + 1, d = c + 1;
            indices.insert(indices.end(), {a, b, d, a, d, c});
        }
    NodeRefPtr root(node("grid", g));
    fs::path out = folder.path() / "grid.obj";
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    NodeRefPtr back = readBack(out);
    auto placed = geometriesOf(back);
    ASSERT_EQ(placed.size(), 1u);
    const Geometry& r = *placed[0].geometry;
    ASSERT_EQ(r.getIndices().size(), g->getIndices().size());
    ASSERT_EQ(r.getPositions().size(), g->getPositions().size());
    // Goes corner by corner through both index lists, so another vertex numbering is accepted
    // while a changed order of triangles is not.
    for (size_t k = 0; k < g->getIndices().size(); ++k)
        ASSERT_EQ(r.getPositions()[r.getIndices()[k]], g->getPositions()[g->getIndices()[k]]) << "corner " << k;
}

}  // namespace

namespace {

// What one triangle corner carries into the file, in the world frame.
using Corner = std::array<float, 8>;  // position, texture coordinate, normal

// Flattens a scene into a sorted list of corners, so that two scenes compare equal whatever their
// vertex numbering. Positions are moved to the world but normals stay as stored, so normals from
// two scenes compare directly only where the transforms do not turn or scale.
std::vector<Corner> worldCorners(const NodePtr& root)
{
    std::vector<Corner> corners;
    for (const PlacedGeometry& placed : geometriesOf(root)) {
        const Geometry& g = *placed.geometry;
        // An attribute counts only if there is one value per position; otherwise zeros stand in
        // for it, the same on both sides of a comparison.
        bool uv = g.getTexCoords().size() == g.getPositions().size();
        bool normals = g.getNormals().size() == g.getPositions().size();
        for (size_t k = 0; k < g.getIndexCount(); ++k) {
            UInt32 i = g.getIndex(k);
            glm::vec3 p(placed.toWorld * glm::vec4(g.getPositions()[i], 1.0f));
            glm::vec2 t = uv ? g.getTexCoords()[i] : glm::vec2(0.0f);
            glm::vec3 n = normals ? g.getNormals()[i] : glm::vec3(0.0f);
            // One component that is not finite makes the sum not finite, and the whole normal
            // becomes zero, as the writer puts it in the file. A NaN left in would also break the
            // ordering std::sort needs and never compare equal.
            if (!std::isfinite(n.x + n.y + n.z))
                n = glm::vec3(0.0f);
            if (!std::isfinite(t.x + t.y))
                t = glm::vec2(0.0f);
            corners.push_back({p.x, p.y, p.z, t.x, t.y, n.x, n.y, n.z});
        }
    }
    // Compares position first, then texture coordinate, then normal.
    std::sort(corners.begin(), corners.end());
    return corners;
}

}  // namespace

// Small objects are formatted many at a time side by side, large ones each
// on every core: every object's indices must still count on from those
// before it, whatever mix of attributes, unused vertices and sizes precedes
// it, and the warnings come in the objects' order.
TEST(ObjWrite, ManyObjectsFormattedSideBySideReadBackAsTheyWere)
{
    TempFolder folder;
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    MaterialPtr red = Material::create(), blue = Material::create();
    red->name = "red";
    red->diffuse = {1, 0, 0, 1};
    blue->name = "blue";
    blue->diffuse = {0, 0, 1, 1};
    const float notNumber = std::numeric_limits<float>::quiet_NaN();
    // The large object has 101 * 61 = 6161 vertices and sits in the middle, so the 1499 objects
    // after it read back correctly only if their indices count past it.
    const size_t objects = 3000, large = 1500;
    for (size_t i = 0; i < objects; ++i) {
        GeometryPtr g = Geometry::create();
        if (i == large) {
            const UInt32 columns = 100, rows = 60;
            for (UInt32 y = 0; y <= rows; ++y)
                for (UInt32 x = 0; x <= columns; ++x)
                    g->editPositions().emplace_back(float(x) * 0.5f, float(y) * 0.25f, 1.0f);
            for (UInt32 y = 0; y < rows; ++y)
                for (UInt32 x = 0; x < columns; ++x) {
                    UInt32 a = y * (columns + 1) + x, b = a + 1, c = a + columns + 1, d = c + 1;
                    g->editIndices().insert(g->editIndices().end(), {a, b, d, a, d, c});
                }
            g->editNormals().assign(g->getPositions().size(), glm::vec3(0, 1, 0));
        } else {
            // Vertex 1 is used only by the second triangle below, so objects without that triangle
            // leave it unused.
            g->editPositions() = {{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}};
            // Every seventh leaves a vertex unused, which is not written.
            g->editIndices() = i % 7 == 0 ? std::vector<UInt32>{0, 2, 3} : std::vector<UInt32>{0, 2, 3, 1, 2, 3};
            // The remainder by 4 picks the attributes: 0 has neither, 1 normals, 2 texture
            // coordinates, 3 both. Neighbouring objects thus advance the position, texture and
            // normal counts by different amounts.
            if (i % 4 == 1 || i % 4 == 3)
                g->editNormals() = {{0, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
            // Dividing by 4096 is exact in a float and gives each object its own value, so a
            // reference into another object's coordinates would show.
            if (i % 4 >= 2)
                g->editTexCoords() = {{0, 0}, {0.5f, 0.5f}, {1, 0}, {float(i) / 4096.0f, 1}};
            if (i % 5 == 0)
                g->editColors().assign(4, glm::vec4(0.25f, 0.5f, 1.0f, 1.0f));
        }
        // 701 % 4 is 1, so this object has normals. Vertex 2 belongs to both of its triangles, yet
        // the warning expected below counts one normal, not two corners.
        if (i == 701)
            g->editNormals()[2].y = notNumber;
        // 1202 % 4 is 2, so this object has texture coordinates, and vertex 3 is again shared by
        // both triangles.
        if (i == 1202)
            g->editTexCoords()[3].x = notNumber;
        // Runs of ten red, ten blue and ten without a material, so the material changes both
        // between two named ones and to and from none.
        if (i % 30 < 20)
            g->setMaterial(i % 30 < 10 ? red : blue);
        TransformPtr t = Transform::create();
        // Fifty to a row, two units apart: object 701 goes to (2, 28, 0). Moves by whole numbers
        // keep the positions exact, and without turn or scale the normals stay as they are, which
        // the exact comparison relies on.
        t->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(float(i % 50) * 2.0f, float(i / 50) * 2.0f, 0.0f)));
        NodePtr placedNode = node("", t);
        placedNode->addChild(node("part" + std::to_string(i), g));
        root->addChild(placedNode);
    }
    fs::path out = folder.path() / "many.obj";
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    EXPECT_EQ(SceneFileHandler::the().getLastWarnings(),
              (std::vector<std::string>{
                  "the mesh \"part701\" has 1 normal that is not a finite number, written as zero",
                  "the mesh \"part1202\" has 1 texture coordinate that is not a finite number, written as zero"}));
    NodeRefPtr back = readBack(out);
    std::vector<Corner> expected = worldCorners(root), read = worldCorners(back);
    ASSERT_EQ(read.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        ASSERT_EQ(read[k], expected[k]) << "corner " << k;
    // One object line for each node, in the scene's order.
    std::string text = readBytes(out);
    size_t at = 0;
    for (size_t i = 0; i < objects; ++i) {
        // Each search starts at the previous match, so an object line out of order is not found.
        // The closing newline keeps "part1" from matching "part10".
        at = text.find("\no part" + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << "object " << i;
    }
}

namespace {

// Counts lines that start with the prefix. A match needs a newline before it, so the very first
// line of the text is not counted.
size_t countLines(const std::string& text, const std::string& prefix)
{
    size_t count = 0;
    // Stepping one past the newline just matched keeps the search from finding the same line
    // again.
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at)
        ++count;
    return count;
}

}  // namespace

// Placed copies of one mesh refer to the texture coordinates its first
// copy wrote, and to normals written before for the same turn and scale;
// a material is named only where it changes. The file must still read back
// (by us and by Assimp) as the copies it was made of.
TEST(ObjWrite, PlacedCopiesShareTheLinesTheyHaveInCommon)
{
    TempFolder folder;
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    GeometryPtr tile = Geometry::create();
    tile->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    tile->editIndices() = {0, 1, 2, 0, 2, 3};
    tile->editTexCoords() = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Leans along all three axes, so both the turn about y and the stretch along z change its
    // direction.
    glm::vec3 slanted = glm::normalize(glm::vec3(0.25f, 0.5f, 1.0f));
    tile->editNormals().assign(4, slanted);
    MaterialPtr stone = Material::create();
    stone->name = "stone";
    tile->setMaterial(stone);
    GeometryPtr other = Geometry::create();
    other->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    other->editNormals().assign(3, glm::vec3(0, 0, 1));
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0, 1, 0));
    const glm::mat4 stretch = glm::scale(glm::mat4(1.0f), glm::vec3(1, 1, 4));
    // The rows are in the order written, and ownNormals depends on that order: moving a row can
    // change which orientations are still remembered. Turn after stretch and stretch after turn
    // are different matrices, so they count as two orientations.
    const struct {
        GeometryPtr geometry;
        glm::mat4 place;
        bool ownNormals;  // no earlier copy was turned and scaled alike
    } copies[] = {
        {tile, glm::mat4(1.0f), true},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, 0)), false},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(4, 0, 0)) * turn, true},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(6, 0, 0)) * turn, false},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(8, 0, 0)), false},
        {other, glm::mat4(1.0f), true},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(0, 3, 0)) * stretch, true},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(2, 3, 0)) * turn, false},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(4, 3, 0)) * stretch, false},
        // A fourth orientation, then a fifth in place of the oldest (the
        // copies placed without turn or scale), which then come back in place
        // of the turn.
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(0, 6, 0)) * turn * stretch, true},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(2, 6, 0)) * stretch * turn, true},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(4, 6, 0)), true},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(6, 6, 0)) * stretch, false},
        {tile, glm::translate(glm::mat4(1.0f), glm::vec3(8, 6, 0)) * turn, true},
    };
    size_t normalLines = 0;
    for (size_t i = 0; i < std::size(copies); ++i) {
        TransformPtr t = Transform::create();
        t->setMatrix(copies[i].place);
        NodePtr placedNode = node("", t);
        placedNode->addChild(node("copy" + std::to_string(i), copies[i].geometry));
        root->addChild(placedNode);
        // Seven tile rows with four normals each and the three of "other" add up to 31 lines.
        if (copies[i].ownNormals)
            normalLines += copies[i].geometry->getNormals().size();
    }
    fs::path out = folder.path() / "tiles.obj";
    ASSERT_TRUE(SceneFileHandler::the().write(root, out.c_str())) << SceneFileHandler::the().getLastError();
    std::string text = readBytes(out);
    // Thirteen copies of the tile share its four coordinates; "other" has none.
    EXPECT_EQ(countLines(text, "vt "), 4u);
    EXPECT_EQ(countLines(text, "vn "), normalLines);
    // "other" has no material of its own, so it gets the default one between the stones.
    EXPECT_EQ(countLines(text, "usemtl "), 3u);

    NodeRefPtr back = readBack(out);
    std::vector<Corner> expected = worldCorners(root), read = worldCorners(back);
    ASSERT_EQ(read.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        // Only position and texture coordinate are compared, since worldCorners leaves the source
        // normals unturned. Normals come last in the sort, so they can only reorder corners whose
        // first five values are equal.
        for (int c = 0; c < 5; ++c)
            ASSERT_EQ(read[k][c], expected[k][c]) << "corner " << k;
    }
    // Normals come back turned into the world, once for each copy.
    size_t corners = 0;
    for (const PlacedGeometry& placed : geometriesOf(back)) {
        const Geometry& g = *placed.geometry;
        ASSERT_EQ(g.getNormals().size(), g.getPositions().size());
        // The lambda takes its argument by reference, so its address minus the start of the array
        // is the row number: "copy3" finds row 3.
        auto source = std::find_if(std::begin(copies), std::end(copies), [&](const auto& c) {
            return "copy" + std::to_string(&c - copies) == placed.node->getName();
        });
        ASSERT_NE(source, std::end(copies)) << placed.node->getName();
        // The 3x3 part drops the translation, and the inverse transpose keeps normals
        // perpendicular under the stretch: (0.25, 0.5, 1) becomes (0.25, 0.5, 0.25) before
        // normalizing. All normals of a source mesh are equal, so the first stands for them all.
        glm::vec3 want = glm::normalize(glm::inverseTranspose(glm::mat3(source->place)) *
                                        source->geometry->getNormals()[0]);
        for (const glm::vec3& n : g.getNormals())
            EXPECT_NEAR(glm::distance(n, want), 0.0f, 1e-6f) << placed.node->getName();
        corners += g.getIndexCount();
    }
    // Thirteen tiles of six corners and one triangle make 81, so no copy was skipped by the loop.
    EXPECT_EQ(corners, expected.size());
#if SCENE_WITH_ASSIMP
    ReadProgress progress(nullptr, false);
    NodeRefPtr viaAssimp(readWithAssimp(out, progress));
    EXPECT_EQ(summarize(viaAssimp).triangles, summarize(root).triangles);
    size_t stones = 0;
    for (const PlacedGeometry& placed : geometriesOf(viaAssimp)) {
        const Geometry& g = *placed.geometry;
        bool isStone = !placed.geometry->getMaterial().isNull() && placed.geometry->getMaterial()->name == "stone";
        stones += isStone;
        if (isStone) {
            EXPECT_EQ(g.getTexCoords().size(), g.getPositions().size());
        }
    }
    // Every copy but "other" must arrive as a geometry of its own with the stone material.
    EXPECT_EQ(stones, std::size(copies) - 1);
#endif
}
