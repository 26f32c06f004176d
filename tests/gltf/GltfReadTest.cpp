/*
 * Checks the glTF reader from end to end: each test writes models into a temporary folder or holds
 * them in memory, reads them through readScene() or readGltf(), and compares the scene or the
 * error text. The helpers build the models in layers: gltf() wraps accessors and views in one
 * scene, node and mesh, and bufferJson() or glbOf() supplies the bytes. Offsets and lengths in the
 * JSON are largely written by hand to match the bytes appended, so the two must change together. A
 * file that should fail is damaged in a chosen spot, which ties the error to it.
 */
#include "AffinityLimit.h"
#include "GltfTestSupport.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/MeshCompression.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/gltf/GltfFormat.h"
#include "scenegraph/io/gltf/GltfMeshEncoding.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <optional>
#include <random>

using namespace osg;
using namespace gltftest;
namespace fs = std::filesystem;

namespace {

// Three positions of a triangle, 36 bytes.
std::vector<unsigned char> triangleBytes()
{
    std::vector<unsigned char> bin;
    appendValues<float>(bin, {0, 0, 0, 1, 0, 0, 0, 1, 0});
    return bin;
}

std::string dataUri(const std::vector<unsigned char>& bytes)
{
    return "data:application/octet-stream;base64," + base64(bytes);
}

std::string bufferJson(const std::vector<unsigned char>& bin, const std::string& uri = {})
{
    // Without a uri the bytes go into the JSON as a data URI. The declared length is that of bin
    // in either case, so a caller can name a file that is missing, shorter or longer and get a
    // mismatch on purpose.
    return R"("buffers":[{"byteLength":)" + std::to_string(bin.size()) + R"(,"uri":")" +
           (uri.empty() ? dataUri(bin) : uri) + "\"}]";
}

// A complete file around one mesh whose primitive is given as JSON; the body
// adds accessors, buffer views and anything else.
std::string gltf(const std::string& body, const std::string& primitive = R"({"attributes":{"POSITION":0}})")
{
    // The fixed part places mesh 0 under node 0 of scene 0. The body follows after a comma, so it
    // must hold at least one member and neither begin nor end with a comma.
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
           R"("meshes":[{"primitives":[)" +
           primitive + "]}]," + body + "}";
}

// It counts on a buffer 0 of at least 36 bytes, which the caller declares: 3 vertices of 3 floats
// of 4 bytes.
const std::string positionsOnly =
    R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
    R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}])";

std::vector<unsigned char> glbOf(const std::string& json, const std::vector<unsigned char>& bin)
{
    std::string text = json;
    // Both chunks must end on a multiple of four bytes: the JSON is filled with spaces, which a
    // parser skips, the binary with zeros. The outer % 4 turns a fill of 4 into 0: 40 characters
    // get none, 37 get 3.
    text.append((4 - text.size() % 4) % 4, ' ');
    std::vector<unsigned char> binPadded = bin;
    binPadded.resize((bin.size() + 3) & ~size_t(3), 0);
    std::vector<unsigned char> out;
    out.insert(out.end(), {'g', 'l', 'T', 'F'});
    // The length covers the whole file: 12 bytes of header, 8 of chunk header, the JSON, and
    // another 8 and the padded data if there is any. With an empty bin there is no second chunk at
    // all, not one of length 0.
    appendValues<UInt32>(out, {2, UInt32(12 + 8 + text.size() + (bin.empty() ? 0 : 8 + binPadded.size()))});
    appendValues<UInt32>(out, {UInt32(text.size()), 0x4E4F534A});
    out.insert(out.end(), text.begin(), text.end());
    if (!bin.empty()) {
        appendValues<UInt32>(out, {UInt32(binPadded.size()), 0x004E4942});
        out.insert(out.end(), binPadded.begin(), binPadded.end());
    }
    return out;
}

// A glTF 1.0 description of one red triangle (objects keyed by name), its
// buffer named by uri: three positions, then three 16-bit indices; version
// is the asset's version as JSON.
std::string gltf1Json(const std::string& bufferId, const std::string& uri, size_t bufferLength, bool binary,
                      const std::string& version = "\"1.0\"")
{
    // The views use 36 + 6 = 42 bytes of the buffer. bufferLength is passed apart from them
    // because the text form declares those 42, while the binary form declares the padded 44. The
    // flag binary adds just the extension's name; the caller picks the buffer id and uri that go
    // with it.
    return R"({"asset":{"version":)" + version + "}," +
           (binary ? R"("extensionsUsed":["KHR_binary_glTF"],)" : "") +
           R"("scene":"scene","scenes":{"scene":{"nodes":["node"]}},)"
           R"("nodes":{"node":{"name":"triangle","meshes":["mesh"],"children":[]}},)"
           R"("meshes":{"mesh":{"primitives":[{"attributes":{"POSITION":"positions"},"indices":"indices",)"
           R"("material":"red","mode":4}]}},)"
           R"("accessors":{"positions":{"bufferView":"vertices","byteOffset":0,"byteStride":12,"componentType":5126,)"
           R"("count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
           R"("indices":{"bufferView":"corners","byteOffset":0,"byteStride":0,"componentType":5123,"count":3,)"
           R"("type":"SCALAR"}},)"
           R"("bufferViews":{"vertices":{"buffer":")" + bufferId + R"(","byteOffset":0,"byteLength":36,"target":34962},)"
           R"("corners":{"buffer":")" + bufferId + R"(","byteOffset":36,"byteLength":6,"target":34963}},)"
           R"("buffers":{")" + bufferId + R"(":{"byteLength":)" + std::to_string(bufferLength) +
           R"(,"type":"arraybuffer","uri":")" + uri + R"("}},)"
           R"("materials":{"red":{"name":"red","values":{"diffuse":[1,0,0,1]}}}})";
}

// The bytes of gltf1Json's triangle: positions, indices, padding.
std::vector<unsigned char> gltf1Body(std::initializer_list<UInt16> corners = {0, 1, 2})
{
    std::vector<unsigned char> body = triangleBytes();
    appendValues<UInt16>(body, corners);
    body.resize(44, 0);  // the binary body ends on a four-byte boundary
    return body;
}

// The triangle in the binary container of KHR_binary_glTF: a 20-byte header
// (magic, version 1, length, scene length, scene format 0), JSON, body.
std::vector<unsigned char> gltf1Binary()
{
    std::vector<unsigned char> body = gltf1Body();
    std::string json = gltf1Json("binary_glTF", "data:,", body.size(), true);
    json.append((4 - json.size() % 4) % 4, ' ');
    std::vector<unsigned char> glb = {'g', 'l', 'T', 'F'};
    // The magic and these four words make the 20 bytes that the total starts with. The JSON is
    // padded first, since both its own length and the total must count the padding.
    appendValues<UInt32>(glb, {1, UInt32(20 + json.size() + body.size()), UInt32(json.size()), 0});
    glb.insert(glb.end(), json.begin(), json.end());
    glb.insert(glb.end(), body.begin(), body.end());
    return glb;
}

// A primitive of 100000 vertices, enough for its attributes and indices to
// be read side by side: positions, normals (compressed by meshopt and not
// decodable, or plain) and indices, the last of which is one past the
// vertices.
std::vector<unsigned char> largePrimitive(bool brokenNormals)
{
    const size_t count = 100000;
    // The layout is positions at 0, normals at 1200000, three indices at 2400000 and 20000 bytes
    // for the compressed normals at 2400012. The JSON below gives these offsets as fixed numbers,
    // so count cannot change alone.
    std::vector<unsigned char> bin(count * 12 * 2 + 12 + 20000, 0);
    UInt32 pastTheEnd = UInt32(count);
    // This is the third index, 8 bytes into the list; the first two stay 0. With 100000 vertices
    // the last valid index is 99999.
    std::memcpy(bin.data() + count * 24 + 8, &pastTheEnd, 4);
    // The broken form points at 20000 zero bytes as a meshopt stream that should decode to 100000
    // * 12 bytes. The index is out of range in both forms, so with broken normals the file has two
    // faults and a test can tell which one is reported.
    std::string normals =
        brokenNormals ? R"({"buffer":1,"byteLength":1200000,"byteStride":12,"extensions":{"EXT_meshopt_compression":)"
                        R"({"buffer":0,"byteOffset":2400012,"byteLength":20000,"byteStride":12,"count":100000,)"
                        R"("mode":"ATTRIBUTES"}}})"
                      : R"({"buffer":0,"byteOffset":1200000,"byteLength":1200000})";
    std::string json = gltf(R"("buffers":[{"byteLength":)" + std::to_string(bin.size()) +
                                R"(},{"byteLength":1200000,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
                                R"("bufferViews":[{"buffer":0,"byteLength":1200000},)" + normals +
                                R"(,{"buffer":0,"byteOffset":2400000,"byteLength":12}],)"
                                R"("accessors":[{"bufferView":0,"componentType":5126,"count":100000,"type":"VEC3"},)"
                                R"({"bufferView":1,"componentType":5126,"count":100000,"type":"VEC3"},)"
                                R"({"bufferView":2,"componentType":5125,"count":3,"type":"SCALAR"}])",
                            R"({"attributes":{"POSITION":0,"NORMAL":1},"indices":2})");
    return glbOf(json, bin);
}

// A primitive of plain accessors large enough to be copied on every core:
// positions and normals, each vertex's its own, in views of their own or
// interleaved in one, and indices of a component type (5121, 5123 or 5125)
// that jump about the vertices, some of them replaced by the values given.
struct PlainPrimitive {
    // The values written to the file, kept so that a test can compare the scene read with them.
    std::vector<glm::vec3> positions, normals;
    // The indices after replacement, widened to 32 bits whatever type the file stores.
    std::vector<UInt32> indices;
    std::vector<unsigned char> glb;
};

