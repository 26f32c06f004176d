#include "scenegraph/io/gltf/GltfFormat.h"
#include "scenegraph/io/ReadSource.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/TexturePath.h"
#include "scenegraph/io/gltf/GltfPaths.h"
#include "scenegraph/io/gltf/TinyGltfConfig.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

namespace osg {

namespace fs = std::filesystem;

namespace {

// tinygltf's JSON conversion recurses once per nesting level, so a file of
// nothing but brackets would exhaust the stack; no real model nests this deep.
constexpr int maxJsonDepth = 256;

// Accessors without a buffer view are all zeros; without a limit a few bytes
// of JSON could ask for gigabytes of them.
constexpr size_t maxUnbackedElements = size_t(1) << 24;

// Extensions whose absence from the reader changes nothing it shows, or that
// it decodes itself.
const std::set<std::string> understoodExtensions = {
    "KHR_materials_emissive_strength",
    "KHR_mesh_quantization",
};

// A message shown in a dialog: no control characters or broken UTF-8 from
// the file, and not the megabytes of a data URI.
std::string printable(const std::string& text)
{
    constexpr size_t maxLength = 200;
    bool utf8 = isValidUtf8(text);
    std::string out;
    for (unsigned char c : text) {
        // Cut only between characters, never inside one.
        if (out.size() >= maxLength && (c < 0x80 || c >= 0xC0)) {
            out += "...";
            break;
        }
        out += c >= 0x20 && c != 0x7F && (c < 0x80 || utf8) ? static_cast<char>(c) : '?';
    }
    return out;
}

constexpr const char* tooLargeReason = "it is larger than 4 GB, the most the glTF reader takes";

std::string inQuotes(const std::string& text) { return "\"" + printable(text) + "\""; }

// --- external files ----------------------------------------------------------

// What tinygltf may open: only files inside the model's folder, named by a
// relative reference. Everything else is refused and remembered for the message.
struct FileAccess {
    std::string folder;  // empty: no file may be opened
    std::string refused;
    std::string missing;
};

// tinygltf joins its base folder and the reference with one slash; taking the
// folder off again gives back the reference as the file wrote it.
bool referenceFromJoined(const FileAccess& access, const std::string& joined, std::string& reference)
{
    if (access.folder.empty())
        return false;
    std::string prefix = access.folder.back() == '/' ? access.folder : access.folder + '/';
    if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0)
        return false;
    reference = joined.substr(prefix.size());
    return true;
}

bool fileExists(const std::string& joined, void* user)
{
    auto& access = *static_cast<FileAccess*>(user);
    std::string reference;
    // The second place tinygltf looks is the working folder, which we never want.
    if (!referenceFromJoined(access, joined, reference))
        return false;
    if (!isContainedReference(reference)) {
        if (access.refused.empty())
            access.refused = reference;
        return false;
    }
    std::error_code error;
    bool found = fs::is_regular_file(fs::path(access.folder) / reference, error);
    if (!found && access.missing.empty())
        access.missing = reference;
    return found;
}

std::string expandFilePath(const std::string& path, void*) { return path; }

bool readWholeFile(std::vector<unsigned char>* out, std::string* err, const std::string& joined,
                   void* user)
{
    auto& access = *static_cast<FileAccess*>(user);
    std::string reference;
    if (!referenceFromJoined(access, joined, reference) || !isContainedReference(reference))
        return false;
    std::ifstream in(fs::path(access.folder) / reference, std::ios::binary | std::ios::ate);
    if (!in) {
        if (err)
            *err = "it cannot be opened";
        return false;
    }
    std::streamoff size = in.tellg();
    in.seekg(0);
    out->resize(static_cast<size_t>(std::max<std::streamoff>(size, 0)));
    if (size > 0 && !in.read(reinterpret_cast<char*>(out->data()), size)) {
        if (err)
            *err = "it cannot be read";
        return false;
    }
    return true;
}

bool writeWholeFile(std::string*, const std::string&, const std::vector<unsigned char>&, void*)
{
    return false;
}

// Images stay encoded: the scene carries their bytes. Images in buffer views
// are taken from the buffer later, where their range is checked first.
bool keepEncodedImage(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                      const unsigned char* bytes, int size, void*)
{
    if (image->bufferView < 0 && bytes && size > 0)
        image->image.assign(bytes, bytes + size);
    return true;
}

// --- messages ------------------------------------------------------------------

std::string trimmed(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n'");
    size_t end = text.find_last_not_of(" \t\r\n.'");
    return begin == std::string::npos || end < begin ? std::string() : text.substr(begin, end - begin + 1);
}

std::string lowerFirst(std::string text)
{
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        !std::isupper(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string jsonSyntaxError(const char* text, size_t size)
{
    try {
        [[maybe_unused]] nlohmann::json parsed = nlohmann::json::parse(text, text + size);
    } catch (const nlohmann::json::parse_error& e) {
        return "its JSON is not valid (a syntax error at byte " + std::to_string(e.byte) + ")";
    } catch (const std::exception&) {
    }
    return "its JSON is not valid";
}

// tinygltf reports in several lines of its own phrasing; the user gets one sentence.
std::string cleanedError(const std::string& err, const FileAccess& access, const char* json,
                         size_t jsonSize)
{
    // A data URI tinygltf cannot decode reaches it as a file name.
    if (access.refused.rfind("data:", 0) == 0)
        return "the data URI of a buffer cannot be decoded";
    if (!access.refused.empty())
        return "it refers to the file " + inQuotes(access.refused) +
               ", which lies outside the model's folder and is not opened";
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        size_t begin = line.find_first_not_of(" \t\r"), end = line.find_last_not_of(" \t\r.");
        line = begin == std::string::npos || end < begin ? std::string() : line.substr(begin, end - begin + 1);
        if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
            lines.push_back(line);
    }
    for (const std::string& line : lines) {
        if (line.rfind("Failed to parse JSON", 0) == 0 || line.rfind("JSON string too short", 0) == 0 ||
            line.rfind("[json.exception", 0) == 0)
            return jsonSyntaxError(json, jsonSize);
        if (line.rfind("Root element is not a JSON object", 0) == 0)
            return "its JSON is not an object, so it is not glTF";
        if (line.rfind("\"asset\" object not found", 0) == 0)
            return "it has no \"asset\" object, so it is not glTF 2.0";
        if (line.rfind("Failed to decode 'uri'", 0) == 0)
            return line.find("image") != std::string::npos ? "the data URI of an image cannot be decoded"
                                                           : "the data URI of a buffer cannot be decoded";
        if (line.rfind("File not found", 0) == 0) {
            std::string name = access.missing.empty() ? trimmed(line.substr(line.find(':') + 1)) : access.missing;
            if (name.empty())
                return "a buffer has no \"uri\" to say where its data is";
            return "the buffer file " + inQuotes(name) + " is missing";
        }
        if (line.rfind("File size mismatch", 0) == 0) {
            std::string path = trimmed(line.substr(line.find(':') + 1));
            path = path.substr(0, path.find(','));
            std::string reference;
            referenceFromJoined(access, path, reference);
            size_t requested = line.find("requestedBytes "), got = line.find("but got ");
            if (requested != std::string::npos && got != std::string::npos) {
                std::string want = trimmed(line.substr(requested + 15, line.find(',', requested) - requested - 15));
                std::string have = trimmed(line.substr(got + 8));
                return "the buffer file " + inQuotes(reference.empty() ? path : reference) + " holds " +
                       have + " bytes, not the " + want + " the model declares";
            }
        }
    }
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty())
            joined += "; ";
        joined += lowerFirst(line);
    }
    std::replace(joined.begin(), joined.end(), '`', '\'');
    return joined.empty() ? std::string("it is not valid glTF") : "glTF error: " + printable(joined);
}

