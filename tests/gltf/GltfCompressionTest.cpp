#include "BoundsComparison.h"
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
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#endif

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <map>
#include <numeric>
#include <optional>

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

    // Coordinates without a texture: inside [0, 1] they are normalised,
    // beyond they stay floats; either way they survive.
    GeometryPtr decal = Geometry::create();
    decal->editPositions() = {{20, 0, 0}, {21, 0, 0}, {21, 1, 0}, {20, 1, 0}};
    decal->editTexCoords() = {{0, 0}, {1, 0}, {0.75f, 0.25f}, {0.125f, 1}};
    decal->editIndices() = {0, 1, 2, 0, 2, 3};
    NodePtr decalNode = Node::create();
    decalNode->setCore(decal);
    root->addChild(decalNode);

    GeometryPtr lines = Geometry::create();
    lines->setType(PrimitiveType::Lines);
    lines->editPositions() = {{0, 0, -3}, {0, 0, 4}, {1, 1, 1}};
    lines->editTexCoords() = {{-2.5f, 0}, {3, 1}, {0.5f, 7.25f}};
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

// The attributes of one vertex, its position in world space.
struct VertexSeen {
    glm::vec3 position{0.0f};
    std::optional<glm::vec3> normal;
    std::optional<glm::vec2> texCoord;
    std::optional<glm::vec4> color;
};

std::vector<VertexSeen> verticesOf(const NodePtr& root)
{
    std::vector<VertexSeen> out;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull())
            return;
        glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(toWorld)));
        for (size_t i = 0; i < geometry->getPositions().size(); ++i) {
            VertexSeen v;
            v.position = glm::vec3(toWorld * glm::vec4(geometry->getPositions()[i], 1.0f));
            if (i < geometry->getNormals().size())
                v.normal = glm::normalize(normalMatrix * geometry->getNormals()[i]);
            if (i < geometry->getTexCoords().size())
                v.texCoord = geometry->getTexCoords()[i];
            if (i < geometry->getColors().size())
                v.color = geometry->getColors()[i];
            out.push_back(v);
        }
    });
    return out;
}

// Every vertex of the source has one read back at its place (within the
// position tolerance) with its normal, texture coordinates and colour within
// what their quantization loses.
void expectVerticesKept(const NodePtr& source, const NodePtr& back, float positionTolerance, const std::string& what)
{
    std::vector<VertexSeen> theirs = verticesOf(back);
    size_t wrong = 0;
    std::string first;
    auto check = [&](bool good, const VertexSeen& v, const std::string& reason) {
        if (good)
            return;
        if (wrong++ == 0)
            first = reason + " at (" + std::to_string(v.position.x) + ", " + std::to_string(v.position.y) + ", " +
                    std::to_string(v.position.z) + ")";
    };
    for (const VertexSeen& v : verticesOf(source)) {
        const VertexSeen* nearest = nullptr;
        float best = 1e30f;
        for (const VertexSeen& w : theirs) {
            float d = glm::distance(v.position, w.position);
            if (d < best) {
                best = d;
                nearest = &w;
            }
        }
        if (!nearest || best > positionTolerance) {
            check(false, v, "no vertex read back");
            continue;
        }
        // Eight octahedral bits keep a direction to about a degree.
        if (v.normal)
            check(nearest->normal && glm::dot(*v.normal, *nearest->normal) > std::cos(glm::radians(1.5f)), v,
                  "the normal differs");
        if (v.texCoord)
            check(nearest->texCoord && glm::all(glm::lessThan(glm::abs(*nearest->texCoord - *v.texCoord),
                                                              glm::vec2(0.005f))),
                  v, "the texture coordinates differ");
        if (v.color)
            check(nearest->color && glm::all(glm::lessThan(glm::abs(*nearest->color - *v.color),
                                                           glm::vec4(0.6f / 255.0f))),
                  v, "the colour differs");
    }
    EXPECT_EQ(wrong, 0u) << what << ": " << first;
}