PlainPrimitive largePlainPrimitive(int indexType, UInt32 vertices, size_t indexCount,
                                   const std::vector<std::pair<size_t, UInt32>>& replaced = {},
                                   bool interleaved = false)
{
    PlainPrimitive p;
    for (UInt32 v = 0; v < vertices; ++v) {
        // x grows by 0.25 with each vertex, so a vertex copied to the wrong place cannot match.
        p.positions.emplace_back(float(v) * 0.25f, -float(v % 977), float(v % 13) + 0.5f);
        p.normals.emplace_back(0.0f, float(v % 2), float(1 - v % 2));
    }
    // Steps of 7919 spread neighbours far apart: with 100000 vertices, indices 12, 13 and 14 are
    // 95028, 2947 and 10866.
    for (size_t i = 0; i < indexCount; ++i)
        p.indices.push_back(UInt32((i * 7919) % vertices));
    // Replacement comes before the bytes are written, so the file and the expected list agree. A
    // position must be below indexCount, and a value must fit the index type, as it is narrowed
    // below.
    for (const auto& [at, value] : replaced)
        p.indices[at] = value;
    std::vector<unsigned char> bin;
    if (interleaved)
        for (UInt32 v = 0; v < vertices; ++v) {
            const glm::vec3 &a = p.positions[v], &n = p.normals[v];
            appendValues<float>(bin, {a.x, a.y, a.z, n.x, n.y, n.z});
        }
    else
        for (const std::vector<glm::vec3>* array : {&p.positions, &p.normals})
            for (const glm::vec3& v : *array)
                appendValues<float>(bin, {v.x, v.y, v.z});
    const size_t indexSize = indexType == 5121 ? 1 : indexType == 5123 ? 2 : 4;
    for (UInt32 index : p.indices) {
        if (indexSize == 1)
            appendValues<UInt8>(bin, {UInt8(index)});
        else if (indexSize == 2)
            appendValues<UInt16>(bin, {UInt16(index)});
        else
            appendValues<UInt32>(bin, {index});
    }
    // Both layouts take the same room, so the indices start at 2 * attributeBytes in either.
    // Interleaved, the second view is 12 bytes shorter because it begins 12 bytes later: the last
    // normal then ends at 12 + (vertices - 1) * 24 + 12, exactly the end of the attributes.
    const size_t attributeBytes = size_t(vertices) * 12;
    // Interleaved, the normals' accessor starts 12 bytes into the one view
    // of both, whose elements are 24 bytes apart.
    const std::string attributeViews =
        interleaved ? R"({"buffer":0,"byteLength":)" + std::to_string(2 * attributeBytes) + R"(,"byteStride":24},)" +
                          R"({"buffer":0,"byteOffset":12,"byteLength":)" + std::to_string(2 * attributeBytes - 12) +
                          R"(,"byteStride":24},)"
                    : R"({"buffer":0,"byteLength":)" + std::to_string(attributeBytes) + "}," +
                          R"({"buffer":0,"byteOffset":)" + std::to_string(attributeBytes) + R"(,"byteLength":)" +
                          std::to_string(attributeBytes) + "},";
    std::string json =
        gltf(R"("buffers":[{"byteLength":)" + std::to_string(bin.size()) + "}]," + R"("bufferViews":[)" +
                 attributeViews + R"({"buffer":0,"byteOffset":)" +
                 std::to_string(2 * attributeBytes) + R"(,"byteLength":)" + std::to_string(indexCount * indexSize) +
                 "}]," + R"("accessors":[{"bufferView":0,"componentType":5126,"count":)" + std::to_string(vertices) +
                 R"(,"type":"VEC3"},{"bufferView":1,"componentType":5126,"count":)" + std::to_string(vertices) +
                 R"(,"type":"VEC3"},{"bufferView":2,"componentType":)" + std::to_string(indexType) +
                 R"(,"count":)" + std::to_string(indexCount) + R"(,"type":"SCALAR"}])",
             R"({"attributes":{"POSITION":0,"NORMAL":1},"indices":2})");
    p.glb = glbOf(json, bin);
    return p;
}

// A primitive whose triangles are meshopt-compressed, enough of them to be
// decoded on several threads, one corner of one triangle in a late piece
// naming the vertex past the last.
std::vector<unsigned char> largeCompressedTriangles()
{
    const UInt32 vertices = 100000;
    const size_t triangles = 70000;
    std::vector<UInt32> indices;
    for (size_t t = 0; t < triangles; ++t) {
        UInt32 first = UInt32(t % (vertices - 2));
        indices.insert(indices.end(), {first, first + 1, first + 2});
    }
    // This is the second corner of triangle 61000 of 70000. The valid vertices end at 99999, so it
    // is the one index out of range.
    indices[3 * 61000 + 1] = vertices;
    // The bound is asked for one vertex more than there are, because the stream really names
    // vertex 100000. The encoder returns the length it used, and the buffer is cut to it before it
    // goes into the file.
    std::vector<unsigned char> stream(meshopt_encodeIndexBufferBound(indices.size(), vertices + 1));
    stream.resize(meshopt_encodeIndexBuffer(stream.data(), stream.size(), indices.data(), indices.size()));
    std::vector<unsigned char> bin(size_t(vertices) * 12, 0);
    bin.insert(bin.end(), stream.begin(), stream.end());
    // Only the end of the bin is padded: the view still gives the stream's exact length, while its
    // decoded size is 210000 * 4 = 840000 bytes in the fallback buffer, which holds no data.
    bin.resize((bin.size() + 3) / 4 * 4, 0);
    std::string json = gltf(R"("buffers":[{"byteLength":)" + std::to_string(bin.size()) +
                                R"(},{"byteLength":840000,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
                                R"("bufferViews":[{"buffer":0,"byteLength":1200000},)"
                                R"({"buffer":1,"byteLength":840000,"extensions":{"EXT_meshopt_compression":)"
                                R"({"buffer":0,"byteOffset":1200000,"byteLength":)" + std::to_string(stream.size()) +
                                R"(,"byteStride":4,"count":210000,"mode":"TRIANGLES"}}}],)"
                                R"("accessors":[{"bufferView":0,"componentType":5126,"count":100000,"type":"VEC3"},)"
                                R"({"bufferView":1,"componentType":5125,"count":210000,"type":"SCALAR"}])",
                            R"({"attributes":{"POSITION":0},"indices":1})");
    return glbOf(json, bin);
}

struct ErrorCase {
    const char* name;
    const char* file;  // the file read, inside the test's folder
    std::function<void(const fs::path& folder)> make;
    // The part of the message that names the fault. Empty means that the loop works it out: one
    // path is known only once the folder exists, and Draco's wording is not fixed here.
    std::string reason;
    // A sound file using what the reader does not handle, not a damaged one.
    bool unsupported = false;
};