std::string requiredExtensionReason(const std::string& extension)
{
    return "it requires the glTF extension " + inQuotes(extension) + ", which this reader cannot decode";
}

std::string unsupportedRequiredExtension(const char* text, size_t size)
{
    try {
        nlohmann::json json = nlohmann::json::parse(text, text + size);
        auto required = json.find("extensionsRequired");
        if (json.is_object() && required != json.end() && required->is_array())
            for (const auto& extension : *required)
                if (extension.is_string() && !understoodExtensions.count(extension.get<std::string>()))
                    return extension.get<std::string>();
    } catch (const std::exception&) {
    }
    return {};
}

// --- binary container ------------------------------------------------------------

UInt32 readLittle32(const unsigned char* p)
{
    return UInt32(p[0]) | UInt32(p[1]) << 8 | UInt32(p[2]) << 16 | UInt32(p[3]) << 24;
}

// tinygltf trusts the chunk lengths a little too far (its BIN chunk check
// forgets the chunk header), so the container is checked here first.
void checkGlbContainer(const unsigned char* data, size_t size)
{
    auto truncated = [&](const std::string& what) {
        throw FileFormatError("the binary glTF file is truncated (" + what + ")");
    };
    if (size < 12)
        truncated("it ends inside its 12-byte header");
    UInt32 version = readLittle32(data + 4), length = readLittle32(data + 8);
    if (version != 2)
        throw FileFormatError("it is binary glTF version " + std::to_string(version) +
                              "; only version 2 is read");
    if (length > size)
        truncated("its header gives " + std::to_string(length) + " bytes, the file holds " +
                  std::to_string(size));
    if (length < 20)
        truncated("it ends before its JSON chunk");
    UInt32 jsonLength = readLittle32(data + 12);
    if (readLittle32(data + 16) != 0x4E4F534A)
        throw FileFormatError("its first chunk is not JSON");
    if (jsonLength == 0)
        throw FileFormatError("its JSON chunk is empty");
    if (UInt64(20) + jsonLength > length)
        truncated("its JSON chunk of " + std::to_string(jsonLength) + " bytes runs past the end");
    UInt64 binStart = 20 + UInt64(jsonLength);
    if (binStart + 8 <= length) {
        UInt32 binLength = readLittle32(data + binStart);
        if (binStart + 8 + binLength > length)
            truncated("its binary chunk of " + std::to_string(binLength) + " bytes runs past the end");
        if (readLittle32(data + binStart + 4) != 0x004E4942)
            throw FileFormatError("its second chunk is not a binary chunk");
        if (binLength % 4 != 0 || binLength == 0)
            throw FileFormatError("its binary chunk is " + std::to_string(binLength) +
                                  " bytes long, not a positive multiple of 4 as binary glTF requires");
    } else if (binStart != length) {
        truncated("it ends inside a chunk header");
    }
}

int jsonDepth(const char* text, size_t size)
{
    int depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// --- accessors -------------------------------------------------------------------

size_t componentSize(int componentType)
{
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        return 2;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
        return 4;
    default:
        return 0;
    }
}

int componentCount(int type)
{
    switch (type) {
    case TINYGLTF_TYPE_SCALAR:
        return 1;
    case TINYGLTF_TYPE_VEC2:
        return 2;
    case TINYGLTF_TYPE_VEC3:
        return 3;
    case TINYGLTF_TYPE_VEC4:
    case TINYGLTF_TYPE_MAT2:
        return 4;
    case TINYGLTF_TYPE_MAT3:
        return 9;
    case TINYGLTF_TYPE_MAT4:
        return 16;
    default:
        return 0;
    }
}

const char* typeName(int components)
{
    switch (components) {
    case 1:
        return "SCALAR";
    case 2:
        return "VEC2";
    case 3:
        return "VEC3";
    case 4:
        return "VEC4";
    default:
        return "matrix";
    }
}

