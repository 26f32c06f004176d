#include "scenegraph/io/gltf/GltfFormat.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/image/ImageConversion.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/io/gltf/GltfPaths.h"
#include "scenegraph/io/gltf/TinyGltfConfig.h"


#include <glm/gtc/type_ptr.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace osg {

namespace fs = std::filesystem;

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
};

template <class T>
Piece asIs(const std::vector<T>& source)
{
    Piece piece;
    piece.size = source.size() * sizeof(T);
    piece.data = reinterpret_cast<const unsigned char*>(source.data());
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

class GltfBuilder {
public:
    GltfBuilder(WriteTarget& target, bool binary) : _target(target), _binary(binary) {}

    void build(const NodePtr& root);
    // The JSON text, with the one buffer of byteLength bytes named by uri (or the BIN chunk).
    std::string json(const std::string& bufferUri) const;
    // The buffer's length, without padding after its last view.
    size_t binarySize() const { return _binarySize; }
    // Writes the buffer's binarySize() bytes; the scene must be unchanged since build.
    void writeBinary(OutputFile& out) const;

private:
    int addView(Piece piece, int target);
    int addAccessor(Piece piece, size_t count, int componentType, int type, bool normalized = false);
    int mesh(const Geometry& geometry);
    int material(const Material& material);
    int texture(const TextureImage& image, const std::string& stem);

    WriteTarget& _target;
    bool _binary;
    tinygltf::Model _model;
    std::vector<Piece> _pieces;
    size_t _binarySize = 0;
    std::unordered_map<const Geometry*, int> _meshes;
    std::unordered_map<const Material*, int> _materials;
    std::map<std::string, int> _textures;
};

int GltfBuilder::addView(Piece piece, int target)
{
    // Every view starts on a four-byte boundary, as glTF's component types need.
    piece.offset = (_binarySize + 3) & ~size_t(3);
    _binarySize = piece.offset + piece.size;
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = piece.offset;
    view.byteLength = piece.size;
    view.target = target;
    _pieces.push_back(std::move(piece));
    _model.bufferViews.push_back(std::move(view));
    return int(_model.bufferViews.size() - 1);
}

void GltfBuilder::writeBinary(OutputFile& out) const
{
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    constexpr size_t blockBytes = size_t(1) << 18;
    std::unique_ptr<unsigned char[]> block;
    size_t at = 0;
    for (const Piece& piece : _pieces) {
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

int GltfBuilder::addAccessor(Piece piece, size_t count, int componentType, int type, bool normalized)
{
    tinygltf::Accessor accessor;
    accessor.bufferView = addView(std::move(piece), type == TINYGLTF_TYPE_SCALAR ? elementArrayBuffer : arrayBuffer);
    accessor.componentType = componentType;
    accessor.type = type;
    accessor.count = count;
    accessor.normalized = normalized;
    _model.accessors.push_back(std::move(accessor));
    return int(_model.accessors.size() - 1);
}

int GltfBuilder::mesh(const Geometry& geometry)
{
    auto known = _meshes.find(&geometry);
    if (known != _meshes.end())
        return known->second;
    int& index = _meshes[&geometry];
    index = -1;
    const std::vector<glm::vec3>& positions = geometry.getPositions();
    // glTF has no empty accessors, so a geometry without vertices is left out.
    if (positions.empty() || geometry.getIndexCount() == 0)
        return index;
    size_t count = positions.size();

    tinygltf::Primitive primitive;
    glm::vec3 low(std::numeric_limits<float>::max()), high(std::numeric_limits<float>::lowest());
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
    int position = addAccessor(asIs(positions), count, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3);
    _model.accessors[size_t(position)].minValues = {low.x, low.y, low.z};
    _model.accessors[size_t(position)].maxValues = {high.x, high.y, high.z};
    primitive.attributes["POSITION"] = position;

    if (geometry.getNormals().size() == count) {
        // glTF requires unit normals; a zero normal has no direction to keep.
        Piece normals = converted<glm::vec3>(geometry.getNormals(), [](glm::vec3 n) {
            float length = glm::length(n);
            return length > 0.0f && std::isfinite(length) ? n / length : glm::vec3(0.0f, 0.0f, 1.0f);
        });
        primitive.attributes["NORMAL"] =
            addAccessor(std::move(normals), count, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3);
    }
    if (geometry.getColors().size() == count) {
        Piece colors = converted<glm::vec4>(geometry.getColors(), [](glm::vec4 c) {
            for (int i = 0; i < 4; ++i)
                c[i] = std::isnan(c[i]) ? 0.0f : std::clamp(c[i], 0.0f, 1.0f);
            return c;
        });
        primitive.attributes["COLOR_0"] =
            addAccessor(std::move(colors), count, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC4);
    }
    if (geometry.getTexCoords().size() == count) {
        // Our texture origin is the bottom left, glTF's the top left.
        Piece texCoords = converted<glm::vec2>(geometry.getTexCoords(), [](glm::vec2 uv) {
            uv.y = 1.0f - uv.y;
            if (!std::isfinite(uv.x) || !std::isfinite(uv.y))
                uv = glm::vec2(0.0f);
            return uv;
        });
        primitive.attributes["TEXCOORD_0"] =
            addAccessor(std::move(texCoords), count, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC2);
    }
    const std::vector<UInt32>& indices = geometry.getIndices();
    if (!indices.empty()) {
        // 65535 is the restart value of 16-bit indices, so it may not be a vertex.
        if (count < 65535) {
            Piece shortIndices = converted<UInt16>(indices, [](UInt32 i) { return UInt16(i); });
            primitive.indices = addAccessor(std::move(shortIndices), indices.size(),
                                            TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_SCALAR);
        } else {
            primitive.indices = addAccessor(asIs(indices), indices.size(), TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
                                            TINYGLTF_TYPE_SCALAR);
        }
    }
    switch (geometry.getType()) {
    case PrimitiveType::Triangles:
        primitive.mode = TINYGLTF_MODE_TRIANGLES;
        break;
    case PrimitiveType::Lines:
        primitive.mode = TINYGLTF_MODE_LINE;
        break;
    case PrimitiveType::Points:
        primitive.mode = TINYGLTF_MODE_POINTS;
        break;
    }
    MaterialPtr material = geometry.getMaterial();
    if (!material.isNull())
        primitive.material = this->material(*material);

    tinygltf::Mesh mesh;
    mesh.primitives.push_back(std::move(primitive));
    _model.meshes.push_back(std::move(mesh));
    index = int(_model.meshes.size() - 1);
    return index;
}

int GltfBuilder::material(const Material& source)
{
    auto known = _materials.find(&source);
    if (known != _materials.end())
        return known->second;
    tinygltf::Material material;
    material.name = asUtf8(source.name);
    glm::vec4 base = glm::clamp(glm::vec4(glm::vec3(source.diffuse), source.diffuse.a * source.opacity),
                                glm::vec4(0.0f), glm::vec4(1.0f));
    material.pbrMetallicRoughness.baseColorFactor = {base.r, base.g, base.b, base.a};
    material.pbrMetallicRoughness.metallicFactor = std::clamp(source.metallic, 0.0f, 1.0f);
    material.pbrMetallicRoughness.roughnessFactor = std::clamp(source.roughness, 0.0f, 1.0f);
    if (source.isTransparent())
        material.alphaMode = "BLEND";
    material.doubleSided = source.doubleSided;
    glm::vec3 emissive = glm::max(source.emissive, glm::vec3(0.0f));
    float strongest = std::max({emissive.r, emissive.g, emissive.b});
    if (strongest > 1.0f && std::isfinite(strongest)) {
        // Factors stop at 1; brighter light is a strength on top.
        emissive /= strongest;
        tinygltf::Value::Object strength{{"emissiveStrength", tinygltf::Value(double(strongest))}};
        material.extensions["KHR_materials_emissive_strength"] = tinygltf::Value(std::move(strength));
        if (std::find(_model.extensionsUsed.begin(), _model.extensionsUsed.end(),
                      "KHR_materials_emissive_strength") == _model.extensionsUsed.end())
            _model.extensionsUsed.push_back("KHR_materials_emissive_strength");
    }
    emissive = glm::clamp(emissive, glm::vec3(0.0f), glm::vec3(1.0f));
    material.emissiveFactor = {emissive.r, emissive.g, emissive.b};
    if (!source.diffuseTexture.isEmpty()) {
        std::string stem = source.name.empty() ? "texture" + std::to_string(_model.materials.size()) : source.name;
        material.pbrMetallicRoughness.baseColorTexture.index = texture(source.diffuseTexture, stem);
    }
    _model.materials.push_back(std::move(material));
    int index = int(_model.materials.size() - 1);
    _materials[&source] = index;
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
    std::vector<unsigned char> original = WriteTarget::loadImageBytes(source);
    if (original.empty())
        return index;
    // glTF carries only PNG and JPEG; anything else the image library reads becomes PNG.
    PortableImage portable = toPngOrJpeg(original);
    if (portable.bytes.empty())
        return index;
    bool converted = portable.converted;
    std::vector<unsigned char> bytes = std::move(portable.bytes);

    tinygltf::Image image;
    if (_binary) {
        image.mimeType = portable.mimeType;
        Piece piece;
        piece.size = bytes.size();
        piece.owned = std::move(bytes);
        image.bufferView = addView(std::move(piece), 0);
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
    _model.images.push_back(std::move(image));
    tinygltf::Texture texture;
    texture.source = int(_model.images.size() - 1);
    _model.textures.push_back(std::move(texture));
    index = int(_model.textures.size() - 1);
    return index;
}

void GltfBuilder::build(const NodePtr& root)
{
    // A plain group at the top is the scene itself, as the reader gives it back:
    // its children become the scene's nodes, so conversions do not nest deeper
    // each time.
    std::vector<std::pair<NodePtr, int>> pending;
    NodeCorePtr rootCore = root->getCore();
    bool rootIsScene = root->getNChildren() > 0 && TransformPtr::dcast(rootCore).isNull() &&
                       GeometryPtr::dcast(rootCore).isNull();
    if (rootIsScene) {
        for (UInt32 i = root->getNChildren(); i-- > 0;)
            pending.emplace_back(root->getChild(i), -1);
    } else {
        pending.emplace_back(root, -1);
    }
    tinygltf::Scene scene;
    scene.name = rootIsScene ? asUtf8(root->getName()) : std::string();
    // Iterative, so very deep scenes cannot exhaust the stack.
    while (!pending.empty()) {
        auto [node, parent] = pending.back();
        pending.pop_back();
        tinygltf::Node out;
        out.name = asUtf8(node->getName());
        NodeCorePtr core = node->getCore();
        TransformPtr transform = TransformPtr::dcast(core);
        GeometryPtr geometry = GeometryPtr::dcast(core);
        if (!transform.isNull() && transform->getMatrix() != glm::mat4(1.0f)) {
            const float* m = glm::value_ptr(transform->getMatrix());
            out.matrix.assign(m, m + 16);
        }
        if (!geometry.isNull())
            out.mesh = mesh(*geometry);
        _model.nodes.push_back(std::move(out));
        int index = int(_model.nodes.size() - 1);
        if (parent >= 0)
            _model.nodes[size_t(parent)].children.push_back(index);
        else
            scene.nodes.push_back(index);
        for (UInt32 i = node->getNChildren(); i-- > 0;)
            pending.emplace_back(node->getChild(i), index);
    }
    _model.scenes.push_back(std::move(scene));
    _model.defaultScene = 0;
    _model.asset.version = "2.0";
    _model.asset.generator = "scenegraph glTF writer";
}

std::string GltfBuilder::json(const std::string& bufferUri) const
{
    std::ostringstream stream;
    tinygltf::TinyGLTF serializer;
    if (!serializer.WriteGltfSceneToStream(&_model, stream, !_binary, false))
        throw std::runtime_error("the glTF description could not be made");
    std::string text = stream.str();
    if (_pieces.empty())
        return text;
    // The buffer is written by us, not by tinygltf, which would either copy it
    // into a base64 data URI or write a file of its own choosing: it is the
    // one property added to tinygltf's text.
    size_t open = text.find('{');
    if (open == std::string::npos)
        throw std::runtime_error("the glTF description could not be made");
    std::string buffer = std::string(_binary ? "" : "\n  ") + "\"buffers\":[{\"byteLength\":" + std::to_string(_binarySize);
    if (!bufferUri.empty())
        buffer += ",\"uri\":" + nlohmann::json(bufferUri).dump();
    buffer += "}],";
    text.insert(open + 1, buffer);
    return text;
}

}  // namespace

void writeGltf(const NodePtr& root, WriteTarget& target)
{
    GltfBuilder builder(target, false);
    builder.build(root);
    std::string binName = WriteTarget::companionName(target.finalPath().stem().string() + ".bin");
    if (builder.binarySize() != 0) {
        fs::path binPath = target.companion(binName);
        OutputFile bin(binPath);
        builder.writeBinary(bin);
        bin.close();
        binName = target.settleCompanion(binPath);
    }
    std::string text = builder.json(encodedUri(binName));
    OutputFile out(target.mainPath());
    out.write(text);
    out.close();
}

void writeGlb(const NodePtr& root, WriteTarget& target)
{
    GltfBuilder builder(target, true);
    builder.build(root);
    std::string text = builder.json({});
    size_t binSize = builder.binarySize();
    // Both chunks end on a four-byte boundary: JSON padded with spaces, binary with zeros.
    text.append((4 - text.size() % 4) % 4, ' ');
    size_t binPadded = (binSize + 3) & ~size_t(3);
    UInt64 length = 12 + 8 + UInt64(text.size()) + (binSize == 0 ? 0 : 8 + UInt64(binPadded));
    if (length > std::numeric_limits<UInt32>::max())
        throw UnsupportedSceneError("the scene needs more than the 4 GB a binary glTF file can hold");
    auto little32 = [](UInt32 value) {
        std::array<unsigned char, 4> bytes{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                           static_cast<unsigned char>(value >> 16),
                                           static_cast<unsigned char>(value >> 24)};
        return bytes;
    };
    OutputFile out(target.mainPath());
    out.write("glTF", 4);
    out.write(little32(2).data(), 4);
    out.write(little32(UInt32(length)).data(), 4);
    out.write(little32(UInt32(text.size())).data(), 4);
    out.write(little32(0x4E4F534A).data(), 4);
    out.write(text);
    if (binSize != 0) {
        out.write(little32(UInt32(binPadded)).data(), 4);
        out.write(little32(0x004E4942).data(), 4);
        builder.writeBinary(out);
        static const unsigned char zeros[3] = {0, 0, 0};
        out.write(zeros, binPadded - binSize);
    }
    out.close();
}

}  // namespace osg