TEST(GltfReader, RefusesDamagedAndUnsafeFilesWithClearReasons)
{
    const std::vector<unsigned char> bin = triangleBytes();
    const std::vector<unsigned char> glb = glbOf(gltf(R"("buffers":[{"byteLength":36}],)" + positionsOnly), bin);
    // Each row is read in a folder of its own. Numbers in the messages follow from the rows: in
    // the broken JSON, for example, the second comma is the 28th byte, counted from one.
    const ErrorCase cases[] = {
        {"truncated glb", "cut.glb",
         [&](const fs::path& folder) {
             std::vector<unsigned char> cut = glb;
             // 60 bytes leave the header and part of the JSON, while the header still gives the
             // full length.
             cut.resize(60);
             writeBytes(folder / "cut.glb", cut);
         },
         "the binary glTF file is truncated (its header gives " + std::to_string(glb.size()) +
             " bytes, the file holds 60)"},
        {"binary glTF 1.0 shorter than its header says, as converting its line ends makes it", "cut1.glb",
         [&](const fs::path& folder) {
             std::vector<unsigned char> glb1 = gltf1Binary();
             glb1.resize(glb1.size() - 3);
             writeBytes(folder / "cut1.glb", glb1);
         },
         "the binary glTF file is truncated (its header gives " + std::to_string(gltf1Binary().size()) +
             " bytes, the file holds " + std::to_string(gltf1Binary().size() - 3) + ")"},
        {"binary glTF 1.0 scene past its end", "scene1.glb",
         [&](const fs::path& folder) {
             std::vector<unsigned char> glb1 = gltf1Binary();
             UInt32 claimed = UInt32(glb1.size());
             // Offset 12 holds the JSON length, after the magic, version and total. Set to the
             // size of the whole file, it overruns by the 20 bytes of the header, although the
             // total length is still right.
             std::memcpy(glb1.data() + 12, &claimed, 4);
             writeBytes(folder / "scene1.glb", glb1);
         },
         "the binary glTF file is truncated (its JSON scene of " + std::to_string(gltf1Binary().size()) +
             " bytes runs past the end)"},
        {"glb binary chunk past its end", "chunk.glb",
         [&](const fs::path& folder) {
             std::vector<unsigned char> glb = glbOf(gltf(R"("buffers":[{"byteLength":36}],)" + positionsOnly), bin);
             UInt32 claimed = 4000;
             // The file ends in 36 bytes of data after an 8-byte chunk header whose first word is
             // the length, so that word lies 44 bytes before the end. The JSON and the file's
             // total length stay correct.
             std::memcpy(glb.data() + glb.size() - 36 - 8, &claimed, 4);
             writeBytes(folder / "chunk.glb", glb);
         },
         "the binary glTF file is truncated (its binary chunk of 4000 bytes runs past the end)"},
        {"glb of 10 bytes", "tiny.glb", [&](const fs::path& folder) { writeText(folder / "tiny.glb", "glTF\x02\x00\x00\x00\x0a\x00"); },
         "the binary glTF file is truncated (it ends inside its 12-byte header)"},
        {"accessor past its view", "long.gltf",
         [&](const fs::path& folder) {
             writeText(folder / "long.gltf",
                       gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":36}],)"
                                              R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"}])"));
         },
         "accessor 0 reaches beyond its buffer view (it needs 48 bytes, buffer view 0 holds 36)"},
        {"accessor offset past its view", "offset.gltf",
         [&](const fs::path& folder) {
             // The count fits the view by itself; the offset makes it 8 + 36 = 44.
             writeText(folder / "offset.gltf",
                       gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":36}],)"
                                              R"("accessors":[{"bufferView":0,"byteOffset":8,"componentType":5126,"count":3,"type":"VEC3"}])"));
         },
         "accessor 0 reaches beyond its buffer view (it needs 44 bytes, buffer view 0 holds 36)"},
        {"view past its buffer", "view.gltf",
         [&](const fs::path& folder) {
             writeText(folder / "view.gltf",
                       gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteOffset":4,"byteLength":36}],)"
                                              R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}])"));
         },
         "buffer view 0 reaches beyond its buffer (4 + 36 bytes, the buffer holds 36)"},
        {"index past the vertices", "index.gltf",
         [&](const fs::path& folder) {
             std::vector<unsigned char> data = bin;
             // The view takes 6 of these 8 bytes, so the indices are 0, 1 and 7; the last value
             // only fills up to four bytes.
             appendValues<UInt16>(data, {0, 1, 7, 0});
             writeText(folder / "index.gltf",
                       gltf(bufferJson(data) + R"(,"bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":6}],)"
                                               R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
                                               R"({"bufferView":1,"componentType":5123,"count":3,"type":"SCALAR"}])",
                            R"({"attributes":{"POSITION":0},"indices":1})"));
         },
         "primitive 0 of mesh 0 refers to vertex 7 of 3"},
        {"buffer outside the folder", "model/escape.gltf",
         [&](const fs::path& folder) {
             fs::create_directories(folder / "model");
             // The file outside exists and holds the right bytes, so the refusal can't come from a
             // missing or unsuitable file. The row must fail because of the path alone.
             writeBytes(folder / "secret.bin", bin);
             writeText(folder / "model/escape.gltf", gltf(bufferJson(bin, "../secret.bin") + "," + positionsOnly));
         },
         "it refers to the file \"../secret.bin\", which lies outside the model's folder and is not opened"},
        {"escape written with escapes", "model/encoded.gltf",
         [&](const fs::path& folder) {
             fs::create_directories(folder / "model");
             writeBytes(folder / "secret.bin", bin);
             // The dots are percent-encoded in both cases of the letter. After decoding, the first
             // .. cancels sub and the second leaves the folder, so a check made on the raw text,
             // or one that stopped at the first step, would let it through. The message quotes the
             // decoded form.
             writeText(folder / "model/encoded.gltf", gltf(bufferJson(bin, "sub/%2E%2E/%2e%2e/secret.bin") + "," + positionsOnly));
         },
         "it refers to the file \"sub/../../secret.bin\", which lies outside the model's folder and is not opened"},
        {"absolute buffer path", "absolute.gltf",
         [&](const fs::path& folder) {
             writeBytes(folder / "secret.bin", bin);
             // The file lies in the model's own folder, and the absolute path is refused even so.
             writeText(folder / "absolute.gltf",
                       gltf(bufferJson(bin, (folder / "secret.bin").string()) + "," + positionsOnly));
         },
         ""},  // filled in below: the message names the absolute path
        {"image outside the folder", "model/image.gltf",
         [&](const fs::path& folder) {
             fs::create_directories(folder / "model");
             writeBytes(folder / "secret.png", makePng(0));
             // Images get the same answer as buffers: the material leads to texture 0, image 0 and
             // the outside file, which is a real PNG.
             writeText(folder / "model/image.gltf",
                       gltf(bufferJson(bin) + "," + positionsOnly +
                                R"(,"materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],)"
                                R"("textures":[{"source":0}],"images":[{"uri":"../secret.png"}])",
                            R"({"attributes":{"POSITION":0},"material":0})"));
         },
         "it refers to the file \"../secret.png\", which lies outside the model's folder and is not opened"},
        {"missing buffer file", "missing.gltf",
         [&](const fs::path& folder) {
             writeText(folder / "missing.gltf", gltf(bufferJson(bin, "missing.bin") + "," + positionsOnly));
         },
         "the buffer file \"missing.bin\" is missing"},
        {"buffer file too short", "short.gltf",
         [&](const fs::path& folder) {
             writeBytes(folder / "short.bin", std::vector<unsigned char>(bin.begin(), bin.begin() + 12));
             std::string json = gltf(bufferJson(bin, "short.bin") + "," + positionsOnly);
             writeText(folder / "short.gltf", json);
         },
         "the buffer file \"short.bin\" holds 12 bytes, not the 36 the model declares"},
        {"broken JSON", "broken.gltf", [&](const fs::path& folder) { writeText(folder / "broken.gltf", R"({"asset":{"version":"2.0"},,})"); },
         "its JSON is not valid (a syntax error at byte 28)"},
        {"node cycle", "cycle.gltf",
         [&](const fs::path& folder) {
             // Node 0 is reached as the scene's root and again as the child of node 1. Following
             // it without a check would not end.
             writeText(folder / "cycle.gltf",
                       R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{"children":[1]},{"children":[0]}]})");
         },
         "node 0 appears more than once in the hierarchy (glTF gives a node one parent)"},
        {"deeply nested JSON", "deep.gltf",
         [&](const fs::path& folder) {
             // A reader that calls itself for each level could run out of stack on this long
             // before the end, so the depth must be limited while parsing.
             writeText(folder / "deep.gltf", R"({"asset":{"version":"2.0"},"extras":)" + std::string(100000, '[') +
                                                 std::string(100000, ']') + "}");
         },
         "its JSON is nested more than 256 levels deep"},
        {"JSON one level deeper than allowed", "deep257.gltf",
         [&](const fs::path& folder) {
             // The object around everything is the first level.
             writeText(folder / "deep257.gltf", R"({"asset":{"version":"2.0"},"extras":)" + std::string(256, '[') +
                                                    std::string(256, ']') + "}");
         },
         "its JSON is nested more than 256 levels deep"},
        {"basisu required", "basisu.gltf",
         [&](const fs::path& folder) {
             // The rest of the file is sound and could be read, so the refusal comes from the
             // required extension alone. Such a message says what the file uses and does not call
             // it damaged.
             writeText(folder / "basisu.gltf",
                       gltf(R"("extensionsRequired":["KHR_texture_basisu"],)" + bufferJson(bin) + "," + positionsOnly));
         },
         "the glTF extension \"KHR_texture_basisu\", which this reader cannot decode", true},
        {"WebGL techniques required", "technique.gltf",
         [&](const fs::path& folder) {
             writeText(folder / "technique.gltf",
                       gltf(R"("extensionsRequired":["KHR_technique_webgl"],)" + bufferJson(bin) + "," + positionsOnly));
         },
         "the glTF extension \"KHR_technique_webgl\", which this reader cannot decode", true},
        {"a glTF 3.0 file", "future.gltf",
         [&](const fs::path& folder) { writeText(folder / "future.gltf", R"({"asset":{"version":"3.0"}})"); },
         "it is glTF 3.0; only glTF 2.0 is read"},
        {"buffer file is a FIFO", "fifo.gltf",
         [&](const fs::path& folder) {
             // Opening a FIFO with no writer blocks by default, so a reader that opened this like
             // an ordinary file would hang the test instead of failing it.
             ASSERT_EQ(::mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
             writeText(folder / "fifo.gltf", gltf(bufferJson(bin, "fifo.bin") + "," + positionsOnly));
         },
         "the buffer file \"fifo.bin\" is not a regular file"},
        {"buffer file is a folder", "folder.gltf",
         [&](const fs::path& folder) {
             // A folder can be opened for reading on Linux, so success of the open is not enough
             // to tell it from a file.
             fs::create_directories(folder / "folder.bin");
             writeText(folder / "folder.gltf", gltf(bufferJson(bin, "folder.bin") + "," + positionsOnly));
         },
         "the buffer file \"folder.bin\" is not a regular file"},
        {"count far beyond a small buffer", "huge.gltf",
         [&](const fs::path& folder) {
             // 300000000 * 12 = 3600000000 passes the signed 32-bit range, where it would come out
             // negative and seem to fit. The size must be checked before memory is taken for it.
             writeText(folder / "huge.gltf",
                       gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":36}],)"
                                              R"("accessors":[{"bufferView":0,"componentType":5126,"count":300000000,"type":"VEC3"}])"));
         },
         "accessor 0 reaches beyond its buffer view (it needs 3600000000 bytes, buffer view 0 holds 36)"},
        {"unbacked elements beyond any sensible size", "unbacked.gltf",
         [&](const fs::path& folder) {
             // An accessor without a buffer view stands for zeros, so no buffer bounds its count.
             // This short text would ask for 3600000000 bytes of them.
             writeText(folder / "unbacked.gltf",
                       gltf(R"("accessors":[{"componentType":5126,"count":300000000,"type":"VEC3"}])"));
         },
         "accessor 0 claims 300000000 elements without any data"},
        {"unbacked elements spread over many primitives", "spread.gltf",
         [&](const fs::path& folder) {
             // The same accessor is used by 20 primitives. One use takes 3000000 * 12 = 36 MB, all
             // of them 720 MB, so a look at the one accessor understates what the file asks for.
             std::string primitives;
             for (int i = 0; i < 20; ++i)
                 primitives += std::string(i ? "," : "") + R"({"attributes":{"POSITION":0}})";
             writeText(folder / "spread.gltf",
                       gltf(R"("accessors":[{"componentType":5126,"count":3000000,"type":"VEC3"}])", primitives));
         },
         "accessor 0 claims 3000000 elements without any data"},
        {"meshopt view claiming far more than its data", "meshopt.gltf",
         [&](const fs::path& folder) {
             // Buffer 1 is a fallback without data, so its declared 4000000000 bytes cost nothing
             // to claim and the view fits inside it. What exposes the view is the ratio to its 36
             // compressed bytes.
             writeText(folder / "meshopt.gltf",
                       gltf(R"("extensionsRequired":["EXT_meshopt_compression"],"buffers":[{"byteLength":36,"uri":")" +
                                dataUri(bin) + R"("},{"byteLength":4000000000,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
                                R"("bufferViews":[{"buffer":1,"byteLength":3600000000,"extensions":{"EXT_meshopt_compression":)"
                                R"({"buffer":0,"byteLength":36,"byteStride":12,"count":300000000,"mode":"ATTRIBUTES"}}}],)"
                                R"("accessors":[{"bufferView":0,"componentType":5126,"count":300000000,"type":"VEC3"}])"));
         },
         "buffer view 0 claims 3600000000 bytes from 36 compressed bytes, more than meshopt can hold"},
        {"meshopt data that does not decode", "garbage.gltf",
         [&](const fs::path& folder) {
             // The sizes agree here, 3 elements of 12 bytes from 36 bytes, so they raise no doubt;
             // the triangle's plain floats are just not a meshopt stream, and the decoder itself
             // has to say so.
             writeText(folder / "garbage.gltf",
                       gltf(R"("buffers":[{"byteLength":36,"uri":")" + dataUri(bin) +
                                R"("},{"byteLength":36,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
                                R"("bufferViews":[{"buffer":1,"byteLength":36,"extensions":{"EXT_meshopt_compression":)"
                                R"({"buffer":0,"byteLength":36,"byteStride":12,"count":3,"mode":"ATTRIBUTES"}}}],)"
                                R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}])"));
         },
         "the meshopt data of buffer view 0 cannot be decoded"},
        {"large meshopt views that do not decode, decoded side by side", "large.gltf",
         [&](const fs::path& folder) {
             std::vector<unsigned char> zeros(40000, 0);
             // The two views differ only in where their 20000 zero bytes start. Each claims
             // 1200000 decoded bytes and neither decodes, so two failures compete, and the one of
             // view 0 has to be reported whichever thread ends first.
             auto view = [](int offset) {
                 return R"({"buffer":1,"byteLength":1200000,"byteStride":12,"extensions":{"EXT_meshopt_compression":)"
                        R"({"buffer":0,"byteOffset":)" + std::to_string(offset) +
                        R"(,"byteLength":20000,"byteStride":12,"count":100000,"mode":"ATTRIBUTES"}}})";
             };
             writeText(folder / "large.gltf",
                       gltf(R"("buffers":[{"byteLength":40000,"uri":")" + dataUri(zeros) +
                                R"("},{"byteLength":2400000,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
                                R"("bufferViews":[)" + view(0) + "," + view(20000) + "]," +
                                R"("accessors":[{"bufferView":0,"componentType":5126,"count":100000,"type":"VEC3"},)"
                                R"({"bufferView":1,"componentType":5126,"count":100000,"type":"VEC3"}])",
                            R"({"attributes":{"POSITION":0,"NORMAL":1}})"));
         },
         "the meshopt data of buffer view 0 cannot be decoded"},
        {"large primitive read side by side: undecodable normals come before indices past the vertices",
         "order.glb",
         [&](const fs::path& folder) { writeBytes(folder / "order.glb", largePrimitive(true)); },
         "the meshopt data of buffer view 1 cannot be decoded"},
        {"large primitive read side by side: an index past the vertices", "index.glb",
         [&](const fs::path& folder) { writeBytes(folder / "index.glb", largePrimitive(false)); },
         "primitive 0 of mesh 0 refers to vertex 100000 of 100000"},
        // The largest index is found while the indices are copied; the
        // index named is still the first one past the vertices, not the largest.
        {"large plain 8-bit indices: the first past the vertices", "u8.glb",
         [&](const fs::path& folder) {
             // Index 200001 holds 201 and the later 250002 holds 250, so the first bad value is
             // not the largest. Both still fit in 8 bits.
             writeBytes(folder / "u8.glb", largePlainPrimitive(5121, 200, 300000, {{200001, 201}, {250002, 250}}).glb);
         },
         "primitive 0 of mesh 0 refers to vertex 201 of 200"},
        {"large plain 16-bit indices: the first past the vertices", "u16.glb",
         [&](const fs::path& folder) {
             writeBytes(folder / "u16.glb",
                        largePlainPrimitive(5123, 60000, 300000, {{200001, 60005}, {250002, 65535}}).glb);
         },
         "primitive 0 of mesh 0 refers to vertex 60005 of 60000"},
        {"large plain 32-bit indices: the first past the vertices", "u32.glb",
         [&](const fs::path& folder) {
             // The order of the replacements doesn't matter: the first bad index is at 3, near the
             // very start, and the largest at 299999, the very end. The message has to name the
             // first.
             writeBytes(folder / "u32.glb",
                        largePlainPrimitive(5125, 100000, 300000, {{299999, 4000000000u}, {3, 100000}}).glb);
         },
         "primitive 0 of mesh 0 refers to vertex 100000 of 100000"},
        {"large plain 32-bit indices: the one past the vertices is past 2^31", "high.glb",
         [&](const fs::path& folder) {
             // Taken as a signed 32-bit number, 4000000000 would be -294967296 and pass a test for
             // being below 100000.
             writeBytes(folder / "high.glb", largePlainPrimitive(5125, 100000, 300001, {{150001, 4000000000u}}).glb);
         },
         "primitive 0 of mesh 0 refers to vertex 4000000000 of 100000"},
        {"large plain 32-bit indices: the last one past the vertices", "last.glb",
         [&](const fs::path& folder) {
             // 300001 indices are 100000 triangles and one left over, and the bad value is that
             // last one. It is refused although no full triangle uses it, and a loop that stops at
             // a round block size would miss it.
             writeBytes(folder / "last.glb", largePlainPrimitive(5125, 100000, 300001, {{300000, 100000}}).glb);
         },
         "primitive 0 of mesh 0 refers to vertex 100000 of 100000"},
        {"large compressed triangles: an index past the vertices", "triangles.glb",
         [&](const fs::path& folder) { writeBytes(folder / "triangles.glb", largeCompressedTriangles()); },
         "primitive 0 of mesh 0 refers to vertex 100000 of 100000"},
        {"Draco data that does not decode", "draco.gltf",
         [&](const fs::path& folder) {
             // The 36 bytes are the triangle's floats, not a Draco stream. The accessor has no
             // buffer view, as the data is to come from the extension.
             writeText(folder / "draco.gltf",
                       gltf(R"("extensionsRequired":["KHR_draco_mesh_compression"],)" + bufferJson(bin) +
                                R"(,"bufferViews":[{"buffer":0,"byteLength":36}],)"
                                R"("accessors":[{"componentType":5126,"count":3,"type":"VEC3"}])",
                            R"({"attributes":{"POSITION":0},"extensions":{"KHR_draco_mesh_compression":)"
                            R"({"bufferView":0,"attributes":{"POSITION":0}}}})"));
         },
         ""},  // Draco's own words follow the start checked below
        {"Draco data of two primitives that do not decode, decoded side by side", "dracos.gltf",
         [&](const fs::path& folder) {
             std::vector<unsigned char> garbage(72, 0x5A);
             // VIEW stands where each primitive's view number goes. The search is case-sensitive,
             // so it skips the word bufferView before it.
             std::string draco = R"({"attributes":{"POSITION":0},"extensions":{"KHR_draco_mesh_compression":)"
                                 R"({"bufferView":VIEW,"attributes":{"POSITION":0}}}})";
             auto primitive = [&](int view) {
                 std::string p = draco;
                 p.replace(p.find("VIEW"), 4, std::to_string(view));
                 return p;
             };
             // Both views hold the same undecodable filler, 36 bytes each. Whichever decode fails
             // first, the error must name primitive 0, as the check in the loop demands.
             writeText(folder / "dracos.gltf",
                       gltf(R"("extensionsRequired":["KHR_draco_mesh_compression"],)" + bufferJson(garbage) +
                                R"(,"bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":36}],)"
                                R"("accessors":[{"componentType":5126,"count":3,"type":"VEC3"}])",
                            primitive(0) + "," + primitive(1)));
         },
         ""},  // the first primitive's, in Draco's words
        {"a count that is not a number", "text.gltf",
         [&](const fs::path& folder) {
             writeText(folder / "text.gltf",
                       gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":36}],)"
                                              R"("accessors":[{"bufferView":0,"componentType":5126,"count":"3","type":"VEC3"}])"));
         },
         "the \"count\" of accessor 0 is not a whole number of at least 0"},
    };
    for (const ErrorCase& c : cases) {
        TempFolder folder;
        c.make(folder.path());
        fs::path file = folder / c.file;
        // A copy, since the table is constant and the message with the absolute path can be
        // completed only now.
        std::string reason = c.reason;
        if (reason.empty() && std::string(c.name) == "absolute buffer path")
            reason = "it refers to the file \"" + (folder / "secret.bin").string() +
                     "\", which lies outside the model's folder and is not opened";
        std::string error;
        NodeRefPtr root = readScene(file, error);
        EXPECT_TRUE(root.isNull()) << c.name;
        std::string start = "Cannot read \"" + file.string() + "\": ";
        // Unsupported files get a sentence that ends in a full stop, damaged ones a reason in
        // parentheses. For the Draco rows only the start is compared, up to the point where the
        // decoder's own words follow.
        if (c.unsupported)
            EXPECT_EQ(error, start + "it uses " + reason + ".") << c.name;
        else if (reason.empty())
            EXPECT_EQ(error.rfind(start + "the file is damaged (the Draco data of primitive 0 of mesh 0 cannot be decoded (", 0), 0u)
                << c.name << ": " << error;
        else
            EXPECT_EQ(error, start + "the file is damaged (" + reason + ")") << c.name;
    }
}

