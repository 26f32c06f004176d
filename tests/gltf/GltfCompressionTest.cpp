#include "GltfTestSupport.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/MeshCompression.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/assimp/AssimpReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace osg;
using namespace gltftest;
namespace fs = std::filesystem;

namespace {

glm::vec3 gridPosition(UInt32 x, UInt32 y)
{
    return {float(x) * 0.25f - 3.0f, float(y) * 0.1f + 1.0f, 0.3f * std::sin(float(x) * 0.7f) * std::cos(float(y) * 0.4f)};
}

// A bumpy textured grid whose texture coordinates run past [0, 1] (so they
// need the texture transform when quantized), with normals and colours, plus
// lines and points: every attribute and mode the compressors handle.
NodeRefPtr compressibleScene(std::vector<unsigned char>& png)
{
    png = makePng(4);
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    GeometryPtr grid = Geometry::create();
    const UInt32 side = 40;
    for (UInt32 y = 0; y < side; ++y)
        for (UInt32 x = 0; x < side; ++x) {
            glm::vec3 p = gridPosition(x, y);
            float z = p.z;
            grid->editPositions().push_back(p);
            grid->editNormals().emplace_back(glm::normalize(glm::vec3(z, 0.2f, 1.0f)));
            grid->editTexCoords().emplace_back(float(x) / 10.0f - 0.5f, float(y) / 20.0f);
            grid->editColors().emplace_back(float(x) / side, float(y) / side, 0.5f, 1.0f);
        }
    for (UInt32 y = 0; y + 1 < side; ++y)
        for (UInt32 x = 0; x + 1 < side; ++x) {
            UInt32 i = y * side + x;
            grid->editIndices().insert(grid->editIndices().end(), {i, i + 1, i + side, i + 1, i + side + 1, i + side});
        }
    MaterialPtr painted = Material::create();
    painted->name = "painted";
    painted->diffuse = glm::vec4(0.5f, 0.7f, 0.9f, 1.0f);
    painted->diffuseTexture.data.assign(png.begin(), png.end());
    painted->diffuseTexture.mimeType = "image/png";
    grid->setMaterial(painted);
    NodePtr gridNode = Node::create();
    gridNode->setCore(grid);
    root->addChild(gridNode);

    GeometryPtr lines = Geometry::create();
    lines->setType(PrimitiveType::Lines);
    lines->editPositions() = {{0, 0, -3}, {0, 0, 4}, {1, 1, 1}};
    lines->editIndices() = {0, 1, 1, 2};
    NodePtr linesNode = Node::create();
    linesNode->setCore(lines);
    root->addChild(linesNode);

    GeometryPtr points = Geometry::create();
    points->setType(PrimitiveType::Points);
    points->editPositions() = {{-1, -2, 0}, {3, 3, 3}, {0, 0, 0}};
    NodePtr pointsNode = Node::create();
    pointsNode->setCore(points);
    root->addChild(pointsNode);
    return root;
}

std::string fileText(const fs::path& file)
{
    std::vector<unsigned char> bytes = readBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

void expectBoundsNear(const BoxVolume& a, const BoxVolume& b, float tolerance, const std::string& what)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(a.min[i], b.min[i], tolerance) << what << " axis " << i;
        EXPECT_NEAR(a.max[i], b.max[i], tolerance) << what << " axis " << i;
    }
}

const TextureImage* firstTexture(const NodePtr& root)
{
    const TextureImage* found = nullptr;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!found && !geometry.isNull() && !geometry->getMaterial().isNull() &&
            !geometry->getMaterial()->diffuseTexture.isEmpty())
            found = &geometry->getMaterial()->diffuseTexture;
    });
    return found;
}

// The texture coordinate of the grid vertex nearest to position, in world space.
glm::vec2 texCoordNear(const NodePtr& root, glm::vec3 position)
{
    glm::vec2 best(0.0f);
    float bestDistance = 1e30f;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry->getTexCoords().empty())
            return;
        for (size_t i = 0; i < geometry->getPositions().size(); ++i) {
            float d = glm::length(glm::vec3(toWorld * glm::vec4(geometry->getPositions()[i], 1.0f)) - position);
            if (d < bestDistance) {
                bestDistance = d;
                best = geometry->getTexCoords()[i];
            }
        }
    });
    return best;
}

struct CompressionCase {
    const char* name;
    MeshCompression::Method method;
    bool fallback;
    const char* extension;   // glTF extension the file must name
    bool requiredByFile;     // listed in extensionsRequired
    bool assimpReads;        // Assimp 5.2 decodes Draco but not quantized attributes
};

class GltfCompression : public ::testing::TestWithParam<std::tuple<CompressionCase, const char*>> {};

