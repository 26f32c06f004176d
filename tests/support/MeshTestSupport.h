#pragma once

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Traversal.h"
#include "ReadThrough.h"
#include "TempFolder.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

// Helpers the mesh format tests share: binary files built value by value,
// the geometries of a scene, and a folder of a test's own.
namespace meshtest {

class Bytes {
public:
    explicit Bytes(bool bigEndian = false) : _big(bigEndian) {}

    template <class T>
    Bytes& put(T value)
    {
        static_assert(std::is_arithmetic_v<T>);
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        if (_big != (std::endian::native == std::endian::big))
            for (size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(raw[i], raw[sizeof(T) - 1 - i]);
        _data.append(raw, sizeof(T));
        return *this;
    }

    Bytes& text(const std::string& text)
    {
        _data += text;
        return *this;
    }

    const std::string& str() const { return _data; }

private:
    bool _big;
    std::string _data;
};

struct Placed {
    osg::NodePtr node;
    const osg::Geometry* geometry;
    glm::mat4 toWorld;
};

inline std::vector<Placed> geometriesOf(const osg::NodePtr& root)
{
    std::vector<Placed> out;
    osg::traverseWithMatrix(root, [&](const osg::NodePtr& node, const glm::mat4& toWorld) {
        osg::GeometryPtr geometry = osg::GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull())
            out.push_back({node, geometry.getCPtr(), toWorld});
    });
    return out;
}

using TempFolder = testsupport::TempFolder;

inline std::string readBytes(const std::filesystem::path& file) { return testsupport::readFileBytes(file); }

// A 1x1 opaque red PNG.
inline std::vector<unsigned char> tinyPng()
{
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
            0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
            0x00, 0x03, 0x01, 0x01, 0x00, 0xC9, 0xFE, 0x92, 0xEF, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
            0x44, 0xAE, 0x42, 0x60, 0x82};
}

}  // namespace meshtest

#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Transform.h"

#include <glm/gtc/matrix_transform.hpp>

namespace meshtest {

// The scene the writers' round trips start from: a transformed, coloured,
// textured quad with normals, a blue triangle coloured by its material only
// and, unless triangles only are wanted, a polyline. Positions are chosen so
// that every vertex of the scene is somewhere else in the world.
struct RoundTripScene {
    osg::NodeRefPtr root;
    glm::mat4 quadToWorld;
    std::vector<glm::vec4> quadColors{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 0.5f}};
    glm::vec4 triangleColor{0, 0, 1, 1};

    explicit RoundTripScene(bool withLines)
    {
        root = osg::NodeRefPtr(osg::Node::create());
        root->setCore(osg::GroupBase::create());

        osg::NodePtr transformNode = osg::Node::create();
        osg::TransformPtr transform = osg::Transform::create();
        quadToWorld = glm::translate(glm::mat4(1.0f), glm::vec3(10, 0, 0)) *
                      glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(1, 0, 0)) *
                      glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
        transform->setMatrix(quadToWorld);
        transformNode->setCore(transform);
        root->addChild(transformNode);

        osg::GeometryPtr quad = osg::Geometry::create();
        quad->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        quad->editNormals().assign(4, glm::vec3(0, 0, 1));
        quad->editColors() = quadColors;
        quad->editTexCoords() = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        quad->editIndices() = {0, 1, 2, 0, 2, 3};
        osg::MaterialPtr textured = osg::Material::create();
        textured->diffuseTexture.data = tinyPng();
        textured->diffuseTexture.mimeType = "image/png";
        quad->setMaterial(textured);
        osg::NodePtr quadNode = osg::Node::create();
        quadNode->setCore(quad);
        transformNode->addChild(quadNode);

        osg::GeometryPtr triangle = osg::Geometry::create();
        triangle->editPositions() = {{-1, -1, -1}, {-2, -1, -1}, {-1, -3, -1}};
        triangle->editNormals().assign(3, glm::vec3(0, 0, -1));
        osg::MaterialPtr blue = osg::Material::create();
        blue->diffuse = triangleColor;
        triangle->setMaterial(blue);
        osg::NodePtr triangleNode = osg::Node::create();
        triangleNode->setCore(triangle);
        root->addChild(triangleNode);

        if (withLines) {
            osg::GeometryPtr lines = osg::Geometry::create();
            lines->setType(osg::PrimitiveType::Lines);
            lines->editPositions() = {{5, 5, 5}, {6, 5, 5}, {6, 7, 5}};
            lines->editIndices() = {0, 1, 1, 2};
            osg::NodePtr linesNode = osg::Node::create();
            linesNode->setCore(lines);
            root->addChild(linesNode);
        }
    }

    glm::vec3 quadCorner(size_t i) const
    {
        static const glm::vec3 corners[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        return glm::vec3(quadToWorld * glm::vec4(corners[i], 1.0f));
    }
};

// The vertex of the scene's geometries nearest to a world position, with the
// geometry it belongs to.
struct FoundVertex {
    const osg::Geometry* geometry = nullptr;
    size_t index = 0;
    float distance = 1e30f;
};

inline FoundVertex findVertex(const osg::NodePtr& root, const glm::vec3& world, osg::PrimitiveType type)
{
    FoundVertex best;
    for (const Placed& p : geometriesOf(root)) {
        if (p.geometry->getType() != type)
            continue;
        const auto& positions = p.geometry->getPositions();
        for (size_t i = 0; i < positions.size(); ++i) {
            float d = glm::length(glm::vec3(p.toWorld * glm::vec4(positions[i], 1.0f)) - world);
            if (d < best.distance)
                best = {p.geometry, i, d};
        }
    }
    return best;
}

}  // namespace meshtest