template <class C>
float componentAsFloat(const unsigned char* p, bool normalized)
{
    C value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::is_same_v<C, float>) {
        return value;
    } else {
        if (!normalized)
            return static_cast<float>(value);
        // glTF's normalisation: signed types map their most negative value to -1 as well.
        constexpr float scale = static_cast<float>(std::numeric_limits<C>::max());
        return std::max(static_cast<float>(value) / scale, -1.0f);
    }
}

// Copies count elements of inComponents each into out, which holds outComponents
// per element; components the input lacks keep what out already has.
template <class C>
void convertElements(const unsigned char* src, size_t stride, size_t count, int inComponents,
                     bool normalized, float* out, int outComponents, const std::vector<UInt32>* at)
{
    int copied = std::min(inComponents, outComponents);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* element = src + i * stride;
        float* target = out + size_t(at ? (*at)[i] : i) * size_t(outComponents);
        for (int c = 0; c < copied; ++c)
            target[c] = componentAsFloat<C>(element + size_t(c) * sizeof(C), normalized);
    }
}

void convert(int componentType, const unsigned char* src, size_t stride, size_t count,
             int inComponents, bool normalized, float* out, int outComponents,
             const std::vector<UInt32>* at = nullptr)
{
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
        return convertElements<Int8>(src, stride, count, inComponents, normalized, out, outComponents, at);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        return convertElements<UInt8>(src, stride, count, inComponents, normalized, out, outComponents, at);
    case TINYGLTF_COMPONENT_TYPE_SHORT:
        return convertElements<Int16>(src, stride, count, inComponents, normalized, out, outComponents, at);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        return convertElements<UInt16>(src, stride, count, inComponents, normalized, out, outComponents, at);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        return convertElements<UInt32>(src, stride, count, inComponents, normalized, out, outComponents, at);
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
        if (!at && inComponents == outComponents && stride == size_t(inComponents) * 4) {
            std::memcpy(out, src, count * stride);
            return;
        }
        return convertElements<float>(src, stride, count, inComponents, normalized, out, outComponents, at);
    }
}

template <class C>
void copyIndices(const unsigned char* src, size_t stride, size_t count, UInt32* out)
{
    if (stride == sizeof(C) && sizeof(C) == sizeof(UInt32)) {
        std::memcpy(out, src, count * sizeof(C));
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        C value;
        std::memcpy(&value, src + i * stride, sizeof value);
        out[i] = value;
    }
}

class SceneBuilder {
public:
    SceneBuilder(const tinygltf::Model& model, const fs::path& folder, ReadProgress& progress)
        : _model(model), _folder(folder), _progress(progress)
    {
        _geometries.resize(model.meshes.size());
        _meshBuilt.assign(model.meshes.size(), false);
        _materials.resize(model.materials.size());
        for (const tinygltf::Mesh& mesh : model.meshes)
            _primitiveTotal += mesh.primitives.size();
    }

    NodePtr build();

private:
    const tinygltf::Accessor& accessor(int index, const std::string& use) const;
    size_t viewStride(int viewIndex, size_t elementSize, const std::string& what) const;
    const unsigned char* viewRange(int viewIndex, size_t offset, size_t count, size_t elementSize,
                                   size_t stride, const std::string& what) const;
    void readFloats(int accessorIndex, const std::string& use, std::initializer_list<int> allowed,
                    float* out, int outComponents, size_t expectedCount) const;
    size_t elementCount(int accessorIndex, const std::string& use) const;
    void readIndices(int accessorIndex, std::vector<UInt32>& out) const;
    void readSparseIndices(const tinygltf::Accessor& a, size_t index, std::vector<UInt32>& out) const;

    NodePtr buildNode(int index);
    std::vector<GeometryPtr> meshGeometries(int meshIndex);
    GeometryPtr buildPrimitive(int meshIndex, int primitiveIndex);
    MaterialPtr material(int index);
    MaterialPtr defaultMaterial();
    TextureImage textureImage(int textureIndex) const;

    const tinygltf::Model& _model;
    fs::path _folder;
    ReadProgress& _progress;
    size_t _primitiveTotal = 0, _primitivesDone = 0;
    std::vector<std::vector<RefPtr<GeometryPtr>>> _geometries;
    std::vector<bool> _meshBuilt;
    std::vector<MaterialRefPtr> _materials;
    MaterialRefPtr _defaultMaterial;
};

const tinygltf::Accessor& SceneBuilder::accessor(int index, const std::string& use) const
{
    if (index < 0 || size_t(index) >= _model.accessors.size())
        throw FileFormatError("the " + use + " refers to accessor " + std::to_string(index) + " of " +
                              std::to_string(_model.accessors.size()));
    return _model.accessors[size_t(index)];
}

