#pragma once

#include "scenegraph/core/Parallel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace osg::gltf {

// The parts of a glTF 2.0 description the reader uses, in compact form: a
// file of a hundred thousand meshes costs about what its numbers need, and
// the JSON parser's tape is gone before the scene is built. Indices are -1
// where the file gives none; nothing here has been checked against anything
// else yet.

constexpr int componentByte = 5120;
constexpr int componentUnsignedByte = 5121;
constexpr int componentShort = 5122;
constexpr int componentUnsignedShort = 5123;
constexpr int componentUnsignedInt = 5125;
constexpr int componentFloat = 5126;

constexpr int modePoints = 0;
constexpr int modeLines = 1;
constexpr int modeLineLoop = 2;
constexpr int modeLineStrip = 3;
constexpr int modeTriangles = 4;
constexpr int modeTriangleStrip = 5;
constexpr int modeTriangleFan = 6;

struct Buffer {
    std::uint64_t byteLength = 0;
    std::string uri;
    bool hasUri = false;
    // EXT_meshopt_compression: a buffer that only stands in for decoded views.
    bool meshoptFallback = false;
};

struct MeshoptView {
    int buffer = -1;
    std::uint64_t byteOffset = 0;
    std::uint64_t byteLength = 0;
    std::uint64_t byteStride = 0;
    std::uint64_t count = 0;
    std::string mode;    // ATTRIBUTES, TRIANGLES or INDICES
    std::string filter;  // NONE, OCTAHEDRAL, QUATERNION or EXPONENTIAL
};

struct BufferView {
    int buffer = -1;
    std::uint64_t byteOffset = 0;
    std::uint64_t byteLength = 0;
    std::uint64_t byteStride = 0;
    bool meshopt = false;
    MeshoptView compressed;
};

struct SparseAccessor {
    std::uint64_t count = 0;
    int indicesView = -1;
    std::uint64_t indicesOffset = 0;
    int indicesComponentType = 0;
    int valuesView = -1;
    std::uint64_t valuesOffset = 0;
};

struct Accessor {
    int bufferView = -1;
    std::uint64_t byteOffset = 0;
    int componentType = 0;
    bool normalized = false;
    std::uint64_t count = 0;
    int components = 0;  // 1 to 4, 9 or 16; 0 for an unknown type
    bool sparse = false;
    SparseAccessor sparseData;
};

struct DracoPrimitive {
    int bufferView = -1;
    // Attribute semantic to the id Draco gave it.
    std::vector<std::pair<std::string, int>> attributes;
};

struct Primitive {
    std::vector<std::pair<std::string, int>> attributes;
    int indices = -1;
    int material = -1;
    int mode = modeTriangles;
    bool draco = false;
    DracoPrimitive dracoData;

    int attribute(std::string_view name) const
    {
        for (const auto& [key, index] : attributes)
            if (key == name)
                return index;
        return -1;
    }
};

struct Mesh {
    std::vector<Primitive> primitives;
};

// KHR_texture_transform, in glTF's texture space.
struct TextureTransform {
    std::array<float, 2> offset{0.0f, 0.0f};
    float rotation = 0.0f;
    std::array<float, 2> scale{1.0f, 1.0f};
    int texCoord = -1;  // replaces the reference's own set when given
};

struct TextureReference {
    int index = -1;
    int texCoord = 0;
    bool transformed = false;
    TextureTransform transform;
};

struct Material {
    std::string name;
    std::array<float, 4> baseColorFactor{1.0f, 1.0f, 1.0f, 1.0f};
    bool hasBaseColorFactor = false;
    TextureReference baseColorTexture;
    float metallicFactor = 1.0f;
    float roughnessFactor = 1.0f;
    std::array<float, 3> emissiveFactor{0.0f, 0.0f, 0.0f};
    float emissiveStrength = 1.0f;
    std::string alphaMode = "OPAQUE";
    bool doubleSided = false;
    bool unlit = false;
    // The retired specular-glossiness model of older exporters.
    bool specularGlossiness = false;
    std::array<float, 4> diffuseFactor{1.0f, 1.0f, 1.0f, 1.0f};
    bool hasDiffuseFactor = false;
    TextureReference diffuseTexture;
};

struct Texture {
    int source = -1;
};

struct Image {
    std::string uri;
    int bufferView = -1;
    std::string mimeType;
};

// A node's matrix, or its translation, rotation and scale made into one,
// is kept apart from it (Document::nodeMatrices); its children are a range
// of Document::nodeChildren. A chain of a million nodes is then neither a
// million tiny arrays nor a million matrices where nothing is placed.
struct Node {
    std::string name;
    std::uint32_t firstChild = 0;
    std::uint32_t childCount = 0;
    int mesh = -1;
    int matrix = -1;  // index into Document::nodeMatrices; -1 when the node places nothing
};

struct Scene {
    std::string name;
    std::vector<int> nodes;
};

struct Document {
    std::string version;
    std::vector<std::string> extensionsRequired;
    std::vector<Buffer> buffers;
    std::vector<BufferView> bufferViews;
    std::vector<Accessor> accessors;
    std::vector<Mesh> meshes;
    std::vector<Material> materials;
    std::vector<Texture> textures;
    std::vector<Image> images;
    std::vector<Node> nodes;
    std::vector<int> nodeChildren;
    // Column-major, single precision like the scene's own: a place for every
    // node, written only for those that place their children, so the pages
    // of a long run of nodes that place nothing are never touched.
    ScratchVector<std::array<float, 16>> nodeMatrices;
    std::vector<Scene> scenes;
    int scene = -1;

    std::span<const int> children(const Node& node) const
    {
        return {nodeChildren.data() + node.firstChild, node.childCount};
    }
};

// An accessor's type by its components: SCALAR, VEC2 to VEC4, MAT3, MAT4
// ("an unknown type" for any other count).
const char* accessorType(int components);

// Parses the description. Throws FileFormatError naming what is wrong, with
// the byte of a syntax error. A file of another glTF version comes back with
// only its version set. readableAfter: how many bytes past the text may be
// read (not what they hold); with enough of them the text is parsed where it
// lies instead of copied.
Document parseDocument(std::string_view json, std::size_t readableAfter = 0);

// A description of at least from bytes is parsed in parts: its long lists
// (nodes, meshes, accessors, ...) in runs of elements about run bytes long,
// one run at a time, so the parser's memory is that of a run rather than of
// the whole. The result and any error are those of the parse of the whole.
struct SliceSizes {
    std::size_t from = std::size_t(8) << 20;
    std::size_t run = std::size_t(256) << 10;
};
Document parseDocument(std::string_view json, std::size_t readableAfter, SliceSizes sizes);

}  // namespace osg::gltf