#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneFileHandler.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#endif

#include <gtest/gtest.h>

namespace meshtest {

#if SCENE_WITH_ASSIMP
// Reads a model with our reader and with Assimp's and expects the same
// triangle count and world bounding box.
inline void expectSameAsAssimp(const std::filesystem::path& file, osg::ReadFunction read)
{
    SCOPED_TRACE(file.string());
    osg::ReadProgress progress(nullptr, false);
    osg::NodeRefPtr ours = testsupport::readThrough(read, file, progress);
    osg::NodeRefPtr theirs(osg::readWithAssimp(file, progress));
    osg::SceneStatistics a = osg::computeSceneStatistics(ours), b = osg::computeSceneStatistics(theirs);
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_EQ(a.points, b.points);
    for (int k = 0; k < 3; ++k) {
        float tolerance = 1e-5f * std::max(1.0f, glm::length(b.bounds.max - b.bounds.min));
        EXPECT_NEAR(a.bounds.min[k], b.bounds.min[k], tolerance) << "min " << k;
        EXPECT_NEAR(a.bounds.max[k], b.bounds.max[k], tolerance) << "max " << k;
    }
}

// Assimp's reader is the independent judge of what a writer wrote: the
// same triangles in the same place as the scene written.
inline void expectAssimpReadsAs(const std::filesystem::path& file, const osg::NodePtr& written)
{
    osg::ReadProgress progress(nullptr, false);
    osg::NodeRefPtr read(osg::readWithAssimp(file, progress));
    osg::SceneStatistics before = osg::computeSceneStatistics(written);
    osg::SceneStatistics after = osg::computeSceneStatistics(read);
    EXPECT_EQ(after.triangles, before.triangles);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(after.bounds.min[k], before.bounds.min[k], 1e-5f) << "min " << k;
        EXPECT_NEAR(after.bounds.max[k], before.bounds.max[k], 1e-5f) << "max " << k;
    }
}
#endif

}  // namespace meshtest

namespace meshtest {

// Runs read, which must throw Error with exactly message.
template <class Error, class Read>
void expectError(Read&& read, const std::string& message)
{
    try {
        read();
        ADD_FAILURE() << "read without an error";
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), message);
    }
}

inline void expectSameBounds(const osg::BoxVolume& a, const osg::BoxVolume& b, float tolerance = 1e-5f)
{
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(a.min[k], b.min[k], tolerance) << "min " << k;
        EXPECT_NEAR(a.max[k], b.max[k], tolerance) << "max " << k;
    }
}

// What a writer that keeps vertex colours and texture coordinates gives back
// of a RoundTripScene: the primitives, the bounds, each quad corner's colour
// (to within colourTolerance) and texture coordinates, the blue triangle's
// colour and the polyline. eachQuadCorner checks what one format adds.
inline void expectRoundTripSceneBack(const osg::NodePtr& read, const RoundTripScene& scene, float colourTolerance,
                                     const std::function<void(const FoundVertex&)>& eachQuadCorner = {})
{
    osg::SceneStatistics before = osg::computeSceneStatistics(scene.root);
    osg::SceneStatistics after = osg::computeSceneStatistics(read);
    EXPECT_EQ(after.triangles, before.triangles);
    EXPECT_EQ(after.lines, before.lines);
    expectSameBounds(after.bounds, before.bounds);
    const std::vector<glm::vec2> texCoords{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("quad corner " + std::to_string(i));
        FoundVertex v = findVertex(read, scene.quadCorner(i), osg::PrimitiveType::Triangles);
        ASSERT_LT(v.distance, 1e-5f);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(v.geometry->getColors()[v.index][k], scene.quadColors[i][k], colourTolerance);
        EXPECT_EQ(v.geometry->getTexCoords()[v.index], texCoords[i]);
        if (eachQuadCorner)
            eachQuadCorner(v);
    }
    FoundVertex blue = findVertex(read, {-2, -1, -1}, osg::PrimitiveType::Triangles);
    ASSERT_LT(blue.distance, 1e-6f);
    EXPECT_EQ(blue.geometry->getColors()[blue.index], scene.triangleColor);
    EXPECT_LT(findVertex(read, {6, 7, 5}, osg::PrimitiveType::Lines).distance, 1e-6f);
}

// Points beside the round-trip scene's triangles and lines, written to file
// and read back: the points come back as points, the rest as it was.
inline void expectPointsBesideTrianglesComeBack(const std::filesystem::path& file)
{
    RoundTripScene scene(true);
    osg::GeometryPtr points = osg::Geometry::create();
    points->setType(osg::PrimitiveType::Points);
    points->editPositions() = {{20, 0, 0}, {21, 0, 0}};
    osg::NodePtr node = osg::Node::create();
    node->setCore(points);
    scene.root->addChild(node);
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()))
        << osg::SceneFileHandler::the().getLastError();
    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull()) << osg::SceneFileHandler::the().getLastError();
    osg::SceneStatistics before = osg::computeSceneStatistics(scene.root), after = osg::computeSceneStatistics(read);
    EXPECT_EQ(after.points, 2u);
    EXPECT_EQ(after.lines, before.lines);
    EXPECT_EQ(after.triangles, before.triangles);
    EXPECT_LT(findVertex(read, {21, 0, 0}, osg::PrimitiveType::Points).distance, 1e-6f);
}

}  // namespace meshtest