struct CompressionCase {
    const char* name;
    MeshCompression::Method method;
    bool fallback;
    const char* extension;   // glTF extension the file must name
    bool requiredByFile;     // listed in extensionsRequired
    bool assimpReads;        // Assimp 5.2 decodes Draco but not quantized attributes
};
void PrintTo(const CompressionCase& c, std::ostream* out) { *out << c.name; }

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
    // The texture is applied where it was: coordinates beyond [0, 1] survive,
    // and so do normals and colours.
    expectVerticesKept(scene, back, tolerance, c.name);

#if SCENE_WITH_ASSIMP
    if (c.assimpReads) {
        ReadProgress progress(nullptr, false);
        NodeRefPtr assimp(readWithAssimp(file, progress));
        ASSERT_FALSE(assimp.isNull());
        SceneStatistics theirs = computeSceneStatistics(assimp);
        EXPECT_EQ(theirs.triangles, before.triangles) << c.name;
        expectBoundsNear(theirs.bounds, before.bounds, tolerance, c.name + std::string(" through Assimp"));
    }
#endif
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

// Draco encodes a scene's meshes side by side: every mesh, one of them
// placed twice, comes back with its own triangles and box, in the scene's
// order, and the file is valid.
TEST(GltfCompression, DracoEncodesEveryMeshOfAScene)
{
    TempFolder folder;
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    std::vector<GeometryPtr> meshes;
    for (UInt32 m = 0; m < 5; ++m) {
        GeometryPtr grid = Geometry::create();
        const UInt32 side = 8 + 6 * m;
        for (UInt32 y = 0; y < side; ++y)
            for (UInt32 x = 0; x < side; ++x)
                grid->editPositions().push_back(gridPosition(x, y) + glm::vec3(10.0f * float(m), 0.0f, 0.0f));
        for (UInt32 y = 0; y + 1 < side; ++y)
            for (UInt32 x = 0; x + 1 < side; ++x) {
                UInt32 i = y * side + x;
                grid->editIndices().insert(grid->editIndices().end(), {i, i + 1, i + side, i + 1, i + side + 1, i + side});
            }
        meshes.push_back(grid);
    }
    meshes.push_back(meshes[1]);  // placed twice, encoded once
    for (const GeometryPtr& mesh : meshes) {
        NodePtr node = Node::create();
        node->setCore(mesh);
        root->addChild(node);
    }
    MeshCompression compression;
    compression.method = MeshCompression::Method::draco;
    SceneFileHandler& handler = SceneFileHandler::the();
    handler.setMeshCompression(compression);
    fs::path file = folder / "meshes.glb";
    bool written = handler.write(root, file.c_str());
    handler.setMeshCompression(MeshCompression());
    ASSERT_TRUE(written) << handler.getLastError();
    ValidatorResult validation = runValidator(file);
    ASSERT_NE(validation.status, 2) << validation.output;
    EXPECT_NE(validation.output.find("errors: 0"), std::string::npos) << validation.output;

    std::string error;
    NodeRefPtr back = readScene(file, error);
    ASSERT_FALSE(back.isNull()) << error;
    ASSERT_EQ(back->getNChildren(), meshes.size());
    for (UInt32 i = 0; i < back->getNChildren(); ++i) {
        SceneStatistics want = computeSceneStatistics(root->getChild(i)),
                        got = computeSceneStatistics(back->getChild(i));
        EXPECT_EQ(got.triangles, want.triangles) << "mesh " << i;
        float tolerance = glm::length(want.bounds.getSize()) / float(1 << compression.positionBits) * 2.0f;
        expectBoundsNear(got.bounds, want.bounds, tolerance, "mesh " + std::to_string(i));
    }
}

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

