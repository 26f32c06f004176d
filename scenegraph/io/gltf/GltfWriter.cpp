#include "scenegraph/io/gltf/GltfFormat.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/image/ImageConversion.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/MeshCompression.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/OrderedOutput.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/io/gltf/GltfDocument.h"
#include "scenegraph/io/gltf/GltfJsonText.h"
#include "scenegraph/io/gltf/GltfMeshEncoding.h"
#include "scenegraph/io/gltf/GltfPaths.h"
#include "scenegraph/io/gltf/GltfTrs.h"

#include <glm/gtc/type_ptr.hpp>

#include <meshoptimizer.h>


#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace osg {

namespace fs = std::filesystem;
using gltf::componentByte;
using gltf::componentUnsignedByte;
using gltf::componentShort;
using gltf::componentUnsignedShort;
using gltf::componentUnsignedInt;
using gltf::componentFloat;
using gltf::modePoints;
using gltf::modeLines;
using gltf::modeTriangles;
using gltf::Trs;
using gltf::decomposeTrs;
using gltf::QuantizedMesh;
using gltf::TexCoordSteps;
using gltf::quantizeMesh;
using gltf::growTexCoordRange;
using gltf::texCoordSteps;
using gltf::DracoEncoded;
using gltf::encodeDraco;

namespace {

constexpr int arrayBuffer = 34962;
constexpr int elementArrayBuffer = 34963;

// One buffer view's bytes. The buffer is never gathered in memory: the views'
// places are settled first and the bytes are written straight to the file
// afterwards, from the scene's own arrays where they need no change and
// converted a block at a time where they do.
struct Piece {
    size_t offset = 0;
    size_t size = 0;
    // Written as they are: bytes the scene holds, or bytes held here.
    const unsigned char* data = nullptr;
    std::vector<unsigned char> owned;
    // Or made by fill, elementSize bytes for each element from first on.
    size_t elementSize = 0;
    std::function<void(size_t first, size_t count, unsigned char* out)> fill;
    // Laid out in the meshopt fallback buffer, which holds no bytes.
    bool virtualOnly = false;
};

template <class T>
Piece asIs(const std::vector<T>& source)
{
    Piece piece;
    piece.size = source.size() * sizeof(T);
    piece.data = reinterpret_cast<const unsigned char*>(source.data());
    return piece;
}

Piece ownedPiece(std::vector<unsigned char> bytes)
{
    Piece piece;
    piece.size = bytes.size();
    piece.owned = std::move(bytes);
    return piece;
}

// Each element of source becomes convert(element), an Out.
template <class Out, class In, class Convert>
Piece converted(const std::vector<In>& source, Convert convert)
{
    Piece piece;
    piece.size = source.size() * sizeof(Out);
    piece.elementSize = sizeof(Out);
    const In* in = source.data();
    piece.fill = [in, convert](size_t first, size_t count, unsigned char* out) {
        for (size_t i = 0; i < count; ++i) {
            Out value = convert(in[first + i]);
            std::memcpy(out + i * sizeof(Out), &value, sizeof(Out));
        }
    };
    return piece;
}

// What the JSON says of each object, kept small: a scene of a hundred
// thousand meshes costs what its numbers need.
struct ViewOut {
    int piece = -1;
    int target = 0;
    size_t stride = 0;
    // EXT_meshopt_compression
    int compressedPiece = -1;
    size_t count = 0;
    const char* mode = nullptr;
    const char* filter = "NONE";
};

struct AccessorOut {
    int view = -1;
    size_t count = 0;
    int componentType = 0;
    int components = 0;
    bool normalized = false;
    std::array<double, 3> min{}, max{};
    bool bounds = false;
};

struct PrimitiveOut {
    std::vector<std::pair<const char*, int>> attributes;
    int indices = -1;
    int material = -1;
    int mode = modeTriangles;
    int dracoView = -1;
    std::vector<std::pair<std::string, int>> dracoAttributes;
};

// A node names its parent rather than listing its children: a scene of a
// million nodes is then not a million arrays of one. The lists are made in
// one pass when the JSON is written.
struct NodeOut {
    std::string name;
    int mesh = -1;
    int parent = -1;  // -1 for the scene's own nodes
    std::optional<Trs> trs;
};

struct MaterialOut {
    std::string name;
    glm::vec4 base{1.0f};
    float metallic = 1.0f, roughness = 1.0f;
    bool blend = false, doubleSided = false, unlit = false;
    glm::vec3 emissive{0.0f};
    float emissiveStrength = 1.0f;
    int texture = -1;
    std::optional<TexCoordSteps> texCoords;  // the texture's transform
};

struct ImageOut {
    std::string uri;
    int view = -1;
    std::string mimeType;
};

// A node's transform: as translation, rotation and scale, or, when it is
// not one, the matrix its meshes are baked with.
struct Placement {
    std::optional<Trs> trs;
    std::optional<glm::mat4> bake;
};

// What the walk over the scene needs of one node before the scene's order
// matters: for the children of a node of many, it is worked out on every
// core a stretch ahead of the walk.
struct NodeLook {
    std::string name;
    Placement place;
    GeometryPtr geometry;  // its own, or that of the one mesh child it absorbs
    bool absorbs = false;
};

class GltfBuilder {
public:
    GltfBuilder(WriteTarget& target, bool binary, const MeshCompression& compression)
        : _target(target), _binary(binary), _compression(compression)
    {
    }

    void build(const NodePtr& root);
    // Writes the JSON text, with the buffer named by uri (none: the BIN chunk).
    void json(gltf::JsonFile& file, const std::string& bufferUri);
    // The length of the bytes the file holds, without padding after its last view.
    size_t binarySize() const { return _binarySize; }
    // Writes the buffer's binarySize() bytes; the scene must be unchanged since build.
    void writeBinary(OutputFile& out) const;

private:
    int addPiece(Piece piece);
    int addView(Piece piece, int target, size_t stride = 0);
    int addAccessor(int view, size_t count, int componentType, int components, bool normalized = false);
    int mesh(const Geometry& geometry, const glm::mat4* bake, Trs* dequantize);
    void plainPrimitive(const Geometry& geometry, PrimitiveOut& primitive);
    void quantizedPrimitive(const Geometry& geometry, int material, PrimitiveOut& primitive, Trs& dequantize);
    void dracoPrimitive(const Geometry& geometry, PrimitiveOut& primitive);
    int material(const Material& material, bool textured);
    int texture(const TextureImage& image, const std::string& stem);
    bool look(const NodePtr& node, const glm::mat4* bake, bool quiet, NodeLook& out) const;
    void layOut();
    void collectTexCoordRanges(const NodePtr& root);
    void encodeDracoAhead(const NodePtr& root);
    void useExtension(const char* name, bool required);