// Each compressed output is valid, reads back through our reader (and Assimp
// where it can) with the same primitives, the bounds within the
// quantization error, the material and its texture.
TEST_P(GltfCompression, WritesValidFilesThatReadBackWithinTheQuantizationError)
{
    const auto& [c, format] = GetParam();
    TempFolder folder;
    std::vector<unsigned char> png;
    NodeRefPtr scene = compressibleScene(png);
    MeshCompression compression;
    compression.method = c.method;
    compression.fallback = c.fallback;
    SceneFileHandler& handler = SceneFileHandler::the();
    handler.setMeshCompression(compression);
    fs::path file = folder / (std::string("out.") + format);
    bool written = handler.write(scene, file.c_str());
    handler.setMeshCompression(MeshCompression());
    ASSERT_TRUE(written) << handler.getLastError();

    ValidatorResult validation = runValidator(file);
    ASSERT_NE(validation.status, 2) << validation.output;
    EXPECT_EQ(validation.status, 0) << validation.output;
    EXPECT_NE(validation.output.find("errors: 0"), std::string::npos) << validation.output;

    std::string text = fileText(file);
    EXPECT_NE(text.find(c.extension), std::string::npos) << c.name;
    size_t required = text.find("extensionsRequired");
    bool listed = required != std::string::npos && text.find(c.extension, required) < text.find(']', required);
    EXPECT_EQ(listed, c.requiredByFile) << c.name;

    std::string error;
    NodeRefPtr back = readScene(file, error);
    ASSERT_FALSE(back.isNull()) << error;
    SceneStatistics before = computeSceneStatistics(scene), after = computeSceneStatistics(back);
    EXPECT_EQ(after.triangles, before.triangles) << c.name;
    EXPECT_EQ(after.lines, before.lines) << c.name;
    EXPECT_EQ(after.points, before.points) << c.name;
    float extent = glm::length(before.bounds.getSize());
    float tolerance = extent / float(1 << compression.positionBits) * 2.0f;
    expectBoundsNear(after.bounds, before.bounds, tolerance, c.name);
    const TextureImage* texture = firstTexture(back);
    ASSERT_NE(texture, nullptr) << c.name;
    // The texture is applied where it was: coordinates beyond [0, 1] survive.
    glm::vec2 uv = texCoordNear(back, gridPosition(39, 39));
    EXPECT_NEAR(uv.x, 39.0f / 10.0f - 0.5f, 0.01f) << c.name;
    EXPECT_NEAR(uv.y, 39.0f / 20.0f, 0.01f) << c.name;

    if (c.assimpReads) {
        ReadProgress progress(nullptr, false);
        NodeRefPtr assimp(readWithAssimp(file, progress));
        ASSERT_FALSE(assimp.isNull());
        SceneStatistics theirs = computeSceneStatistics(assimp);
        EXPECT_EQ(theirs.triangles, before.triangles) << c.name;
        expectBoundsNear(theirs.bounds, before.bounds, tolerance, c.name + std::string(" through Assimp"));
    }
}

const CompressionCase compressionCases[] = {
    {"meshopt", MeshCompression::Method::meshopt, true, "EXT_meshopt_compression", false, false},
    {"meshopt_without_fallback", MeshCompression::Method::meshopt, false, "EXT_meshopt_compression", true, false},
    {"draco", MeshCompression::Method::draco, true, "KHR_draco_mesh_compression", true, true},
};

INSTANTIATE_TEST_SUITE_P(Methods, GltfCompression,
                         ::testing::Combine(::testing::ValuesIn(compressionCases), ::testing::Values("gltf", "glb")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// Compression is the writer's choice for glTF only; other formats refuse it
// rather than write something uncompressed while claiming otherwise.
TEST(GltfCompressionRequest, IsRefusedByFormatsThatCannotCompress)
{
    TempFolder folder;
    std::vector<unsigned char> png;
    NodeRefPtr scene = compressibleScene(png);
    fs::path file = folder / "out.obj";
    SceneFileHandler& handler = SceneFileHandler::the();
    EXPECT_FALSE(handler.write(scene, file.c_str(), true));
    EXPECT_EQ(handler.getLastError(), "Cannot write \"" + file.string() + "\": the writer for \".obj\" cannot compress meshes.");
    EXPECT_FALSE(fs::exists(file));
    // The plain request on glTF compresses with meshopt.
    fs::path glb = folder / "out.glb";
    ASSERT_TRUE(handler.write(scene, glb.c_str(), true)) << handler.getLastError();
    EXPECT_NE(fileText(glb).find("EXT_meshopt_compression"), std::string::npos);
}

bool haveGltfpack() { return std::system("command -v gltfpack >/dev/null 2>&1") == 0; }

// Files gltfpack writes (quantized, meshopt, meshopt with filters) from a
// model of ours read with the triangles and bounds of that model.
TEST(GltfCompression, ReadsWhatGltfpackWrites)
{
    if (!haveGltfpack())
        GTEST_SKIP() << "gltfpack is not installed (scripts/install-deps.sh --bench installs it)";
    TempFolder folder;
    std::vector<unsigned char> png;
    NodeRefPtr scene = compressibleScene(png);
    fs::path source = folder / "source.glb";
    ASSERT_TRUE(SceneFileHandler::the().write(scene, source.c_str())) << SceneFileHandler::the().getLastError();
    SceneStatistics expected = computeSceneStatistics(scene);
    const struct {
        const char* name;
        const char* flags;
        const char* extension;
    } cases[] = {
        {"quantized", "", "KHR_mesh_quantization"},
        {"meshopt", "-c", "EXT_meshopt_compression"},
        {"meshopt with filters", "-cc", "EXT_meshopt_compression"},
    };
    for (const auto& c : cases) {
        fs::path packed = folder / (std::string(c.name) + ".glb");
        std::string command = "gltfpack -i '" + source.string() + "' -o '" + packed.string() + "' " + c.flags +
                              " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_NE(fileText(packed).find(c.extension), std::string::npos) << c.name;
        std::string error;
        NodeRefPtr back = readScene(packed, error);
        ASSERT_FALSE(back.isNull()) << c.name << ": " << error;
        SceneStatistics got = computeSceneStatistics(back);
        EXPECT_EQ(got.triangles, expected.triangles) << c.name;
        EXPECT_EQ(got.lines, expected.lines) << c.name;
        expectBoundsNear(got.bounds, expected.bounds, glm::length(expected.bounds.getSize()) * 1e-3f, c.name);
        EXPECT_NE(firstTexture(back), nullptr) << c.name;
    }
}

}  // namespace
