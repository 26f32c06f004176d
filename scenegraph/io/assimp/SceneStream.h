#pragma once

#include "scenegraph/core/FieldContainerPtr.h"
#include "scenegraph/core/Material.h"

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace osg {

// The scene as the Assimp worker process and its caller hand it to each
// other: a compact, versioned binary form of our own (no text on the path of
// the vertex data). Shared geometries and materials are written once.
//
// Layout, native byte order (both ends run on the same machine):
//   "OSGS", u32 version
//   u32 materials, each: name, diffuse f32x4, ambient/specular/emissive f32x3,
//       shininess/opacity/metallic/roughness f32, u8 double-sided,
//       texture path, texture bytes, texture MIME type
//   u32 geometries, each: u8 type, u32 material (or ~0), u8 attribute bits,
//       u64 vertex count, positions, [normals], [colours], [texcoords],
//       u64 index count, indices
//   u64 nodes, each (parents before children): u64 parent (~0 for the root
//       alone), name, u8 core kind, [f32x16 matrix | u32 geometry]
// Strings and byte arrays are a u32 length and the bytes.
inline constexpr UInt32 sceneStreamVersion = 1;

// Thrown by decodeSceneStream for bytes that are not a scene stream of this
// version, with what was wrong.
class SceneStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receives the encoded bytes in order.
class SceneStreamSink {
public:
    virtual ~SceneStreamSink() = default;
    virtual void write(const void* data, std::size_t size) = 0;
};

// Writes the stream to an open descriptor in large pieces; throws
// std::system_error.
class DescriptorSink : public SceneStreamSink {
public:
    explicit DescriptorSink(int fd) : _fd(fd) {}
    void write(const void* data, std::size_t size) override;
    void flush();
    UInt64 written() const { return _written + _buffer.size(); }

private:
    void writeAll(const UInt8* data, std::size_t size);
    int _fd;
    std::vector<UInt8> _buffer;
    UInt64 _written = 0;
};

// The texture a material is written with; writes through the worker use it to
// send the name under which the image was already placed beside the output.
using TextureRewrite = std::function<TextureImage(const Material&)>;

// Throws UnsupportedSceneError for a geometry whose indices pass its vertices.
void encodeSceneStream(const NodePtr& root, SceneStreamSink& sink, const TextureRewrite& texture = {});
std::vector<UInt8> encodeSceneStream(const NodePtr& root);

// The scene's root, which nothing holds yet. Every length and count is checked
// against the bytes left before anything is allocated for it; indices are
// checked against their geometry's vertices. Throws SceneStreamError.
NodePtr decodeSceneStream(std::span<const UInt8> bytes);

}  // namespace osg