    WriteTarget& _target;
    bool _binary;
    const MeshCompression& _compression;

    std::vector<Piece> _pieces;
    std::vector<ViewOut> _views;
    std::vector<AccessorOut> _accessors;
    std::vector<PrimitiveOut> _meshes;  // one primitive each
    std::vector<MaterialOut> _materialsOut;
    std::vector<int> _texturesOut;  // image of each texture
    std::vector<ImageOut> _images;
    std::vector<NodeOut> _nodes;
    std::vector<int> _sceneNodes;
    std::string _sceneName;
    std::vector<std::string> _extensionsUsed, _extensionsRequired;

    size_t _binarySize = 0, _fallbackSize = 0;
    bool _hasFallback = false;
    std::unordered_map<const Geometry*, std::pair<int, std::optional<Trs>>> _meshCache;
    std::map<std::pair<const Material*, bool>, int> _materials;
    std::map<std::string, int> _textures;
    std::unordered_map<const Material*, std::pair<glm::vec2, glm::vec2>> _texCoordBounds;
    std::vector<RefPtr<GeometryPtr>> _baked;
    // Draco streams of the scene's meshes, encoded side by side before the
    // scene is laid out, each taken when its mesh is reached.
    std::unordered_map<const Geometry*, gltf::DracoEncoded> _dracoAhead;
    std::vector<std::string> _warnedMaterials;
};

void GltfBuilder::useExtension(const char* name, bool required)
{
    if (std::find(_extensionsUsed.begin(), _extensionsUsed.end(), name) == _extensionsUsed.end())
        _extensionsUsed.emplace_back(name);
    if (required && std::find(_extensionsRequired.begin(), _extensionsRequired.end(), name) == _extensionsRequired.end())
        _extensionsRequired.emplace_back(name);
}

int GltfBuilder::addPiece(Piece piece)
{
    _pieces.push_back(std::move(piece));
    return int(_pieces.size() - 1);
}

int GltfBuilder::addView(Piece piece, int target, size_t stride)
{
    ViewOut view;
    view.piece = addPiece(std::move(piece));
    view.target = target;
    view.stride = stride;
    _views.push_back(view);
    return int(_views.size() - 1);
}

int GltfBuilder::addAccessor(int view, size_t count, int componentType, int components, bool normalized)
{
    AccessorOut accessor;
    accessor.view = view;
    accessor.count = count;
    accessor.componentType = componentType;
    accessor.components = components;
    accessor.normalized = normalized;
    _accessors.push_back(accessor);
    return int(_accessors.size() - 1);
}

// Every view starts on a four-byte boundary, as glTF's component types need.
// Pieces the file holds go to the one written buffer; uncompressed copies the
// writer was told to leave out only take their place in the fallback buffer.
void GltfBuilder::layOut()
{
    _binarySize = _fallbackSize = 0;
    for (Piece& piece : _pieces) {
        size_t& end = piece.virtualOnly ? _fallbackSize : _binarySize;
        piece.offset = (end + 3) & ~size_t(3);
        end = piece.offset + piece.size;
        _hasFallback = _hasFallback || piece.virtualOnly;
    }
}

void GltfBuilder::writeBinary(OutputFile& out) const
{
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    constexpr size_t blockBytes = size_t(1) << 18;
    std::unique_ptr<unsigned char[]> block;
    size_t at = 0;
    for (const Piece& piece : _pieces) {
        if (piece.virtualOnly)
            continue;
        out.write(zeros, piece.offset - at);
        if (piece.fill) {
            if (!block)
                block.reset(new unsigned char[blockBytes]);
            size_t perBlock = std::max<size_t>(1, blockBytes / piece.elementSize);
            size_t count = piece.size / piece.elementSize;
            for (size_t first = 0; first < count; first += perBlock) {
                size_t n = std::min(perBlock, count - first);
                piece.fill(first, n, block.get());
                out.write(block.get(), n * piece.elementSize);
            }
        } else {
            out.write(piece.owned.empty() ? piece.data : piece.owned.data(), piece.size);
        }
        at = piece.offset + piece.size;
    }
}

void checkFinitePositions(const std::vector<glm::vec3>& positions, glm::vec3& low, glm::vec3& high)
{
    low = glm::vec3(std::numeric_limits<float>::max());
    high = glm::vec3(std::numeric_limits<float>::lowest());
    // NaN fails every comparison of min and max, so it is looked for in the
    // same pass: zero times a coordinate is NaN only if it is not finite.
    float unfinite = 0.0f;
    for (const glm::vec3& p : positions) {
        low = glm::min(low, p);
        high = glm::max(high, p);
        unfinite += 0.0f * p.x + 0.0f * p.y + 0.0f * p.z;
    }
    if (!std::isfinite(low.x + low.y + low.z + high.x + high.y + high.z) || std::isnan(unfinite))
        throw UnsupportedSceneError("a mesh has a vertex whose coordinates are not finite numbers, "
                                    "which glTF cannot carry");
}

void GltfBuilder::plainPrimitive(const Geometry& geometry, PrimitiveOut& primitive)
{
    const std::vector<glm::vec3>& positions = geometry.getPositions();
    size_t count = positions.size();
    glm::vec3 low, high;
    checkFinitePositions(positions, low, high);
    int position = addAccessor(addView(asIs(positions), arrayBuffer), count, componentFloat, 3);
    _accessors[size_t(position)].bounds = true;
    _accessors[size_t(position)].min = {low.x, low.y, low.z};
    _accessors[size_t(position)].max = {high.x, high.y, high.z};
    primitive.attributes.emplace_back("POSITION", position);

    if (geometry.getNormals().size() == count) {
        // glTF requires unit normals; a zero normal has no direction to keep.
        Piece normals = converted<glm::vec3>(geometry.getNormals(), [](glm::vec3 n) {
            float length = glm::length(n);
            return length > 0.0f && std::isfinite(length) ? n / length : glm::vec3(0.0f, 0.0f, 1.0f);
        });
        primitive.attributes.emplace_back(
            "NORMAL", addAccessor(addView(std::move(normals), arrayBuffer), count, componentFloat, 3));
    }
    if (geometry.getColors().size() == count) {
        Piece colors = converted<glm::vec4>(geometry.getColors(), [](glm::vec4 c) {
            for (int i = 0; i < 4; ++i)
                c[i] = std::isnan(c[i]) ? 0.0f : std::clamp(c[i], 0.0f, 1.0f);
            return c;
        });
        primitive.attributes.emplace_back(
            "COLOR_0", addAccessor(addView(std::move(colors), arrayBuffer), count, componentFloat, 4));
    }
    if (geometry.getTexCoords().size() == count) {
        // Our texture origin is the bottom left, glTF's the top left.
        Piece texCoords = converted<glm::vec2>(geometry.getTexCoords(), gltf::gltfTexCoord);
        primitive.attributes.emplace_back(
            "TEXCOORD_0", addAccessor(addView(std::move(texCoords), arrayBuffer), count, componentFloat, 2));
    }
    const std::vector<UInt32>& indices = geometry.getIndices();
    if (!indices.empty()) {
        // 65535 is the restart value of 16-bit indices, so it may not be a vertex.
        if (count < 65535) {
            Piece shortIndices = converted<UInt16>(indices, [](UInt32 i) { return UInt16(i); });
            primitive.indices = addAccessor(addView(std::move(shortIndices), elementArrayBuffer), indices.size(),
                                            componentUnsignedShort, 1);
        } else {
            primitive.indices =
                addAccessor(addView(asIs(indices), elementArrayBuffer), indices.size(), componentUnsignedInt, 1);
        }
    }
}

void GltfBuilder::quantizedPrimitive(const Geometry& geometry, int material, PrimitiveOut& primitive, Trs& dequantize)
{
    glm::vec3 low, high;
    checkFinitePositions(geometry.getPositions(), low, high);
    // Coordinates are stored as steps of the range the material's texture
    // transform gives; without one they are normalised or stay as floats.
    const std::optional<TexCoordSteps>* steps = material >= 0 ? &_materialsOut[size_t(material)].texCoords : nullptr;
    bool meshopt = _compression.method == MeshCompression::Method::meshopt;
    QuantizedMesh q = quantizeMesh(geometry, _compression, steps && *steps ? &**steps : nullptr,
                                   !meshopt || _compression.fallback);
    dequantize.translation = q.positionOffset;
    dequantize.scale = glm::vec3(q.positionScale);
    useExtension("KHR_mesh_quantization", true);

    // A stream's view: with meshopt, its uncompressed bytes (kept in the
    // file, or only laid out in the fallback buffer) and the encoded bytes
    // beside them.
    auto streamView = [&](gltf::EncodedStream& s, int target) {
        size_t plainSize = s.count * s.stride;
        if (!meshopt)
            return addView(ownedPiece(std::move(s.bytes)), target, target == arrayBuffer ? s.stride : 0);
        Piece plain = ownedPiece(std::move(s.bytes));
        plain.size = plainSize;
        plain.virtualOnly = !_compression.fallback;
        int view = addView(std::move(plain), target, target == arrayBuffer ? s.stride : 0);
        ViewOut& out = _views[size_t(view)];
        out.compressedPiece = addPiece(ownedPiece(std::move(s.compressed)));
        out.count = s.count;
        out.mode = s.mode;
        out.filter = s.filter;
        out.stride = s.stride;
        return view;
    };
    for (gltf::EncodedStream& a : q.attributes) {
        int accessor = addAccessor(streamView(a, arrayBuffer), a.count, a.componentType, a.components, a.normalized);
        if (!a.min.empty()) {
            _accessors[size_t(accessor)].bounds = true;
            std::copy_n(a.min.begin(), 3, _accessors[size_t(accessor)].min.begin());
            std::copy_n(a.max.begin(), 3, _accessors[size_t(accessor)].max.begin());
        }
        primitive.attributes.emplace_back(a.semantic, accessor);
    }
    if (meshopt)
        useExtension("EXT_meshopt_compression", !_compression.fallback);
    primitive.indices = addAccessor(streamView(q.indices, elementArrayBuffer), q.indices.count,
                                    q.indices.componentType, 1);
}

void GltfBuilder::dracoPrimitive(const Geometry& geometry, PrimitiveOut& primitive)
{
    glm::vec3 low, high;
    checkFinitePositions(geometry.getPositions(), low, high);
    DracoEncoded encoded;
    if (auto ahead = _dracoAhead.find(&geometry); ahead != _dracoAhead.end()) {
        encoded = std::move(ahead->second);
        _dracoAhead.erase(ahead);
    } else {
        encoded = encodeDraco(geometry, _compression);
    }
    primitive.dracoView = addView(ownedPiece(std::move(encoded.bytes)), 0);
    primitive.dracoAttributes = encoded.attributes;
    for (const auto& [semantic, id] : encoded.attributes) {
        int components = semantic == "TEXCOORD_0" ? 2 : semantic == "COLOR_0" ? 4 : 3;
        int accessor = addAccessor(-1, encoded.pointCount, componentFloat, components);
        if (semantic == "POSITION") {
            _accessors[size_t(accessor)].bounds = true;
            _accessors[size_t(accessor)].min = {encoded.low.x, encoded.low.y, encoded.low.z};
            _accessors[size_t(accessor)].max = {encoded.high.x, encoded.high.y, encoded.high.z};
        }
        const char* name = semantic == "POSITION" ? "POSITION"
                           : semantic == "NORMAL" ? "NORMAL"
                           : semantic == "TEXCOORD_0" ? "TEXCOORD_0"
                                                      : "COLOR_0";
        primitive.attributes.emplace_back(name, accessor);
    }
    primitive.indices = addAccessor(-1, encoded.faceCount * 3,
                                    encoded.pointCount < 65535 ? componentUnsignedShort : componentUnsignedInt, 1);
    useExtension("KHR_draco_mesh_compression", true);
}

// The mesh for geometry, or -1 when there is nothing glTF can hold. With
// bake, a copy placed by that matrix; dequantize receives the transform its
// node needs when the positions are quantized.
int GltfBuilder::mesh(const Geometry& source, const glm::mat4* bake, Trs* dequantize)
{
    if (!bake) {
        auto known = _meshCache.find(&source);
        if (known != _meshCache.end()) {
            if (known->second.second && dequantize)
                *dequantize = *known->second.second;
            return known->second.first;
        }
    }
    const Geometry* geometry = &source;
    if (bake) {
        RefPtr<GeometryPtr> copy(Geometry::create());
        copy->setType(source.getType());
        copy->setMaterial(source.getMaterial());
        copy->editColors() = source.getColors();
        copy->editTexCoords() = source.getTexCoords();
        copy->editIndices() = source.getIndices();
        std::vector<glm::vec3>& positions = copy->editPositions();
        positions.reserve(source.getPositions().size());
        for (const glm::vec3& p : source.getPositions()) {
            glm::vec4 placed = *bake * glm::vec4(p, 1.0f);
            positions.push_back(glm::vec3(placed) / placed.w);
        }
        glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(*bake)));
        std::vector<glm::vec3>& normals = copy->editNormals();
        normals.reserve(source.getNormals().size());
        for (const glm::vec3& n : source.getNormals())
            normals.push_back(normalMatrix * n);
        geometry = &*copy.get();
        _baked.push_back(std::move(copy));
    }
    // glTF has no empty accessors, so a geometry without vertices is left out.
    if (geometry->getPositions().empty() || geometry->getIndexCount() == 0) {
        if (!bake)
            _meshCache[&source] = {-1, std::nullopt};
        return -1;
    }
    PrimitiveOut primitive;
    MaterialPtr material = geometry->getMaterial();
    // The material first: its texture transform says how the coordinates are stored.
    if (!material.isNull())
        primitive.material = this->material(*material, geometry->getTexCoords().size() == geometry->getPositions().size());
    std::optional<Trs> placement;
    bool triangles = geometry->getType() == PrimitiveType::Triangles;
    if (_compression.method == MeshCompression::Method::draco && triangles) {
        dracoPrimitive(*geometry, primitive);
    } else if (_compression.method == MeshCompression::Method::meshopt) {
        Trs trs;
        quantizedPrimitive(*geometry, primitive.material, primitive, trs);
        placement = trs;
    } else {
        plainPrimitive(*geometry, primitive);
    }
    switch (geometry->getType()) {
    case PrimitiveType::Triangles:
        primitive.mode = modeTriangles;
        break;
    case PrimitiveType::Lines:
        primitive.mode = modeLines;
        break;
    case PrimitiveType::Points:
        primitive.mode = modePoints;
        break;
    }
    _meshes.push_back(std::move(primitive));
    int index = int(_meshes.size() - 1);
    if (!bake)
        _meshCache[&source] = {index, placement};
    if (placement && dequantize)
        *dequantize = *placement;
    return index;
}