// The Draco stream of a quad, as the writer's encoder makes it (edgebreaker).
std::vector<unsigned char> dracoQuad()
{
    // Four vertices and two triangles that share the edge from 0 to 2. These true counts are the
    // ones that the tests below overwrite or rely on.
    RefPtr<GeometryPtr> quad(Geometry::create());
    quad->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad->editIndices() = {0, 1, 2, 0, 2, 3};
    return gltf::encodeDraco(*quad.get(), MeshCompression()).bytes;
}

void appendVarint(std::vector<unsigned char>& out, uint64_t value)
{
    // Seven bits go into each byte, lowest first, and the top bit says that more follow: 300
    // becomes AC 02. The loop tests at its end so that 0 still writes one byte.
    do {
        out.push_back(static_cast<unsigned char>((value & 0x7F) | (value >= 0x80 ? 0x80 : 0)));
        value >>= 7;
    } while (value);
}

size_t varintLength(const std::vector<unsigned char>& bytes, size_t at)
{
    size_t n = 0;
    // A byte with the top bit set is followed by another; at() throws instead of running past the
    // end of a short stream.
    while (bytes.at(at + n) & 0x80)
        ++n;
    return n + 1;
}

// The quad's stream with the vertex and triangle counts of its edgebreaker
// header replaced.
std::vector<unsigned char> dracoQuadClaiming(uint64_t vertices, uint64_t triangles)
{
    // The first 12 bytes stay: the 11 of the header and one more that precedes the counts.
    std::vector<unsigned char> quad = dracoQuad(), out(quad.begin(), quad.begin() + 12);
    EXPECT_EQ(quad.at(8), 1) << "the writer's Draco streams are edgebreaker";
    size_t at = 12;
    // The old counts are skipped by their real lengths, since the new ones can be longer:
    // 4294967295 takes five bytes where a small number takes one. Everything after them is copied
    // unchanged, so the stream lies about nothing but its size.
    at += varintLength(quad, at);
    at += varintLength(quad, at);
    appendVarint(out, vertices);
    appendVarint(out, triangles);
    out.insert(out.end(), quad.begin() + std::ptrdiff_t(at), quad.end());
    return out;
}

// A Draco header: version 2.2, the encoder type and method, the flags; then body.
std::vector<unsigned char> dracoHeader(unsigned char type, unsigned char method, bool metadata,
                                       const std::vector<unsigned char>& body)
{
    // Bytes 9 and 10 are the flags, low byte first, so 0x80 in the second sets the top bit, which
    // announces metadata.
    const unsigned char head[11] = {'D', 'R', 'A', 'C', 'O', 2, 2, type, method, 0,
                                    static_cast<unsigned char>(metadata ? 0x80 : 0)};
    // The result has at least 64 bytes, with zeros after the body, so a short body isn't refused
    // just for ending too early.
    std::vector<unsigned char> out(std::max<size_t>(11 + body.size(), 64), 0);
    std::memcpy(out.data(), head, sizeof head);
    std::copy(body.begin(), body.end(), out.begin() + 11);
    return out;
}

std::string dracoGltf(const std::vector<unsigned char>& draco)
{
    // Neither accessor has a buffer view, because positions and indices both come out of the Draco
    // stream. Their counts, 4 and 6, match the quad, whatever the header under test claims.
    return gltf(R"("extensionsRequired":["KHR_draco_mesh_compression"],)" + bufferJson(draco) +
                    R"(,"bufferViews":[{"buffer":0,"byteLength":)" + std::to_string(draco.size()) + R"(}],)"
                    R"("accessors":[{"componentType":5126,"count":4,"type":"VEC3"},)"
                    R"({"componentType":5123,"count":6,"type":"SCALAR"}])",
                R"({"attributes":{"POSITION":0},"indices":1,"extensions":{"KHR_draco_mesh_compression":)"
                R"({"bufferView":0,"attributes":{"POSITION":0}}}})");
}

// Draco headers that lie about what their bytes hold are refused before
// Draco's decoder allocates for the lie; metadata nested deeper than any
// model's never reaches its recursive walk. A stream cut short or otherwise
// broken fails in Draco's own words.
TEST(GltfReader, RefusesDracoHeadersThatLie)
{
    std::vector<unsigned char> deep;
    appendVarint(deep, 0);  // no attribute metadata; the file's element nests
    // Each level is four bytes: no entries, one child, and a key of length 1. A thousand of them
    // fit into some 4 KB, far past the 32 levels the message allows.
    for (int level = 0; level < 1000; ++level)
        deep.insert(deep.end(), {0, 1, 1, 'k'});  // no entries, one sub-element keyed "k"
    // The four bytes of the point cloud are 7FFFFFFF with the low byte first, or 2147483647
    // points.
    std::vector<unsigned char> sequential, pointCloud = {0xFF, 0xFF, 0xFF, 0x7F}, manyEntries;
    appendVarint(sequential, 3000000000u);
    appendVarint(sequential, 3);
    // No attribute metadata, then 4 billion entries in the file's own element. Here the expected
    // words are Draco's, so the decoder is the one to refuse it.
    appendVarint(manyEntries, 0);
    appendVarint(manyEntries, 4000000000u);
    // Found by fuzzing: version 1 streams give their counts as 32-bit words
    // (new vertices, then vertices), which Draco reserved memory for.
    std::vector<unsigned char> oldEdgebreaker = dracoHeader(1, 1, false, {0, 4, 0, 0, 0, 0, 0x29, 0x29, 0x29});
    // These bytes turn version 2.2 into 1.3. In the body, after one byte, come the word 4 and the
    // bytes 00 29 29 29, read low byte first as 0x29292900 = 690563328, the count in the message.
    oldEdgebreaker[5] = 1;
    oldEdgebreaker[6] = 3;
    std::vector<unsigned char> quad = dracoQuad();
    const struct {
        const char* name;
        std::vector<unsigned char> draco;
        std::string reason;  // empty: Draco's own
        bool readable = false;
    } cases[] = {
        {"the quad itself", quad, "", true},
        {"edgebreaker claiming 4 billion triangles", dracoQuadClaiming(4, 4294967295u),
         "claims 4294967295 triangles"},
        {"edgebreaker claiming 4 billion vertices", dracoQuadClaiming(4000000000u, 2), "claims 4000000000 vertices"},
        {"sequential mesh claiming 3 billion triangles", dracoHeader(1, 0, false, sequential),
         "claims 3000000000 triangles"},
        {"point cloud claiming 2 billion points", dracoHeader(0, 0, false, pointCloud), "claims 2147483647 points"},
        {"version 1 edgebreaker claiming 690 million vertices", oldEdgebreaker, "claims 690563328 vertices"},
        {"metadata nested 1000 deep", dracoHeader(1, 1, true, deep), "nested"},
        {"metadata claiming 4 billion entries", dracoHeader(1, 1, true, manyEntries), ""},
        {"cut after its header", std::vector<unsigned char>(quad.begin(), quad.begin() + 13), ""},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        fs::path file = folder / "draco.gltf";
        writeText(file, dracoGltf(c.draco));
        std::string error;
        NodeRefPtr root = readScene(file, error);
        // The untouched quad must still be read, or checks that refuse every stream would pass all
        // the other rows.
        if (c.readable) {
            ASSERT_FALSE(root.isNull()) << c.name << ": " << error;
            EXPECT_EQ(computeSceneStatistics(root).triangles, 2u) << c.name;
            continue;
        }
        EXPECT_TRUE(root.isNull()) << c.name;
        std::string start = "Cannot read \"" + file.string() + "\": the file is damaged (the Draco ";
        EXPECT_EQ(error.rfind(start, 0), 0u) << c.name << ": " << error;
        if (c.reason == "nested")
            EXPECT_EQ(error, start + "metadata of primitive 0 of mesh 0 is nested more than 32 levels deep)") << c.name;
        else if (!c.reason.empty())
            EXPECT_EQ(error, start + "data of primitive 0 of mesh 0 " + c.reason + " in " +
                                 std::to_string(c.draco.size()) + " bytes, more than Draco can hold)")
                << c.name;
        else
            EXPECT_EQ(error.rfind(start + "data of primitive 0 of mesh 0 cannot be decoded (", 0), 0u)
                << c.name << ": " << error;
    }
}