// A grid of side by side quads with whole-number corners, its quads in rows
// or visited in a scattered order, textured.
NodeRefPtr largeGrid(bool scattered, std::vector<unsigned char>& png)
{
    const UInt32 side = 270;  // 145,800 triangles: ordered in pieces, on threads
    GeometryPtr grid = Geometry::create();
    for (UInt32 y = 0; y <= side; ++y)
        for (UInt32 x = 0; x <= side; ++x) {
            grid->editPositions().emplace_back(float(x), float(y), float((x * y) % 3));
            grid->editNormals().push_back(glm::normalize(glm::vec3(float(x % 5) - 2.0f, float(y % 7) - 3.0f, 4.0f)));
            grid->editTexCoords().emplace_back(float(x) / side, float(y) / side);
        }
    UInt64 quads = UInt64(side) * side, step = scattered ? quads / 2 + 7919 : 1;
    while (std::gcd(step, quads) != 1)
        ++step;
    for (UInt64 n = 0, q = 0; n < quads; ++n, q = (q + step) % quads) {
        UInt32 x = UInt32(q % side), y = UInt32(q / side), i = y * (side + 1) + x;
        grid->editIndices().insert(grid->editIndices().end(),
                                   {i, i + 1, i + side + 2, i, i + side + 2, i + side + 1});
    }
    png = makePng(2);
    MaterialPtr painted = Material::create();
    painted->diffuseTexture.data.assign(png.begin(), png.end());
    painted->diffuseTexture.mimeType = "image/png";
    grid->setMaterial(painted);
    NodeRefPtr root(Node::create());
    root->setCore(grid);
    return root;
}

// Each triangle as its corners in world space rounded to whole numbers,
// starting from the smallest corner so that the winding is kept; sorted.
std::vector<std::array<std::array<long, 3>, 3>> triangleSet(const NodePtr& root)
{
    std::vector<std::array<std::array<long, 3>, 3>> out;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry->getType() != PrimitiveType::Triangles)
            return;
        for (size_t t = 0; t + 2 < geometry->getIndexCount(); t += 3) {
            std::array<std::array<long, 3>, 3> corners;
            for (size_t c = 0; c < 3; ++c) {
                glm::vec3 p = glm::vec3(toWorld * glm::vec4(geometry->getPositions()[geometry->getIndex(t + c)], 1.0f));
                corners[c] = {std::lround(p.x), std::lround(p.y), std::lround(p.z)};
            }
            std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
            out.push_back(corners);
        }
    });
    std::sort(out.begin(), out.end());
    return out;
}

// The first byte of every meshopt stream of a GLB, with the stream's mode.
std::vector<std::pair<std::string, int>> meshoptHeaders(const fs::path& glb)
{
    std::vector<unsigned char> bytes = readBytes(glb);
    UInt32 jsonLength = 0;
    std::memcpy(&jsonLength, bytes.data() + 12, 4);
    nlohmann::json json = nlohmann::json::parse(bytes.begin() + 20, bytes.begin() + 20 + jsonLength);
    size_t bin = 20 + jsonLength + 8;
    std::vector<std::pair<std::string, int>> out;
    for (const auto& view : json["bufferViews"])
        if (view.contains("extensions") && view["extensions"].contains("EXT_meshopt_compression")) {
            const auto& meshopt = view["extensions"]["EXT_meshopt_compression"];
            out.emplace_back(meshopt["mode"].get<std::string>(), bytes.at(bin + meshopt.value("byteOffset", size_t(0))));
        }
    return out;
}

// A mesh large enough to be ordered in pieces on several threads, once in
// rows and once scattered: every triangle comes back once with its winding,
// every stream starts as EXT_meshopt_compression says it must, and the
// scattered mesh is sorted into patches that compress about as well as rows.
TEST(GltfCompression, OrdersLargeMeshesInPiecesWithoutLosingTriangles)
{
    TempFolder folder;
    MeshCompression compression;
    compression.method = MeshCompression::Method::meshopt;
    compression.fallback = false;
    SceneFileHandler& handler = SceneFileHandler::the();
    std::map<bool, UInt64> sizes;
    for (bool scattered : {false, true}) {
        std::string name = scattered ? "scattered" : "rows";
        std::vector<unsigned char> png;
        NodeRefPtr scene = largeGrid(scattered, png);
        fs::path file = folder / (name + ".glb");
        handler.setMeshCompression(compression);
        bool written = handler.write(scene, file.c_str());
        handler.setMeshCompression(MeshCompression());
        ASSERT_TRUE(written) << handler.getLastError();
        sizes[scattered] = fs::file_size(file);
        std::string error;
        NodeRefPtr back = readScene(file, error);
        ASSERT_FALSE(back.isNull()) << error;
        EXPECT_TRUE(triangleSet(back) == triangleSet(scene)) << name;
        for (const auto& [mode, header] : meshoptHeaders(file)) {
            int expected = mode == "ATTRIBUTES" ? 0xA0 : mode == "TRIANGLES" ? 0xE1 : 0xD1;
            EXPECT_EQ(header, expected) << name << " " << mode;
        }
    }
    EXPECT_LT(double(sizes[true]), 1.1 * double(sizes[false]))
        << "scattered " << sizes[true] << " bytes, rows " << sizes[false];
}