int GltfBuilder::material(const Material& source, bool hasTexCoords)
{
    bool textured = !source.diffuseTexture.isEmpty() && hasTexCoords;
    if (!source.diffuseTexture.isEmpty() && !hasTexCoords &&
        std::find(_warnedMaterials.begin(), _warnedMaterials.end(), source.name) == _warnedMaterials.end()) {
        _warnedMaterials.push_back(source.name);
        addWarning("the texture of material \"" + asUtf8(source.name) +
                   "\" was left out of meshes that have no texture coordinates");
    }
    auto key = std::make_pair(&source, textured);
    auto known = _materials.find(key);
    if (known != _materials.end())
        return known->second;
    MaterialOut material;
    material.name = asUtf8(source.name);
    material.base = glm::clamp(glm::vec4(glm::vec3(source.diffuse), source.diffuse.a * source.opacity),
                               glm::vec4(0.0f), glm::vec4(1.0f));
    for (int i = 0; i < 4; ++i)
        if (std::isnan(material.base[i]))
            material.base[i] = 1.0f;
    auto unit = [](float x) { return std::isnan(x) ? 1.0f : std::clamp(x, 0.0f, 1.0f); };
    material.metallic = unit(source.metallic);
    material.roughness = unit(source.roughness);
    material.blend = source.isTransparent();
    material.doubleSided = source.doubleSided;
    material.unlit = source.unlit;
    if (material.unlit)
        useExtension("KHR_materials_unlit", false);
    glm::vec3 emissive = glm::max(source.emissive, glm::vec3(0.0f));
    float strongest = std::max({emissive.r, emissive.g, emissive.b});
    if (strongest > 1.0f && std::isfinite(strongest)) {
        // Factors stop at 1; brighter light is a strength on top.
        emissive /= strongest;
        material.emissiveStrength = strongest;
        useExtension("KHR_materials_emissive_strength", false);
    }
    material.emissive = glm::clamp(emissive, glm::vec3(0.0f), glm::vec3(1.0f));
    if (textured) {
        std::string stem = source.name.empty() ? "texture" + std::to_string(_materialsOut.size()) : source.name;
        material.texture = texture(source.diffuseTexture, stem);
        auto bounds = _texCoordBounds.find(&source);
        if (material.texture >= 0 && _compression.method == MeshCompression::Method::meshopt &&
            bounds != _texCoordBounds.end()) {
            material.texCoords = texCoordSteps(bounds->second.first, bounds->second.second, _compression.texCoordBits);
            if (material.texCoords && !material.texCoords->identity())
                useExtension("KHR_texture_transform", true);
        }
    }
    _materialsOut.push_back(std::move(material));
    int index = int(_materialsOut.size() - 1);
    _materials[key] = index;
    return index;
}