// The bytes of count elements in a buffer view, after checking that every one
// of them lies inside the view and the view inside its buffer.
const unsigned char* SceneBuilder::viewRange(int viewIndex, size_t offset, size_t count,
                                             size_t elementSize, size_t stride,
                                             const std::string& what) const
{
    if (viewIndex < 0 || size_t(viewIndex) >= _model.bufferViews.size())
        throw FileFormatError(what + " refers to buffer view " + std::to_string(viewIndex) + " of " +
                              std::to_string(_model.bufferViews.size()));
    const tinygltf::BufferView& view = _model.bufferViews[size_t(viewIndex)];
    if (view.buffer < 0 || size_t(view.buffer) >= _model.buffers.size())
        throw FileFormatError("buffer view " + std::to_string(viewIndex) + " refers to buffer " +
                              std::to_string(view.buffer) + " of " + std::to_string(_model.buffers.size()));
    const tinygltf::Buffer& buffer = _model.buffers[size_t(view.buffer)];
    if (view.byteOffset > buffer.data.size() || view.byteLength > buffer.data.size() - view.byteOffset)
        throw FileFormatError("buffer view " + std::to_string(viewIndex) + " reaches beyond its buffer (" +
                              std::to_string(view.byteOffset) + " + " + std::to_string(view.byteLength) +
                              " bytes, the buffer holds " + std::to_string(buffer.data.size()) + ")");
    if (count == 0)
        return buffer.data.data() + view.byteOffset;
    // Overflow-safe form of offset + (count - 1) * stride + elementSize <= byteLength.
    bool fits = offset <= view.byteLength && elementSize <= view.byteLength - offset &&
                (count - 1) <= (view.byteLength - offset - elementSize) / std::max<size_t>(stride, 1);
    if (!fits) {
        long double needed = static_cast<long double>(offset) +
                             static_cast<long double>(count - 1) * static_cast<long double>(stride) +
                             static_cast<long double>(elementSize);
        throw FileFormatError(what + " reaches beyond its buffer view (it needs " +
                              std::to_string(static_cast<unsigned long long>(std::min<long double>(
                                  needed, static_cast<long double>(ULLONG_MAX)))) +
                              " bytes, buffer view " + std::to_string(viewIndex) + " holds " +
                              std::to_string(view.byteLength) + ")");
    }
    return buffer.data.data() + view.byteOffset + offset;
}

// The distance between elements in a buffer view; 0 in the file means packed.
size_t SceneBuilder::viewStride(int viewIndex, size_t elementSize, const std::string& what) const
{
    if (viewIndex < 0 || size_t(viewIndex) >= _model.bufferViews.size())
        return elementSize;  // viewRange reports the bad reference
    size_t stride = _model.bufferViews[size_t(viewIndex)].byteStride;
    if (stride == 0)
        return elementSize;
    if (stride < elementSize)
        throw FileFormatError("buffer view " + std::to_string(viewIndex) + " has a stride of " +
                              std::to_string(stride) + " bytes, shorter than the " +
                              std::to_string(elementSize) + "-byte elements of " + what);
    return stride;
}

size_t SceneBuilder::elementCount(int accessorIndex, const std::string& use) const
{
    return accessor(accessorIndex, use).count;
}

void SceneBuilder::readFloats(int accessorIndex, const std::string& use,
                              std::initializer_list<int> allowed, float* out, int outComponents,
                              size_t expectedCount) const
{
    const tinygltf::Accessor& a = accessor(accessorIndex, use);
    std::string what = "accessor " + std::to_string(accessorIndex);
    int components = componentCount(a.type);
    size_t size = componentSize(a.componentType);
    if (size == 0)
        throw FileFormatError(what + " has the unknown component type " + std::to_string(a.componentType));
    if (std::find(allowed.begin(), allowed.end(), components) == allowed.end())
        throw FileFormatError(what + " of the " + use + " holds " + typeName(components) +
                              " elements, not " + typeName(*allowed.begin()));
    if (a.count != expectedCount)
        throw FileFormatError(what + " of the " + use + " has " + std::to_string(a.count) +
                              " elements where POSITION has " + std::to_string(expectedCount));
    if (a.count == 0)
        return;
    size_t elementSize = size * size_t(components);
    if (a.bufferView >= 0) {
        size_t stride = viewStride(a.bufferView, elementSize, what);
        const unsigned char* src = viewRange(a.bufferView, a.byteOffset, a.count, elementSize, stride, what);
        convert(a.componentType, src, stride, a.count, components, a.normalized, out, outComponents);
    }
    // An accessor without a buffer view starts as zeros, which out already holds.
    if (!a.sparse.isSparse)
        return;
    if (a.sparse.count < 1 || size_t(a.sparse.count) > a.count)
        throw FileFormatError(what + " replaces " + std::to_string(a.sparse.count) + " of its " +
                              std::to_string(a.count) + " elements");
    std::vector<UInt32> at;
    readSparseIndices(a, size_t(accessorIndex), at);
    const unsigned char* values = viewRange(a.sparse.values.bufferView, size_t(std::max(a.sparse.values.byteOffset, 0)),
                                            size_t(a.sparse.count), elementSize, elementSize,
                                            "the sparse values of " + what);
    convert(a.componentType, values, elementSize, at.size(), components, a.normalized, out, outComponents, &at);
}

void SceneBuilder::readSparseIndices(const tinygltf::Accessor& a, size_t index, std::vector<UInt32>& out) const
{
    std::string what = "the sparse indices of accessor " + std::to_string(index);
    size_t size = componentSize(a.sparse.indices.componentType);
    if (size == 0 || a.sparse.indices.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT ||
        a.sparse.indices.componentType == TINYGLTF_COMPONENT_TYPE_BYTE ||
        a.sparse.indices.componentType == TINYGLTF_COMPONENT_TYPE_SHORT)
        throw FileFormatError(what + " have the component type " +
                              std::to_string(a.sparse.indices.componentType) + ", not an unsigned integer");
    size_t count = size_t(a.sparse.count);
    const unsigned char* src = viewRange(a.sparse.indices.bufferView, size_t(std::max(a.sparse.indices.byteOffset, 0)),
                                         count, size, size, what);
    out.resize(count);
    switch (a.sparse.indices.componentType) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        copyIndices<UInt8>(src, size, count, out.data());
        break;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        copyIndices<UInt16>(src, size, count, out.data());
        break;
    default:
        copyIndices<UInt32>(src, size, count, out.data());
    }
    for (UInt32 i : out)
        if (i >= a.count)
            throw FileFormatError(what + " refer to element " + std::to_string(i) + " of " +
                                  std::to_string(a.count));
}

