#include "scenegraph/io/gltf/GltfFormat.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/image/ImageConversion.h"
#include "scenegraph/image/ImageSignature.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/PageRelease.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/UninitialisedResize.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/TexturePath.h"
#include "scenegraph/io/Warnings.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#endif
#include "scenegraph/io/gltf/GltfDecompression.h"
#include "scenegraph/io/gltf/GltfDocument.h"
#include "scenegraph/io/gltf/GltfFileMapping.h"
#include "scenegraph/io/gltf/GltfPaths.h"
#include "scenegraph/io/mesh/FlatSceneBuilder.h"
#include "scenegraph/io/mesh/IndexRange.h"
#include "scenegraph/io/mesh/PrimitiveAssembly.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <type_traits>
#include <unordered_map>

namespace osg {

namespace fs = std::filesystem;
using namespace gltf;

namespace {

// Accessors without a buffer view are all zeros; without a limit over the
// whole file a few bytes of JSON could ask for gigabytes of them.
constexpr size_t maxUnbackedElements = size_t(1) << 24;

// Attributes and compressed views of at least this many elements are
// converted or decoded on several threads; smaller ones would spend more on
// starting threads than they save.
constexpr size_t parallelElements = size_t(1) << 16;

// Extensions whose absence from the reader changes nothing it shows, or that
// it decodes itself.
const std::set<std::string, std::less<>> understoodExtensions = {
    "EXT_meshopt_compression",       "KHR_draco_mesh_compression", "KHR_materials_emissive_strength",
    "KHR_materials_unlit",           "KHR_mesh_quantization",      "KHR_texture_transform",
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

std::string outsideReason(const std::string& reference)
{
    return "it refers to the file " + inQuotes(reference) + ", which lies outside the model's folder and is not opened";
}

// --- binary container ------------------------------------------------------------

UInt32 readLittle32(const unsigned char* p)
{
    return UInt32(p[0]) | UInt32(p[1]) << 8 | UInt32(p[2]) << 16 | UInt32(p[3]) << 24;
}

struct Container {
    std::string_view json;
    const unsigned char* bin = nullptr;  // the BIN chunk, if any
    size_t binSize = 0;
};

[[noreturn]] void truncatedGlb(const std::string& what)
{
    throw FileFormatError("the binary glTF file is truncated (" + what + ")");
}

// Binary glTF 1.0 (KHR_binary_glTF) goes to Assimp, whose importer answers
// a damaged header only with finding no importer for the file; its 20-byte
// header is checked here, with Assimp or without, so the user learns what
// is wrong.
void checkGlb1Header(const unsigned char* data, size_t size)
{
    if (size < 20)
        truncatedGlb("it ends inside its 20-byte header");
    UInt32 length = readLittle32(data + 8), sceneLength = readLittle32(data + 12);
    if (length > size)
        truncatedGlb("its header gives " + std::to_string(length) + " bytes, the file holds " + std::to_string(size));
    if (readLittle32(data + 16) != 0)
        throw FileFormatError("its scene is not in JSON, the only format binary glTF 1.0 has");
    if (UInt64(20) + sceneLength > length)
        truncatedGlb("its JSON scene of " + std::to_string(sceneLength) + " bytes runs past the end");
}

Container glbContainer(const unsigned char* data, size_t size)
{
    auto truncated = truncatedGlb;
    if (size < 12)
        truncated("it ends inside its 12-byte header");
    UInt32 version = readLittle32(data + 4), length = readLittle32(data + 8);
    if (version == 1)
        throw UnsupportedFeatureError("binary glTF 1.0, which this reader does not support");
    if (version != 2)
        throw FileFormatError("it is binary glTF version " + std::to_string(version) + "; only version 2 is read");
    if (length > size)
        truncated("its header gives " + std::to_string(length) + " bytes, the file holds " + std::to_string(size));
    if (length < 20)
        truncated("it ends before its JSON chunk");
    UInt32 jsonLength = readLittle32(data + 12);
    if (readLittle32(data + 16) != 0x4E4F534A)
        throw FileFormatError("its first chunk is not JSON");
    if (jsonLength == 0)
        throw FileFormatError("its JSON chunk is empty");
    if (UInt64(20) + jsonLength > length)
        truncated("its JSON chunk of " + std::to_string(jsonLength) + " bytes runs past the end");
    Container out;
    out.json = std::string_view(reinterpret_cast<const char*>(data + 20), jsonLength);
    UInt64 binStart = 20 + UInt64(jsonLength);
    if (binStart + 8 <= length) {
        UInt32 binLength = readLittle32(data + binStart);
        if (binStart + 8 + binLength > length)
            truncated("its binary chunk of " + std::to_string(binLength) + " bytes runs past the end");
        if (readLittle32(data + binStart + 4) != 0x004E4942)
            throw FileFormatError("its second chunk is not a binary chunk");
        // An empty chunk is what gltfpack writes for a scene it kept nothing of.
        if (binLength % 4 != 0)
            throw FileFormatError("its binary chunk is " + std::to_string(binLength) +
                                  " bytes long, not a multiple of 4 as binary glTF requires");
        out.bin = data + binStart + 8;
        out.binSize = binLength;
    } else if (binStart != length) {
        truncated("it ends inside a chunk header");
    }
    return out;
}

// --- buffers ---------------------------------------------------------------------

// One buffer's bytes: a part of the mapped file, a mapped buffer file, or
// the decoded bytes of a data URI.
struct BufferBytes {
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool present = false;  // false for a meshopt fallback that holds no data
    // The bytes are a file's mapping: the pages of what has been copied out
    // may be given back as it goes, by the threads that copied it, instead
    // of all at once on one thread when the file is unmapped.
    bool mapped = false;
    std::vector<unsigned char> owned;
    FileMapping mapping;
};

std::vector<BufferBytes> loadBuffers(const Document& doc, const Container& container, const fs::path& folder,
                                     bool mapping)
{
    std::vector<BufferBytes> out(doc.buffers.size());
    for (size_t i = 0; i < doc.buffers.size(); ++i) {
        const Buffer& buffer = doc.buffers[i];
        BufferBytes& bytes = out[i];
        std::string what = "buffer " + std::to_string(i);
        if (buffer.byteLength > std::numeric_limits<UInt32>::max())
            throw FileFormatError(what + " declares " + std::to_string(buffer.byteLength) +
                                  " bytes, more than glTF allows");
        size_t length = size_t(buffer.byteLength);
        if (!buffer.hasUri) {
            if (i == 0 && container.bin) {
                if (container.binSize < length)
                    throw FileFormatError("the binary chunk holds " + std::to_string(container.binSize) +
                                          " bytes, not the " + std::to_string(length) + " buffer 0 declares");
                bytes.data = container.bin;
                bytes.size = length;
                bytes.present = true;
                bytes.mapped = mapping;
            } else if (!buffer.meshoptFallback) {
                throw FileFormatError("a buffer has no \"uri\" to say where its data is");
            }
            continue;
        }
        // A fallback's data is never needed: the views on it are decoded.
        if (buffer.meshoptFallback)
            continue;
        if (buffer.uri.rfind("data:", 0) == 0) {
            std::string mimeType;
            if (!decodeDataUri(buffer.uri, bytes.owned, mimeType) || bytes.owned.size() < length)
                throw FileFormatError("the data URI of a buffer cannot be decoded");
            bytes.owned.resize(length);
            bytes.data = bytes.owned.data();
            bytes.size = length;
            bytes.present = true;
            continue;
        }
        std::string reference = decodedUri(buffer.uri);
        if (!isContainedReference(reference))
            throw FileFormatError(outsideReason(reference));
        if (folder.empty())
            throw FileFormatError("the buffer file " + inQuotes(reference) + " is missing");
        FileMapping::Status status = bytes.mapping.open(folder / reference, length);
        switch (status) {
        case FileMapping::Status::mapped:
            break;
        case FileMapping::Status::missing:
            throw FileFormatError("the buffer file " + inQuotes(reference) + " is missing");
        case FileMapping::Status::notRegular:
            throw FileFormatError("the buffer file " + inQuotes(reference) + " is not a regular file");
        case FileMapping::Status::tooShort:
            throw FileFormatError("the buffer file " + inQuotes(reference) + " holds " +
                                  std::to_string(bytes.mapping.fileSize()) + " bytes, not the " +
                                  std::to_string(length) + " the model declares");
        case FileMapping::Status::failed:
            throw FileFormatError("the buffer file " + inQuotes(reference) + " cannot be read (" +
                                  std::generic_category().message(bytes.mapping.error()) + ")");
        }
        bytes.data = bytes.mapping.data();
        bytes.size = bytes.mapping.size();
        bytes.present = true;
        bytes.mapped = true;
    }
    return out;
}

// --- accessors -------------------------------------------------------------------

size_t componentSize(int componentType)
{
    switch (componentType) {
    case componentByte:
    case componentUnsignedByte:
        return 1;
    case componentShort:
    case componentUnsignedShort:
        return 2;
    case componentUnsignedInt:
    case componentFloat:
        return 4;
    default:
        return 0;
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

// Calls task with a value of the C++ type of a glTF component type; an
// unknown type calls nothing (readers refuse it first).
template <class Task>
void withComponentType(int componentType, Task&& task)
{
    switch (componentType) {
    case componentByte:
        return task(Int8());
    case componentUnsignedByte:
        return task(UInt8());
    case componentShort:
        return task(Int16());
    case componentUnsignedShort:
        return task(UInt16());
    case componentUnsignedInt:
        return task(UInt32());
    case componentFloat:
        return task(float());
    }
}

void convert(int componentType, const unsigned char* src, size_t stride, size_t count,
             int inComponents, bool normalized, float* out, int outComponents,
             const std::vector<UInt32>* at = nullptr)
{
    if (count == 0)
        return;  // out may be null then
    if (componentType == componentFloat && !at && inComponents == outComponents &&
        stride == size_t(inComponents) * 4) {
        std::memcpy(out, src, count * stride);
        return;
    }
    withComponentType(componentType, [&](auto type) {
        convertElements<decltype(type)>(src, stride, count, inComponents, normalized, out, outComponents, at);
    });
}

// Converts count elements of N components each from decoded, stride bytes
// apart, to floats at out, front to back; decoded lies at or after out and
// its stride is at most the floats' size. A block of elements is read
// whole before its floats are stored, which never reach an element yet
// unread. Elements of M components' room (N, or N and one of padding, as
// quantized attributes have them) are converted in loops of a fixed length
// the compiler can run on vector registers.
template <class C, int N, bool Normalized, int M>
void convertBlocksInPlace(const unsigned char* decoded, size_t count, unsigned char* out)
{
    constexpr size_t block = 64;
    C raw[block * M];
    // values has room for the padding the last element's move brings.
    float converted[block * M], values[block * M];
    size_t first = 0;
    for (; first + block <= count; first += block) {
        std::memcpy(raw, decoded + first * M * sizeof(C), sizeof raw);
        // Padding included: one loop over values side by side.
        for (size_t k = 0; k < block * M; ++k) {
            float value = static_cast<float>(raw[k]);
            if constexpr (Normalized && !std::is_same_v<C, float>) {
                value /= static_cast<float>(std::numeric_limits<C>::max());
                if constexpr (std::is_signed_v<C>)
                    value = value < -1.0f ? -1.0f : value;
            }
            converted[k] = value;
        }
        if constexpr (M == N) {
            std::memcpy(out + first * N * sizeof(float), converted, sizeof converted);
        } else {
            // Each element's floats are moved with their padding, in one
            // move of a vector register's width, N floats after the one
            // before: its padding is covered by the next element's floats.
            for (size_t i = 0; i < block; ++i)
                std::memcpy(values + i * N, converted + i * M, M * sizeof(float));
            std::memcpy(out + first * N * sizeof(float), values, block * N * sizeof(float));
        }
    }
    for (; first < count; ++first)
        for (int c = 0; c < N; ++c) {
            float value = componentAsFloat<C>(decoded + (first * M + size_t(c)) * sizeof(C), Normalized);
            std::memcpy(out + (first * N + size_t(c)) * sizeof(float), &value, sizeof value);
        }
}

template <class C, int N, bool Normalized>
void convertElementsInPlace(const unsigned char* decoded, size_t stride, size_t count, unsigned char* out)
{
    if (stride == N * sizeof(C))
        return convertBlocksInPlace<C, N, Normalized, N>(decoded, count, out);
    if (stride == (N + 1) * sizeof(C))
        return convertBlocksInPlace<C, N, Normalized, N + 1>(decoded, count, out);
    auto component = [&](size_t i, int c) {
        return c < N ? componentAsFloat<C>(decoded + i * stride + size_t(c) * sizeof(C), Normalized) : 0.0f;
    };
    auto store = [&](size_t i, int c, float value) {
        std::memcpy(out + (i * N + size_t(c)) * sizeof(float), &value, sizeof value);
    };
    for (size_t i = 0; i < count; ++i) {
        // Every component is read before any float is stored; each is held
        // in a variable of its own, so that none passes through memory.
        float x = component(i, 0), y = component(i, 1), z = component(i, 2), w = component(i, 3);
        store(i, 0, x);
        if constexpr (N > 1)
            store(i, 1, y);
        if constexpr (N > 2)
            store(i, 2, z);
        if constexpr (N > 3)
            store(i, 3, w);
    }
}

template <class C, int N>
void convertElementsInPlace(const unsigned char* decoded, size_t stride, size_t count, bool normalized,
                            unsigned char* out)
{
    if (normalized)
        convertElementsInPlace<C, N, true>(decoded, stride, count, out);
    else
        convertElementsInPlace<C, N, false>(decoded, stride, count, out);
}

template <class C>
void convertElementsInPlace(const unsigned char* decoded, size_t stride, size_t count, int components,
                            bool normalized, unsigned char* out)
{
    switch (components) {
    case 1:
        return convertElementsInPlace<C, 1>(decoded, stride, count, normalized, out);
    case 2:
        return convertElementsInPlace<C, 2>(decoded, stride, count, normalized, out);
    case 3:
        return convertElementsInPlace<C, 3>(decoded, stride, count, normalized, out);
    case 4:
        return convertElementsInPlace<C, 4>(decoded, stride, count, normalized, out);
    }
}

void convertInPlace(int componentType, const unsigned char* decoded, size_t stride, size_t count, int components,
                    bool normalized, unsigned char* out)
{
    withComponentType(componentType, [&](auto type) {
        convertElementsInPlace<decltype(type)>(decoded, stride, count, components, normalized, out);
    });
}

// Copies count indices to out and returns the largest, found a run at a
// time while the run is still in the cache: the range check then needs no
// pass of its own over the array.
template <class C>
UInt32 copyIndices(const unsigned char* src, size_t stride, size_t count, UInt32* out)
{
    constexpr size_t run = 4096;
    UInt32 largest = 0;
    for (size_t first = 0; first < count; first += run) {
        const size_t n = std::min(run, count - first);
        const unsigned char* from = src + first * stride;
        UInt32* to = out + first;
        if (stride == sizeof(C) && sizeof(C) == sizeof(UInt32)) {
            std::memcpy(to, from, n * sizeof(C));
        } else {
            for (size_t i = 0; i < n; ++i) {
                C value;
                std::memcpy(&value, from + i * stride, sizeof value);
                to[i] = value;
            }
        }
        largest = std::max(largest, largestIndex(to, n));
    }
    return largest;
}

UInt32 copyIndicesOfType(int type, const unsigned char* src, size_t stride, size_t count, UInt32* out)
{
    if (type == componentUnsignedByte)
        return copyIndices<UInt8>(src, stride, count, out);
    if (type == componentUnsignedShort)
        return copyIndices<UInt16>(src, stride, count, out);
    return copyIndices<UInt32>(src, stride, count, out);
}

// glTF's texture transform as a matrix on texture coordinates in glTF's space.
glm::mat3 textureMatrix(const TextureTransform& t)
{
    float c = std::cos(t.rotation), s = std::sin(t.rotation);
    // Column-major: translation * rotation * scale.
    glm::mat3 translation(1, 0, 0, 0, 1, 0, t.offset[0], t.offset[1], 1);
    glm::mat3 rotation(c, s, 0, -s, c, 0, 0, 0, 1);
    glm::mat3 scale(t.scale[0], 0, 0, 0, t.scale[1], 0, 0, 0, 1);
    return translation * rotation * scale;
}

// Where an accessor's elements lie, checked against its view and buffer.
struct Source {
    const unsigned char* data = nullptr;  // null: no view, all zeros
    size_t stride = 0;
    bool mapped = false;  // the bytes are a file's mapping, as BufferBytes::mapped
    // Gives back the pages that lie wholly within elements [first, last),
    // once they are copied out: a file of a few hundred megabytes took
    // tens of milliseconds to unmap, on one thread, after the read.
    void release(size_t first, size_t last, size_t elementSize) const
    {
        if (!mapped || first >= last)
            return;
        const char* begin = reinterpret_cast<const char*>(data + first * stride);
        PageRelease(true).range(begin, reinterpret_cast<const char*>(data + (last - 1) * stride) + elementSize);
    }
};

class SceneBuilder {
public:
    SceneBuilder(const Document& doc, std::vector<BufferBytes>& buffers, const fs::path& folder,
                 ReadProgress& progress)
        : _doc(doc), _buffers(buffers), _folder(folder), _progress(progress)
    {
        _geometries.resize(doc.meshes.size());
        _meshBuilt.assign(doc.meshes.size(), false);
        _materials.resize(doc.materials.size());
        _decodedViews.resize(doc.bufferViews.size());
        _decodedLargest.resize(doc.bufferViews.size());
        _viewReaders.assign(doc.bufferViews.size(), 0);
        _accessorReaders.assign(doc.accessors.size(), 0);
        auto readsView = [&](int view) {
            if (view >= 0 && size_t(view) < _viewReaders.size())
                ++_viewReaders[size_t(view)];
        };
        for (const Accessor& a : doc.accessors) {
            readsView(a.bufferView);
            if (a.sparse) {
                readsView(a.sparseData.indicesView);
                readsView(a.sparseData.valuesView);
            }
        }
        for (const gltf::Image& image : doc.images)
            readsView(image.bufferView);
        for (const Mesh& mesh : doc.meshes)
            for (const Primitive& primitive : mesh.primitives) {
                for (const auto& [name, accessor] : primitive.attributes)
                    if (accessor >= 0 && size_t(accessor) < _accessorReaders.size())
                        ++_accessorReaders[size_t(accessor)];
                if (primitive.indices >= 0 && size_t(primitive.indices) < _accessorReaders.size())
                    ++_accessorReaders[size_t(primitive.indices)];
            }
        for (const Mesh& mesh : doc.meshes)
            _primitiveTotal += mesh.primitives.size();
    }

    NodePtr build();

private:
    void decodeCompressedViews();
    const Accessor& accessor(int index, const std::string& use) const;
    // length bytes from offset in a buffer, checked against its declared size;
    // null where the buffer holds no data.
    std::pair<const unsigned char*, size_t> bufferRange(int bufferIndex, UInt64 offset, UInt64 length,
                                                        const std::string& name) const;
    std::pair<const unsigned char*, size_t> compressedBytes(int viewIndex) const;
    // The view's bytes, decoded first when it is compressed.
    std::pair<const unsigned char*, size_t> viewBytes(int viewIndex, const std::string& what);
    // Whether an attribute's compressed view, read by it alone, is decoded
    // straight into the memory of its array and converted there.
    bool decodesInPlace(int accessorIndex, size_t elementSize, size_t outElementSize) const;
    const unsigned char* viewRange(int viewIndex, UInt64 offset, UInt64 count, size_t elementSize, size_t stride,
                                   const std::string& what);
    size_t viewStride(int viewIndex, size_t elementSize, const std::string& what) const;
    Source source(const Accessor& a, size_t elementSize, const std::string& what);
    void takeUnbacked(const Accessor& a, const std::string& what);
    // finish, where given, is called on every element once it is final,
    // in runs that may be on several threads at once: while they are in
    // the cache of the thread that made them.
    template <class Vec>
    void readFloats(int accessorIndex, const std::string& use, std::initializer_list<int> allowed,
                    size_t expectedCount, std::vector<Vec>& out, const Vec& fill,
                    const std::function<void(std::type_identity_t<Vec>*, size_t)>& finish = {});
    // largest, where given, is set to the largest index when that is known
    // without looking at them all again.
    void readIndices(int accessorIndex, std::vector<UInt32>& out, std::optional<UInt32>* largest = nullptr);
    void readSparseIndices(const Accessor& a, size_t index, std::vector<UInt32>& out);
    // Whether the reads of these accessors may run side by side: none
    // decodes a view another one reads, and none draws on the budget of
    // elements without data.
    bool independentReads(const std::vector<int>& accessors) const;
    // Whether a view is compressed and decoded only when first read.
    bool decodedWhenRead(int viewIndex) const;
    // Whether any of these accessors reads a view decoded when first read.
    bool decodesAny(const std::vector<int>& accessors) const;
    // Runs a primitive's reads, side by side where the mesh is large.
    void runReads(const std::vector<std::function<void()>>& reads, const std::vector<int>& accessors,
                  size_t vertexCount);

    NodePtr buildNode(int index);
    const std::vector<RefPtr<GeometryPtr>>& meshGeometries(int meshIndex);
    GeometryPtr buildPrimitive(int meshIndex, int primitiveIndex);
    void readDracoPrimitive(const Primitive& primitive, const std::string& where, int texCoordSet,
                            VertexArrays& arrays, std::vector<UInt32>& indices);
    DracoMesh decodeDracoPrimitive(const Primitive& primitive, const std::string& where, int texCoordSet);
    // Decodes the Draco streams of several primitives side by side, before
    // the scene is built.
    void decodeDracoAhead();
    int texCoordSetOf(const Primitive& primitive) const;
    const TextureReference* colorTexture(int materialIndex) const;
    MaterialPtr material(int index);
    MaterialPtr defaultMaterial();
    TextureImage textureImage(int textureIndex) const;

    const Document& _doc;
    std::vector<BufferBytes>& _buffers;
    fs::path _folder;
    ReadProgress& _progress;
    size_t _primitiveTotal = 0, _primitivesDone = 0;
    size_t _unbackedLeft = maxUnbackedElements;
    std::vector<std::vector<RefPtr<GeometryPtr>>> _geometries;
    std::vector<bool> _meshBuilt;
    std::vector<MaterialRefPtr> _materials;
    MaterialRefPtr _defaultMaterial;
    std::vector<std::optional<std::vector<UInt32>>> _decodedViews;
    std::vector<std::optional<UInt32>> _decodedLargest;  // a decoded view's largest word, where its decoder gave it
    // How many accessors, images and primitives' indices read each view,
    // and each accessor: a decoded view read once as 32-bit indices is
    // handed over as the index array instead of copied.
    std::vector<UInt32> _viewReaders, _accessorReaders;
    struct DracoAhead {
        DracoMesh mesh;
        std::exception_ptr failure;
    };
    std::unordered_map<const Primitive*, DracoAhead> _dracoAhead;
    // Threads converting one large attribute: fewer while a primitive's
    // attributes are read side by side.
    unsigned _convertThreads = workerCount();
    // Whether a primitive's reads run side by side now. A meshopt
    // attribute stream is then decoded by the library on its read's one
    // thread: on several, the walk that finds where their pieces start and
    // the sums that join them took about as long as the decoding itself,
    // for a small gain in time, and the processor time went from the
    // triangles, which are the last to finish.
    bool _readsSideBySide = false;
};

const Accessor& SceneBuilder::accessor(int index, const std::string& use) const
{
    if (index < 0 || size_t(index) >= _doc.accessors.size())
        throw FileFormatError("the " + use + " refers to accessor " + std::to_string(index) + " of " +
                              std::to_string(_doc.accessors.size()));
    return _doc.accessors[size_t(index)];
}

std::pair<const unsigned char*, size_t> SceneBuilder::bufferRange(int bufferIndex, UInt64 offset, UInt64 length,
                                                                  const std::string& name) const
{
    if (bufferIndex < 0 || size_t(bufferIndex) >= _buffers.size())
        throw FileFormatError(name + " refers to buffer " + std::to_string(bufferIndex) + " of " +
                              std::to_string(_buffers.size()));
    const BufferBytes& buffer = _buffers[size_t(bufferIndex)];
    UInt64 declared = _doc.buffers[size_t(bufferIndex)].byteLength;
    if (offset > declared || length > declared - offset)
        throw FileFormatError(name + " reaches beyond its buffer (" + std::to_string(offset) + " + " +
                              std::to_string(length) + " bytes, the buffer holds " + std::to_string(declared) + ")");
    return std::make_pair(buffer.present ? buffer.data + offset : nullptr, size_t(length));
}

std::pair<const unsigned char*, size_t> SceneBuilder::compressedBytes(int viewIndex) const
{
    const BufferView& view = _doc.bufferViews[size_t(viewIndex)];
    std::string name = "the compressed data of buffer view " + std::to_string(viewIndex);
    auto compressed = bufferRange(view.compressed.buffer, view.compressed.byteOffset, view.compressed.byteLength, name);
    if (!compressed.first)
        throw FileFormatError(name + " lies in a buffer that holds none");
    return compressed;
}

std::pair<const unsigned char*, size_t> SceneBuilder::viewBytes(int viewIndex, const std::string& what)
{
    if (viewIndex < 0 || size_t(viewIndex) >= _doc.bufferViews.size())
        throw FileFormatError(what + " refers to buffer view " + std::to_string(viewIndex) + " of " +
                              std::to_string(_doc.bufferViews.size()));
    const BufferView& view = _doc.bufferViews[size_t(viewIndex)];
    std::string viewName = "buffer view " + std::to_string(viewIndex);
    auto plain = bufferRange(view.buffer, view.byteOffset, view.byteLength, viewName);
    // A compressed view is decoded only where its buffer holds nothing to use as it is.
    if (!view.meshopt || plain.first)
        return plain;
    std::optional<std::vector<UInt32>>& decoded = _decodedViews[size_t(viewIndex)];
    if (!decoded) {
        auto compressed = compressedBytes(viewIndex);
        // A primitive's triangles are most of its data and the last of its
        // reads to finish: they take every thread the attributes' reads
        // leave idle; more would only take turns with those on the cores.
        unsigned threads = view.compressed.mode == "TRIANGLES" ? idleThreads()
                           : _readsSideBySide                   ? 1u
                                                                : _convertThreads;
        decoded = decodeMeshoptView(view.compressed, view.byteLength, compressed.first, compressed.second, viewName,
                                    threads, &_decodedLargest[size_t(viewIndex)]);
    }
    return {reinterpret_cast<const unsigned char*>(decoded->data()), size_t(view.byteLength)};
}

bool SceneBuilder::decodesInPlace(int accessorIndex, size_t elementSize, size_t outElementSize) const
{
    const Accessor& a = _doc.accessors[size_t(accessorIndex)];
    if (a.sparse || a.count == 0 || a.byteOffset != 0 || a.bufferView < 0 ||
        size_t(a.bufferView) >= _doc.bufferViews.size())
        return false;
    const BufferView& view = _doc.bufferViews[size_t(a.bufferView)];
    bool holdsNothing = view.buffer >= 0 && size_t(view.buffer) < _buffers.size() && !_buffers[size_t(view.buffer)].present;
    UInt64 stride = view.byteStride == 0 ? elementSize : view.byteStride;
    return view.meshopt && holdsNothing && !_decodedViews[size_t(a.bufferView)] &&
           _viewReaders[size_t(a.bufferView)] == 1 && _accessorReaders[size_t(accessorIndex)] == 1 &&
           view.compressed.mode == "ATTRIBUTES" && view.compressed.count == a.count &&
           view.compressed.byteStride == stride && stride >= elementSize && stride <= outElementSize &&
           a.count <= view.byteLength / stride;
}

// The bytes of count elements in a buffer view, after checking that every one
// of them lies inside the view and the view inside its buffer.
const unsigned char* SceneBuilder::viewRange(int viewIndex, UInt64 offset, UInt64 count, size_t elementSize,
                                             size_t stride, const std::string& what)
{
    auto [data, length] = viewBytes(viewIndex, what);
    if (!data)
        throw FileFormatError(what + " lies in a buffer that holds no data");
    if (count == 0)
        return data;
    // Overflow-safe form of offset + (count - 1) * stride + elementSize <= length.
    bool fits = offset <= length && elementSize <= length - offset &&
                (count - 1) <= (length - offset - elementSize) / std::max<size_t>(stride, 1);
    if (!fits) {
        long double needed = static_cast<long double>(offset) +
                             static_cast<long double>(count - 1) * static_cast<long double>(stride) +
                             static_cast<long double>(elementSize);
        throw FileFormatError(what + " reaches beyond its buffer view (it needs " +
                              std::to_string(static_cast<unsigned long long>(
                                  std::min<long double>(needed, static_cast<long double>(ULLONG_MAX)))) +
                              " bytes, buffer view " + std::to_string(viewIndex) + " holds " +
                              std::to_string(length) + ")");
    }
    return data + offset;
}

// The distance between elements in a buffer view; 0 in the file means packed.
size_t SceneBuilder::viewStride(int viewIndex, size_t elementSize, const std::string& what) const
{
    if (viewIndex < 0 || size_t(viewIndex) >= _doc.bufferViews.size())
        return elementSize;  // viewRange reports the bad reference
    UInt64 stride = _doc.bufferViews[size_t(viewIndex)].byteStride;
    if (stride == 0)
        return elementSize;
    if (stride < elementSize || stride > 252)
        throw FileFormatError("buffer view " + std::to_string(viewIndex) + " has a stride of " +
                              std::to_string(stride) + " bytes, which does not fit the " +
                              std::to_string(elementSize) + "-byte elements of " + what);
    return size_t(stride);
}

void SceneBuilder::takeUnbacked(const Accessor& a, const std::string& what)
{
    if (a.count > _unbackedLeft)
        throw FileFormatError(what + " claims " + std::to_string(a.count) + " elements without any data");
    _unbackedLeft -= size_t(a.count);
}

Source SceneBuilder::source(const Accessor& a, size_t elementSize, const std::string& what)
{
    Source s;
    if (a.bufferView < 0) {
        takeUnbacked(a, what);
        return s;
    }
    s.stride = viewStride(a.bufferView, elementSize, what);
    s.data = viewRange(a.bufferView, a.byteOffset, a.count, elementSize, s.stride, what);
    // A view of a buffer that holds its bytes is read as it is, not decoded.
    const int buffer = _doc.bufferViews[size_t(a.bufferView)].buffer;
    s.mapped = _buffers[size_t(buffer)].present && _buffers[size_t(buffer)].mapped;
    return s;
}

template <class Vec>
void SceneBuilder::readFloats(int accessorIndex, const std::string& use, std::initializer_list<int> allowed,
                              size_t expectedCount, std::vector<Vec>& out, const Vec& fill,
                              const std::function<void(std::type_identity_t<Vec>*, size_t)>& finish)
{
    constexpr int outComponents = Vec::length();
    const Accessor& a = accessor(accessorIndex, use);
    std::string what = "accessor " + std::to_string(accessorIndex);
    int components = a.components;
    size_t size = componentSize(a.componentType);
    if (size == 0)
        throw FileFormatError(what + " has the unknown component type " + std::to_string(a.componentType));
    if (std::find(allowed.begin(), allowed.end(), components) == allowed.end())
        throw FileFormatError(what + " of the " + use + " holds " + accessorType(components) + " elements, not " +
                              accessorType(*allowed.begin()));
    if (a.count != expectedCount)
        throw FileFormatError(what + " of the " + use + " has " + std::to_string(a.count) +
                              " elements where POSITION has " + std::to_string(expectedCount));
    size_t elementSize = size * size_t(components);
    if (components == outComponents && out.empty() && decodesInPlace(accessorIndex, elementSize, sizeof(Vec))) {
        // The decoded elements go to the end of the array's memory and are
        // converted from the front: an element is read whole before its
        // float form is written, which never reaches an element yet unread.
        size_t count = size_t(a.count);
        const BufferView& view = _doc.bufferViews[size_t(a.bufferView)];
        std::string viewName = "buffer view " + std::to_string(a.bufferView);
        bufferRange(view.buffer, view.byteOffset, view.byteLength, viewName);
        auto compressed = compressedBytes(a.bufferView);
        // Before the array is made, so that a lying count takes no memory.
        checkMeshoptView(view.compressed, view.byteLength, compressed.second, viewName);
        size_t stride = size_t(view.compressed.byteStride);
        if (count >= parallelElements && _convertThreads > 1 && !_readsSideBySide) {
            // Decoded piece by piece on several threads, each piece at the
            // end of its own part of the array and turned into floats there
            // by the thread that decoded it, as the whole array is below.
            // Every element is written so: the array is not zeroed first.
            resizeLargeUninitialised(out, count);
            unsigned char* memory = reinterpret_cast<unsigned char*>(out.data());
            decodeMeshoptAttributes(
                view.compressed, view.byteLength, compressed.first, compressed.second, viewName, _convertThreads,
                [&](size_t first, size_t last) { return memory + last * sizeof(Vec) - (last - first) * stride; },
                [&](size_t first, size_t last, unsigned char* bytes) {
                    convertInPlace(a.componentType, bytes, stride, last - first, components, a.normalized,
                                   memory + first * sizeof(Vec));
                    if (finish)
                        finish(reinterpret_cast<Vec*>(memory) + first, last - first);
                });
            return;
        }
        resizeLargeUninitialised(out, count);
        unsigned char* memory = reinterpret_cast<unsigned char*>(out.data());
        unsigned char* decoded = memory + (sizeof(Vec) - stride) * count;
        // Converted a run at a time, front to back, as the filter leaves
        // each run in the cache.
        decodeMeshoptAttributes(
            view.compressed, view.byteLength, compressed.first, compressed.second, viewName, 1,
            [&](size_t, size_t) { return decoded; },
            [&](size_t first, size_t last, unsigned char* bytes) {
                convertInPlace(a.componentType, bytes, stride, last - first, components, a.normalized,
                               memory + first * sizeof(Vec));
                if (finish)
                    finish(reinterpret_cast<Vec*>(memory) + first, last - first);
            });
        return;
    }
    // Every range is checked before the arrays are made.
    Source src = source(a, elementSize, what);
    std::vector<UInt32> at;
    const unsigned char* values = nullptr;
    if (a.sparse) {
        if (a.sparseData.count < 1 || a.sparseData.count > a.count)
            throw FileFormatError(what + " replaces " + std::to_string(a.sparseData.count) + " of its " +
                                  std::to_string(a.count) + " elements");
        readSparseIndices(a, size_t(accessorIndex), at);
        values = viewRange(a.sparseData.valuesView, a.sparseData.valuesOffset, a.sparseData.count, elementSize,
                           elementSize, "the sparse values of " + what);
    }
    size_t count = size_t(a.count);
    // Elements are filled only where the file gives fewer components;
    // where it gives them all, every one is written below, and the array's
    // pages are made by the threads that write them.
    if (src.data && components >= outComponents && out.empty())
        resizeLargeUninitialised(out, count);
    else
        out.assign(count, fill);
    float* target = reinterpret_cast<float*>(out.data());
    if (src.data) {
        // Large attributes are converted in blocks, several per thread.
        size_t blocks = count >= parallelElements ? piecesFor(count, parallelElements / 4) : 1;
        parallelFor(blocks, _convertThreads, [&](size_t b) {
            size_t first = count * b / blocks, last = count * (b + 1) / blocks;
            convert(a.componentType, src.data + first * src.stride, src.stride, last - first, components, a.normalized,
                    target + first * size_t(outComponents), outComponents);
            src.release(first, last, elementSize);
            if (finish && !values)
                finish(out.data() + first, last - first);
        });
    }
    if (values)
        convert(a.componentType, values, elementSize, at.size(), components, a.normalized, target, outComponents,
                &at);
    // Elements without data, or replaced by sparse ones, are final only now.
    if (finish && (!src.data || values))
        finish(out.data(), count);
}

void SceneBuilder::readSparseIndices(const Accessor& a, size_t index, std::vector<UInt32>& out)
{
    std::string what = "the sparse indices of accessor " + std::to_string(index);
    int type = a.sparseData.indicesComponentType;
    if (type != componentUnsignedByte && type != componentUnsignedShort && type != componentUnsignedInt)
        throw FileFormatError(what + " have the component type " + std::to_string(type) +
                              ", not an unsigned integer");
    size_t size = componentSize(type);
    size_t count = size_t(a.sparseData.count);
    const unsigned char* src = viewRange(a.sparseData.indicesView, a.sparseData.indicesOffset, count, size, size, what);
    out.resize(count);
    copyIndicesOfType(type, src, size, count, out.data());
    for (UInt32 i : out)
        if (i >= a.count)
            throw FileFormatError(what + " refer to element " + std::to_string(i) + " of " + std::to_string(a.count));
}

void SceneBuilder::readIndices(int accessorIndex, std::vector<UInt32>& out, std::optional<UInt32>* largest)
{
    const Accessor& a = accessor(accessorIndex, "indices");
    std::string what = "accessor " + std::to_string(accessorIndex);
    int type = a.componentType;
    if (a.components != 1 ||
        (type != componentUnsignedByte && type != componentUnsignedShort && type != componentUnsignedInt))
        throw FileFormatError(what + " of the indices does not hold unsigned integer scalars");
    size_t size = componentSize(type);
    Source src = source(a, size, what);
    std::vector<UInt32> at, values;
    const unsigned char* sparseValues = nullptr;
    if (a.sparse) {
        if (a.sparseData.count < 1 || a.sparseData.count > a.count)
            throw FileFormatError(what + " replaces " + std::to_string(a.sparseData.count) + " of its " +
                                  std::to_string(a.count) + " elements");
        readSparseIndices(a, size_t(accessorIndex), at);
        sparseValues = viewRange(a.sparseData.valuesView, a.sparseData.valuesOffset, a.sparseData.count, size, size,
                                 "the sparse values of " + what);
    }
    // A decoded view of nothing but these indices becomes the array itself.
    std::optional<std::vector<UInt32>>* decoded =
        a.bufferView >= 0 ? &_decodedViews[size_t(a.bufferView)] : nullptr;
    if (src.data && !a.sparse && type == componentUnsignedInt && a.byteOffset == 0 && src.stride == 4 && decoded &&
        *decoded && (*decoded)->size() == size_t(a.count) && _viewReaders[size_t(a.bufferView)] == 1 &&
        _accessorReaders[size_t(accessorIndex)] == 1) {
        out = std::move(**decoded);
        decoded->reset();
        if (largest)
            *largest = _decodedLargest[size_t(a.bufferView)];
        return;
    }
    const size_t count = size_t(a.count);
    if (src.data && out.empty()) {
        // Every index is written below, and the array's pages are made by
        // the threads that write them.
        resizeLargeUninitialised(out, count);
        // Large index arrays are copied in blocks, several per thread.
        const unsigned threads = workerCount();
        const size_t blocks = count >= parallelElements ? piecesFor(count, parallelElements / 4) : 1;
        std::vector<UInt32> largestOfBlock(blocks, 0);
        parallelFor(blocks, threads, [&](size_t b) {
            size_t first = count * b / blocks, last = count * (b + 1) / blocks;
            largestOfBlock[b] =
                copyIndicesOfType(type, src.data + first * src.stride, src.stride, last - first, out.data() + first);
            src.release(first, last, size);
        });
        if (largest && !sparseValues)
            *largest = *std::max_element(largestOfBlock.begin(), largestOfBlock.end());
    } else {
        out.assign(count, 0);
        if (src.data)
            copyIndicesOfType(type, src.data, src.stride, out.size(), out.data());
    }
    if (sparseValues) {
        values.resize(at.size());
        copyIndicesOfType(type, sparseValues, size, values.size(), values.data());
        for (size_t i = 0; i < at.size(); ++i)
            out[at[i]] = values[i];
    }
}

// --- scene ---------------------------------------------------------------------

NodePtr SceneBuilder::buildNode(int index)
{
    const gltf::Node& source = _doc.nodes[size_t(index)];
    NodeRefPtr node(osg::Node::create());
    node->setName(source.name);
    const bool placed = source.matrix >= 0;
    if (placed) {
        TransformPtr transform = Transform::create();
        transform->setMatrix(glm::make_mat4(_doc.nodeMatrices[size_t(source.matrix)].data()));
        node->setCore(transform);
    }
    if (source.mesh >= 0) {
        if (size_t(source.mesh) >= _doc.meshes.size())
            throw FileFormatError("node " + std::to_string(index) + " refers to mesh " + std::to_string(source.mesh) +
                                  " of " + std::to_string(_doc.meshes.size()));
        const auto& geometries = meshGeometries(source.mesh);
        // A node that only places one primitive is that geometry's node, as the
        // writer writes it: conversions then keep the hierarchy as it is.
        if (geometries.size() == 1 && source.childCount == 0 && !placed) {
            node->setCore(geometries.front().get());
            return node.release();
        }
        if (!placed)
            node->setCore(Group::create());
        for (const auto& geometry : geometries) {
            NodePtr child = osg::Node::create();
            child->setCore(geometry.get());
            node->addChild(child);
        }
    } else if (!placed) {
        node->setCore(Group::create());
    }
    return node.release();
}

const std::vector<RefPtr<GeometryPtr>>& SceneBuilder::meshGeometries(int meshIndex)
{
    auto& cached = _geometries[size_t(meshIndex)];
    if (!_meshBuilt[size_t(meshIndex)]) {
        const Mesh& mesh = _doc.meshes[size_t(meshIndex)];
        cached.reserve(mesh.primitives.size());
        for (size_t p = 0; p < mesh.primitives.size(); ++p) {
            GeometryPtr geometry = buildPrimitive(meshIndex, int(p));
            if (!geometry.isNull())
                cached.emplace_back(geometry);
            ++_primitivesDone;
            _progress.report(static_cast<UInt32>(5 + 90 * _primitivesDone / std::max<size_t>(_primitiveTotal, 1)));
        }
        _meshBuilt[size_t(meshIndex)] = true;
    }
    return cached;
}

// Turns an index list of the file's primitive mode into one of ours; lists
// are kept as they are, less a last element too few.
std::vector<UInt32> convertMode(int mode, std::vector<UInt32>&& in, PrimitiveType& type)
{
    std::vector<UInt32> out;
    size_t n = in.size();
    switch (mode) {
    case modePoints:
        type = PrimitiveType::Points;
        return std::move(in);
    case modeLines:
        type = PrimitiveType::Lines;
        in.resize(n - n % 2);
        return std::move(in);
    case modeLineLoop:
    case modeLineStrip:
        type = PrimitiveType::Lines;
        appendLineStrip(in, mode == modeLineLoop, out);
        return out;
    case modeTriangles:
        type = PrimitiveType::Triangles;
        in.resize(n - n % 3);
        return std::move(in);
    case modeTriangleStrip:
        type = PrimitiveType::Triangles;
        appendTriangleStrip(in, out);
        return out;
    case modeTriangleFan:
        type = PrimitiveType::Triangles;
        if (n >= 3)
            out.reserve(3 * (n - 2));
        appendFan<UInt32>(in, out);
        return out;
    }
    throw FileFormatError("a primitive has the unknown mode " + std::to_string(mode));
}

const TextureReference* SceneBuilder::colorTexture(int materialIndex) const
{
    if (materialIndex < 0 || size_t(materialIndex) >= _doc.materials.size())
        return nullptr;
    const gltf::Material& m = _doc.materials[size_t(materialIndex)];
    if (m.baseColorTexture.index >= 0)
        return &m.baseColorTexture;
    if (m.specularGlossiness && m.diffuseTexture.index >= 0)
        return &m.diffuseTexture;
    return nullptr;
}

DracoMesh SceneBuilder::decodeDracoPrimitive(const Primitive& primitive, const std::string& where, int texCoordSet)
{
    auto [data, length] = viewBytes(primitive.dracoData.bufferView, "the Draco data of " + where);
    if (!data)
        throw FileFormatError("the Draco data of " + where + " lies in a buffer that holds no data");
    std::string texCoord = "TEXCOORD_" + std::to_string(texCoordSet);
    return decodeDraco(data, length, primitive.dracoData, {"POSITION", "NORMAL", "COLOR_0", texCoord}, where);
}

void SceneBuilder::decodeDracoAhead()
{
    // Primitives whose Draco data lies in a plain view: reading those
    // changes nothing the other threads read.
    std::vector<std::pair<const Primitive*, std::string>> wanted;
    for (size_t m = 0; m < _doc.meshes.size(); ++m)
        for (size_t p = 0; p < _doc.meshes[m].primitives.size(); ++p) {
            const Primitive& primitive = _doc.meshes[m].primitives[p];
            int view = primitive.dracoData.bufferView;
            if (primitive.draco && primitive.attribute("POSITION") >= 0 &&
                (primitive.mode == modeTriangles || primitive.mode == modePoints) && view >= 0 &&
                size_t(view) < _doc.bufferViews.size() && !_doc.bufferViews[size_t(view)].meshopt)
                wanted.emplace_back(&primitive, "primitive " + std::to_string(p) + " of mesh " + std::to_string(m));
        }
    if (wanted.size() < 2)
        return;  // decoded where it is read
    std::vector<DracoAhead> results(wanted.size());
    parallelFor(wanted.size(), workerCount(), [&](size_t i) {
        // A failure is kept for the primitive's turn, so the file's first
        // fault in reading order is the one reported.
        try {
            results[i].mesh = decodeDracoPrimitive(*wanted[i].first, wanted[i].second, texCoordSetOf(*wanted[i].first));
        } catch (...) {
            results[i].failure = std::current_exception();
        }
    });
    for (size_t i = 0; i < wanted.size(); ++i)
        _dracoAhead.emplace(wanted[i].first, std::move(results[i]));
}

int SceneBuilder::texCoordSetOf(const Primitive& primitive) const
{
    // The colour texture names the coordinate set it samples, and its transform may name another.
    const TextureReference* texture = colorTexture(primitive.material);
    int texCoordSet = texture ? texture->texCoord : 0;
    if (texture && texture->transformed && texture->transform.texCoord >= 0)
        texCoordSet = texture->transform.texCoord;
    return texCoordSet;
}

void SceneBuilder::readDracoPrimitive(const Primitive& primitive, const std::string& where, int texCoordSet,
                                      VertexArrays& arrays, std::vector<UInt32>& indices)
{
    if (primitive.mode != modeTriangles && primitive.mode != modePoints)
        throw FileFormatError(where + " is Draco-compressed in mode " + std::to_string(primitive.mode) +
                              ", which Draco cannot hold");
    DracoMesh mesh;
    if (auto ahead = _dracoAhead.find(&primitive); ahead != _dracoAhead.end()) {
        if (ahead->second.failure)
            std::rethrow_exception(ahead->second.failure);
        mesh = std::move(ahead->second.mesh);
        _dracoAhead.erase(ahead);
    } else {
        mesh = decodeDracoPrimitive(primitive, where, texCoordSet);
    }
    std::string texCoord = "TEXCOORD_" + std::to_string(texCoordSet);
    size_t count = mesh.vertexCount;
    for (DracoAttribute& attribute : mesh.attributes) {
        int n = attribute.components;
        const float* v = attribute.values.data();
        // Arrays copied whole are not zeroed first.
        if (attribute.semantic == "POSITION" && n == 3) {
            resizeLargeUninitialised(arrays.positions, count);
            std::memcpy(arrays.positions.data(), v, count * sizeof(glm::vec3));
        } else if (attribute.semantic == "NORMAL" && n == 3) {
            resizeLargeUninitialised(arrays.normals, count);
            std::memcpy(arrays.normals.data(), v, count * sizeof(glm::vec3));
        } else if (attribute.semantic == "COLOR_0" && (n == 3 || n == 4)) {
            std::vector<glm::vec4>& colors = arrays.colors;
            colors.assign(count, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
            for (size_t i = 0; i < count; ++i)
                for (int c = 0; c < n; ++c)
                    colors[i][c] = v[i * size_t(n) + size_t(c)];
        } else if (attribute.semantic == texCoord && n == 2) {
            resizeLargeUninitialised(arrays.texCoords, count);
            std::memcpy(arrays.texCoords.data(), v, count * sizeof(glm::vec2));
        } else {
            throw FileFormatError("the Draco attribute " + attribute.semantic + " of " + where + " has " +
                                  std::to_string(n) + " components");
        }
    }
    if (arrays.positions.size() != count)
        throw FileFormatError("the Draco data of " + where + " has no positions");
    if (primitive.mode == modeTriangles)
        indices = std::move(mesh.indices);
}

// glTF puts the image's origin at the top left; ours is at the bottom left.
// The texture's transform, if any, is applied on the way.
// Both in one pass, with only the products and sums that reach the two
// coordinates, in the order the matrix makes them: the same floats.
void toOurTexCoords(glm::vec2* uvs, size_t count, const TextureReference* texture)
{
    glm::mat3 transform = texture && texture->transformed ? textureMatrix(texture->transform) : glm::mat3(1.0f);
    if (transform == glm::mat3(1.0f)) {
        for (size_t i = 0; i < count; ++i)
            uvs[i].y = 1.0f - uvs[i].y;
        return;
    }
    const float a = transform[0][0], b = transform[1][0], c = transform[2][0];
    const float d = transform[0][1], e = transform[1][1], f = transform[2][1];
    for (size_t i = 0; i < count; ++i) {
        const float u = uvs[i].x, v = uvs[i].y;
        uvs[i] = glm::vec2(a * u + b * v + c, 1.0f - (d * u + e * v + f));
    }
}

bool SceneBuilder::decodedWhenRead(int viewIndex) const
{
    if (viewIndex < 0 || size_t(viewIndex) >= _doc.bufferViews.size())
        return false;
    const BufferView& v = _doc.bufferViews[size_t(viewIndex)];
    bool holdsNothing = v.buffer >= 0 && size_t(v.buffer) < _buffers.size() && !_buffers[size_t(v.buffer)].present;
    return v.meshopt && holdsNothing && !_decodedViews[size_t(viewIndex)];
}

bool SceneBuilder::decodesAny(const std::vector<int>& accessors) const
{
    for (int index : accessors) {
        if (index < 0 || size_t(index) >= _doc.accessors.size())
            continue;
        const Accessor& a = _doc.accessors[size_t(index)];
        if (decodedWhenRead(a.bufferView) ||
            (a.sparse && (decodedWhenRead(a.sparseData.indicesView) || decodedWhenRead(a.sparseData.valuesView))))
            return true;
    }
    return false;
}

bool SceneBuilder::independentReads(const std::vector<int>& accessors) const
{
    std::vector<int> lazyViews;
    auto view = [&](int index) {
        if (index < 0 || size_t(index) >= _doc.bufferViews.size())
            return true;  // refused by its read
        if (decodedWhenRead(index)) {
            if (std::find(lazyViews.begin(), lazyViews.end(), index) != lazyViews.end())
                return false;
            lazyViews.push_back(index);
        }
        return true;
    };
    for (int index : accessors) {
        if (index < 0 || size_t(index) >= _doc.accessors.size())
            return false;
        const Accessor& a = _doc.accessors[size_t(index)];
        // Elements without a view draw on a budget all accessors share.
        if (a.bufferView < 0 || !view(a.bufferView))
            return false;
        if (a.sparse && (!view(a.sparseData.indicesView) || !view(a.sparseData.valuesView)))
            return false;
    }
    return true;
}

void SceneBuilder::runReads(const std::vector<std::function<void()>>& reads, const std::vector<int>& accessors,
                            size_t vertexCount)
{
    // Reads of plain data are copies that every core shares, one read
    // after another: side by side, the largest (the indices, twice the
    // size of the positions) kept its share of the threads busy after the
    // others had finished.
    if (reads.size() < 2 || vertexCount < parallelElements || !decodesAny(accessors) ||
        !independentReads(accessors)) {
        for (const auto& read : reads)
            read();
        return;
    }
    // Each read's failure is kept and the first in order reported, as when
    // they run one after the other.
    std::vector<std::exception_ptr> failures(reads.size());
    unsigned threads = workerCount();
    _convertThreads = std::max(1u, threads / unsigned(reads.size()));
    _readsSideBySide = true;
    parallelFor(reads.size(), unsigned(reads.size()), [&](size_t i) {
        try {
            reads[i]();
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    _convertThreads = threads;
    _readsSideBySide = false;
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

GeometryPtr SceneBuilder::buildPrimitive(int meshIndex, int primitiveIndex)
{
    const Primitive& primitive = _doc.meshes[size_t(meshIndex)].primitives[size_t(primitiveIndex)];
    std::string where = "primitive " + std::to_string(primitiveIndex) + " of mesh " + std::to_string(meshIndex);
    int positionAccessor = primitive.attribute("POSITION");
    // glTF lets a primitive go without positions; there is nothing to show then.
    if (positionAccessor < 0)
        return GeometryPtr();

    const TextureReference* texture = colorTexture(primitive.material);
    int texCoordSet = texCoordSetOf(primitive);

    VertexArrays arrays;
    std::vector<UInt32> indices;
    std::optional<UInt32> largestIndex;  // where the indices' reader knows it
    bool indexed = primitive.indices >= 0;
    size_t vertexCount = 0;
    if (primitive.draco) {
        readDracoPrimitive(primitive, where, texCoordSet, arrays, indices);
        vertexCount = arrays.positions.size();
        indexed = primitive.mode == modeTriangles;
    } else {
        vertexCount = size_t(accessor(positionAccessor, "POSITION of " + where).count);
        int normals = primitive.attribute("NORMAL"), colors = primitive.attribute("COLOR_0");
        int texCoords = primitive.attribute("TEXCOORD_" + std::to_string(texCoordSet));
        if (texCoords < 0)
            texCoords = primitive.attribute("TEXCOORD_0");
        // Each read fills an array of its own, so the reads may run side by side.
        std::vector<glm::vec3>& positions = arrays.positions;
        std::vector<glm::vec3>& normalArray = arrays.normals;
        std::vector<glm::vec4>& colorArray = arrays.colors;
        std::vector<glm::vec2>& uvs = arrays.texCoords;
        std::vector<int> accessors{positionAccessor};
        std::vector<std::function<void()>> reads{[&] {
            readFloats(positionAccessor, "POSITION of " + where, {3}, vertexCount, positions, glm::vec3(0.0f));
        }};
        if (normals >= 0) {
            accessors.push_back(normals);
            reads.emplace_back([&] {
                readFloats(normals, "NORMAL of " + where, {3}, vertexCount, normalArray, glm::vec3(0.0f));
            });
        }
        if (colors >= 0) {
            accessors.push_back(colors);
            reads.emplace_back([&] {
                readFloats(colors, "COLOR_0 of " + where, {4, 3}, vertexCount, colorArray,
                           glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
            });
        }
        if (texCoords >= 0) {
            accessors.push_back(texCoords);
            reads.emplace_back([&] {
                // Turned into ours by the threads that convert them, piece by piece.
                readFloats(texCoords, "TEXCOORD of " + where, {2}, vertexCount, uvs, glm::vec2(0.0f),
                           [texture](glm::vec2* run, size_t n) { toOurTexCoords(run, n, texture); });
            });
        }
        if (indexed) {
            accessors.push_back(primitive.indices);
            reads.emplace_back([&] {
                readIndices(primitive.indices, indices, &largestIndex);
            });
        }
        runReads(reads, accessors, vertexCount);
    }
    if (primitive.draco)
        toOurTexCoords(arrays.texCoords.data(), arrays.texCoords.size(), texture);
    if (size_t bad = largestIndex && *largestIndex < vertexCount ? indices.size()
                                                                 : firstIndexOutOfRange(indices, vertexCount);
        bad < indices.size())
        throw FileFormatError(where + " refers to vertex " + std::to_string(indices[bad]) + " of " +
                              std::to_string(vertexCount));
    // No vertices, nothing to draw (glTF asks for at least one; some files have none).
    if (vertexCount == 0)
        return GeometryPtr();
    PrimitiveType type = PrimitiveType::Triangles;
    int mode = primitive.mode;
    size_t perPrimitive = mode == modeTriangles ? 3 : mode == modeLines ? 2 : 1;
    if (!indexed && (mode == modeTriangles || mode == modeLines || mode == modePoints) &&
        vertexCount % perPrimitive == 0) {
        // Already a plain list: the vertices are used in order.
        convertMode(mode, {}, type);
    } else {
        if (!indexed) {
            indices.resize(vertexCount);
            for (size_t i = 0; i < vertexCount; ++i)
                indices[i] = static_cast<UInt32>(i);
        }
        if (mode == modePoints) {
            type = PrimitiveType::Points;
        } else {
            indices = convertMode(mode, std::move(indices), type);
        }
        // Empty indices would mean "every vertex in order": a primitive too
        // short for its mode draws nothing instead.
        if (indices.empty())
            return GeometryPtr();
    }
    return buildGeometry(type, arrays, std::move(indices), true,
                         primitive.material >= 0 ? material(primitive.material) : defaultMaterial())
        .release();
}

MaterialPtr SceneBuilder::defaultMaterial()
{
    if (_defaultMaterial.isNull()) {
        // glTF's default: white, fully metallic and rough.
        _defaultMaterial = MaterialRefPtr(osg::Material::create());
        _defaultMaterial->diffuse = glm::vec4(1.0f);
        _defaultMaterial->metallic = 1.0f;
        _defaultMaterial->roughness = 1.0f;
    }
    return _defaultMaterial;
}

MaterialPtr SceneBuilder::material(int index)
{
    if (size_t(index) >= _doc.materials.size())
        throw FileFormatError("a primitive refers to material " + std::to_string(index) + " of " +
                              std::to_string(_doc.materials.size()));
    MaterialRefPtr& cached = _materials[size_t(index)];
    if (!cached.isNull())
        return cached;
    const gltf::Material& source = _doc.materials[size_t(index)];
    MaterialRefPtr material(osg::Material::create());
    material->name = source.name;
    glm::vec4 base = glm::make_vec4(source.baseColorFactor.data());
    // Transparency lives in opacity, where every format's writer looks for it.
    material->diffuse = glm::vec4(glm::vec3(base), 1.0f);
    material->opacity = source.alphaMode == "BLEND" ? std::clamp(base.a, 0.0f, 1.0f) : 1.0f;
    material->metallic = source.metallicFactor;
    material->roughness = source.roughnessFactor;
    material->doubleSided = source.doubleSided;
    material->emissive = glm::make_vec3(source.emissiveFactor.data()) * std::max(source.emissiveStrength, 0.0f);
    material->unlit = source.unlit;
    if (source.baseColorTexture.index >= 0)
        material->diffuseTexture = textureImage(source.baseColorTexture.index);
    // Older exporters write only the retired specular-glossiness model; its
    // diffuse colour and texture are the nearest to a base colour there is.
    if (source.specularGlossiness && !source.hasBaseColorFactor && source.baseColorTexture.index < 0) {
        if (source.hasDiffuseFactor) {
            glm::vec4 diffuse = glm::make_vec4(source.diffuseFactor.data());
            material->diffuse = glm::vec4(glm::vec3(diffuse), 1.0f);
            if (source.alphaMode == "BLEND")
                material->opacity = std::clamp(diffuse.a, 0.0f, 1.0f);
        }
        if (source.diffuseTexture.index >= 0)
            material->diffuseTexture = textureImage(source.diffuseTexture.index);
    }
    cached = material;
    return cached;
}

TextureImage SceneBuilder::textureImage(int textureIndex) const
{
    TextureImage result;
    if (size_t(textureIndex) >= _doc.textures.size())
        throw FileFormatError("a material refers to texture " + std::to_string(textureIndex) + " of " +
                              std::to_string(_doc.textures.size()));
    int source = _doc.textures[size_t(textureIndex)].source;
    // A texture may name its image only through an extension (basisu, webp); those are not read.
    if (source < 0)
        return result;
    if (size_t(source) >= _doc.images.size())
        throw FileFormatError("texture " + std::to_string(textureIndex) + " refers to image " +
                              std::to_string(source) + " of " + std::to_string(_doc.images.size()));
    const gltf::Image& image = _doc.images[size_t(source)];
    if (image.bufferView >= 0) {
        auto [data, length] = const_cast<SceneBuilder*>(this)->viewBytes(image.bufferView,
                                                                         "image " + std::to_string(source));
        if (!data)
            throw FileFormatError("image " + std::to_string(source) + " lies in a buffer that holds no data");
        result.data.assign(data, data + length);
        result.mimeType = image.mimeType;
    } else if (image.uri.rfind("data:", 0) == 0) {
        if (!decodeDataUri(image.uri, result.data, result.mimeType))
            throw FileFormatError("the data URI of an image cannot be decoded");
        if (!image.mimeType.empty())
            result.mimeType = image.mimeType;
    } else if (!image.uri.empty()) {
        std::string reference = decodedUri(image.uri);
        if (!isContainedReference(reference))
            throw FileFormatError(outsideReason(reference));
        // Exporters on Windows write backslashes and change case; the file is
        // still looked for only inside the model's folder.
        fs::path found;
        if (!_folder.empty())
            found = resolveTexturePath(fs::path(reference).lexically_normal().generic_string(), _folder);
        struct stat status {};
        if (!found.empty() && (::stat(found.c_str(), &status) != 0 || !S_ISREG(status.st_mode))) {
            addWarning("the texture " + inQuotes(reference) + " is not a regular file, so it was left out");
            return result;
        }
        result.path = found.empty() ? reference : found.string();
    }
    // glTF names only these two image types.
    if (result.mimeType.empty() && isPngOrJpeg(result.data))
        result.mimeType = sniffImage(result.data)->mimeType;
    return result;
}

void SceneBuilder::decodeCompressedViews()
{
    // The compressed views accessors read, each decoded once, side by side:
    // a mesh's streams are independent of each other.
    std::vector<int> views;
    std::vector<bool> listed(_doc.bufferViews.size(), false);
    auto want = [&](int view) {
        if (view < 0 || size_t(view) >= _doc.bufferViews.size() || listed[size_t(view)])
            return;
        const BufferView& v = _doc.bufferViews[size_t(view)];
        bool holdsNothing = v.buffer >= 0 && size_t(v.buffer) < _buffers.size() && !_buffers[size_t(v.buffer)].present;
        if (v.meshopt && holdsNothing && v.compressed.count >= parallelElements) {
            listed[size_t(view)] = true;
            views.push_back(view);
        }
    };
    for (const Accessor& a : _doc.accessors) {
        want(a.bufferView);
        if (a.sparse) {
            want(a.sparseData.indicesView);
            want(a.sparseData.valuesView);
        }
    }
    // With one primitive, its reads decode their views side by side, each
    // converting what it decoded while the others still decode.
    if (views.size() < 2 || _primitiveTotal < 2)
        return;  // decoded when first read
    // Each view's failure is kept, and the first view's reported: the same
    // file always gives the same reason, whichever thread failed first.
    std::vector<std::exception_ptr> failures(views.size());
    parallelFor(views.size(), workerCount(), [&](size_t i) {
        try {
            viewBytes(views[i], "buffer view " + std::to_string(views[i]));
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

NodePtr SceneBuilder::build()
{
    decodeCompressedViews();
    decodeDracoAhead();
    NodeRefPtr root(osg::Node::create());
    root->setCore(Group::create());

    std::vector<int> roots;
    if (!_doc.scenes.empty()) {
        int scene = std::max(_doc.scene, 0);
        if (size_t(scene) >= _doc.scenes.size())
            throw FileFormatError("the default scene " + std::to_string(scene) + " does not exist (there are " +
                                  std::to_string(_doc.scenes.size()) + ")");
        roots = _doc.scenes[size_t(scene)].nodes;
        root->setName(_doc.scenes[size_t(scene)].name);
    } else {
        // No scene at all: show every node that is nobody's child.
        std::vector<bool> isChild(_doc.nodes.size(), false);
        for (const gltf::Node& node : _doc.nodes)
            for (int child : _doc.children(node))
                if (child >= 0 && size_t(child) < _doc.nodes.size())
                    isChild[size_t(child)] = true;
        for (size_t i = 0; i < _doc.nodes.size(); ++i)
            if (!isChild[i])
                roots.push_back(int(i));
    }

    // Iterative, so a hostile file's deep hierarchy cannot exhaust the stack.
    std::vector<bool> used(_doc.nodes.size(), false);
    std::vector<std::pair<int, NodePtr>> pending;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it)
        pending.emplace_back(*it, root.get());
    while (!pending.empty()) {
        auto [index, parent] = pending.back();
        pending.pop_back();
        if (index < 0 || size_t(index) >= _doc.nodes.size())
            throw FileFormatError("the scene refers to node " + std::to_string(index) + " of " +
                                  std::to_string(_doc.nodes.size()));
        if (used[size_t(index)])
            throw FileFormatError("node " + std::to_string(index) +
                                  " appears more than once in the hierarchy (glTF gives a node one parent)");
        used[size_t(index)] = true;
        // Held until its parent holds it, so a failed link frees it.
        NodeRefPtr node(buildNode(index));
        parent->addChild(node);
        std::span<const int> children = _doc.children(_doc.nodes[size_t(index)]);
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.emplace_back(*it, node.get());
    }
    return root.release();
}

// glTF 1.0 is read through Assimp where the library is built with it.
#if SCENE_WITH_ASSIMP
constexpr ReadFunction readOlderVersion = readWithAssimp;
#else
constexpr ReadFunction readOlderVersion = nullptr;
#endif

// assimpSource: a file Assimp's importer can open, where glTF 1.0 goes.
// mapping: the bytes are a file's mapping, so the pages past them to the end
// of the last one may be read and those of the JSON given back once parsed.
// built is set once the scene is this reader's own, which checked every
// mesh it made, and not Assimp's.
NodePtr readBytes(const unsigned char* data, size_t size, const fs::path& folder, ReadProgress& progress,
                  ReadSource* assimpSource, bool mapping, bool* built = nullptr)
{
    if (size > std::numeric_limits<UInt32>::max())
        throw FileFormatError(tooLargeReason);
    // A file cut inside its first four bytes still shows where it came from.
    bool binary = size > 0 && std::memcmp(data, "glTF", std::min<size_t>(size, 4)) == 0;
    Container container;
    if (binary) {
        if (size >= 8 && readLittle32(data + 4) == 1) {
            checkGlb1Header(data, size);
            if (assimpSource)
                return readOlderVersion(*assimpSource, progress);
        }
        container = glbContainer(data, size);
    } else {
        container.json = std::string_view(reinterpret_cast<const char*>(data), size);
    }
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const char* jsonEnd = container.json.data() + container.json.size();
    size_t readableAfter = size_t(reinterpret_cast<const char*>(data) + size - jsonEnd);
    if (mapping)
        readableAfter += (page - size % page) % page;
    Document doc = parseDocument(container.json, readableAfter);
    // The text is read once; a scene of a million nodes need not hold its
    // pages beside the nodes made from them.
    PageRelease(mapping).range(container.json.data(), jsonEnd);
    if (doc.version.empty() || doc.version[0] != '2') {
        if (!doc.version.empty() && doc.version[0] == '1') {
            if (assimpSource)
                return readOlderVersion(*assimpSource, progress);
            throw UnsupportedFeatureError("glTF " + printable(doc.version) + ", which this reader does not support");
        }
        throw FileFormatError("it is glTF " + printable(doc.version) + "; only glTF 2.0 is read");
    }
    for (const std::string& extension : doc.extensionsRequired)
        if (!understoodExtensions.count(extension))
            throw UnsupportedFeatureError("the glTF extension " + inQuotes(extension) +
                                          ", which this reader cannot decode");
    std::vector<BufferBytes> buffers = loadBuffers(doc, container, folder, mapping);
    progress.report(5);
    SceneBuilder builder(doc, buffers, folder, progress);
    NodePtr root = builder.build();
    if (built)
        *built = true;
    return root;
}

}  // namespace

NodePtr readGltfFromMemory(const unsigned char* data, size_t size, const fs::path& folder, ReadProgress& progress)
{
    fs::path absolute = folder.empty() ? fs::path() : fs::absolute(folder).lexically_normal();
    return readBytes(data, size, absolute, progress, nullptr, false);
}

NodePtr readGltf(ReadSource& source, ReadProgress& progress)
{
    std::span<const char> bytes = source.bytes();
    if (bytes.size() > std::numeric_limits<UInt32>::max())
        throw FileFormatError(tooLargeReason);
    fs::path folder = source.folder().empty() ? fs::path() : fs::absolute(source.folder()).lexically_normal();
    bool built = false;
    NodePtr root = readBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), folder, progress,
                             SCENE_WITH_ASSIMP && !source.path().empty() ? &source : nullptr, source.mapped(), &built);
    if (built)
        source.markMeshesChecked();
    return root;
}

}  // namespace osg