int GltfBuilder::texture(const TextureImage& source, const std::string& stem)
{
    std::string key = source.isEmbedded() ? "data:" + std::to_string(reinterpret_cast<std::uintptr_t>(source.data.data()))
                                          : "path:" + source.path;
    auto known = _textures.find(key);
    if (known != _textures.end())
        return known->second;
    int& index = _textures[key];
    index = -1;
    std::vector<unsigned char> original = _target.carriedImageBytes(source);
    if (original.empty())
        return index;
    // glTF carries only PNG and JPEG; anything else the image library reads becomes PNG.
    PortableImage portable = toPngOrJpeg(original);
    if (portable.bytes.empty())
        return index;
    bool converted = portable.converted;
    std::vector<unsigned char> bytes = std::move(portable.bytes);

    ImageOut image;
    if (_binary) {
        image.mimeType = portable.mimeType;
        image.view = addView(ownedPiece(std::move(bytes)), 0);
    } else {
        std::string name;
        if (converted) {
            TextureImage png;
            png.data.assign(bytes.begin(), bytes.end());
            png.mimeType = "image/png";
            std::string originalStem = source.isEmbedded() ? stem : fs::path(source.path).stem().string();
            name = _target.addImage(png, originalStem);
        } else {
            name = _target.addImage(source, stem);
        }
        if (name.empty())
            return index;
        image.uri = encodedUri(name);
    }
    _images.push_back(std::move(image));
    _texturesOut.push_back(int(_images.size() - 1));
    index = int(_texturesOut.size() - 1);
    return index;
}