void SceneBuilder::readIndices(int accessorIndex, std::vector<UInt32>& out) const
{
    const tinygltf::Accessor& a = accessor(accessorIndex, "indices");
    std::string what = "accessor " + std::to_string(accessorIndex);
    int type = a.componentType;
    if (componentCount(a.type) != 1 ||
        (type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
         type != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT))
        throw FileFormatError(what + " of the indices does not hold unsigned integer scalars");
    size_t size = componentSize(type);
    if (a.bufferView < 0 && !a.sparse.isSparse && a.count > maxUnbackedElements)
        throw FileFormatError(what + " claims " + std::to_string(a.count) + " indices without any data");
    out.assign(a.count, 0);
    if (a.bufferView >= 0) {
        size_t stride = viewStride(a.bufferView, size, what);
        const unsigned char* src = viewRange(a.bufferView, a.byteOffset, a.count, size, stride, what);
        if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE)
            copyIndices<UInt8>(src, stride, a.count, out.data());
        else if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT)
            copyIndices<UInt16>(src, stride, a.count, out.data());
        else
            copyIndices<UInt32>(src, stride, a.count, out.data());
    }
    if (a.sparse.isSparse) {
        if (a.sparse.count < 1 || size_t(a.sparse.count) > a.count)
            throw FileFormatError(what + " replaces " + std::to_string(a.sparse.count) + " of its " +
                                  std::to_string(a.count) + " elements");
        std::vector<UInt32> at, values(size_t(a.sparse.count));
        readSparseIndices(a, size_t(accessorIndex), at);
        const unsigned char* src = viewRange(a.sparse.values.bufferView, size_t(std::max(a.sparse.values.byteOffset, 0)),
                                             values.size(), size, size, "the sparse values of " + what);
        if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE)
            copyIndices<UInt8>(src, size, values.size(), values.data());
        else if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT)
            copyIndices<UInt16>(src, size, values.size(), values.data());
        else
            copyIndices<UInt32>(src, size, values.size(), values.data());
        for (size_t i = 0; i < at.size(); ++i)
            out[at[i]] = values[i];
    }
}

// --- scene ---------------------------------------------------------------------

glm::mat4 nodeMatrix(const tinygltf::Node& node)
{
    if (node.matrix.size() == 16) {
        glm::mat4 m;
        for (int i = 0; i < 16; ++i)
            glm::value_ptr(m)[i] = static_cast<float>(node.matrix[size_t(i)]);
        return m;
    }
    glm::mat4 m(1.0f);
    if (node.translation.size() == 3)
        m = glm::translate(m, glm::vec3(node.translation[0], node.translation[1], node.translation[2]));
    if (node.rotation.size() == 4) {
        glm::quat q(static_cast<float>(node.rotation[3]), static_cast<float>(node.rotation[0]),
                    static_cast<float>(node.rotation[1]), static_cast<float>(node.rotation[2]));
        float length = glm::length(q);
        if (length > 0.0f && std::isfinite(length))
            m *= glm::mat4_cast(q / length);
    }
    if (node.scale.size() == 3)
        m = glm::scale(m, glm::vec3(node.scale[0], node.scale[1], node.scale[2]));
    return m;
}

NodePtr SceneBuilder::buildNode(int index)
{
    const tinygltf::Node& source = _model.nodes[size_t(index)];
    NodeRefPtr node(Node::create());
    node->setName(source.name);
    if (source.matrix.size() == 16 || !source.translation.empty() || !source.rotation.empty() ||
        !source.scale.empty()) {
        TransformPtr transform = Transform::create();
        transform->setMatrix(nodeMatrix(source));
        node->setCore(transform);
    } else {
        node->setCore(Group::create());
    }
    if (source.mesh >= 0) {
        if (size_t(source.mesh) >= _model.meshes.size())
            throw FileFormatError("node " + std::to_string(index) + " refers to mesh " +
                                  std::to_string(source.mesh) + " of " + std::to_string(_model.meshes.size()));
        std::vector<GeometryPtr> geometries = meshGeometries(source.mesh);
        // A node that only places one primitive is that geometry's node, as the
        // writer writes it: conversions then keep the hierarchy as it is.
        if (geometries.size() == 1 && source.children.empty() &&
            TransformPtr::dcast(node->getCore()).isNull()) {
            node->setCore(geometries.front());
            return node.release();
        }
        for (const GeometryPtr& geometry : geometries) {
            NodePtr child = Node::create();
            child->setCore(geometry);
            node->addChild(child);
        }
    }
    return node.release();
}

std::vector<GeometryPtr> SceneBuilder::meshGeometries(int meshIndex)
{
    std::vector<GeometryPtr> result;
    auto& cached = _geometries[size_t(meshIndex)];
    if (!_meshBuilt[size_t(meshIndex)]) {
        const tinygltf::Mesh& mesh = _model.meshes[size_t(meshIndex)];
        for (size_t p = 0; p < mesh.primitives.size(); ++p) {
            GeometryPtr geometry = buildPrimitive(meshIndex, int(p));
            if (!geometry.isNull())
                cached.emplace_back(geometry);
            ++_primitivesDone;
            _progress.report(static_cast<UInt32>(95 * _primitivesDone / std::max<size_t>(_primitiveTotal, 1)));
        }
        _meshBuilt[size_t(meshIndex)] = true;
    }
    for (const auto& geometry : cached)
        result.push_back(geometry.get());
    return result;
}

