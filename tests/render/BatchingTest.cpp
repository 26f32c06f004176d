#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/manager/SimpleSceneManager.h"
#include "scenegraph/render/OffscreenContext.h"
#include "scenegraph/render/Renderer.h"
#include "tests/render/ImageCompare.h"
#include "tests/support/SceneShapes.h"
#include "tests/support/TestImages.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace osg;

namespace {

constexpr int width = 320, height = 240;

constexpr auto nodeWith = &testsupport::nodeWithCore;

NodePtr placed(const glm::mat4& matrix, const NodeCorePtr& core)
{
    TransformPtr transform = Transform::create();
    transform->setMatrix(matrix);
    NodePtr node = nodeWith(transform);
    node->addChild(nodeWith(core));
    return node;
}

std::vector<UInt8> checkerPng()
{
    const std::vector<UInt8> texels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    return testsupport::encodePng(2, 2, 4, texels.data());
}

// A small closed box (12 triangles) with smooth-ish corner normals, or a
// box of its triangles without indices or normals.
GeometryPtr makeBox(bool normals, bool indexed)
{
    const glm::vec3 corners[8] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                  {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
    const UInt32 faces[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                              1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    GeometryPtr geometry = Geometry::create();
    if (indexed) {
        geometry->editPositions().assign(std::begin(corners), std::end(corners));
        geometry->editIndices().assign(std::begin(faces), std::end(faces));
        if (normals)
            for (const glm::vec3& c : corners)
                geometry->editNormals().push_back(glm::normalize(c));
    } else {
        for (UInt32 f : faces) {
            geometry->editPositions().push_back(corners[f]);
            if (normals)
                geometry->editNormals().push_back(glm::normalize(corners[f]));
        }
    }
    return geometry;
}

MaterialPtr randomMaterial(std::mt19937& random)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    MaterialPtr material = Material::create();
    material->diffuse = {unit(random), unit(random), unit(random), 1.0f};
    if (unit(random) < 0.3f) {
        material->specular = glm::vec3(unit(random));
        material->shininess = unit(random) < 0.2f ? 0.5f : 4.0f + 60.0f * unit(random);
    }
    if (unit(random) < 0.1f)
        material->emissive = glm::vec3(0.2f * unit(random), 0.0f, 0.1f);
    return material;
}

glm::mat4 randomPlace(std::mt19937& random, glm::vec3 at, float size)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    glm::mat4 m = glm::translate(glm::mat4(1.0f), at);
    m = glm::rotate(m, 6.28f * unit(random), glm::normalize(glm::vec3(unit(random), unit(random), 0.1f + unit(random))));
    // Some squashed and some mirrored: the normal matrix must follow both.
    glm::vec3 scale(size * (0.5f + unit(random)), size * (0.5f + unit(random)), size * (0.2f + unit(random)));
    if (unit(random) < 0.1f)
        scale.x = -scale.x;
    return glm::scale(m, scale);
}

// 10,000 boxes on a 100 x 100 lattice, each with a material of its own,
// touching and overlapping their neighbours so the depth test decides.
NodePtr tenThousandBoxes()
{
    std::mt19937 random(5);
    NodePtr root = nodeWith(GroupBase::create());
    for (int j = 0; j < 100; ++j)
        for (int i = 0; i < 100; ++i) {
            GeometryPtr box = makeBox(true, true);
            box->setMaterial(randomMaterial(random));
            root->addChild(placed(randomPlace(random, {i * 0.02f - 1.0f, j * 0.02f - 1.0f, 0.0f}, 0.016f), box));
        }
    return root;
}

// Meshes of every kind in one list: without normals or indices, with
// vertex colours, lines, points, one mesh shared by many places, a
// textured and a translucent mesh between them, and pairs of coplanar
// squares in different colours whose ties only the draw order settles.
NodePtr mixedMeshes()
{
    std::mt19937 random(9);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    NodePtr root = nodeWith(GroupBase::create());
    GeometryPtr shared = makeBox(true, true);
    shared->setMaterial(randomMaterial(random));
    MaterialPtr textured = Material::create();
    textured->diffuseTexture.data = checkerPng();
    MaterialPtr glass = Material::create();
    glass->diffuse = {0.2f, 0.4f, 1.0f, 1.0f};
    glass->opacity = 0.5f;
    for (int k = 0; k < 900; ++k) {
        glm::vec3 at(unit(random) * 2.0f - 1.0f, unit(random) * 2.0f - 1.0f, unit(random) * 0.4f - 0.2f);
        GeometryPtr geometry;
        switch ((k / 10) % 9) {
        case 0: geometry = makeBox(false, true); break;
        case 1: geometry = makeBox(true, false); break;
        case 2: {
            geometry = makeBox(true, true);
            for (int c = 0; c < 8; ++c)
                geometry->editColors().push_back({unit(random), unit(random), unit(random), 1.0f});
            break;
        }
        case 3: {
            geometry = Geometry::create();
            geometry->setType(PrimitiveType::Lines);
            geometry->editPositions() = {{-1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}};
            break;
        }
        case 4: {
            geometry = Geometry::create();
            geometry->setType(PrimitiveType::Points);
            geometry->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
            break;
        }
        case 5: {
            // Two squares in one plane, in turn red over green and green over red.
            for (int side = 0; side < 2; ++side) {
                GeometryPtr square = Geometry::create();
                square->editPositions() = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
                square->editNormals().assign(4, glm::vec3(0, 0, 1));
                square->editIndices() = {0, 1, 2, 0, 2, 3};
                MaterialPtr colour = Material::create();
                colour->diffuse = (side == k % 2) ? glm::vec4(1, 0, 0, 1) : glm::vec4(0, 1, 0, 1);
                square->setMaterial(colour);
                root->addChild(placed(glm::scale(glm::translate(glm::mat4(1.0f), at), glm::vec3(0.05f)), square));
            }
            continue;
        }
        case 6:
            root->addChild(placed(randomPlace(random, at, 0.03f), shared));
            continue;
        case 7: {
            geometry = makeBox(true, true);
            geometry->editTexCoords().assign(8, glm::vec2(0.25f, 0.75f));
            geometry->setMaterial(k % 2 ? textured : glass);
            root->addChild(placed(randomPlace(random, at, 0.04f), geometry));
            continue;
        }
        default: geometry = makeBox(true, true); break;
        }
        if (geometry->getMaterial().isNull())
            geometry->setMaterial(randomMaterial(random));
        root->addChild(placed(randomPlace(random, at, 0.03f), geometry));
    }
    return root;
}

class Batching : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context = std::make_unique<OffscreenContext>(width, height); }
    static void TearDownTestSuite() { context.reset(); }

    void TearDown() override
    {
        context->makeCurrent();
        manager.reset();
    }

    // A frame after a turn of the camera, so the meshes are seen from an
    // angle, drawn in batches or mesh by mesh.
    Image render(const NodePtr& root, bool batching)
    {
        manager = makeManager(root, batching);
        manager->mouseButtonPress(SimpleSceneManager::MouseLeft, 160, 120);
        manager->mouseMove(190, 95);
        manager->mouseButtonRelease(SimpleSceneManager::MouseLeft, 190, 95);
        return redraw();
    }

    static std::unique_ptr<SimpleSceneManager> makeManager(const NodePtr& root, bool batching)
    {
        auto made = std::make_unique<SimpleSceneManager>();
        made->setWindow(PassiveWindowBase::create());
        made->resize(width, height);
        // The scene is drawn whole: no lighter copy stands in for it.
        made->setInteractionBudget(size_t(1) << 40);
        made->prepare();
        made->getRenderer()->setBatching(batching);
        made->setRoot(root);
        made->showAll();
        return made;
    }

    Image redraw()
    {
        manager->redraw();
        return context->readPixels();
    }

    static size_t distinctColours(const Image& image)
    {
        std::vector<UInt32> colours;
        for (size_t i = 0; i < image.rgba.size(); i += 4)
            colours.push_back(UInt32(image.rgba[i]) << 16 | UInt32(image.rgba[i + 1]) << 8 | image.rgba[i + 2]);
        std::sort(colours.begin(), colours.end());
        return static_cast<size_t>(std::unique(colours.begin(), colours.end()) - colours.begin());
    }

    static inline std::unique_ptr<OffscreenContext> context;
    std::unique_ptr<SimpleSceneManager> manager;
};