// A node's name, its transform as translation, rotation and scale or, when
// it is not one, the matrix its meshes are baked with, and its mesh. Quiet,
// on a helper thread, it neither warns nor fails: it answers false where it
// would have, and the walk looks at the node again in the scene's order.
bool GltfBuilder::look(const NodePtr& node, const glm::mat4* bake, bool quiet, NodeLook& out) const
{
    out.name = asUtf8(node->getName());
    out.place = {};
    NodeCorePtr core = node->getCore();
    TransformPtr transform = TransformPtr::dcast(core);
    glm::mat4 matrix = transform.isNull() ? glm::mat4(1.0f) : transform->getMatrix();
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(glm::value_ptr(matrix)[i])) {
            if (quiet)
                return false;
            throw UnsupportedSceneError("the transform of node \"" + out.name +
                                        "\" holds numbers that are not finite, which glTF cannot carry");
        }
    if (bake) {
        out.place.bake = *bake * matrix;
    } else if (matrix != glm::mat4(1.0f)) {
        out.place.trs = decomposeTrs(matrix);
        if (!out.place.trs) {
            if (quiet)
                return false;
            addWarning("the transform of node \"" + out.name +
                       "\" is not a rotation, scale and translation, so it was baked into its meshes");
            out.place.bake = matrix;
        }
    }
    out.geometry = GeometryPtr::dcast(core);
    // A placing node whose one child is an unnamed mesh and nothing more is
    // one glTF node with both, which the reader reads back as the same
    // pair: a wide scene of placed meshes is then half the nodes. Quantized
    // meshes keep the child, whose dequantizing transform is its own.
    out.absorbs = false;
    if (out.geometry.isNull() && out.place.trs && !out.place.bake && node->getNChildren() == 1 &&
        _compression.method != MeshCompression::Method::meshopt) {
        NodePtr child = node->getChild(0);
        GeometryPtr childGeometry = GeometryPtr::dcast(child->getCore());
        if (!childGeometry.isNull() && child->getNChildren() == 0 && child->getName().empty()) {
            out.geometry = childGeometry;
            out.absorbs = true;
        }
    }
    return true;
}

void GltfBuilder::collectTexCoordRanges(const NodePtr& root)
{
    if (_compression.method != MeshCompression::Method::meshopt)
        return;
    std::vector<NodePtr> pending{root};
    while (!pending.empty()) {
        NodePtr node = pending.back();
        pending.pop_back();
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull() && !geometry->getMaterial().isNull() &&
            geometry->getTexCoords().size() == geometry->getPositions().size()) {
            const Material* material = &*geometry->getMaterial();
            auto [it, added] = _texCoordBounds.try_emplace(
                material, glm::vec2(std::numeric_limits<float>::max()), glm::vec2(std::numeric_limits<float>::lowest()));
            growTexCoordRange(geometry->getTexCoords(), it->second.first, it->second.second);
        }
        for (UInt32 i = 0; i < node->getNChildren(); ++i)
            pending.push_back(node->getChild(i));
    }
}

void GltfBuilder::encodeDracoAhead(const NodePtr& root)
{
    if (_compression.method != MeshCompression::Method::draco)
        return;
    std::vector<const Geometry*> geometries;
    std::unordered_set<const Geometry*> seen;
    std::vector<NodePtr> pending{root};
    while (!pending.empty()) {
        NodePtr node = pending.back();
        pending.pop_back();
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull() && geometry->getType() == PrimitiveType::Triangles &&
            !geometry->getPositions().empty() && geometry->getIndexCount() > 0 && seen.insert(&*geometry).second)
            geometries.push_back(&*geometry);
        for (UInt32 i = 0; i < node->getNChildren(); ++i)
            pending.push_back(node->getChild(i));
    }
    if (geometries.size() < 2)
        return;  // one mesh is encoded where it is reached
    std::vector<std::optional<DracoEncoded>> encoded(geometries.size());
    parallelFor(geometries.size(), workerCount(), [&](size_t i) {
        try {
            glm::vec3 low, high;
            checkFinitePositions(geometries[i]->getPositions(), low, high);
            encoded[i] = encodeDraco(*geometries[i], _compression);
        } catch (...) {
            // Encoded again where the mesh is reached, which then fails in
            // the scene's order with the same reason.
        }
    });
    for (size_t i = 0; i < geometries.size(); ++i)
        if (encoded[i])
            _dracoAhead.emplace(geometries[i], std::move(*encoded[i]));
}