// Turns an index list of the file's primitive mode into one of ours.
std::vector<UInt32> convertMode(int mode, const std::vector<UInt32>& in, PrimitiveType& type)
{
    std::vector<UInt32> out;
    size_t n = in.size();
    switch (mode) {
    case TINYGLTF_MODE_POINTS:
        type = PrimitiveType::Points;
        return in;
    case TINYGLTF_MODE_LINE:
        type = PrimitiveType::Lines;
        out.assign(in.begin(), in.begin() + std::ptrdiff_t(n - n % 2));
        return out;
    case TINYGLTF_MODE_LINE_LOOP:
    case TINYGLTF_MODE_LINE_STRIP:
        type = PrimitiveType::Lines;
        if (n < 2)
            return out;
        out.reserve(2 * n);
        for (size_t i = 0; i + 1 < n; ++i) {
            out.push_back(in[i]);
            out.push_back(in[i + 1]);
        }
        if (mode == TINYGLTF_MODE_LINE_LOOP && n > 2) {
            out.push_back(in[n - 1]);
            out.push_back(in[0]);
        }
        return out;
    case TINYGLTF_MODE_TRIANGLES:
        type = PrimitiveType::Triangles;
        out.assign(in.begin(), in.begin() + std::ptrdiff_t(n - n % 3));
        return out;
    case TINYGLTF_MODE_TRIANGLE_STRIP:
        type = PrimitiveType::Triangles;
        if (n < 3)
            return out;
        out.reserve(3 * (n - 2));
        for (size_t i = 0; i + 2 < n; ++i) {
            // Every second triangle of a strip turns the other way round.
            bool odd = i % 2 != 0;
            out.insert(out.end(), {in[odd ? i + 1 : i], in[odd ? i : i + 1], in[i + 2]});
        }
        return out;
    case TINYGLTF_MODE_TRIANGLE_FAN:
        type = PrimitiveType::Triangles;
        if (n < 3)
            return out;
        out.reserve(3 * (n - 2));
        for (size_t i = 1; i + 1 < n; ++i)
            out.insert(out.end(), {in[0], in[i], in[i + 1]});
        return out;
    }
    throw FileFormatError("a primitive has the unknown mode " + std::to_string(mode));
}

