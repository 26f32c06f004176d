/*
 * Draws small scenes into an offscreen context through SimpleSceneManager and checks the pixels
 * read back. Free helpers build materials, quads, spheres and node trees; the fixture's render()
 * puts a tree into a new manager, and redraw() paints the current manager again, which is how
 * tests see the effect of an edit. The context is shared by the tests of a suite, while the
 * manager is replaced by each render(). Because faceOnShade() itself calls render(), a test takes
 * the shade before the render whose camera or renderer it goes on to use. pixelOf() reads the
 * camera of the latest manager, so it belongs after the render it describes.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/manager/Navigator.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/OffscreenContext.h"
#include "scenegraph/render/Renderer.h"
#include "tests/support/CaseName.h"
#include "tests/support/SceneShapes.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestImages.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace osg;

namespace {

// Channel tolerance for colours that lighting should leave exact.
constexpr int Tolerance = 4;

// Widens the bytes to int, so that near() can subtract two colours without wrapping, and drops
// alpha.
glm::ivec3 rgb(glm::u8vec4 p) { return {p.r, p.g, p.b}; }

// Turns a colour of 0..1 floats into the bytes a frame should hold: 0.2 becomes 51, and anything
// above 1 is clamped to 255.
glm::ivec3 expected(glm::vec3 colour) { return glm::ivec3(glm::round(glm::clamp(colour, 0.0f, 1.0f) * 255.0f)); }

::testing::AssertionResult near(glm::ivec3 actual, glm::ivec3 wanted, int tolerance = Tolerance)
{
    // The tolerance holds per channel, not for the sum: with 4, a pixel may be off by 4 in red,
    // green and blue at once, but 5 in a single channel fails.
    glm::ivec3 d = glm::abs(actual - wanted);
    if (d.x <= tolerance && d.y <= tolerance && d.z <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << actual.x << ", " << actual.y << ", " << actual.z
                                         << ") wanted (" << wanted.x << ", " << wanted.y << ", "
                                         << wanted.z << ") within " << tolerance;
}

glm::ivec3 background() { return expected(glm::vec3(Renderer::backgroundColor())); }

// A difference of 1 is allowed for rounding. A surface whose colour comes that close to the
// background would count as not drawn, so the test scenes need colours that stand apart from it.
bool isBackground(glm::u8vec4 p) { return near(rgb(p), background(), 1); }

MaterialPtr makeMaterial(glm::vec4 diffuse)
{
    MaterialPtr material = Material::create();
    material->diffuse = diffuse;
    return material;
}

constexpr auto nodeWith = &testsupport::nodeWithCore;

// An empty list gives a group without children, which the empty root cases use. The tests put the
// outermost node in a NodeRefPtr to hold the tree while it is drawn.
NodePtr group(std::initializer_list<NodePtr> children)
{
    NodePtr node = nodeWith(GroupBase::create());
    for (const NodePtr& child : children)
        node->addChild(child);
    return node;
}

// The matrix sits in a node of its own above the child, so it places the child's whole subtree and
// leaves the geometry's own coordinates alone.
NodePtr transformed(const glm::mat4& matrix, const NodePtr& child)
{
    TransformPtr transform = Transform::create();
    transform->setMatrix(matrix);
    NodePtr node = nodeWith(transform);
    node->addChild(child);
    return node;
}

// A square of side 2 about the origin in the z = 0 plane, facing +z (toward
// the default camera), texture coordinates from (0,0) at its bottom left.
GeometryPtr makeQuad(const MaterialPtr& material, bool withNormals = true)
{
    GeometryPtr geometry = Geometry::create();
    geometry->editPositions() = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    if (withNormals)
        geometry->editNormals().assign(4, glm::vec3(0, 0, 1));
    geometry->editTexCoords() = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Both triangles run counter-clockwise seen from +z, which agrees with the normals above. Keep
    // that order when changing corners, since the cases without normals have just the winding to
    // tell the front from the back.
    geometry->editIndices() = {0, 1, 2, 0, 2, 3};
    geometry->setMaterial(material);
    return geometry;
}

// A unit sphere with smooth normals.
GeometryPtr makeSphere(const MaterialPtr& material, int rings = 32, int segments = 64)
{
    GeometryPtr geometry = Geometry::create();
    auto& positions = geometry->editPositions();
    auto& normals = geometry->editNormals();
    auto& indices = geometry->editIndices();
    // Both loops include their end value, so the seam at phi = 0 and phi = 2 pi has two sets of
    // vertices and no index has to wrap round. The defaults give 33 * 65 = 2145 vertices.
    for (int r = 0; r <= rings; ++r)
        for (int s = 0; s <= segments; ++s) {
            float theta = glm::pi<float>() * r / rings;
            float phi = 2.0f * glm::pi<float>() * s / segments;
            glm::vec3 p(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
            positions.push_back(p);
            // On a unit sphere about the origin the position is also the outward unit normal.
            normals.push_back(p);
        }
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            // A row holds segments + 1 vertices, so b lies straight below a in the next ring. With
            // 64 segments, r = 1 and s = 2 give a = 67 and b = 132. At the poles one triangle of
            // each pair collapses to nothing, as a whole row shares one point there.
            UInt32 a = r * (segments + 1) + s, b = a + segments + 1;
            indices.insert(indices.end(), {a, b, a + 1, a + 1, b, b + 1});
        }
    geometry->setMaterial(material);
    return geometry;
}

// The data must hold width * height * 4 bytes, since four channels are passed on and the vector's
// size is not.
std::vector<UInt8> encodePng(int width, int height, const std::vector<UInt8>& rgba)
{
    return testsupport::encodePng(width, height, 4, rgba.data());
}

// Top row red, green; bottom row blue, white.
const std::vector<UInt8> checkerTexels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

// Fixture for the image tests. The context is static and lives as long as a suite; the manager
// belongs to one test and is replaced on each render(), so a Renderer pointer taken from it is
// dead after the next render() or faceOnShade().
class RenderImage : public ::testing::Test {
protected:
    // The starting size matters little, as tests resize the context before they draw.
    static void SetUpTestSuite() { context = std::make_unique<OffscreenContext>(64, 64); }
    static void TearDownTestSuite() { context.reset(); }

    // How bright the headlight makes a white surface facing the viewer; lit
    // colours are checked against it rather than against the shading formula.
    float faceOnShade()
    {
        // The quad is white and faces the camera, so its red byte over 255 is the factor lighting
        // applies to a face-on colour. Pixel (48, 48) is the middle of the default 96 by 96 image.
        NodeRefPtr white(nodeWith(makeQuad(makeMaterial({1, 1, 1, 1}))));
        return render(white).at(48, 48).r / 255.0f;
    }

    void TearDown() override
    {
        // GL objects can be deleted only while their context is current, so this has to come
        // before the manager and its renderer go.
        context->makeCurrent();
        manager.reset();
    }

    // The viewer's order: window, root, showAll, then the size, then a frame.
    Image render(const NodePtr& root, int width = 96, int height = 96)
    {
        context->resize(width, height);
        // The new manager is built before the old one is destroyed, and nothing of the camera or
        // the renderer's counts carries over from an earlier frame.
        manager = std::make_unique<SimpleSceneManager>();
        PassiveWindowPtr window = PassiveWindowBase::create();
        window->init();
        manager->setWindow(window);
        manager->setRoot(root);
        manager->showAll();
        // The context and the manager are told the size separately; a mismatch would leave the
        // camera's viewport different from the image read back. The casts limit sizes to 65535.
        manager->resize(static_cast<UInt16>(width), static_cast<UInt16>(height));
        return redraw();
    }

    Image renderTexturedQuad(glm::vec4 diffuse, const TextureImage& texture)
    {
        MaterialPtr material = makeMaterial(diffuse);
        material->diffuseTexture = texture;
        NodeRefPtr root(nodeWith(makeQuad(material)));
        return render(root);
    }

    // Needs a manager, so a render() or a setup by hand must come first. It neither replaces the
    // scene nor calls showAll(), so the camera stays where the test left it.
    Image redraw()
    {
        manager->redraw();
        return context->readPixels();
    }

    // Pixel of a world point under the manager's camera.
    glm::vec2 pixelOf(glm::vec3 p) const
    {
        // Projects to clip space, divides by w, then maps -1..1 to pixels. The y axis is flipped
        // because row 0 of the image is the top: in a 96 by 96 view, ndc (-0.5, 0.5) lands on (24,
        // 24). The point is in world space, so the caller applies a node's matrix first, and it
        // must not lie in the eye's plane, where w is 0.
        const Navigator& nav = manager->getNavigator();
        glm::vec4 clip = nav.getProjectionMatrix() * nav.getViewMatrix() * glm::vec4(p, 1.0f);
        glm::vec2 ndc = glm::vec2(clip) / clip.w;
        glm::vec2 size(nav.getViewport());
        return {(ndc.x + 1.0f) * 0.5f * size.x, (1.0f - ndc.y) * 0.5f * size.y};
    }

    static int countIf(const Image& image, auto predicate)
    {
        int n = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                n += predicate(image.at(x, y)) ? 1 : 0;
        return n;
    }

    static inline std::unique_ptr<OffscreenContext> context;
    std::unique_ptr<SimpleSceneManager> manager;
};

// A table of cases drawn in the fixture above, a test per row.
template <class Row>
class RenderImageRows : public RenderImage, public ::testing::WithParamInterface<Row> {};

// Google Test takes only letters, digits and underscores in a test's name and wants the names
// distinct, so the readable row names, which contain spaces, pass through caseName. A Row type
// needs a name member for this.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    return testsupport::caseName(info.param.name);
}

}  // namespace

namespace {

// The row holds a function instead of a node, so the scene is built when the test runs and not
// during static initialisation of the table.
struct EmptyRootCase {
    const char* name;
    NodePtr (*make)();
};
// Google Test finds this by argument-dependent lookup and prints the row's name in messages;
// without it a failing row would be shown as raw bytes.
void PrintTo(const EmptyRootCase& c, std::ostream* out) { *out << c.name; }

const EmptyRootCase emptyRootCases[] = {
    {"null root", [] { return NodePtr(NullFC); }},
    {"empty group", [] { return group({}); }},
    {"geometry with no vertices", [] { return nodeWith(Geometry::create()); }},
};

using EmptyRoot = RenderImageRows<EmptyRootCase>;

}  // namespace

TEST_P(EmptyRoot, GivesTheBackgroundAlone)
{
    NodeRefPtr root(GetParam().make());
    // A size that is neither square nor the default also shows that an empty scene still gives an
    // image of the size asked for.
    Image image = render(root, 40, 30);
    ASSERT_EQ(image.width, 40);
    ASSERT_EQ(image.height, 30);
    EXPECT_EQ(countIf(image, [](glm::u8vec4 p) { return !isBackground(p); }), 0);
}

INSTANTIATE_TEST_SUITE_P(RenderImage, EmptyRoot, ::testing::ValuesIn(emptyRootCases), rowName<EmptyRootCase>);

TEST_F(RenderImage, TheSilhouetteCoversWhatTheCameraProjects)
{
    // Placed off the origin and stretched, so the world matrix has to be right.
    glm::mat4 matrix = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(5, -2, 1)), glm::vec3(2, 1, 1));
    NodeRefPtr root(group({transformed(matrix, nodeWith(makeQuad(makeMaterial({1, 1, 1, 1}))))}));
    Image image = render(root, 120, 80);
    // The opposite corners are top left and bottom right in the world, so that lo has the smaller
    // x and y once the image's y runs downward. The matrix scales before it translates, which puts
    // them at (3, -1, 1) and (7, -3, 1).
    glm::vec2 lo = pixelOf(glm::vec3(matrix * glm::vec4(-1, 1, 0, 1)));
    glm::vec2 hi = pixelOf(glm::vec3(matrix * glm::vec4(1, -1, 0, 1)));
    ASSERT_LT(lo.x, hi.x);
    ASSERT_LT(lo.y, hi.y);
    int wrong = 0, inside = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // Coverage is decided at pixel centres, hence the half. The two tests below leave a
            // band of one pixel on either side of the edge undecided, where rounding may go either
            // way.
            glm::vec2 c(x + 0.5f, y + 0.5f);
            bool in = c.x > lo.x + 1 && c.x < hi.x - 1 && c.y > lo.y + 1 && c.y < hi.y - 1;
            bool out = c.x < lo.x - 1 || c.x > hi.x + 1 || c.y < lo.y - 1 || c.y > hi.y + 1;
            bool drawn = !isBackground(image.at(x, y));
            inside += in;
            wrong += (in && !drawn) || (out && drawn);
        }
    // Without this a projection that shrank the square to almost nothing would leave few pixels to
    // be wrong and the next check would mean little.
    EXPECT_GT(inside, 2000);
    EXPECT_EQ(wrong, 0);
}

TEST_F(RenderImage, ASurfaceFacingTheViewerIsLitBrightlyButNotWashedOut)
{
    // Other tests multiply their expected colours by this shade, so it has to be well above black
    // and still short of clipping: the bounds amount to bytes between 204 and about 250.
    float shade = faceOnShade();
    EXPECT_GT(shade, 0.8f);
    EXPECT_LT(shade, 0.98f);
}

namespace {

// The wanted colour is given before lighting. With a shade of 0.9, the orange row expects a red of
// 0.9 * 0.9 = 0.81, byte 207, while the emissive row is compared unscaled.
struct MaterialCase {
    const char* name;
    glm::vec4 diffuse;
    glm::vec3 emissive;
    glm::vec3 specular;
    float shininess;
    glm::vec3 wanted;
    bool shaded;  // wanted is lit by the headlight; emission is not
};
void PrintTo(const MaterialCase& c, std::ostream* out) { *out << c.name; }

const MaterialCase materialCases[] = {
    {"orange", {0.9f, 0.5f, 0.1f, 1}, {0, 0, 0}, {0, 0, 0}, 0, {0.9f, 0.5f, 0.1f}, true},
    {"dark blue", {0.1f, 0.2f, 0.6f, 1}, {0, 0, 0}, {0, 0, 0}, 0, {0.1f, 0.2f, 0.6f}, true},
    {"black but emissive", {0, 0, 0, 1}, {0.2f, 0.7f, 0.3f}, {0, 0, 0}, 0, {0.2f, 0.7f, 0.3f}, false},
    // Formats write a shininess of zero for surfaces without highlights.
    {"specular colour without shininess", {0.5f, 0.4f, 0.3f, 1}, {0, 0, 0}, {1, 1, 1}, 0, {0.5f, 0.4f, 0.3f}, true},
};

using MaterialColours = RenderImageRows<MaterialCase>;

}  // namespace

TEST_P(MaterialColours, ShowFacingTheHeadlight)
{
    const MaterialCase& c = GetParam();
    float shade = faceOnShade();
    MaterialPtr material = makeMaterial(c.diffuse);
    material->emissive = c.emissive;
    material->specular = c.specular;
    // Raising a highlight term to the power 0 gives 1, which would add the full white specular
    // colour over the whole face. The row with shininess 0 expects the diffuse colour alone.
    material->shininess = c.shininess;
    NodeRefPtr root(nodeWith(makeQuad(material)));
    Image image = render(root);
    EXPECT_TRUE(near(rgb(image.at(48, 48)), expected(c.shaded ? c.wanted * shade : c.wanted)));
}

INSTANTIATE_TEST_SUITE_P(RenderImage, MaterialColours, ::testing::ValuesIn(materialCases), rowName<MaterialCase>);

TEST_F(RenderImage, AShinyMaterialHasAHighlight)
{
    MaterialPtr material = makeMaterial({0.2f, 0.2f, 0.6f, 1});
    material->specular = {0.8f, 0.8f, 0.8f};
    material->shininess = 30;
    NodeRefPtr root(nodeWith(makeSphere(material)));
    Image image = render(root, 128, 128);
    // The whole image is searched because the place of the highlight depends on where the light
    // stands, which this test does not assume.
    int brightest = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            brightest = std::max(brightest, int(image.at(x, y).r));
    // The diffuse red channel alone stays below 0.2 of full.
    EXPECT_GT(brightest, 200);
}

TEST_F(RenderImage, ReliefFacingTheViewerShows)
{
    // Two panels turned a little either way: a light straight from the eye
    // would give both the same brightness.
    glm::mat4 left = glm::rotate(glm::translate(glm::mat4(1.0f), {-1.2f, 0, 0}), 0.25f, glm::vec3(0, 1, 0));
    // Each panel is turned about its own centre before it is moved, so the centres stay at x =
    // -1.2 and 1.2, where the samples are taken. The normals tilt by about 14 degrees toward each
    // other, one to +x and one to -x.
    glm::mat4 right = glm::rotate(glm::translate(glm::mat4(1.0f), {1.2f, 0, 0}), -0.25f, glm::vec3(0, 1, 0));
    MaterialPtr grey = makeMaterial({0.8f, 0.8f, 0.8f, 1});
    NodeRefPtr root(group({transformed(left, nodeWith(makeQuad(grey))), transformed(right, nodeWith(makeQuad(grey)))}));
    Image image = render(root, 160, 80);
    glm::vec2 a = pixelOf({-1.2f, 0, 0}), b = pixelOf({1.2f, 0, 0});
    int leftValue = image.at(int(a.x), int(a.y)).r, rightValue = image.at(int(b.x), int(b.y)).r;
    EXPECT_GT(std::abs(leftValue - rightValue), 8) << leftValue << " against " << rightValue;
}

namespace {

// With normals false the geometry is built without any, and the renderer has to find a facing by
// itself. The matrix decides which side the camera sees.
struct SideCase {
    const char* name;
    bool normals;
    glm::mat4 matrix;
};
void PrintTo(const SideCase& c, std::ostream* out) { *out << c.name; }

// A half turn about y points the normals away from the viewer. The mirroring row does something
// else: it reverses the winding on screen while the normal stays at +z, so a side chosen from
// winding alone would disagree with the normal.
const SideCase sideCases[] = {
    {"front with normals", true, glm::mat4(1.0f)},
    {"back with normals", true, glm::rotate(glm::mat4(1.0f), glm::pi<float>(), glm::vec3(0, 1, 0))},
    {"front without normals", false, glm::mat4(1.0f)},
    {"back without normals", false, glm::rotate(glm::mat4(1.0f), glm::pi<float>(), glm::vec3(0, 1, 0))},
    {"mirrored", true, glm::scale(glm::mat4(1.0f), glm::vec3(-1, 1, 1))},
};

using BothSides = RenderImageRows<SideCase>;

}  // namespace

TEST_P(BothSides, AreLitWithOrWithoutNormals)
{
    const SideCase& c = GetParam();
    glm::vec4 green(0.2f, 0.8f, 0.3f, 1);
    float shade = faceOnShade();
    NodeRefPtr root(transformed(c.matrix, nodeWith(makeQuad(makeMaterial(green), c.normals))));
    Image image = render(root);
    // The rows share one expected colour, that of a face-on surface, so a back or mirrored side
    // may be neither darker nor black.
    EXPECT_TRUE(near(rgb(image.at(48, 48)), expected(glm::vec3(green) * shade)));
}

INSTANTIATE_TEST_SUITE_P(RenderImage, BothSides, ::testing::ValuesIn(sideCases), rowName<SideCase>);

TEST_F(RenderImage, LightingShowsTheShapeOfACurvedSurface)
{
    float shade = faceOnShade();
    NodeRefPtr root(nodeWith(makeSphere(makeMaterial({0.9f, 0.9f, 0.9f, 1}))));
    Image image = render(root, 128, 128);
    glm::vec2 centre = pixelOf(glm::vec3(0, 0, 0));
    // The point has length of about 0.99, just within the sphere, so it projects inside the
    // silhouette but where the surface is seen at a grazing angle.
    glm::vec2 rim = pixelOf(glm::vec3(0.97f, 0, 0.2f));
    int middle = image.at(static_cast<int>(centre.x), static_cast<int>(centre.y)).r;
    glm::u8vec4 edge = image.at(static_cast<int>(rim.x), static_cast<int>(rim.y));
    // A background pixel here would turn the brightness checks below into checks of the background
    // colour.
    ASSERT_FALSE(isBackground(edge));
    EXPECT_NEAR(middle, 0.9f * shade * 255, 12) << "a sphere seen face on in its middle";
    EXPECT_LT(edge.r, middle - 60) << "no shading across the sphere";
    EXPECT_GT(edge.r, 40) << "the ambient term keeps grazing surfaces visible";
}

TEST_F(RenderImage, VertexColoursReplaceTheMaterialColour)
{
    // Two triangles of one quad: left-bottom red, right-top blue.
    GeometryPtr quad = makeQuad(makeMaterial({0.5f, 0.5f, 0.5f, 1}));
    // The two triangles share no vertices, as a shared corner could carry one colour only and the
    // colours would blend across the faces.
    quad->editPositions() = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    quad->editNormals().assign(6, glm::vec3(0, 0, 1));
    // The quad's four texture coordinates no longer match six vertices.
    quad->editTexCoords().clear();
    // Without indices the vertices are drawn in order, three to a triangle. Left in place, the old
    // 0, 2, 3 would name the same three corners as the first triangle and the upper right half
    // would stay empty.
    quad->editIndices().clear();
    glm::vec4 red(1, 0, 0, 1), blue(0, 0, 1, 1);
    quad->editColors() = {red, red, red, blue, blue, blue};
    NodeRefPtr root(nodeWith(quad));
    float shade = faceOnShade();
    Image image = render(root);
    // The shared edge is the line x + y = 0, so these points lie well to either side of it. The
    // full shade is expected, not half of it, which shows that the grey material is replaced and
    // not multiplied in.
    glm::vec2 lowerLeft = pixelOf({-0.3f, -0.3f, 0}), upperRight = pixelOf({0.3f, 0.3f, 0});
    EXPECT_TRUE(near(rgb(image.at(int(lowerLeft.x), int(lowerLeft.y))), expected({shade, 0, 0})));
    EXPECT_TRUE(near(rgb(image.at(int(upperRight.x), int(upperRight.y))), expected({0, 0, shade})));
}

// A file that cannot be opened gives an empty vector and no error here; it would show up later as
// wrong colours in the test that uses it.
static std::vector<UInt8> fixtureBytes(const std::string& name)
{
    std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/images/" + name, std::ios::binary);
    return std::vector<UInt8>(std::istreambuf_iterator<char>(in), {});
}

namespace {

enum class CheckerSource { EmbeddedPng, PngFile, SgiFile, EmbeddedDds, TiffFile };

struct CheckerCase {
    const char* name;
    CheckerSource source;
};
void PrintTo(const CheckerCase& c, std::ostream* out) { *out << c.name; }

const CheckerCase checkerCases[] = {
    {"embedded bytes", CheckerSource::EmbeddedPng},
    {"file by path", CheckerSource::PngFile},
    // The same checker in formats of other tools: SGI as FlightGear uses, DDS as games do.
    {"SGI file", CheckerSource::SgiFile},
    {"embedded DDS", CheckerSource::EmbeddedDds},
    {"TIFF file", CheckerSource::TiffFile},
};

using CheckerTexture = RenderImageRows<CheckerCase>;

}  // namespace

TEST_P(CheckerTexture, SamplesTheRightWayUp)
{
    std::vector<UInt8> png = encodePng(2, 2, checkerTexels);
    // Declared outside the switch so that the file written into it still exists when the texture
    // is loaded for drawing.
    testsupport::TempFolder folder("render-test-checker");
    TextureImage texture;
    switch (GetParam().source) {
    // The fields are filled in the order path, encoded bytes, media type.
    case CheckerSource::EmbeddedPng: texture = {"", png, "image/png"}; break;
    case CheckerSource::PngFile:
        texture = {folder.write("checker.png", std::string(png.begin(), png.end())).string(), {}, ""};
        break;
    case CheckerSource::SgiFile: texture = {std::string(TEST_FIXTURES_DIR) + "/images/checker.rgb", {}, ""}; break;
    case CheckerSource::EmbeddedDds: texture = {"", fixtureBytes("checker.dds"), ""}; break;
    case CheckerSource::TiffFile: texture = {std::string(TEST_FIXTURES_DIR) + "/images/checker.tif", {}, ""}; break;
    }
    float shade = faceOnShade();
    Image image = renderTexturedQuad({1, 1, 1, 1}, texture);
    // The image has 2 by 2 texels on a quad of side 2, so a texel covers one unit. The point
    // (-0.5, 0.5) has u = 0.25 and v = 0.75: the centre of the left column, in the upper half,
    // which must show the first row of the file.
    auto at = [&](glm::vec3 p) {
        glm::vec2 px = pixelOf(p);
        return rgb(image.at(int(px.x), int(px.y)));
    };
    // Texel centres, so filtering leaves the colours pure.
    EXPECT_TRUE(near(at({-0.5f, 0.5f, 0}), expected(glm::vec3(1, 0, 0) * shade), 6)) << "top left";
    EXPECT_TRUE(near(at({0.5f, 0.5f, 0}), expected(glm::vec3(0, 1, 0) * shade), 6)) << "top right";
    EXPECT_TRUE(near(at({-0.5f, -0.5f, 0}), expected(glm::vec3(0, 0, 1) * shade), 6)) << "bottom left";
    EXPECT_TRUE(near(at({0.5f, -0.5f, 0}), expected(glm::vec3(1, 1, 1) * shade), 6)) << "bottom right";
}

INSTANTIATE_TEST_SUITE_P(RenderImage, CheckerTexture, ::testing::ValuesIn(checkerCases), rowName<CheckerCase>);

namespace {

enum class UndecodableSource { GarbageBytes, MissingFile, NotAnImage, Pipe, Folder };

struct UndecodableCase {
    const char* name;
    UndecodableSource source;
};
void PrintTo(const UndecodableCase& c, std::ostream* out) { *out << c.name; }

const UndecodableCase undecodableCases[] = {
    {"garbage bytes", UndecodableSource::GarbageBytes},
    {"missing file", UndecodableSource::MissingFile},
    {"not an image", UndecodableSource::NotAnImage},
    // A model can name any file as its texture; a pipe must not block the view.
    {"a pipe", UndecodableSource::Pipe},
    {"a folder", UndecodableSource::Folder},
};

using UndecodableTexture = RenderImageRows<UndecodableCase>;

}  // namespace

TEST_P(UndecodableTexture, LeavesTheMaterialColour)
{
    testsupport::TempFolder folder("render-test-texture");
    TextureImage texture;
    // The sources fail at different stages: bytes that do not decode, a path that leads nowhere, a
    // file of text, and two things that are not regular files. The outcome expected is the same
    // for each.
    switch (GetParam().source) {
    case UndecodableSource::GarbageBytes: texture = {"", {1, 2, 3, 4, 5, 6, 7, 8}, "image/png"}; break;
    case UndecodableSource::MissingFile: texture = {"/nonexistent/folder/texture.png", {}, ""}; break;
    case UndecodableSource::NotAnImage: texture = {"/etc/hostname", {}, ""}; break;
    case UndecodableSource::Pipe:
        // Opening a pipe for reading blocks until something opens it for writing, and nothing does
        // here. A loader that simply opened the path would therefore hang the test instead of
        // failing it. The assertion makes sure the pipe exists, as this row would otherwise repeat
        // the missing file.
        ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
        texture = {(folder / "pipe.png").string(), {}, ""};
        break;
    case UndecodableSource::Folder: texture = {folder.path().string(), {}, ""}; break;
    }
    float shade = faceOnShade();
    Image image = renderTexturedQuad({0.3f, 0.6f, 0.9f, 1}, texture);
    EXPECT_TRUE(near(rgb(image.at(48, 48)), expected(glm::vec3(0.3f, 0.6f, 0.9f) * shade)));
}

INSTANTIATE_TEST_SUITE_P(RenderImage, UndecodableTexture, ::testing::ValuesIn(undecodableCases),
                         rowName<UndecodableCase>);

TEST_F(RenderImage, TransparentSurfacesBlendOverWhatIsBehindThemInAnyOrder)
{
    float shade = faceOnShade();
    glm::vec3 red(1, 0, 0), blue(0, 0, 1);
    for (bool transparentFirst : {true, false}) {
        SCOPED_TRACE(transparentFirst ? "transparent child first" : "opaque child first");
        MaterialPtr glass = makeMaterial({blue, 1});
        // Transparency comes from opacity here, with a diffuse alpha of 1; the sorting test below
        // uses the diffuse alpha instead, so the two cover both ways.
        glass->opacity = 0.5f;
        // The default camera looks from +z, so z = 0.5 puts the glass in front whatever the order
        // of the children.
        NodePtr front = transformed(glm::translate(glm::mat4(1.0f), {0, 0, 0.5f}), nodeWith(makeQuad(glass)));
        NodePtr back = transformed(glm::translate(glm::mat4(1.0f), {0, 0, -0.5f}),
                                   nodeWith(makeQuad(makeMaterial({red, 1}))));
        NodeRefPtr root(transparentFirst ? group({front, back}) : group({back, front}));
        Image image = render(root);
        // If the glass were drawn first, it would blend with the background, and the red could
        // then be hidden or laid over it. With a shade of 0.9 red and blue should both be 0.45,
        // about byte 115.
        EXPECT_TRUE(near(rgb(image.at(48, 48)), expected((0.5f * red + 0.5f * blue) * shade), 6));
    }
}

TEST_F(RenderImage, TransparentSurfacesAreSortedBackToFront)
{
    // Two see-through layers: the nearer one must be blended last.
    MaterialPtr nearGreen = makeMaterial({0, 1, 0, 0.5f});
    MaterialPtr farRed = makeMaterial({1, 0, 0, 0.5f});
    float shade = faceOnShade();
    for (bool nearFirst : {true, false}) {
        NodePtr a = transformed(glm::translate(glm::mat4(1.0f), {0, 0, 0.5f}), nodeWith(makeQuad(nearGreen)));
        NodePtr b = transformed(glm::translate(glm::mat4(1.0f), {0, 0, -0.5f}), nodeWith(makeQuad(farRed)));
        NodeRefPtr root(nearFirst ? group({a, b}) : group({b, a}));
        Image image = render(root);
        glm::vec3 bg(Renderer::backgroundColor());
        // The far layer goes over the background first, then the near one over that result. The
        // weights come to 0.5 green, 0.25 red and 0.25 background; the wrong order would swap
        // green and red. The background is not lit, so the shade does not apply to it.
        glm::vec3 wanted = 0.5f * glm::vec3(0, shade, 0) + 0.5f * (0.5f * glm::vec3(shade, 0, 0) + 0.5f * bg);
        EXPECT_TRUE(near(rgb(image.at(48, 48)), expected(wanted), 6));
    }
}

TEST_F(RenderImage, LinesAndPointsAreVisibleInTheirColour)
{
    GeometryPtr lines = Geometry::create();
    lines->setType(PrimitiveType::Lines);
    // Taken in pairs, the positions give the two diagonals of the square. They have no normals,
    // and the checks below expect the plain material colour with no shade applied.
    lines->editPositions() = {{-1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}};
    lines->setMaterial(makeMaterial({1, 1, 0, 1}));
    GeometryPtr points = Geometry::create();
    points->setType(PrimitiveType::Points);
    // The points lie off both diagonals, so no line passes over the pixels where they are sampled.
    points->editPositions() = {{-0.5f, 0.8f, 0}, {0.5f, 0.8f, 0}, {0, -0.8f, 0}};
    points->setMaterial(makeMaterial({0, 1, 1, 1}));
    NodeRefPtr root(group({nodeWith(lines), nodeWith(points)}));
    Image image = render(root, 100, 100);

    int yellow = countIf(image, [](glm::u8vec4 p) { return near(rgb(p), {255, 255, 0}, 8); });
    glm::vec2 a = pixelOf({-1, -1, 0}), b = pixelOf({1, 1, 0});
    // A one-pixel line has a pixel for each step along its longer axis.
    float steps = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
    // A tenth is allowed for the pixels the diagonals share and for lost ends: 80 steps would ask
    // for more than about 144 yellow pixels.
    EXPECT_GT(yellow, static_cast<int>(2 * 0.9f * steps)) << "two diagonals of " << steps << " steps";
    for (glm::vec3 p : {glm::vec3(-0.5f, 0.8f, 0), glm::vec3(0.5f, 0.8f, 0), glm::vec3(0, -0.8f, 0)}) {
        glm::vec2 px = pixelOf(p);
        EXPECT_TRUE(near(rgb(image.at(int(px.x), int(px.y))), {0, 255, 255}, 8));
    }
}

TEST_F(RenderImage, TheImageFollowsTheWindowSizeAndKeepsSquaresSquare)
{
    NodeRefPtr root(nodeWith(makeQuad(makeMaterial({1, 1, 1, 1}))));
    // One size is wider than high and the other higher than wide, so that the square is fitted to
    // the height once and to the width once.
    for (glm::ivec2 size : {glm::ivec2(160, 90), glm::ivec2(50, 120)}) {
        SCOPED_TRACE(std::to_string(size.x) + "x" + std::to_string(size.y));
        Image image = render(root, size.x, size.y);
        ASSERT_EQ(image.width, size.x);
        ASSERT_EQ(image.height, size.y);
        // Starts as an empty box, with the minimum past the image and the maximum at -1, so the
        // assertion after the loops fails if nothing was drawn.
        int minX = size.x, maxX = -1, minY = size.y, maxY = -1;
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x)
                if (!isBackground(image.at(x, y))) {
                    minX = std::min(minX, x), maxX = std::max(maxX, x);
                    minY = std::min(minY, y), maxY = std::max(maxY, y);
                }
        ASSERT_GE(maxX, minX);
        EXPECT_NEAR(maxX - minX, maxY - minY, 1);
        // The square sits in the middle and inside the image.
        EXPECT_NEAR(minX + maxX, size.x - 1, 1);
        // For a centred box the first and last pixel add up to the size minus one: in a height of
        // 90, rows 20 to 69 give 89.
        EXPECT_NEAR(minY + maxY, size.y - 1, 1);
        EXPECT_GT(minX, 0);
        EXPECT_GT(minY, 0);
    }

    // Resizing a running view: the next frame has the new size.
    render(root, 80, 80);
    // The drawing surface and the manager are resized separately, and both are needed before the
    // next frame. At 120 by 60 a square that fits the height is at most 60 wide, so column 2 has
    // to be background.
    context->resize(120, 60);
    manager->resize(120, 60);
    Image resized = redraw();
    EXPECT_EQ(resized.width, 120);
    EXPECT_FALSE(isBackground(resized.at(60, 30)));
    EXPECT_TRUE(isBackground(resized.at(2, 30)));
}

TEST_F(RenderImage, AFrameBeforeAnySizeCoversTheContextsViewport)
{
    // A paint can come before the first size event: the frame then fills
    // whatever the context's viewport covers.
    context->resize(90, 60);
    manager = std::make_unique<SimpleSceneManager>();
    manager->setWindow(PassiveWindowBase::create());
    NodeRefPtr root(nodeWith(makeQuad(makeMaterial({1, 1, 1, 1}))));
    manager->setRoot(root);
    manager->showAll();
    Image image = redraw();
    // The size can only have come from the context. A square in 90 by 60 spans at most columns 15
    // to 75, which is why columns 2 and 87 are checked for background.
    EXPECT_EQ(manager->getNavigator().getViewport(), glm::ivec2(90, 60));
    EXPECT_FALSE(isBackground(image.at(45, 30)));
    EXPECT_TRUE(isBackground(image.at(2, 30)));
    EXPECT_TRUE(isBackground(image.at(87, 30)));
}

TEST_F(RenderImage, GeometryGoesToTheGpuOnceAndAgainOnlyWhenItChanges)
{
    GeometryPtr quad = makeQuad(makeMaterial({1, 1, 1, 1}));
    TransformPtr transform = Transform::create();
    NodePtr moved = nodeWith(transform);
    moved->addChild(nodeWith(quad));
    NodeRefPtr root(group({moved}));
    float shade = faceOnShade();
    Image first = render(root);
    // Valid as long as this manager lives, so the shade was taken before the render above.
    Renderer* renderer = manager->getRenderer();
    ASSERT_NE(renderer, nullptr);
    ASSERT_TRUE(renderer->isUsable()) << renderer->getError();
    EXPECT_EQ(renderer->getUploadCount(), 1u);
    // Kept as a baseline, since the test cares that the count stands still, not what it starts at.
    size_t builds = renderer->getDrawListBuildCount();

    for (int i = 0; i < 5; ++i)
        redraw();
    EXPECT_EQ(renderer->getUploadCount(), 1u);
    EXPECT_EQ(renderer->getDrawListBuildCount(), builds);

    // New vertex colours: uploaded again, drawn in the new colour.
    quad->editColors().assign(4, glm::vec4(1, 0, 0, 1));
    // No call announces the edit; the redraw has to notice it by itself.
    Image red = redraw();
    EXPECT_EQ(renderer->getUploadCount(), 2u);
    EXPECT_TRUE(near(rgb(red.at(48, 48)), expected({shade, 0, 0})));

    // A moved transform rebuilds the draw list but uploads nothing.
    transform->setMatrix(glm::translate(glm::mat4(1.0f), {0.5f, 0, 0}));
    Image shifted = redraw();
    EXPECT_EQ(renderer->getUploadCount(), 2u);
    EXPECT_GT(renderer->getDrawListBuildCount(), builds);
    // The quad now spans x from -0.5 to 1.5, so -0.45 is just inside its new left edge and -0.6 is
    // ground it has left. The camera has not been fitted again, so the shift is visible.
    glm::vec2 leftEdge = pixelOf({-0.45f, 0, 0});
    EXPECT_FALSE(isBackground(shifted.at(int(leftEdge.x), int(leftEdge.y))));
    glm::vec2 gone = pixelOf({-0.6f, 0, 0});
    EXPECT_TRUE(isBackground(shifted.at(int(gone.x), int(gone.y))));
}

TEST_F(RenderImage, AMaterialEditShowsInTheNextFrame)
{
    float shade = faceOnShade();
    MaterialPtr material = makeMaterial({1, 0, 0, 1});
    NodeRefPtr root(nodeWith(makeQuad(material)));
    Image before = render(root);
    EXPECT_TRUE(near(rgb(before.at(48, 48)), expected({shade, 0, 0})));
    // The field is written directly and nothing is told of it, so a renderer that kept a copy of
    // the colour would go on drawing red.
    material->diffuse = {0, 1, 0, 1};
    Image after = redraw();
    EXPECT_TRUE(near(rgb(after.at(48, 48)), expected({0, shade, 0})));
}

TEST_F(RenderImage, ANewRootReplacesTheOldOneInTheView)
{
    float shade = faceOnShade();
    NodeRefPtr first(nodeWith(makeQuad(makeMaterial({1, 0, 0, 1}))));
    Image image = render(first);
    EXPECT_TRUE(near(rgb(image.at(48, 48)), expected({shade, 0, 0})));
    // The test keeps no reference to this node, so drawing it relies on the manager holding its
    // root.
    manager->setRoot(nodeWith(makeQuad(makeMaterial({0, 0, 1, 1}))));
    EXPECT_TRUE(near(rgb(redraw().at(48, 48)), expected({0, 0, shade})));
    manager->setRoot(NullFC);
    Image empty = redraw();
    EXPECT_EQ(countIf(empty, [](glm::u8vec4 p) { return !isBackground(p); }), 0);
}

namespace {

// The scale applies to the box first and the offset moves the scaled result, so the offset is in
// world units and is not multiplied by the scale.
struct SizeCase {
    const char* name;
    float scale;
    glm::vec3 offset;
};
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

const SizeCase sizeCases[] = {
    {"a tenth of a millimetre", 1e-4f, {0, 0, 0}},
    {"a hundred kilometres", 1e5f, {0, 0, 0}},
    {"huge and far from the origin", 1e5f, {3e6f, -1e6f, 2e6f}},
};

using ModelSizes = RenderImageRows<SizeCase>;

}  // namespace

// Each size is held to the view of a unit model.
TEST_P(ModelSizes, FillTheViewAsAUnitModelDoes)
{
    const SizeCase& c = GetParam();
    // A box, so that its depth has to fit between the clip planes too.
    auto box = [](const glm::mat4& matrix) {
        // The front quad is white and the back one red, two units apart in depth before scaling,
        // so the green channel tells which of them is seen.
        NodePtr front = transformed(glm::translate(glm::mat4(1.0f), {0, 0, 1}), nodeWith(makeQuad(makeMaterial({1, 1, 1, 1}))));
        NodePtr back = transformed(glm::translate(glm::mat4(1.0f), {0, 0, -1}), nodeWith(makeQuad(makeMaterial({1, 0, 0, 1}))));
        return transformed(matrix, group({front, back}));
    };
    auto coverageOf = [](const Image& image) { return countIf(image, [](glm::u8vec4 p) { return !isBackground(p); }); };
    NodeRefPtr unit(box(glm::mat4(1.0f)));
    // The unit box goes through the same render path first, and its count of drawn pixels becomes
    // the measure for the scaled one.
    int unitCoverage = coverageOf(render(unit));
    EXPECT_GT(unitCoverage, 1000);
    NodeRefPtr root(box(glm::scale(glm::translate(glm::mat4(1.0f), c.offset), glm::vec3(c.scale))));
    Image image = render(root);
    int coverage = coverageOf(image);
    EXPECT_GT(coverage, 1000);
    // Allows a difference of one fiftieth: a unit coverage of 4000 pixels gives a margin of 80.
    EXPECT_NEAR(coverage, unitCoverage, unitCoverage / 50);
    // The front face hides the back one.
    glm::u8vec4 middle = image.at(48, 48);
    EXPECT_GT(middle.g, 150) << "the red back face shows through";
}

INSTANTIATE_TEST_SUITE_P(RenderImage, ModelSizes, ::testing::ValuesIn(sizeCases), rowName<SizeCase>);

TEST_F(RenderImage, GpuResourcesFollowTheSceneShown)
{
    std::vector<UInt8> png = encodePng(2, 2, checkerTexels);
    MaterialPtr textured = makeMaterial({1, 1, 1, 1});
    textured->diffuseTexture.data = png;
    // Held by RefPtr so that the reference counts can still be read after the renderer has let go.
    RefPtr<GeometryPtr> first(makeQuad(textured)), second(makeQuad(makeMaterial({1, 0, 0, 1})));
    NodeRefPtr a(group({nodeWith(first.get()), nodeWith(second.get())}));
    // One reference is the test's own and the other that of the node whose core it is.
    EXPECT_EQ(first->getRefCount(), 2);
    render(a);
    Renderer* renderer = manager->getRenderer();
    EXPECT_EQ(renderer->getResidentMeshCount(), 2u);
    EXPECT_EQ(renderer->getResidentTextureCount(), 1u);
    // While the renderer has buffers for a geometry it keeps it alive.
    EXPECT_EQ(first->getRefCount(), 3);

    NodeRefPtr b(nodeWith(makeQuad(makeMaterial({0, 0, 1, 1}))));
    manager->setRoot(b);
    // The counts are read after a frame has been drawn with the new root, not straight after
    // setRoot().
    redraw();
    EXPECT_EQ(renderer->getResidentMeshCount(), 1u);
    EXPECT_EQ(renderer->getResidentTextureCount(), 0u);
    // Back to the test's reference and that of the node under a, which is still held. A count of 3
    // would mean that the renderer kept a geometry it no longer shows.
    EXPECT_EQ(first->getRefCount(), 2);

    manager->setRoot(NullFC);
    redraw();
    EXPECT_EQ(renderer->getResidentMeshCount(), 0u);
}

TEST_F(RenderImage, GeometryWithIndicesPastItsVerticesIsNotDrawn)
{
    GeometryPtr broken = makeQuad(makeMaterial({1, 0, 0, 1}));
    // With four vertices the highest valid index is 3. The first triangle is sound, yet the whole
    // image must stay background: one bad index keeps the entire geometry from being drawn, so the
    // GPU is not asked to fetch a vertex outside the buffer.
    broken->editIndices() = {0, 1, 2, 0, 2, 400};
    NodeRefPtr root(group({nodeWith(broken)}));
    Image image = render(root);
    EXPECT_EQ(countIf(image, [](glm::u8vec4 p) { return !isBackground(p); }), 0);
}