void GltfBuilder::build(const NodePtr& root)
{
    collectTexCoordRanges(root);
    encodeDracoAhead(root);
    // Counted first: growing the list of a million nodes would copy it
    // again and again.
    size_t nodeCount = 0;
    forEachNode(root, [&](const NodePtr&) { ++nodeCount; });
    _nodes.reserve(nodeCount);
    // A plain group at the top is the scene itself, as the reader gives it back:
    // its children become the scene's nodes, so conversions do not nest deeper
    // each time.
    // The children of a node of many are taken one at a time from one entry
    // that stands for them all, a stretch of them looked at on every core
    // before the walk reaches it.
    constexpr UInt32 manyChildren = 4096, stretch = 16384;
    struct Looks {
        std::vector<NodeLook> looks;
        std::vector<char> ready;  // false: to be looked at by the walk
    };
    struct Pending {
        NodePtr node;  // or, with looks, the node whose child nextChild is next
        int parent;
        std::shared_ptr<const glm::mat4> bake;
        UInt32 nextChild = 0;
        std::unique_ptr<Looks> looks;
    };
    std::vector<Pending> pending;
    auto pushChildren = [&](const NodePtr& node, int parent, const std::shared_ptr<const glm::mat4>& bake) {
        UInt32 count = node->getNChildren();
        if (count >= manyChildren) {
            pending.push_back({node, parent, bake, 0, std::make_unique<Looks>()});
            return;
        }
        for (UInt32 i = count; i-- > 0;)
            pending.push_back({node->getChild(i), parent, bake, 0, nullptr});
    };
    NodeCorePtr rootCore = root->getCore();
    bool rootIsScene = root->getNChildren() > 0 && TransformPtr::dcast(rootCore).isNull() &&
                       GeometryPtr::dcast(rootCore).isNull();
    if (rootIsScene)
        pushChildren(root, -1, nullptr);
    else
        pending.push_back({root, -1, nullptr, 0, nullptr});
    _sceneName = rootIsScene ? asUtf8(root->getName()) : std::string();
    // Iterative, so very deep scenes cannot exhaust the stack.
    while (!pending.empty()) {
        Pending item = std::move(pending.back());
        pending.pop_back();
        NodePtr node = item.node;
        NodeLook seen;
        bool looked = false;
        if (item.looks) {
            // The next child of a node of many; the entry goes back for the rest.
            const NodePtr wide = item.node;
            const UInt32 count = wide->getNChildren(), c = item.nextChild, k = c % stretch;
            Looks& ahead = *item.looks;
            if (k == 0) {
                const UInt32 n = std::min(stretch, count - c);
                ahead.looks.resize(n);
                ahead.ready.assign(n, 0);
                // In blocks: one child is too little work to hand out alone.
                constexpr UInt32 block = 512;
                parallelFor((n + block - 1) / block, workerCount(), [&](size_t b) {
                    for (UInt32 i = UInt32(b) * block, end = std::min(n, i + block); i < end; ++i)
                        ahead.ready[i] = look(wide->getChild(c + i), item.bake.get(), true, ahead.looks[i]);
                });
            }
            node = wide->getChild(c);
            if (ahead.ready[k]) {
                seen = std::move(ahead.looks[k]);
                looked = true;
            }
            if (c + 1 < count)
                pending.push_back({wide, item.parent, item.bake, c + 1, std::move(item.looks)});
        }
        if (!looked)
            look(node, item.bake.get(), false, seen);
        NodeOut out;
        out.name = std::move(seen.name);
        out.parent = item.parent;
        out.trs = seen.place.trs;
        std::shared_ptr<const glm::mat4> bake =
            seen.place.bake ? std::make_shared<const glm::mat4>(*seen.place.bake) : std::shared_ptr<const glm::mat4>();
        GeometryPtr geometry = seen.geometry;
        bool meshAbsorbed = seen.absorbs;
        int meshIndex = -1;
        std::optional<Trs> dequantize;
        if (!geometry.isNull()) {
            Trs trs;
            meshIndex = mesh(*geometry, bake.get(), &trs);
            // Draco leaves lines and points uncompressed and unquantized, as plain glTF.
            if (meshIndex >= 0 && _compression.method == MeshCompression::Method::meshopt)
                dequantize = trs;
        }
        // A child that makes no mesh stays a node of its own, as it would be.
        meshAbsorbed = meshAbsorbed && meshIndex >= 0;
        _nodes.push_back(std::move(out));
        int index = int(_nodes.size() - 1);
        if (meshIndex >= 0) {
            // The dequantizing transform must not move the node's children,
            // nor combine with its own transform: it gets a node of its own
            // unless the node has neither.
            if (dequantize && (node->getNChildren() > 0 || _nodes[size_t(index)].trs)) {
                NodeOut holder;
                holder.mesh = meshIndex;
                holder.parent = index;
                holder.trs = dequantize;
                _nodes.push_back(std::move(holder));
            } else {
                _nodes[size_t(index)].mesh = meshIndex;
                if (dequantize)
                    _nodes[size_t(index)].trs = dequantize;
            }
        }
        if (item.parent < 0)
            _sceneNodes.push_back(index);
        if (!meshAbsorbed)
            pushChildren(node, index, bake);
    }
    layOut();
}

using gltf::JsonText;
using gltf::JsonFile;

// Writes the array under key, each(w, i) writing element i; large arrays are
// formatted in blocks on every core, written in order as they are ready.
template <class Each>
void writeArray(JsonFile& file, JsonText& w, const char* key, size_t count, Each each)
{
    if (count == 0)
        return;
    w.key(key);
    w.beginArray();
    constexpr size_t block = size_t(1) << 13;
    if (count <= block) {
        for (size_t i = 0; i < count; ++i) {
            each(w, i);
            file.flushIfLarge();
        }
        w.endArray();
        return;
    }
    const unsigned threads = workerCount();
    makeInOrder<std::string>(
        (count + block - 1) / block, threads, size_t(threads) * 4,
        [&](size_t b, std::string& out) {
            out.clear();
            size_t begin = b * block, end = std::min(count, begin + block);
            JsonText part(out, begin > 0);
            for (size_t i = begin; i < end; ++i)
                each(part, i);
        },
        [&](size_t, const std::string& text) { file.write(text); });
    w.endArray();
}

