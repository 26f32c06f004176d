// The scene stream between the Assimp worker and its caller: what goes in
// comes out, and bytes that are not a whole stream are refused, never
// trusted.

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/assimp/SceneStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace osg;

namespace {

// Two nodes share one geometry; a transform, a named material with an
// embedded texture, every vertex attribute, and a point cloud without indices.
NodePtr sampleScene()
{
    // The root ends up with three children in this order: the transform node, a triangle node, the
    // point cloud. The tests read them back by those positions, and layoutOf relies on the
    // material, the geometries and the array sizes set here, so a change to this scene has to be
    // carried into both.
    NodeRefPtr root(Node::create());
    root->setName("root");
    root->setCore(GroupBase::create());
    MaterialPtr material = Material::create();
    material->name = "painted";
    material->diffuse = {0.1f, 0.2f, 0.3f, 0.4f};
    material->shininess = 12.0f;
    material->doubleSided = true;
    material->diffuseTexture.data = {1, 2, 3};
    material->diffuseTexture.mimeType = "image/png";
    GeometryPtr triangle = Geometry::create();
    triangle->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    triangle->editNormals() = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    triangle->editColors() = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    triangle->editTexCoords() = {{0, 0}, {1, 0}, {0, 1}};
    triangle->editIndices() = {0, 1, 2};
    triangle->setMaterial(material);
    TransformPtr move = Transform::create();
    move->setMatrix(glm::mat4(2.0f));
    NodePtr moved = Node::create();
    moved->setName("moved");
    moved->setCore(move);
    root->addChild(moved);
    // The root comes first and already holds the moved node, so its triangle becomes child 1,
    // while the other triangle node becomes child 0 of the moved node. Both get the same core
    // rather than a copy.
    for (NodePtr parent : {root.get(), moved}) {
        NodePtr child = Node::create();
        child->setName("triangle");
        child->setCore(triangle);
        parent->addChild(child);
    }
    GeometryPtr points = Geometry::create();
    points->setType(PrimitiveType::Points);
    points->editPositions() = {{5, 5, 5}};
    NodePtr cloud = Node::create();
    cloud->setCore(points);
    root->addChild(cloud);
    // The caller has to take hold of the returned root; the tests here wrap it in a NodeRefPtr at
    // once.
    return root.release();
}

class SceneStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() { osgInit(0, nullptr); }
};

TEST_F(SceneStream, WhatGoesInComesOut)
{
    NodeRefPtr scene(sampleScene());
    std::vector<UInt8> bytes = encodeSceneStream(scene);
    NodeRefPtr back(decodeSceneStream(bytes));
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back->getName(), "root");
    ASSERT_EQ(back->getNChildren(), 3u);
    NodePtr moved = back->getChild(0);
    EXPECT_EQ(moved->getName(), "moved");
    TransformPtr move = TransformPtr::dcast(moved->getCore());
    ASSERT_FALSE(move.isNull());
    EXPECT_EQ(move->getMatrix(), glm::mat4(2.0f));
    GeometryPtr first = GeometryPtr::dcast(back->getChild(1)->getCore());
    GeometryPtr second = GeometryPtr::dcast(moved->getChild(0)->getCore());
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first, second) << "a shared geometry stays shared";
    EXPECT_EQ(first->getPositions(), GeometryPtr::dcast(scene->getChild(1)->getCore())->getPositions());
    EXPECT_EQ(first->getColors().size(), 3u);
    EXPECT_EQ(first->getTexCoords()[2], glm::vec2(0, 1));
    EXPECT_EQ(first->getIndices(), (std::vector<UInt32>{0, 1, 2}));
    MaterialPtr material = first->getMaterial();
    ASSERT_FALSE(material.isNull());
    EXPECT_EQ(material->name, "painted");
    EXPECT_EQ(material->diffuse, glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));
    EXPECT_EQ(material->shininess, 12.0f);
    EXPECT_TRUE(material->doubleSided);
    EXPECT_EQ(material->diffuseTexture.data, (std::vector<UInt8>{1, 2, 3}));
    EXPECT_EQ(material->diffuseTexture.mimeType, "image/png");
    GeometryPtr cloud = GeometryPtr::dcast(back->getChild(2)->getCore());
    ASSERT_FALSE(cloud.isNull());
    EXPECT_EQ(cloud->getType(), PrimitiveType::Points);
    EXPECT_TRUE(cloud->getIndices().empty());
    // Comparing the bytes also covers what no line above checks, such as the normals.
    EXPECT_EQ(encodeSceneStream(back), bytes) << "a second trip changes nothing";
}