struct SceneCase {
    const char* name;
    std::function<NodePtr()> make;
    size_t minBatched;  // meshes that must be drawn in batches
    size_t maxBatches;
};
void PrintTo(const SceneCase& c, std::ostream* out) { *out << c.name; }

class BatchedScenes : public Batching, public ::testing::WithParamInterface<SceneCase> {};

// The same pixels as the meshes drawn one by one, with far fewer calls.
TEST_P(BatchedScenes, DrawTheImageOfTheMeshesOneByOne)
{
    NodeRefPtr root(GetParam().make());
    Image single = render(root, false);
    EXPECT_EQ(manager->getRenderer()->getBatchCount(), 0u);
    Image batched = render(root, true);
    const Renderer& renderer = *manager->getRenderer();
    EXPECT_GE(renderer.getBatchedMeshCount(), GetParam().minBatched);
    EXPECT_LE(renderer.getBatchCount(), GetParam().maxBatches);
    // A picture of many meshes, not of the background alone.
    EXPECT_GT(distinctColours(single), 50u);
    EXPECT_EQ(differingPixels(single, batched), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenes, BatchedScenes,
                         ::testing::Values(SceneCase{"tenThousandBoxes", tenThousandBoxes, 10000, 1},
                                           // All but the textured and translucent meshes; runs end at
                                           // each change of kind and at each textured mesh.
                                           SceneCase{"mixedKinds", mixedMeshes, 900, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Edits between frames show as they do mesh by mesh: material values in
// place, a material turning translucent, new arrays, a moved transform
// (which sends no geometry again).
TEST_F(Batching, EditsShowInTheNextFrameAsOneByOne)
{
    std::mt19937 random(3);
    NodeRefPtr root(nodeWith(GroupBase::create()));
    std::vector<GeometryPtr> boxes;
    std::vector<TransformPtr> places;
    for (int k = 0; k < 64; ++k) {
        GeometryPtr box = makeBox(true, true);
        box->setMaterial(randomMaterial(random));
        NodePtr node = placed(randomPlace(random, {(k % 8) * 0.25f - 1.0f, (k / 8) * 0.25f - 1.0f, 0.0f}, 0.1f), box);
        places.push_back(TransformPtr::dcast(node->getCore()));
        boxes.push_back(box);
        root->addChild(node);
    }
    using Edit = std::function<void()>;
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"colour", [&] { boxes[3]->getMaterial()->diffuse = {1, 1, 0, 1}; }},
        {"translucent", [&] { boxes[10]->getMaterial()->opacity = 0.4f; }},
        {"opaque again", [&] { boxes[10]->getMaterial()->opacity = 1.0f; }},
        {"texture", [&] {
             boxes[12]->editTexCoords().assign(8, glm::vec2(0.2f, 0.2f));
             boxes[12]->getMaterial()->diffuseTexture.data = checkerPng();
         }},
        {"arrays", [&] { boxes[20]->editPositions()[6] = {2.5f, 2.5f, 2.5f}; }},
        {"transform", [&] { places[30]->setMatrix(glm::translate(glm::mat4(1.0f), {0.2f, 0.1f, 0.3f})); }},
    };
    // Both managers see every edit; each frame is compared.
    auto batched = makeManager(root, true), single = makeManager(root, false);
    auto frame = [&](SimpleSceneManager& m) {
        m.redraw();
        return context->readPixels();
    };
    Image before = frame(*batched);
    EXPECT_EQ(differingPixels(before, frame(*single)), 0u);
    EXPECT_EQ(batched->getRenderer()->getBatchedMeshCount(), 64u);
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        size_t uploads = batched->getRenderer()->getUploadCount();
        edit();
        Image after = frame(*batched);
        EXPECT_GT(differingPixels(before, after), 0u);
        EXPECT_EQ(differingPixels(after, frame(*single)), 0u);
        if (std::string(name) == "transform" || std::string(name) == "colour") {
            EXPECT_EQ(batched->getRenderer()->getUploadCount(), uploads);
        }
        before = after;
    }
    batched.reset();
    single.reset();
}

}  // namespace