void GltfBuilder::json(JsonFile& file, const std::string& bufferUri)
{
    JsonText w(file.text());
    w.beginObject();
    w.key("asset");
    w.beginObject();
    w.key("version");
    w.string("2.0");
    w.key("generator");
    w.string("scenegraph glTF writer");
    w.endObject();
    auto writeNames = [&](const char* key, const std::vector<std::string>& names) {
        writeArray(file, w, key, names.size(), [&](JsonText& w, size_t i) { w.string(names[i]); });
    };
    writeNames("extensionsUsed", _extensionsUsed);
    writeNames("extensionsRequired", _extensionsRequired);

    // The one written buffer, then the fallback that only stands for
    // uncompressed views left out of the file.
    bool written = _binarySize > 0;
    size_t bufferCount = (written ? 1 : 0) + (_hasFallback ? 1 : 0);
    int fallbackIndex = written ? 1 : 0;
    writeArray(file, w, "buffers", bufferCount, [&](JsonText& w, size_t i) {
        w.beginObject();
        if (written && i == 0) {
            w.key("byteLength");
            w.unsignedInteger(_binarySize);
            if (!bufferUri.empty()) {
                w.key("uri");
                w.string(bufferUri);
            }
        } else {
            w.key("byteLength");
            w.unsignedInteger(std::max<size_t>(_fallbackSize, 4));
            w.key("extensions");
            w.beginObject();
            w.key("EXT_meshopt_compression");
            w.beginObject();
            w.key("fallback");
            w.boolean(true);
            w.endObject();
            w.endObject();
        }
        w.endObject();
    });
    writeArray(file, w, "bufferViews", _views.size(), [&](JsonText& w, size_t i) {
        const ViewOut& view = _views[i];
        const Piece& piece = _pieces[size_t(view.piece)];
        w.beginObject();
        w.key("buffer");
        w.integer(piece.virtualOnly ? fallbackIndex : 0);
        if (piece.offset) {
            w.key("byteOffset");
            w.unsignedInteger(piece.offset);
        }
        w.key("byteLength");
        w.unsignedInteger(piece.size);
        if (view.stride && view.target == arrayBuffer) {
            w.key("byteStride");
            w.unsignedInteger(view.stride);
        }
        if (view.target) {
            w.key("target");
            w.integer(view.target);
        }
        if (view.compressedPiece >= 0) {
            const Piece& compressed = _pieces[size_t(view.compressedPiece)];
            w.key("extensions");
            w.beginObject();
            w.key("EXT_meshopt_compression");
            w.beginObject();
            w.key("buffer");
            w.integer(0);
            if (compressed.offset) {
                w.key("byteOffset");
                w.unsignedInteger(compressed.offset);
            }
            w.key("byteLength");
            w.unsignedInteger(compressed.size);
            w.key("byteStride");
            w.unsignedInteger(view.stride);
            w.key("count");
            w.unsignedInteger(view.count);
            w.key("mode");
            w.string(view.mode);
            if (std::strcmp(view.filter, "NONE") != 0) {
                w.key("filter");
                w.string(view.filter);
            }
            w.endObject();
            w.endObject();
        }
        w.endObject();
    });
    writeArray(file, w, "accessors", _accessors.size(), [&](JsonText& w, size_t i) {
        const AccessorOut& a = _accessors[i];
        w.beginObject();
        if (a.view >= 0) {
            w.key("bufferView");
            w.integer(a.view);
        }
        w.key("componentType");
        w.integer(a.componentType);
        if (a.normalized) {
            w.key("normalized");
            w.boolean(true);
        }
        w.key("count");
        w.unsignedInteger(a.count);
        w.key("type");
        w.string(gltf::accessorType(a.components));
        if (a.bounds) {
            for (auto [name, values] : {std::pair{"min", &a.min}, std::pair{"max", &a.max}}) {
                w.key(name);
                w.beginArray();
                for (double value : *values)
                    w.exactNumber(value);
                w.endArray();
            }
        }
        w.endObject();
    });
    writeArray(file, w, "meshes", _meshes.size(), [&](JsonText& w, size_t i) {
        const PrimitiveOut& p = _meshes[i];
        w.beginObject();
        w.key("primitives");
        w.beginArray();
        w.beginObject();
        w.key("attributes");
        w.beginObject();
        for (const auto& [name, accessor] : p.attributes) {
            w.key(name);
            w.integer(accessor);
        }
        w.endObject();
        if (p.indices >= 0) {
            w.key("indices");
            w.integer(p.indices);
        }
        if (p.material >= 0) {
            w.key("material");
            w.integer(p.material);
        }
        w.key("mode");
        w.integer(p.mode);
        if (p.dracoView >= 0) {
            w.key("extensions");
            w.beginObject();
            w.key("KHR_draco_mesh_compression");
            w.beginObject();
            w.key("bufferView");
            w.integer(p.dracoView);
            w.key("attributes");
            w.beginObject();
            for (const auto& [name, id] : p.dracoAttributes) {
                w.key(name);
                w.integer(id);
            }
            w.endObject();
            w.endObject();
            w.endObject();
        }
        w.endObject();
        w.endArray();
        w.endObject();
    });
    writeArray(file, w, "materials", _materialsOut.size(), [&](JsonText& w, size_t i) {
        const MaterialOut& m = _materialsOut[i];
        w.beginObject();
        if (!m.name.empty()) {
            w.key("name");
            w.string(m.name);
        }
        w.key("pbrMetallicRoughness");
        w.beginObject();
        w.numbers("baseColorFactor", m.base, 4);
        w.key("metallicFactor");
        w.number(m.metallic);
        w.key("roughnessFactor");
        w.number(m.roughness);
        if (m.texture >= 0) {
            w.key("baseColorTexture");
            w.beginObject();
            w.key("index");
            w.integer(m.texture);
            if (m.texCoords && !m.texCoords->identity()) {
                w.key("extensions");
                w.beginObject();
                w.key("KHR_texture_transform");
                w.beginObject();
                w.numbers("offset", m.texCoords->low, 2);
                w.numbers("scale", m.texCoords->scale(), 2);
                w.endObject();
                w.endObject();
            }
            w.endObject();
        }
        w.endObject();
        w.numbers("emissiveFactor", m.emissive, 3);
        if (m.blend) {
            w.key("alphaMode");
            w.string("BLEND");
        }
        if (m.doubleSided) {
            w.key("doubleSided");
            w.boolean(true);
        }
        if (m.unlit || m.emissiveStrength != 1.0f) {
            w.key("extensions");
            w.beginObject();
            if (m.unlit) {
                w.key("KHR_materials_unlit");
                w.beginObject();
                w.endObject();
            }
            if (m.emissiveStrength != 1.0f) {
                w.key("KHR_materials_emissive_strength");
                w.beginObject();
                w.key("emissiveStrength");
                w.number(m.emissiveStrength);
                w.endObject();
            }
            w.endObject();
        }
        w.endObject();
    });
    writeArray(file, w, "textures", _texturesOut.size(), [&](JsonText& w, size_t i) {
        w.beginObject();
        w.key("source");
        w.integer(_texturesOut[i]);
        w.endObject();
    });
    writeArray(file, w, "images", _images.size(), [&](JsonText& w, size_t i) {
        const ImageOut& image = _images[i];
        w.beginObject();
        if (image.view >= 0) {
            w.key("bufferView");
            w.integer(image.view);
            w.key("mimeType");
            w.string(image.mimeType);
        } else {
            w.key("uri");
            w.string(image.uri);
        }
        w.endObject();
    });
    // Each node's children, in the order they were made (a parent's own
    // order): counted per parent, then placed.
    std::vector<size_t> childStart(_nodes.size() + 1, 0);
    for (const NodeOut& node : _nodes)
        if (node.parent >= 0)
            ++childStart[size_t(node.parent) + 1];
    for (size_t i = 1; i < childStart.size(); ++i)
        childStart[i] += childStart[i - 1];
    std::vector<int> childList(childStart.back());
    {
        std::vector<size_t> next(childStart.begin(), childStart.end() - 1);
        for (size_t i = 0; i < _nodes.size(); ++i)
            if (_nodes[i].parent >= 0)
                childList[next[size_t(_nodes[i].parent)]++] = int(i);
    }
    writeArray(file, w, "nodes", _nodes.size(), [&](JsonText& w, size_t i) {
        const NodeOut& node = _nodes[i];
        w.beginObject();
        if (!node.name.empty()) {
            w.key("name");
            w.string(node.name);
        }
        if (node.mesh >= 0) {
            w.key("mesh");
            w.integer(node.mesh);
        }
        if (node.trs) {
            const Trs& trs = *node.trs;
            if (trs.translation != glm::vec3(0.0f))
                w.numbers("translation", trs.translation, 3);
            if (trs.rotation != glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
                std::array<float, 4> xyzw{trs.rotation.x, trs.rotation.y, trs.rotation.z, trs.rotation.w};
                w.numbers("rotation", xyzw, 4);
            }
            if (trs.scale != glm::vec3(1.0f))
                w.numbers("scale", trs.scale, 3);
        }
        if (size_t children = childStart[i + 1] - childStart[i]) {
            w.key("children");
            w.beginArray();
            for (size_t c = 0; c < children; ++c)
                w.integer(childList[childStart[i] + c]);
            w.endArray();
        }
        w.endObject();
    });
    // A scene without nodes is still a valid scene: empty.
    w.key("scenes");
    w.beginArray();
    w.beginObject();
    if (!_sceneName.empty()) {
        w.key("name");
        w.string(_sceneName);
    }
    writeArray(file, w, "nodes", _sceneNodes.size(), [&](JsonText& w, size_t i) { w.integer(_sceneNodes[i]); });
    w.endObject();
    w.endArray();
    w.key("scene");
    w.integer(0);
    w.endObject();
    if (!w.complete())
        throw std::logic_error("the glTF description was left unfinished");
    file.flush();
}

}  // namespace