GeometryPtr SceneBuilder::buildPrimitive(int meshIndex, int primitiveIndex)
{
    const tinygltf::Primitive& primitive = _model.meshes[size_t(meshIndex)].primitives[size_t(primitiveIndex)];
    std::string where = "primitive " + std::to_string(primitiveIndex) + " of mesh " + std::to_string(meshIndex);
    auto attribute = [&](const std::string& name) {
        auto it = primitive.attributes.find(name);
        return it == primitive.attributes.end() ? -1 : it->second;
    };
    int positionAccessor = attribute("POSITION");
    // glTF lets a primitive go without positions; there is nothing to show then.
    if (positionAccessor < 0)
        return GeometryPtr();

    RefPtr<GeometryPtr> geometry(Geometry::create());
    size_t vertexCount = elementCount(positionAccessor, "POSITION of " + where);
    const tinygltf::Accessor& positions = accessor(positionAccessor, "POSITION of " + where);
    if (positions.bufferView < 0 && vertexCount > maxUnbackedElements)
        throw FileFormatError("accessor " + std::to_string(positionAccessor) + " claims " +
                              std::to_string(vertexCount) + " positions without any data");
    {
        std::vector<glm::vec3>& out = geometry->editPositions();
        out.assign(vertexCount, glm::vec3(0.0f));
        readFloats(positionAccessor, "POSITION of " + where, {3}, reinterpret_cast<float*>(out.data()), 3, vertexCount);
    }
    if (int normals = attribute("NORMAL"); normals >= 0) {
        std::vector<glm::vec3>& out = geometry->editNormals();
        out.assign(vertexCount, glm::vec3(0.0f));
        readFloats(normals, "NORMAL of " + where, {3}, reinterpret_cast<float*>(out.data()), 3, vertexCount);
    }
    if (int colors = attribute("COLOR_0"); colors >= 0) {
        std::vector<glm::vec4>& out = geometry->editColors();
        out.assign(vertexCount, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        readFloats(colors, "COLOR_0 of " + where, {4, 3}, reinterpret_cast<float*>(out.data()), 4, vertexCount);
    }
    // The base colour texture names the coordinate set it samples.
    int texCoordSet = 0;
    if (primitive.material >= 0 && size_t(primitive.material) < _model.materials.size())
        texCoordSet = std::max(_model.materials[size_t(primitive.material)].pbrMetallicRoughness.baseColorTexture.texCoord, 0);
    int texCoords = attribute("TEXCOORD_" + std::to_string(texCoordSet));
    if (texCoords < 0)
        texCoords = attribute("TEXCOORD_0");
    if (texCoords >= 0) {
        std::vector<glm::vec2>& out = geometry->editTexCoords();
        out.assign(vertexCount, glm::vec2(0.0f));
        readFloats(texCoords, "TEXCOORD of " + where, {2}, reinterpret_cast<float*>(out.data()), 2, vertexCount);
        // glTF puts the image's origin at the top left; ours is at the bottom left.
        for (glm::vec2& uv : out)
            uv.y = 1.0f - uv.y;
    }

    std::vector<UInt32> indices;
    bool indexed = primitive.indices >= 0;
    if (indexed) {
        readIndices(primitive.indices, indices);
        for (UInt32 index : indices)
            if (index >= vertexCount)
                throw FileFormatError(where + " refers to vertex " + std::to_string(index) + " of " +
                                      std::to_string(vertexCount));
    }
    PrimitiveType type = PrimitiveType::Triangles;
    int mode = primitive.mode < 0 ? TINYGLTF_MODE_TRIANGLES : primitive.mode;
    size_t perPrimitive = mode == TINYGLTF_MODE_TRIANGLES ? 3 : mode == TINYGLTF_MODE_LINE ? 2 : 1;
    if (!indexed && (mode == TINYGLTF_MODE_TRIANGLES || mode == TINYGLTF_MODE_LINE ||
                     mode == TINYGLTF_MODE_POINTS) && vertexCount % perPrimitive == 0) {
        // Already a plain list: the vertices are used in order.
        convertMode(mode, {}, type);
    } else {
        if (!indexed) {
            indices.resize(vertexCount);
            for (size_t i = 0; i < vertexCount; ++i)
                indices[i] = static_cast<UInt32>(i);
        }
        if (mode == TINYGLTF_MODE_POINTS) {
            type = PrimitiveType::Points;
        } else {
            indices = convertMode(mode, indices, type);
        }
        // Empty indices would mean "every vertex in order": a primitive too
        // short for its mode draws nothing instead.
        if (indices.empty())
            return GeometryPtr();
        geometry->editIndices() = std::move(indices);
    }
    geometry->setType(type);
    geometry->setMaterial(primitive.material >= 0 ? material(primitive.material) : defaultMaterial());
    return geometry.release();
}

MaterialPtr SceneBuilder::defaultMaterial()
{
    if (_defaultMaterial.isNull()) {
        // glTF's default: white, fully metallic and rough.
        _defaultMaterial = MaterialRefPtr(Material::create());
        _defaultMaterial->diffuse = glm::vec4(1.0f);
        _defaultMaterial->metallic = 1.0f;
        _defaultMaterial->roughness = 1.0f;
    }
    return _defaultMaterial;
}

MaterialPtr SceneBuilder::material(int index)
{
    if (size_t(index) >= _model.materials.size())
        throw FileFormatError("a primitive refers to material " + std::to_string(index) + " of " +
                              std::to_string(_model.materials.size()));
    MaterialRefPtr& cached = _materials[size_t(index)];
    if (!cached.isNull())
        return cached;
    const tinygltf::Material& source = _model.materials[size_t(index)];
    MaterialRefPtr material(Material::create());
    material->name = source.name;
    const auto& pbr = source.pbrMetallicRoughness;
    glm::vec4 base(1.0f);
    for (size_t i = 0; i < 4 && i < pbr.baseColorFactor.size(); ++i)
        base[int(i)] = static_cast<float>(pbr.baseColorFactor[i]);
    // Transparency lives in opacity, where every format's writer looks for it.
    material->diffuse = glm::vec4(glm::vec3(base), 1.0f);
    material->opacity = source.alphaMode == "BLEND" ? std::clamp(base.a, 0.0f, 1.0f) : 1.0f;
    material->metallic = static_cast<float>(pbr.metallicFactor);
    material->roughness = static_cast<float>(pbr.roughnessFactor);
    material->doubleSided = source.doubleSided;
    glm::vec3 emissive(0.0f);
    for (size_t i = 0; i < 3 && i < source.emissiveFactor.size(); ++i)
        emissive[int(i)] = static_cast<float>(source.emissiveFactor[i]);
    auto strength = source.extensions.find("KHR_materials_emissive_strength");
    if (strength != source.extensions.end() && strength->second.Has("emissiveStrength") &&
        strength->second.Get("emissiveStrength").IsNumber())
        emissive *= static_cast<float>(strength->second.Get("emissiveStrength").GetNumberAsDouble());
    material->emissive = emissive;
    if (pbr.baseColorTexture.index >= 0)
        material->diffuseTexture = textureImage(pbr.baseColorTexture.index);
    // Older exporters write only the retired specular-glossiness model; its
    // diffuse colour and texture are the nearest to a base colour there is.
    auto specGloss = source.extensions.find("KHR_materials_pbrSpecularGlossiness");
    if (specGloss != source.extensions.end() && specGloss->second.IsObject() && pbr.baseColorFactor.size() == 4 &&
        pbr.baseColorFactor == std::vector<double>{1.0, 1.0, 1.0, 1.0} && pbr.baseColorTexture.index < 0) {
        const tinygltf::Value& ext = specGloss->second;
        const tinygltf::Value& factor = ext.Get("diffuseFactor");
        if (factor.IsArray() && factor.ArrayLen() == 4) {
            glm::vec4 diffuse(1.0f);
            for (int i = 0; i < 4; ++i)
                diffuse[i] = factor.Get(i).IsNumber() ? static_cast<float>(factor.Get(i).GetNumberAsDouble()) : 1.0f;
            material->diffuse = glm::vec4(glm::vec3(diffuse), 1.0f);
            if (source.alphaMode == "BLEND")
                material->opacity = std::clamp(diffuse.a, 0.0f, 1.0f);
        }
        const tinygltf::Value& texture = ext.Get("diffuseTexture").Get("index");
        if (texture.IsNumber())
            material->diffuseTexture = textureImage(static_cast<int>(texture.GetNumberAsDouble()));
    }
    cached = material;
    return cached;
}

std::string sniffedMimeType(const std::vector<UInt8>& bytes)
{
    if (bytes.size() >= 4 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
        return "image/png";
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return "image/jpeg";
    return {};
}

TextureImage SceneBuilder::textureImage(int textureIndex) const
{
    TextureImage result;
    if (size_t(textureIndex) >= _model.textures.size())
        throw FileFormatError("a material refers to texture " + std::to_string(textureIndex) + " of " +
                              std::to_string(_model.textures.size()));
    int source = _model.textures[size_t(textureIndex)].source;
    // A texture may name its image only through an extension (basisu, webp); those are not read.
    if (source < 0)
        return result;
    if (size_t(source) >= _model.images.size())
        throw FileFormatError("texture " + std::to_string(textureIndex) + " refers to image " +
                              std::to_string(source) + " of " + std::to_string(_model.images.size()));
    const tinygltf::Image& image = _model.images[size_t(source)];
    if (image.bufferView >= 0) {
        size_t length = size_t(image.bufferView) < _model.bufferViews.size()
                            ? _model.bufferViews[size_t(image.bufferView)].byteLength
                            : 0;
        const unsigned char* bytes = viewRange(image.bufferView, 0, 1, length, length,
                                               "image " + std::to_string(source));
        result.data.assign(bytes, bytes + length);
        result.mimeType = image.mimeType;
    } else if (!image.image.empty()) {
        result.data.assign(image.image.begin(), image.image.end());
        result.mimeType = image.mimeType;
    } else if (!image.uri.empty()) {
        if (image.uri.rfind("data:", 0) == 0)
            return result;  // a data URI of a type tinygltf does not decode
        std::string reference = decodedUri(image.uri);
        if (!isContainedReference(reference))
            throw FileFormatError("it refers to the file " + inQuotes(reference) +
                                  ", which lies outside the model's folder and is not opened");
        // Exporters on Windows write backslashes and change case; the file is
        // still looked for only inside the model's folder.
        fs::path found;
        if (!_folder.empty())
            found = resolveTexturePath(fs::path(reference).lexically_normal().generic_string(), _folder);
        result.path = found.empty() ? reference : found.string();
    }
    if (result.mimeType.empty())
        result.mimeType = sniffedMimeType(result.data);
    return result;
}

NodePtr SceneBuilder::build()
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());

    std::vector<int> roots;
    if (!_model.scenes.empty()) {
        int scene = _model.defaultScene;
        if (scene < 0)
            scene = 0;
        if (size_t(scene) >= _model.scenes.size())
            throw FileFormatError("the default scene " + std::to_string(scene) + " does not exist (there are " +
                                  std::to_string(_model.scenes.size()) + ")");
        roots = _model.scenes[size_t(scene)].nodes;
        root->setName(_model.scenes[size_t(scene)].name);
    } else {
        // No scene at all: show every node that is nobody's child.
        std::vector<bool> isChild(_model.nodes.size(), false);
        for (const tinygltf::Node& node : _model.nodes)
            for (int child : node.children)
                if (child >= 0 && size_t(child) < _model.nodes.size())
                    isChild[size_t(child)] = true;
        for (size_t i = 0; i < _model.nodes.size(); ++i)
            if (!isChild[i])
                roots.push_back(int(i));
    }

    // Iterative, so a hostile file's deep hierarchy cannot exhaust the stack.
    std::vector<bool> used(_model.nodes.size(), false);
    std::vector<std::pair<int, NodePtr>> pending;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it)
        pending.emplace_back(*it, root.get());
    while (!pending.empty()) {
        auto [index, parent] = pending.back();
        pending.pop_back();
        if (index < 0 || size_t(index) >= _model.nodes.size())
            throw FileFormatError("the scene refers to node " + std::to_string(index) + " of " +
                                  std::to_string(_model.nodes.size()));
        if (used[size_t(index)])
            throw FileFormatError("node " + std::to_string(index) +
                                  " appears more than once in the hierarchy (glTF gives a node one parent)");
        used[size_t(index)] = true;
        NodePtr node = buildNode(index);
        parent->addChild(node);
        const std::vector<int>& children = _model.nodes[size_t(index)].children;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.emplace_back(*it, node);
    }
    return root.release();
}

}  // namespace