#if SCENE_WITH_ASSIMP
// glTF 1.0 is read by Assimp's importer through its worker, in text with a
// buffer file and in the binary container of KHR_binary_glTF, with the
// triangle where the file puts it.
TEST(GltfReader, ReadsGltf1ThroughAssimp)
{
    std::vector<unsigned char> body = gltf1Body();
    const struct {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"text with a buffer file", "triangle.gltf",
         [&](const fs::path& folder) {
             writeBytes(folder / "triangle.bin", body);
             // 42 bytes are declared and 44 written: the two padding bytes at the end of the file
             // are allowed.
             writeText(folder / "triangle.gltf", gltf1Json("buffer", "triangle.bin", 42, false));
         }},
        {"text with the version as a number, as COLLADA2GLTF wrote it", "numeric.gltf",
         [&](const fs::path& folder) {
             writeBytes(folder / "triangle.bin", body);
             writeText(folder / "numeric.gltf", gltf1Json("buffer", "triangle.bin", 42, false, "1"));
         }},
        {"binary", "triangle.glb", [&](const fs::path& folder) { writeBytes(folder / "triangle.glb", gltf1Binary()); }},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        c.make(folder.path());
        std::string error;
        NodeRefPtr root = readScene(folder / c.file, error);
        // An error that names Assimp skips the test instead of failing it, since what the importer
        // can do depends on the installation; another error still fails. GTEST_SKIP leaves the
        // whole test, so later rows are not run either.
        if (root.isNull() && error.find("Assimp") != std::string::npos)
            GTEST_SKIP() << "Assimp cannot read this glTF 1.0 file here: " << error;
        ASSERT_FALSE(root.isNull()) << c.name << ": " << error;
        SceneStatistics stats = computeSceneStatistics(root);
        EXPECT_EQ(stats.triangles, 1u) << c.name;
        // The bounds show that positions arrive unscaled and unrotated: the corners (0,0,0),
        // (1,0,0) and (0,1,0) span exactly this box.
        EXPECT_EQ(stats.bounds.min, glm::vec3(0.0f)) << c.name;
        EXPECT_EQ(stats.bounds.max, glm::vec3(1.0f, 1.0f, 0.0f)) << c.name;
        std::vector<GeometryPtr> found = geometriesOf(root);
        ASSERT_EQ(found.size(), 1u) << c.name;
        ASSERT_FALSE(found[0]->getMaterial().isNull()) << c.name;
        EXPECT_EQ(glm::vec3(found[0]->getMaterial()->diffuse), glm::vec3(1.0f, 0.0f, 0.0f)) << c.name;
    }
}

// The native reader checks the meshes it makes, so that the handler need
// not check them again; a scene Assimp's importer made is left to the
// handler's checks.
TEST(GltfReader, VouchesOnlyForTheMeshesItMakesItself)
{
    TempFolder folder;
    writeBytes(folder / "triangle.bin", gltf1Body());
    writeText(folder / "older.gltf", gltf1Json("buffer", "triangle.bin", 42, false));
    writeBytes(folder / "triangle.glb",
               glbOf(gltf(R"("buffers":[{"byteLength":36}],)" + positionsOnly), triangleBytes()));
    const struct {
        const char* file;
        bool checked;
    } cases[] = {{"older.gltf", false}, {"triangle.glb", true}};
    for (const auto& c : cases) {
        fs::path path = folder / c.file;
        // The file is opened by hand and given to readGltf directly, because meshesChecked() is
        // asked of the source, which readScene does not hand out.
        ReadSource source(FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
        ReadProgress progress(nullptr, false);
        NodeRefPtr root;
        try {
            root = NodeRefPtr(readGltf(source, progress));
        } catch (const std::exception& e) {
            GTEST_SKIP() << c.file << " cannot be read here: " << e.what();
        }
        ASSERT_FALSE(root.isNull()) << c.file;
        EXPECT_EQ(source.meshesChecked(), c.checked) << c.file;
    }
}
#endif

// Cut anywhere, a binary file fails with a reason and never reads past its end.
TEST(GltfReader, FailsCleanlyOnEveryTruncationOfABinaryFile)
{
    TempFolder folder;
    std::vector<unsigned char> bin = triangleBytes();
    std::vector<unsigned char> glb = glbOf(gltf(R"("buffers":[{"byteLength":36}],)" + positionsOnly), bin);
    fs::path whole = folder / "whole.glb";
    writeBytes(whole, glb);
    std::string error;
    // The whole file must be readable first, or every cut below would fail for the wrong reason.
    ASSERT_FALSE(readScene(whole, error).isNull()) << error;
    // From one byte up to one short of the end, so each boundary is met: inside the header, at its
    // end, inside the JSON, between the chunks and inside the data. The header, once it is whole,
    // gives more bytes than there are, which makes "truncated" the right word throughout.
    for (size_t size = 1; size < glb.size(); ++size) {
        fs::path cut = folder / "cut.glb";
        writeBytes(cut, std::vector<unsigned char>(glb.begin(), glb.begin() + std::ptrdiff_t(size)));
        EXPECT_TRUE(readScene(cut, error).isNull()) << size;
        EXPECT_NE(error.find("truncated"), std::string::npos) << size << ": " << error;
    }
}

// gltfpack writes a scene it kept nothing of (an OBJ of points only) as an
// empty buffer in an empty binary chunk: an empty scene, not damage.
TEST(GltfReader, ReadsAnEmptyBinaryChunkAsAnEmptyScene)
{
    TempFolder folder;
    std::vector<unsigned char> glb =
        glbOf(R"({"buffers":[{"byteLength":0}],"asset":{"version":"2.0"},"scenes":[{}]})", {});
    // glbOf leaves out the chunk when there is no data, so an empty one is added by hand: its
    // length of 0 and its type. The total at offset 8 then has to grow by these 8 bytes, or the
    // file would contradict its header.
    appendValues<UInt32>(glb, {0, 0x004E4942});
    UInt32 length = UInt32(glb.size());
    std::memcpy(glb.data() + 8, &length, 4);
    writeBytes(folder / "empty.glb", glb);
    std::string error;
    NodeRefPtr root = readScene(folder / "empty.glb", error);
    ASSERT_FALSE(root.isNull()) << error;
    // The scene lists no nodes, so the root is the only one.
    EXPECT_EQ(computeSceneStatistics(root).nodes, 1u);
    EXPECT_TRUE(geometriesOf(root).empty());
}

struct ModeCase {
    int mode;
    PrimitiveType type;
    size_t primitives;
    std::vector<UInt32> indices;  // empty: the vertices in order
};

// Strips, fans, loops and strips of lines become plain lists of our three types.
TEST(GltfReader, ConvertsEveryPrimitiveMode)
{
    std::vector<unsigned char> bin;
    appendValues<float>(bin, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0});
    // Five vertices show the edges of each rule: separate lines leave out the fifth, the loop adds
    // 4, 0 to close, and separate triangles leave out the last two. In the strip, the second
    // triangle is 2, 1, 3 rather than 1, 2, 3 so that it keeps facing the same way.
    const ModeCase cases[] = {
        {0, PrimitiveType::Points, 5, {}},
        {1, PrimitiveType::Lines, 2, {0, 1, 2, 3}},
        {2, PrimitiveType::Lines, 5, {0, 1, 1, 2, 2, 3, 3, 4, 4, 0}},
        {3, PrimitiveType::Lines, 4, {0, 1, 1, 2, 2, 3, 3, 4}},
        {4, PrimitiveType::Triangles, 1, {0, 1, 2}},
        {5, PrimitiveType::Triangles, 3, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {6, PrimitiveType::Triangles, 3, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
    };
    // Each mode once with the vertices in order and once through indices that
    // reverse them, so both paths of the conversion are seen.
    std::vector<unsigned char> withIndices = bin;
    // The indices start at byte 60, after 5 * 12 bytes of positions, and are in the file for both
    // rounds; only the primitive decides whether they are used.
    appendValues<UInt32>(withIndices, {4, 3, 2, 1, 0});
    for (const ModeCase& c : cases) {
        for (bool indexed : {false, true}) {
            TempFolder folder;
            fs::path file = folder / "modes.gltf";
            writeText(file, gltf(bufferJson(withIndices) +
                                     R"(,"bufferViews":[{"buffer":0,"byteLength":60},{"buffer":0,"byteOffset":60,"byteLength":20}],)"
                                     R"("accessors":[{"bufferView":0,"componentType":5126,"count":5,"type":"VEC3"},)"
                                     R"({"bufferView":1,"componentType":5125,"count":5,"type":"SCALAR"}])",
                                 R"({"attributes":{"POSITION":0},)" + std::string(indexed ? R"("indices":1,)" : "") +
                                     R"("mode":)" + std::to_string(c.mode) + "}"));
            std::string error;
            NodeRefPtr root = readScene(file, error);
            ASSERT_FALSE(root.isNull()) << error;
            std::vector<GeometryPtr> found = geometriesOf(root);
            ASSERT_EQ(found.size(), 1u) << c.mode;
            EXPECT_EQ(found[0]->getType(), c.type) << c.mode << " indexed " << indexed;
            EXPECT_EQ(found[0]->getPrimitiveCount(), c.primitives) << c.mode << " indexed " << indexed;
            std::vector<UInt32> expected = c.indices;
            if (indexed) {
                // Points without indices need no list, but with indices the reversed order has to
                // be kept, so the list expected is then written out.
                if (expected.empty())
                    expected = {0, 1, 2, 3, 4};
                // The file maps i to 4 - i, so the expected lists follow by the same step: the
                // triangle 0, 1, 2 becomes 4, 3, 2.
                for (UInt32& i : expected)
                    i = 4 - i;
            }
            EXPECT_EQ(found[0]->getIndices(), expected) << c.mode << " indexed " << indexed;
        }
    }
}

// Two indices make no triangle; they must not turn into "all vertices in order".
TEST(GltfReader, DropsPrimitivesTooShortForTheirMode)
{
    std::vector<unsigned char> bin;
    appendValues<float>(bin, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
    appendValues<UInt8>(bin, {0, 1, 0, 0});
    for (int mode : {1, 3, 4, 5, 6}) {
        TempFolder folder;
        fs::path file = folder / "short.gltf";
        // One index fewer than the smallest shape needs: a line takes two, a triangle three.
        int count = mode == 1 || mode == 3 ? 1 : 2;
        writeText(file, gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":48},{"buffer":0,"byteOffset":48,"byteLength":2}],)"
                                               R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},)"
                                               R"({"bufferView":1,"componentType":5121,"count":)" +
                                 std::to_string(count) + R"(,"type":"SCALAR"}])",
                             R"({"attributes":{"POSITION":0},"indices":1,"mode":)" + std::to_string(mode) + "}"));
        std::string error;
        NodeRefPtr root = readScene(file, error);
        ASSERT_FALSE(root.isNull()) << error;
        // The file is still read, as an empty scene; a primitive left without indices would
        // otherwise draw all four vertices.
        EXPECT_TRUE(geometriesOf(root).empty()) << "mode " << mode;
    }
    // Accessors of no elements at all, in a buffer: nothing to draw, and
    // nothing copied to or from where no array is.
    for (const char* indices : {"", R"(,"indices":1)"}) {
        TempFolder folder;
        fs::path file = folder / "empty.gltf";
        // Both attributes use accessor 0 with a count of 0. The second round adds an index
        // accessor that is empty as well.
        writeText(file, gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":48},{"buffer":0,"byteOffset":48,"byteLength":2}],)"
                                               R"("accessors":[{"bufferView":0,"componentType":5126,"count":0,"type":"VEC3"},)"
                                               R"({"bufferView":1,"componentType":5121,"count":0,"type":"SCALAR"}])",
                             R"({"attributes":{"POSITION":0,"NORMAL":0})" + std::string(indices) + "}"));
        std::string error;
        NodeRefPtr root = readScene(file, error);
        ASSERT_FALSE(root.isNull()) << error;
        EXPECT_TRUE(geometriesOf(root).empty()) << indices;
    }
}