// Built from the leaf up, which attaches each node to a parent that has
// none yet: top down, every attachment walks the ancestors.
TEST_F(SceneStream, ADeepTreeCrossesWhole)
{
    // Deep enough to show the attachment order; not so deep that the
    // destructor's recursion exhausts a sanitizer build's stack.
    constexpr int depth = 10000;
    NodeRefPtr top(Node::create());
    // Each round puts a new parent above the current top, so 10000 rounds give 10001 nodes joined
    // by 10000 links. The old top is attached before the handle moves on, because from then on its
    // parent is what keeps it.
    for (int i = 0; i < depth; ++i) {
        NodeRefPtr parent(Node::create());
        parent->addChild(top.get());
        top = parent;
    }
    NodeRefPtr back(decodeSceneStream(encodeSceneStream(top)));
    int levels = 0;
    // Goes down one link at a time and stops at the leaf, which has no child, so links are
    // counted, not nodes.
    for (NodePtr node = back.get(); node->getNChildren() == 1; node = node->getChild(0))
        ++levels;
    EXPECT_EQ(levels, depth);
}

TEST_F(SceneStream, IndicesPastTheVerticesAreRefusedBeforeSending)
{
    NodeRefPtr root(Node::create());
    GeometryPtr broken = Geometry::create();
    broken->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // With three vertices the valid indices are 0 to 2, so 7 is the one bad entry. The encoder
    // itself must throw, and with a different exception type from the one expected of the decoder.
    broken->editIndices() = {0, 1, 7};
    root->setCore(broken);
    EXPECT_THROW(encodeSceneStream(root), UnsupportedSceneError);
}

// Offsets into the sample's stream, found from its layout.
struct Layout {
    // The 32-bit version sits at offset 4 and this count follows it, so the offset is fixed. The
    // others lie behind strings of varying length and are filled in by layoutOf.
    size_t materialCount = 8;
    size_t geometryCount, firstVertexCount, firstIndexCount, nodeCount, firstChildParent, firstChildCore;
};

// Walks the stream field by field and notes the offsets that the damage cases need. It checks
// nothing and holds only for the stream of sampleScene: one material, then the triangle, then the
// point cloud, then the nodes.
Layout layoutOf(const std::vector<UInt8>& bytes)
{
    Layout at;
    size_t offset = 12;
    // A string is a 32-bit length followed by that many bytes: "painted" takes 4 + 7 = 11. The
    // length is copied out with memcpy because it may lie at an unaligned offset.
    auto skipString = [&] {
        UInt32 size;
        std::memcpy(&size, &bytes[offset], 4);
        offset += 4 + size;
    };
    skipString();  // material name
    offset += 16 + 36 + 16 + 1;
    skipString();
    skipString();
    skipString();
    at.geometryCount = offset;
    offset += 4;
    offset += 1 + 4 + 1;
    at.firstVertexCount = offset;
    // An 8-byte vertex count, then for three vertices a position, normal, colour and texture
    // coordinate: 3 * 48 = 144 bytes.
    offset += 8 + 3 * (12 + 12 + 16 + 8);
    at.firstIndexCount = offset;
    offset += 8 + 12;
    // One vertex with a position alone, and an index count of zero with nothing after it.
    offset += 1 + 4 + 1 + 8 + 12 + 8;  // the point cloud
    at.nodeCount = offset;
    offset += 8;
    offset += 8;
    skipString();
    offset += 1;  // the root: group
    at.firstChildParent = offset;
    offset += 8;
    skipString();
    at.firstChildCore = offset;
    return at;
}