namespace {

// With release, the caller's copy of the file is freed as soon as tinygltf
// has taken what it needs, so a large model is not held three times over.
NodePtr readBytes(const unsigned char* data, size_t size, const fs::path& folder, ReadProgress& progress,
                  std::vector<unsigned char>* release)
{
    if (size > std::numeric_limits<UInt32>::max())
        throw FileFormatError(tooLargeReason);
    // A file cut inside its first four bytes still shows where it came from.
    bool binary = size > 0 && std::memcmp(data, "glTF", std::min<size_t>(size, 4)) == 0;
    const char* json = reinterpret_cast<const char*>(data);
    size_t jsonSize = size;
    if (binary) {
        checkGlbContainer(data, size);
        json = reinterpret_cast<const char*>(data + 20);
        jsonSize = readLittle32(data + 12);
    }
    if (jsonDepth(json, jsonSize) > maxJsonDepth)
        throw FileFormatError("its JSON is nested more than " + std::to_string(maxJsonDepth) + " levels deep");

    FileAccess access;
    if (!folder.empty())
        access.folder = fs::absolute(folder).lexically_normal().string();
    while (access.folder.size() > 1 && access.folder.back() == '/')
        access.folder.pop_back();
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(keepEncodedImage, nullptr);
    loader.SetFsCallbacks({fileExists, expandFilePath, readWholeFile, writeWholeFile, &access});

    tinygltf::Model model;
    std::string err, warn;
    bool loaded = false;
    try {
        loaded = binary ? loader.LoadBinaryFromMemory(&model, &err, &warn, data, static_cast<unsigned>(size),
                                                      access.folder)
                        : loader.LoadASCIIFromString(&model, &err, &warn, json, static_cast<unsigned>(size),
                                                     access.folder);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const nlohmann::json::parse_error&) {
        err = "Failed to parse JSON";
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (!loaded) {
        // tinygltf may stumble over what an extension changes (Draco leaves
        // accessors without views) before its list of required extensions
        // matters; that list is the better reason.
        std::string extension = unsupportedRequiredExtension(json, jsonSize);
        if (!extension.empty())
            throw FileFormatError(requiredExtensionReason(extension));
        throw FileFormatError(cleanedError(err, access, json, jsonSize));
    }
    if (!access.refused.empty())
        throw FileFormatError(cleanedError(err, access, json, jsonSize));
    if (release) {
        json = nullptr;
        std::vector<unsigned char>().swap(*release);
    }

    const std::string& version = model.asset.version;
    if (!version.empty() && version[0] != '2')
        throw FileFormatError("it is glTF " + printable(version) + "; only glTF 2.0 is read");
    for (const std::string& extension : model.extensionsRequired)
        if (!understoodExtensions.count(extension))
            throw FileFormatError(requiredExtensionReason(extension));

    progress.report(5);
    SceneBuilder builder(model, access.folder, progress);
    return builder.build();
}

}  // namespace

NodePtr readGltfFromMemory(const unsigned char* data, size_t size, const fs::path& folder,
                           ReadProgress& progress)
{
    return readBytes(data, size, folder, progress, nullptr);
}

NodePtr readGltf(ReadSource& source, ReadProgress& progress)
{
    std::span<const char> bytes = source.bytes();
    return readBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), source.folder(), progress,
                     nullptr);
}

}  // namespace osg