// Normalised integers, three-component colours, sparse replacement and
// quantised positions all become the floats they stand for.
// Large plain accessors are copied on every core into arrays whose zeros
// are never written, and the pages of a mapped file given back as they are
// copied: what comes out is the file's data, element for element, whatever
// the index type, on one core and on all of them, with views interleaved
// (whose pages two accessors read), and from bytes a caller holds, which
// are left as they were.
TEST(GltfReader, CopiesLargePlainAccessorsExactlyOnOneCoreAndOnAll)
{
    struct Case {
        const char* name;
        int indexType;
        UInt32 vertices;
        bool interleaved;
    };
    // 256 and 65536 vertices use the full range of their index types, so 255 and 65535 must come
    // through as ordinary vertices.
    const Case cases[] = {{"8-bit", 5121, 256, false},
                          {"16-bit", 5123, 65536, false},
                          {"32-bit", 5125, 150000, false},
                          {"interleaved", 5125, 150000, true}};
    TempFolder folder;
    for (const Case& c : cases) {
        PlainPrimitive expected = largePlainPrimitive(c.indexType, c.vertices, 3 * 110000, {}, c.interleaved);
        fs::path file = folder / (std::string(c.name) + ".glb");
        writeBytes(file, expected.glb);
        {
            SCOPED_TRACE(std::string(c.name) + " from memory");
            // The reader works on this copy; comparing it with expected.glb afterwards shows that
            // nothing was written into the caller's bytes.
            const std::vector<unsigned char> held = expected.glb;
            ReadSource source(std::string_view(reinterpret_cast<const char*>(held.data()), held.size()), folder.path());
            ReadProgress progress(nullptr, false);
            // The second round reads the same source again, which works only if the first left its
            // bytes in place.
            for (int round = 0; round < 2; ++round) {
                NodeRefPtr root(readGltf(source, progress));
                ASSERT_FALSE(root.isNull());
                GeometryPtr g = geometriesOf(root).at(0);
                EXPECT_TRUE(g->getPositions() == expected.positions);
                EXPECT_TRUE(g->getNormals() == expected.normals);
                EXPECT_TRUE(g->getIndices() == expected.indices);
            }
            EXPECT_TRUE(held == expected.glb);
        }
        for (int cores : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + (cores ? " indices on one core" : " indices on every core"));
            // The limit exists for the pass on one core alone and is made before the read starts.
            // A value of 0 means no limit: the optional then stays empty.
            std::optional<testsupport::AffinityLimit> limit;
            if (cores) {
                limit.emplace(cores);
                ASSERT_TRUE(limit->ok());
            }
            std::string error;
            NodeRefPtr root = readScene(file, error);
            ASSERT_FALSE(root.isNull()) << error;
            GeometryPtr g = geometriesOf(root).at(0);
            EXPECT_TRUE(g->getPositions() == expected.positions);
            EXPECT_TRUE(g->getNormals() == expected.normals);
            EXPECT_TRUE(g->getIndices() == expected.indices);
        }
    }
}

TEST(GltfReader, DecodesComponentTypesAndSparseAccessors)
{
    // Each group of values starts where the last one ends: 0, 24, 36, 48, 52 and 64, the offsets
    // of buffer views 0 to 5. Inserting a value shifts all that follow.
    std::vector<unsigned char> bin;
    appendValues<Int16>(bin, {0, 0, 0, 0, 100, 0, 0, 0, 0, -200, 0, 0});  // 24 bytes, stride 8
    appendValues<UInt8>(bin, {255, 0, 51, 0, 0, 0, 255, 0, 102, 0, 0, 0});  // rgb + pad, 12 bytes
    appendValues<UInt16>(bin, {0, 65535, 65535, 0, 32768, 32768});          // 12 bytes
    appendValues<UInt8>(bin, {2, 0, 0, 0});                                 // sparse index
    appendValues<float>(bin, {7, 8, 9});                                    // sparse value
    appendValues<Int8>(bin, {0, 0, 127, 0, 0, 0, -128, 0, 0, 127, 0, 0});  // normals, stride 4
    // Accessor 3 has no buffer view of its own, so it starts as zeros, and the sparse part puts 7,
    // 8, 9 at the element that view 3 names, which is 2. It is not used until the second file
    // below.
    std::string body = bufferJson(bin) +
                       R"(,"extensionsUsed":["KHR_mesh_quantization"],"extensionsRequired":["KHR_mesh_quantization"],)"
                       R"("bufferViews":[{"buffer":0,"byteLength":24,"byteStride":8},{"buffer":0,"byteOffset":24,"byteLength":12,"byteStride":4},)"
                       R"({"buffer":0,"byteOffset":36,"byteLength":12},{"buffer":0,"byteOffset":48,"byteLength":4},)"
                       R"({"buffer":0,"byteOffset":52,"byteLength":12},{"buffer":0,"byteOffset":64,"byteLength":12,"byteStride":4}],)"
                       R"("accessors":[{"bufferView":0,"componentType":5122,"count":3,"type":"VEC3"},)"
                       R"({"bufferView":1,"componentType":5121,"normalized":true,"count":3,"type":"VEC3"},)"
                       R"({"bufferView":2,"componentType":5123,"normalized":true,"count":3,"type":"VEC2"},)"
                       R"({"componentType":5126,"count":3,"type":"VEC3","sparse":{"count":1,)"
                       R"("indices":{"bufferView":3,"componentType":5121},"values":{"bufferView":4}}},)"
                       R"({"bufferView":5,"componentType":5120,"normalized":true,"count":3,"type":"VEC3"}])";
    TempFolder folder;
    fs::path file = folder / "types.gltf";
    writeText(file, gltf(body, R"({"attributes":{"POSITION":0,"COLOR_0":1,"TEXCOORD_0":2,"NORMAL":4}})"));
    std::string error;
    NodeRefPtr root = readScene(file, error);
    ASSERT_FALSE(root.isNull()) << error;
    GeometryPtr g = geometriesOf(root).at(0);
    EXPECT_EQ(g->getPositions(), (std::vector<glm::vec3>{{0, 0, 0}, {100, 0, 0}, {0, -200, 0}}));
    // 51 / 255 = 0.2 and 102 / 255 = 0.4; the file has three components, so the alpha of 1 is
    // added by the reader.
    EXPECT_EQ(g->getColors(), (std::vector<glm::vec4>{{1, 0, 0.2f, 1}, {0, 0, 1, 1}, {0.4f, 0, 0, 1}}));
    ASSERT_EQ(g->getTexCoords().size(), 3u);
    EXPECT_EQ(g->getTexCoords()[0], glm::vec2(0, 0));  // v = 1 at the top becomes 0 at the bottom
    EXPECT_EQ(g->getTexCoords()[1], glm::vec2(1, 1));
    EXPECT_NEAR(g->getTexCoords()[2].x, 32768.0f / 65535.0f, 1e-7f);
    // 127 becomes 1. The most negative value, -128, gives -128 / 127, a little under -1, and must
    // be held at -1.
    EXPECT_EQ(g->getNormals(), (std::vector<glm::vec3>{{0, 0, 1}, {0, 0, -1}, {0, 1, 0}}));

    // The sparse accessor as positions: zeros with element 2 replaced.
    writeText(file, gltf(body, R"({"attributes":{"POSITION":3}})"));
    root = readScene(file, error);
    ASSERT_FALSE(root.isNull()) << error;
    EXPECT_EQ(geometriesOf(root).at(0)->getPositions(), (std::vector<glm::vec3>{{0, 0, 0}, {0, 0, 0}, {7, 8, 9}}));
}