void writeGltf(const NodePtr& root, WriteTarget& target)
{
    GltfBuilder builder(target, false, currentMeshCompression());
    builder.build(root);
    std::string binName = WriteTarget::companionName(target.finalPath().stem().string() + ".bin");
    if (builder.binarySize() != 0) {
        fs::path binPath = target.companion(binName);
        OutputFile bin(binPath);
        builder.writeBinary(bin);
        bin.close();
        binName = target.settleCompanion(binPath);
    }
    OutputFile out(target.mainPath());
    gltf::JsonFile json(out);
    builder.json(json, encodedUri(binName));
    out.close();
}

void writeGlb(const NodePtr& root, WriteTarget& target)
{
    GltfBuilder builder(target, true, currentMeshCompression());
    builder.build(root);
    size_t binSize = builder.binarySize();
    // Both chunks end on a four-byte boundary: JSON padded with spaces, binary with zeros.
    UInt64 binPadded = (UInt64(binSize) + 3) & ~UInt64(3);
    UInt64 binChunk = binSize == 0 ? 0 : 8 + binPadded;
    constexpr UInt64 most = std::numeric_limits<UInt32>::max();
    auto tooLarge = [] {
        return UnsupportedSceneError("the scene needs more than the 4 GB a binary glTF file can hold");
    };
    if (12 + 8 + binChunk > most)
        throw tooLarge();
    auto little32 = [](UInt32 value) {
        std::array<unsigned char, 4> bytes{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                           static_cast<unsigned char>(value >> 16),
                                           static_cast<unsigned char>(value >> 24)};
        return bytes;
    };
    // The JSON is written as it is made; the lengths before it are filled
    // in once it is there.
    OutputFile out(target.mainPath());
    static const unsigned char zeros[20] = {};
    out.write(zeros, 20);
    gltf::JsonFile json(out);
    builder.json(json, {});
    UInt64 jsonSize = (json.size() + 3) & ~UInt64(3);
    out.write("   ", size_t(jsonSize - json.size()));
    UInt64 length = 12 + 8 + jsonSize + binChunk;
    if (length > most)
        throw tooLarge();
    if (binSize != 0) {
        out.write(little32(UInt32(binPadded)).data(), 4);
        out.write(little32(0x004E4942).data(), 4);
        builder.writeBinary(out);
        out.write(zeros, size_t(binPadded - binSize));
    }
    std::array<unsigned char, 20> header{'g', 'l', 'T', 'F'};
    auto put32 = [&](size_t at, UInt32 value) {
        auto bytes = little32(value);
        std::copy(bytes.begin(), bytes.end(), header.begin() + at);
    };
    put32(4, 2);
    put32(8, UInt32(length));
    put32(12, UInt32(jsonSize));
    put32(16, 0x4E4F534A);
    out.overwrite(0, header.data(), header.size());
    out.close();
}

}  // namespace osg