// Overwrites in place in the machine's byte order, so the stream keeps its length; the caller must
// leave room for the whole value after offset.
void put64(std::vector<UInt8>& bytes, size_t offset, UInt64 value) { std::memcpy(&bytes[offset], &value, 8); }
void put32(std::vector<UInt8>& bytes, size_t offset, UInt32 value) { std::memcpy(&bytes[offset], &value, 4); }

struct MalformedCase {
    const char* name;
    std::function<void(std::vector<UInt8>&, const Layout&)> damage;
    const char* says;  // part of the refusal
};

TEST_F(SceneStream, MalformedStreamsAreRefused)
{
    // The huge counts try the decoder's arithmetic as well as its limits: 2^60 vertices at 48
    // bytes each would be 3 * 2^64, which wraps to 0 in 64 bits. In the index case, + 8 skips the
    // index count and + 4 the first index, so the second becomes 3 where 2 is the highest allowed.
    // A parent has to come before its child, so node 1 may name only parent 0.
    const MalformedCase cases[] = {
        {"empty", [](auto& b, auto&) { b.clear(); }, "ends inside the header"},
        {"another signature", [](auto& b, auto&) { b[0] = 'X'; }, "signature"},
        {"a later version", [](auto& b, auto&) { put32(b, 4, 2); }, "its version is 2, not 1"},
        {"a material count past the end", [](auto& b, const Layout& at) { put32(b, at.materialCount, 0xFFFFFFFF); },
         "declares 4294967295 materials"},
        {"a geometry count past the end", [](auto& b, const Layout& at) { put32(b, at.geometryCount, 1u << 30); },
         "declares 1073741824 geometries"},
        {"a vertex count past the end", [](auto& b, const Layout& at) { put64(b, at.firstVertexCount, UInt64(1) << 60); },
         "the positions pass the end"},
        {"an index count past the end", [](auto& b, const Layout& at) { put64(b, at.firstIndexCount, 1000); },
         "the indices pass the end"},
        {"an index past the vertices", [](auto& b, const Layout& at) { put32(b, at.firstIndexCount + 8 + 4, 3); },
         "refers to vertex 3 of 3"},
        {"a node count past the end", [](auto& b, const Layout& at) { put64(b, at.nodeCount, ~UInt64(0)); },
         "declares 18446744073709551615 nodes"},
        {"no nodes", [](auto& b, const Layout& at) { put64(b, at.nodeCount, 0); }, "no root node"},
        {"a parent after its child", [](auto& b, const Layout& at) { put64(b, at.firstChildParent, 1); },
         "node 1 names parent 1"},
        {"an unknown core", [](auto& b, const Layout& at) { b[at.firstChildCore] = 9; }, "core kind 9"},
        {"bytes after the last node", [](auto& b, auto&) { b.push_back(0); }, "1 bytes follow the last node"},
    };
    NodeRefPtr scene(sampleScene());
    const std::vector<UInt8> good = encodeSceneStream(scene);
    const Layout at = layoutOf(good);
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UInt8> bytes = good;
        c.damage(bytes, at);
        // Caught by hand, not with EXPECT_THROW, because the text of the refusal is checked too.
        try {
            NodeRefPtr back(decodeSceneStream(bytes));
            ADD_FAILURE() << "decoded";
        } catch (const SceneStreamError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(SceneStream, EveryCutIsRefused)
{
    NodeRefPtr scene(sampleScene());
    const std::vector<UInt8> good = encodeSceneStream(scene);
    // Stops one byte short of the whole stream, the one length that must decode.
    for (size_t keep = 0; keep < good.size(); ++keep) {
        std::vector<UInt8> cut(good.begin(), good.begin() + std::ptrdiff_t(keep));
        EXPECT_THROW(NodeRefPtr(decodeSceneStream(cut)), SceneStreamError) << keep << " bytes";
    }
}

}  // namespace