// Quantized attributes in meshopt streams become the floats the same
// bytes give uncompressed, for each layout (padded or packed, signed types'
// most negative value included), few elements and enough to be decoded in
// pieces on several threads.
TEST(GltfReader, DecodesCompressedQuantizedAttributesAsTheirPlainBytes)
{
    const struct {
        const char* name;
        const char* attribute;
        int componentType;
        const char* type;
        bool normalized;
        // The stride is what the file spaces elements by, a multiple of 4 as meshopt requires;
        // components * componentSize is the used part. Short positions use 6 of 8 bytes, and the
        // other 2 stay zero.
        size_t components, componentSize, stride, count;
    } cases[] = {
        {"short positions, padded", "POSITION", 5122, "VEC3", false, 3, 2, 8, 1000},
        {"normalized short positions, padded", "POSITION", 5122, "VEC3", true, 3, 2, 8, 1001},
        {"unsigned short positions, many", "POSITION", 5123, "VEC3", false, 3, 2, 8, 200003},
        {"byte normals, padded", "NORMAL", 5120, "VEC3", true, 3, 1, 4, 1000},
        {"byte normals, many", "NORMAL", 5120, "VEC3", true, 3, 1, 4, 150001},
        {"short normals, padded", "NORMAL", 5122, "VEC3", true, 3, 2, 8, 999},
        {"unsigned short texture coordinates, packed", "TEXCOORD_0", 5123, "VEC2", true, 2, 2, 4, 1000},
        {"unsigned byte texture coordinates, padded", "TEXCOORD_0", 5121, "VEC2", true, 2, 1, 4, 1000},
        {"unsigned byte colours, packed", "COLOR_0", 5121, "VEC4", true, 4, 1, 4, 1003},
        {"float positions, packed", "POSITION", 5126, "VEC3", false, 3, 4, 12, 70001},
    };
    TempFolder folder;
    // A fixed seed, so a failure comes back with the same bytes.
    std::mt19937 random(5);
    for (const auto& c : cases) {
        // Values of every bit pattern, the extremes among them.
        std::vector<unsigned char> values(c.count * c.stride, 0);
        // Each seventh element has zeros with 0x80 as the top byte of every component, which for
        // the signed types is their most negative value: -128 or, low byte first, 0x8000 = -32768.
        // The rest is random, and the padding is not touched.
        for (size_t i = 0; i < c.count; ++i)
            for (size_t b = 0; b < c.components * c.componentSize; ++b)
                values[i * c.stride + b] = static_cast<unsigned char>(i % 7 == 0 ? (b % c.componentSize == c.componentSize - 1 ? 0x80 : 0) : random());
        // Random bits could be a NaN, which is unequal even to itself and would fail the
        // comparison, so floats get plain numbers instead, from -100 to 149.75.
        if (c.componentType == 5126)
            for (size_t i = 0; i < c.count * c.components; ++i) {
                float f = float(i % 1000) * 0.25f - 100.0f;
                std::memcpy(values.data() + i * 4, &f, 4);
            }
        std::vector<unsigned char> stream(meshopt_encodeVertexBufferBound(c.count, c.stride));
        stream.resize(meshopt_encodeVertexBuffer(stream.data(), stream.size(), values.data(), c.count, c.stride));
        // The order in the buffer is count float positions, the plain values, the compressed
        // stream. One file of each pair uses the plain values and the other the stream, but both
        // carry all of it, so they differ in a single view.
        std::vector<unsigned char> bin(c.count * 12, 0);  // float positions where those are not the case
        bin.insert(bin.end(), values.begin(), values.end());
        size_t streamAt = bin.size();
        bin.insert(bin.end(), stream.begin(), stream.end());
        const std::string count = std::to_string(c.count), length = std::to_string(values.size()),
                          stride = std::to_string(c.stride);
        std::string attribute = R"({"bufferView":1,"componentType":)" + std::to_string(c.componentType) +
                                (c.normalized ? R"(,"normalized":true)" : "") + R"(,"count":)" + count +
                                R"(,"type":")" + c.type + R"("})";
        // When positions are what is tested, accessor 1 serves as POSITION itself; otherwise the
        // zeros in accessor 0 fill that role, as a mesh needs positions.
        bool tested = std::string(c.attribute) == "POSITION";
        std::string primitive = tested ? R"({"attributes":{"POSITION":1}})"
                                       : R"({"attributes":{"POSITION":0,")" + std::string(c.attribute) + R"(":1}})";
        std::map<bool, NodeRefPtr> back;
        for (bool compressed : {false, true}) {
            // Both forms state the same length and stride and are read by the same accessor. The
            // compressed one lies in buffer 1, which has no data and only gives the decoded bytes
            // a place to be counted in.
            std::string view =
                compressed ? R"({"buffer":1,"byteLength":)" + length + R"(,"byteStride":)" + stride +
                                 R"(,"extensions":{"EXT_meshopt_compression":{"buffer":0,"byteOffset":)" +
                                 std::to_string(streamAt) + R"(,"byteLength":)" + std::to_string(stream.size()) +
                                 R"(,"byteStride":)" + stride + R"(,"count":)" + count + R"(,"mode":"ATTRIBUTES"}}})"
                           : R"({"buffer":0,"byteOffset":)" + std::to_string(c.count * 12) + R"(,"byteLength":)" +
                                 length + R"(,"byteStride":)" + stride + "}";
            std::string json = gltf(
                R"("extensionsUsed":["KHR_mesh_quantization","EXT_meshopt_compression"],)"
                R"("extensionsRequired":["KHR_mesh_quantization"],)"
                R"("buffers":[{"byteLength":)" + std::to_string((bin.size() + 3) / 4 * 4) +
                    R"(},{"byteLength":)" + length + R"(,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
                    R"("bufferViews":[{"buffer":0,"byteLength":)" + std::to_string(c.count * 12) + "}," + view + "],"
                    R"("accessors":[{"bufferView":0,"componentType":5126,"count":)" + count +
                    R"(,"type":"VEC3"},)" + attribute + "]",
                primitive);
            fs::path file = folder / (std::string(compressed ? "compressed" : "plain") + ".glb");
            writeBytes(file, glbOf(json, bin));
            std::string error;
            back[compressed] = readScene(file, error);
            ASSERT_FALSE(back[compressed].isNull()) << c.name << ": " << error;
        }
        const Geometry &plain = *geometriesOf(back[false]).at(0), &decoded = *geometriesOf(back[true]).at(0);
        EXPECT_TRUE(plain.getPositions() == decoded.getPositions()) << c.name;
        EXPECT_TRUE(plain.getNormals() == decoded.getNormals()) << c.name;
        EXPECT_TRUE(plain.getTexCoords() == decoded.getTexCoords()) << c.name;
        EXPECT_TRUE(plain.getColors() == decoded.getColors()) << c.name;
        // Two empty arrays are equal too, so the comparison alone would pass if the attribute were
        // ignored. Positions count only when they are what is tested, since otherwise they are the
        // zeros added to the file.
        size_t read = plain.getPositions().size() * (tested ? 1 : 0) + plain.getNormals().size() +
                      plain.getTexCoords().size() + plain.getColors().size();
        EXPECT_EQ(read, c.count) << c.name << ": the attribute was not read";
    }
}

TEST(GltfReader, BuildsTheDefaultSceneWithTransformsAndMaterials)
{
    std::vector<unsigned char> bin = triangleBytes();
    std::vector<unsigned char> png = makePng(4);
    TempFolder folder;
    // The name has a space, which the JSON writes as %20, so the reader must decode the uri before
    // it looks for the file.
    writeBytes(folder / "wall paper.png", png);
    // The scene chosen is the second one, with nodes 1 and 2, so node 0 must not appear. Mesh 0 is
    // used by nodes 3 and 4 below node 1, and mesh 1 has two primitives, one with the inline image
    // and one with no material.
    std::string body =
        bufferJson(bin) + "," + positionsOnly +
        R"(,"scene":1,"scenes":[{"nodes":[0]},{"name":"second","nodes":[1,2]}],)"
        R"("nodes":[{"mesh":0},{"name":"placed","translation":[1,2,3],"rotation":[0,0,0.7071068,0.7071068],"scale":[2,2,2],"children":[3,4]},)"
        R"({"name":"matrix","matrix":[1,0,0,0, 0,1,0,0, 0,0,1,0, 10,20,30,1],"mesh":1},{"mesh":0},{"mesh":0}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]},{"primitives":[{"attributes":{"POSITION":0},"material":1},{"attributes":{"POSITION":0}}]}],)"
        R"("materials":[{"name":"glass","alphaMode":"BLEND","doubleSided":true,"emissiveFactor":[0.5,0.25,0],)"
        R"("extensions":{"KHR_materials_emissive_strength":{"emissiveStrength":4}},)"
        R"("pbrMetallicRoughness":{"baseColorFactor":[0.1,0.2,0.3,0.4],"metallicFactor":0.5,"roughnessFactor":0.6,"baseColorTexture":{"index":0}}},)"
        R"({"name":"inline","pbrMetallicRoughness":{"baseColorFactor":[1,1,1,0.25],"baseColorTexture":{"index":1}}}],)"
        R"("textures":[{"source":0},{"source":1}],)"
        R"("images":[{"uri":"wall%20paper.png"},{"uri":"data:image/png;base64,)" + base64(png) + R"("}])";
    // The file's own "scenes" and "nodes" replace the template's.
    std::string json = R"({"asset":{"version":"2.0"},)" + body + "}";
    fs::path file = folder / "scene.gltf";
    writeText(file, json);
    std::string error;
    NodeRefPtr root = readScene(file, error);
    ASSERT_FALSE(root.isNull()) << error;
    EXPECT_EQ(root->getName(), "second");
    ASSERT_EQ(root->getNChildren(), 2u);

    NodePtr placed = root->getChild(0);
    EXPECT_EQ(placed->getName(), "placed");
    TransformPtr transform = TransformPtr::dcast(placed->getCore());
    ASSERT_FALSE(transform.isNull());
    // The quaternion 0, 0, 0.7071068, 0.7071068 is a turn of 90 degrees about z, as the sine and
    // cosine of 45 degrees are both 0.7071068. Scale is applied first, then rotation, then
    // translation; in another order the matrix would differ.
    glm::mat4 expected = glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), glm::radians(90.0f),
                                                glm::vec3(0, 0, 1)),
                                    glm::vec3(2.0f));
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(transform->getMatrix()[c][r], expected[c][r], 1e-5f);
    ASSERT_EQ(placed->getNChildren(), 2u);
    // Nodes 3 and 4 have a mesh of one primitive and no transform, so the geometry is the node's
    // own core, with no level in between.
    GeometryPtr placedGeometry = GeometryPtr::dcast(placed->getChild(0)->getCore());
    ASSERT_FALSE(placedGeometry.isNull());
    // Mesh 0 is placed twice; its geometry is shared, not copied.
    EXPECT_EQ(GeometryPtr::dcast(placed->getChild(1)->getCore()), placedGeometry);

    MaterialPtr glass = placedGeometry->getMaterial();
    EXPECT_EQ(glass->name, "glass");
    EXPECT_NEAR(glass->diffuse.r, 0.1f, 1e-6f);
    // The product is checked, so the test holds whether the alpha of 0.4 ends up in the diffuse
    // colour or in the opacity.
    EXPECT_NEAR(glass->diffuse.a * glass->opacity, 0.4f, 1e-6f);
    EXPECT_NEAR(glass->metallic, 0.5f, 1e-6f);
    EXPECT_NEAR(glass->roughness, 0.6f, 1e-6f);
    EXPECT_TRUE(glass->doubleSided);
    // The factor times the strength of 4: 0.5 * 4 = 2 and 0.25 * 4 = 1.
    EXPECT_EQ(glass->emissive, glm::vec3(2.0f, 1.0f, 0.0f));
    EXPECT_EQ(glass->diffuseTexture.path, (folder / "wall paper.png").string());

    NodePtr matrix = root->getChild(1);
    // glTF lists a matrix column by column, as glm stores it, so the last four numbers are column
    // 3, the translation.
    EXPECT_EQ(TransformPtr::dcast(matrix->getCore())->getMatrix()[3], glm::vec4(10, 20, 30, 1));
    // Mesh 1 has two primitives, and each becomes a child of the node that holds the matrix.
    ASSERT_EQ(matrix->getNChildren(), 2u);
    MaterialPtr inlined = GeometryPtr::dcast(matrix->getChild(0)->getCore())->getMaterial();
    EXPECT_EQ(inlined->name, "inline");
    // Opaque: the factor's alpha does not make it transparent.
    EXPECT_FALSE(inlined->isTransparent());
    // An inline image has no file, so its bytes and type travel in the material; they must be the
    // PNG's, unchanged.
    EXPECT_EQ(inlined->diffuseTexture.mimeType, "image/png");
    EXPECT_EQ(std::vector<unsigned char>(inlined->diffuseTexture.data.begin(), inlined->diffuseTexture.data.end()), png);
    // No material: glTF's default, white.
    MaterialPtr fallback = GeometryPtr::dcast(matrix->getChild(1)->getCore())->getMaterial();
    ASSERT_FALSE(fallback.isNull());
    EXPECT_EQ(fallback->diffuse, glm::vec4(1.0f));

    SceneStatistics stats = computeSceneStatistics(root);
    // Three geometries of one triangle each. Mesh 0 is placed twice but shared, so it counts once;
    // counting each placement would give 4.
    EXPECT_EQ(stats.triangles, 3u);
}