// Rewrites a GLB of one primitive with the primitive's indices left out:
// our writer lists a point cloud's points; other writers give none.
void dropIndices(const fs::path& glb)
{
    std::vector<unsigned char> bytes = readBytes(glb);
    UInt32 jsonLength = 0;
    std::memcpy(&jsonLength, bytes.data() + 12, 4);
    nlohmann::json json = nlohmann::json::parse(bytes.begin() + 20, bytes.begin() + 20 + jsonLength);
    json["meshes"][0]["primitives"][0].erase("indices");
    std::string text = json.dump();
    text.resize((text.size() + 3) / 4 * 4, ' ');
    std::vector<unsigned char> out(bytes.begin(), bytes.begin() + 12);
    appendValues<UInt32>(out, {UInt32(text.size()), 0x4E4F534Au});
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), bytes.begin() + 20 + jsonLength, bytes.end());
    UInt32 total = UInt32(out.size());
    std::memcpy(out.data() + 8, &total, 4);
    writeBytes(glb, out);
}

// The streams of large meshes are decoded and turned into floats: a
// mesh's attributes each on its own thread beside its triangles, which
// take every thread; a point cloud's positions, read alone, on every
// thread piece by piece. The mesh read from them is, value for value, the
// one read from the same quantized data kept uncompressed beside them.
struct LargeStreamsCase {
    const char* name;
    bool points;
};
void PrintTo(const LargeStreamsCase& c, std::ostream* out) { *out << c.name; }

class LargeStreams : public ::testing::TestWithParam<LargeStreamsCase> {};

TEST_P(LargeStreams, DecodeToWhatTheirUncompressedDataHolds)
{
    TempFolder folder;
    std::vector<unsigned char> png;
    NodeRefPtr scene = largeGrid(true, png);
    if (GetParam().points) {
        Geometry& cloud = *geometriesOf(scene).front();
        cloud.setType(PrimitiveType::Points);
        cloud.editIndices().clear();
        cloud.editNormals().clear();
        cloud.editTexCoords().clear();
    }
    SceneFileHandler& handler = SceneFileHandler::the();
    std::map<bool, NodeRefPtr> back;
    for (bool fallback : {true, false}) {
        MeshCompression compression;
        compression.method = MeshCompression::Method::meshopt;
        compression.fallback = fallback;
        fs::path file = folder / (fallback ? "fallback.glb" : "compressed.glb");
        handler.setMeshCompression(compression);
        bool written = handler.write(scene, file.c_str());
        handler.setMeshCompression(MeshCompression());
        ASSERT_TRUE(written) << handler.getLastError();
        if (GetParam().points)
            dropIndices(file);
        std::string error;
        back[fallback] = readScene(file, error);
        ASSERT_FALSE(back[fallback].isNull()) << error;
    }
    std::vector<GeometryPtr> plain = geometriesOf(back[true]), decoded = geometriesOf(back[false]);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(decoded.size(), 1u);
    const Geometry &a = *plain.front(), &b = *decoded.front();
    EXPECT_TRUE(a.getPositions() == b.getPositions());
    EXPECT_TRUE(a.getNormals() == b.getNormals());
    EXPECT_TRUE(a.getTexCoords() == b.getTexCoords());
    // The triangle stream may turn a triangle's corners, never its winding.
    auto turnedToLeast = [](std::vector<UInt32> indices) {
        for (size_t t = 0; t + 2 < indices.size(); t += 3)
            std::rotate(indices.begin() + std::ptrdiff_t(t),
                        std::min_element(indices.begin() + std::ptrdiff_t(t), indices.begin() + std::ptrdiff_t(t + 3)),
                        indices.begin() + std::ptrdiff_t(t + 3));
        return indices;
    };
    EXPECT_TRUE(turnedToLeast(a.getIndices()) == turnedToLeast(b.getIndices()));
    EXPECT_EQ(b.getPositions().size(), geometriesOf(scene).front()->getPositions().size());
    EXPECT_EQ(b.getType(), GetParam().points ? PrimitiveType::Points : PrimitiveType::Triangles);
    EXPECT_EQ(b.getNormals().empty(), GetParam().points);
    EXPECT_EQ(b.getTexCoords().empty(), GetParam().points);
}