// Files with only the retired specular-glossiness model keep their diffuse colour and texture.
TEST(GltfReader, TakesTheDiffuseOfSpecularGlossinessMaterials)
{
    std::vector<unsigned char> bin = triangleBytes();
    std::vector<unsigned char> png = makePng(5);
    TempFolder folder;
    fs::path file = folder / "specgloss.gltf";
    // The material has no pbrMetallicRoughness at all, so the colour and texture can only come
    // from the extension.
    writeText(file, gltf(bufferJson(bin) + "," + positionsOnly +
                             R"(,"extensionsUsed":["KHR_materials_pbrSpecularGlossiness"],)"
                             R"("materials":[{"alphaMode":"BLEND","extensions":{"KHR_materials_pbrSpecularGlossiness":)"
                             R"({"diffuseFactor":[0.5,0.25,1,0.75],"diffuseTexture":{"index":0}}}}],)"
                             R"("textures":[{"source":0}],"images":[{"uri":"data:image/png;base64,)" +
                             base64(png) + R"("}])",
                         R"({"attributes":{"POSITION":0},"material":0})"));
    std::string error;
    NodeRefPtr root = readScene(file, error);
    ASSERT_FALSE(root.isNull()) << error;
    MaterialPtr material = geometriesOf(root).at(0)->getMaterial();
    EXPECT_EQ(glm::vec3(material->diffuse), glm::vec3(0.5f, 0.25f, 1.0f));
    // The fourth number of diffuseFactor becomes the opacity, as the alpha mode is BLEND.
    EXPECT_EQ(material->opacity, 0.75f);
    EXPECT_EQ(material->diffuseTexture.data, png);
}

// Texture references as Windows exporters write them are found beside the model.
TEST(GltfReader, FindsTexturesWrittenWithBackslashesOrAnotherCase)
{
    std::vector<unsigned char> bin = triangleBytes();
    TempFolder folder;
    fs::create_directories(folder / "textures");
    writeBytes(folder / "textures" / "wood.png", makePng(6));
    // The four backslashes are two in the JSON, where they are the escape for one. The last form
    // goes out of the textures folder and back in, which stays inside the model's folder and is
    // allowed.
    for (const char* uri : {"textures/wood.png", "textures\\\\wood.png", "Textures/Wood.PNG", "./textures/../textures/wood.png"}) {
        fs::path file = folder / "wood.gltf";
        writeText(file, gltf(bufferJson(bin) + "," + positionsOnly +
                                 R"(,"materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],)"
                                 R"("textures":[{"source":0}],"images":[{"uri":")" + std::string(uri) + R"("}])",
                             R"({"attributes":{"POSITION":0},"material":0})"));
        std::string error;
        NodeRefPtr root = readScene(file, error);
        ASSERT_FALSE(root.isNull()) << error;
        // Each spelling must give the path of the file as it is on disk, not as the model wrote
        // it.
        EXPECT_EQ(geometriesOf(root).at(0)->getMaterial()->diffuseTexture.path, (folder / "textures" / "wood.png").string())
            << uri;
    }
}

}  // namespace

namespace {

// Material extensions the reader applies: each row a material and what the
// triangle's texture coordinates and material come out as.
TEST(GltfReader, AppliesMaterialExtensions)
{
    std::vector<unsigned char> bin = triangleBytes();
    // glTF counts v from the top, so these become (0, 1), (1, 1) and (0, 0) in the plain row.
    appendValues<float>(bin, {0, 0, 1, 0, 0, 1});  // texture coordinates, 24 bytes
    const std::string body =
        bufferJson(bin) +
        R"(,"bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":24}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC2"}],)"
        R"("textures":[{"source":0}],"images":[{"uri":"data:image/png;base64,)" + base64(makePng(5)) + R"("}],)";
    const float quarter = 1.5707963f;
    // Offset, scale and rotation apply in glTF's coordinates, and v is turned over afterwards. For
    // the third vertex, (0, 1) scaled by 2, 4 and moved by 0.5, 0.25 is (0.5, 4.25), and 1 - 4.25
    // = -3.25. A quarter turn takes (1, 0) to (0, 1), which comes out as (0, 0).
    const struct {
        const char* name;
        std::string material;
        std::vector<glm::vec2> texCoords;  // ours: origin at the bottom left
        glm::vec3 emissive;
        bool unlit;
    } cases[] = {
        {"plain", R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}})", {{0, 1}, {1, 1}, {0, 0}}, {0, 0, 0}, false},
        {"texture offset and scale",
         R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":0,"extensions":{"KHR_texture_transform":)"
         R"({"offset":[0.5,0.25],"scale":[2,4]}}}}})",
         {{0.5f, 0.75f}, {2.5f, 0.75f}, {0.5f, -3.25f}}, {0, 0, 0}, false},
        {"texture rotation",
         R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":0,"extensions":{"KHR_texture_transform":)"
         R"({"rotation":)" + std::to_string(quarter) + "}}}}}",
         {{0, 1}, {0, 0}, {-1, 1}}, {0, 0, 0}, false},
        {"emissive strength", R"({"emissiveFactor":[0.5,0.25,0],"extensions":{"KHR_materials_emissive_strength":{"emissiveStrength":4}}})",
         {{0, 1}, {1, 1}, {0, 0}}, {2, 1, 0}, false},
        {"unlit", R"({"extensions":{"KHR_materials_unlit":{}}})", {{0, 1}, {1, 1}, {0, 0}}, {0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        fs::path file = folder / "material.gltf";
        writeText(file, gltf(body + R"("extensionsUsed":["KHR_texture_transform"],"materials":[)" + c.material + "]",
                             R"({"attributes":{"POSITION":0,"TEXCOORD_0":1},"material":0})"));
        std::string error;
        NodeRefPtr root = readScene(file, error);
        ASSERT_FALSE(root.isNull()) << c.name << ": " << error;
        GeometryPtr g = geometriesOf(root).at(0);
        ASSERT_EQ(g->getTexCoords().size(), 3u) << c.name;
        for (size_t i = 0; i < 3; ++i) {
            // The rotation goes through text with six decimals, and its cosine is not exactly 0,
            // so a small tolerance is needed here; the emissive factors below multiply exactly.
            EXPECT_NEAR(g->getTexCoords()[i].x, c.texCoords[i].x, 1e-5f) << c.name << " " << i;
            EXPECT_NEAR(g->getTexCoords()[i].y, c.texCoords[i].y, 1e-5f) << c.name << " " << i;
        }
        EXPECT_EQ(g->getMaterial()->emissive, c.emissive) << c.name;
        EXPECT_EQ(g->getMaterial()->unlit, c.unlit) << c.name;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Some compilers announce AddressSanitizer with a macro, others through __has_feature. The second
// question stands in an #if of its own because a compiler without __has_feature could not parse it
// in the same line.
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// Files whose sizes lie are read in a child process that may take no more
// than a few hundred megabytes: an allocation made before the sizes are
// checked fails there instead of passing unseen on a large machine.
TEST(GltfReader, HandlesLyingSizesWithinALimitedAddressSpace)
{
    if (addressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    const std::vector<unsigned char> bin = triangleBytes();
    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> make;
        bool reads;  // a sound file whose buffer file is only much longer than declared
    } cases[] = {
        {"count of 300 million in 36 bytes",
         [&](const fs::path& folder) {
             // 3600000000 bytes against a limit of 768 MB: taking memory before comparing with the
             // view's 36 bytes shows up as exit code 2, not 1.
             writeText(folder / "in.gltf",
                       gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":36}],)"
                                              R"("accessors":[{"bufferView":0,"componentType":5126,"count":300000000,"type":"VEC3"}])"));
         },
         false},
        {"indices of 900 million in 36 bytes",
         [&](const fs::path& folder) {
             writeText(folder / "in.gltf",
                       gltf(bufferJson(bin) + R"(,"bufferViews":[{"buffer":0,"byteLength":36}],)"
                                              R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
                                              R"({"bufferView":0,"componentType":5125,"count":900000000,"type":"SCALAR"}])",
                            R"({"attributes":{"POSITION":0},"indices":1})"));
         },
         false},
        {"meshopt view claiming 3.6 GB",
         [&](const fs::path& folder) {
             // No data backs buffer 1, so neither the view's bound nor the accessor's is broken;
             // the claim has to be weighed against the 36 compressed bytes.
             writeText(folder / "in.gltf",
                       gltf(R"("buffers":[{"byteLength":36,"uri":")" + dataUri(bin) +
                                R"("},{"byteLength":3600000000,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],)"
                                R"("bufferViews":[{"buffer":1,"byteLength":3600000000,"extensions":{"EXT_meshopt_compression":)"
                                R"({"buffer":0,"byteLength":36,"byteStride":12,"count":300000000,"mode":"ATTRIBUTES"}}}],)"
                                R"("accessors":[{"bufferView":0,"componentType":5126,"count":300000000,"type":"VEC3"}])"));
         },
         false},
        {"3 GB buffer file for a 36-byte buffer",
         [&](const fs::path& folder) {
             std::vector<unsigned char> head = bin;
             writeBytes(folder / "big.bin", head);
             // The first 36 bytes are the triangle and the rest is a hole. Reading or mapping all
             // 3 GB would not fit the limit, so the reader has to take just what the model
             // declares.
             fs::resize_file(folder / "big.bin", UInt64(3) << 30);  // sparse: no disk is used
             writeText(folder / "in.gltf", gltf(bufferJson(bin, "big.bin") + "," + positionsOnly));
         },
         true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        c.make(folder.path());
        fs::path file = folder / "in.gltf";
        // The child does the reading because a lowered hard limit cannot be raised again by an
        // ordinary process and would burden all tests after this one. It ends by itself below and
        // does not return into the test program.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 768 MB beyond what the process already spans: earlier tests'
            // threads leave malloc arenas reserved in the test program.
            unsigned long pages = 0;
            // The first number in statm is the address space in use, counted in pages. If it can't
            // be read, pages stays 0 and the limit is 768 MB in all, which is stricter.
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%lu", &pages) != 1)
                    pages = 0;
                std::fclose(statm);
            }
            struct rlimit limit {};
            // For example, 50000 pages of 4096 bytes are 204800000, and the shift adds 768 *
            // 1048576 = 805306368 on top.
            limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(768) << 20);
            ::setrlimit(RLIMIT_AS, &limit);
            std::string error;
            NodeRefPtr root = readScene(file, error);
            // Running out of memory also comes back as an empty root with a message, so the text
            // tells it apart from a proper refusal. _exit then ends the child without running the
            // exit handlers and destructors it copied from the parent.
            bool outOfMemory = error.find("not enough memory") != std::string::npos;
            // 0: read; 1: refused with a reason; 2: ran out of memory.
            ::_exit(outOfMemory ? 2 : root.isNull() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A crash, such as a read past the end of a mapping, ends the child by a signal, which has
        // no exit code; it has to be ruled out before the code is looked at.
        ASSERT_TRUE(WIFEXITED(status)) << c.name << " died of signal " << WTERMSIG(status);
        // The long but sound file must give 0 and the others 1. Code 2 passes for neither, which
        // is how memory taken too early is caught.
        EXPECT_EQ(WEXITSTATUS(status), c.reads ? 0 : 1) << c.name;
    }
}

}  // namespace