INSTANTIATE_TEST_SUITE_P(GltfCompression, LargeStreams,
                         ::testing::Values(LargeStreamsCase{"mesh", false}, LargeStreamsCase{"point_cloud", true}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string boxText(const BoxVolume& box)
{
    std::ostringstream out;
    out << "(" << box.min.x << " " << box.min.y << " " << box.min.z << ")-(" << box.max.x << " " << box.max.y << " "
        << box.max.z << ")";
    return out.str();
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

// Every model of the test models that gltfpack packs, packed plain, with
// meshopt (-c) and with meshopt and its filters (-cc), reads; the compressed
// files hold the triangles and the box of the plain one. Each model's folder
// is copied beside the output first, so the textures gltfpack refers to lie
// inside the output's folder, where the reader looks for them.
TEST(GltfCompression, ReadsEveryGlbGltfpackWritesFromTheTestModels)
{
    if (!haveGltfpack())
        GTEST_SKIP() << "gltfpack is not installed (scripts/install-deps.sh --bench installs it)";
    const fs::path models = ASSIMP_MODELS_DIR;
    if (!fs::is_directory(models))
        GTEST_SKIP() << "assimp-testmodels is not installed at " << models;
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(models)) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
        if (entry.is_regular_file() && (extension == ".gltf" || extension == ".glb" || extension == ".obj"))
            inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    TempFolder folder;
    std::map<fs::path, fs::path> copies;  // a model's folder, and where it was copied
    size_t accepted = 0, read = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const fs::path& input = inputs[i];
        std::string name = fs::relative(input, models).string();
        fs::path& copy = copies[input.parent_path()];
        if (copy.empty()) {
            copy = folder / std::to_string(copies.size());
            fs::copy(input.parent_path(), copy, fs::copy_options::recursive);
        }
        std::optional<SceneStatistics> plain;
        for (const char* flags : {"", "-c", "-cc"}) {
            fs::path packed = copy / ("packed" + std::to_string(i) + flags + ".glb");
            std::string command = "gltfpack -i '" + (copy / input.filename()).string() + "' -o '" +
                                  packed.string() + "' " + flags + " >/dev/null 2>&1";
            // gltfpack refuses what it cannot read (glTF 1.0, damaged files) whatever the flags.
            if (std::system(command.c_str()) != 0)
                break;
            ++accepted;
            std::string what = name + " " + flags, error;
            NodeRefPtr back = readScene(packed, error);
            EXPECT_FALSE(back.isNull()) << what << ": " << error;
            if (back.isNull())
                continue;
            ++read;
            SceneStatistics got = computeSceneStatistics(back);
            if (!plain) {
                plain = got;
                continue;
            }
            EXPECT_EQ(got.triangles, plain->triangles) << what;
            EXPECT_TRUE(testsupport::sameBounds(plain->bounds, got.bounds))
                << what << ": " << boxText(got.bounds) << ", plain " << boxText(plain->bounds);
        }
    }
    std::cout << inputs.size() << " test models tried, " << accepted << " files written by gltfpack, " << read
              << " read\n";
    EXPECT_GT(accepted, inputs.size());  // most models pack, each in three ways
    EXPECT_EQ(read, accepted);
}

}  // namespace
