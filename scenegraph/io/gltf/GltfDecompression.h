#pragma once

#include "scenegraph/io/gltf/GltfDocument.h"
#include "scenegraph/io/gltf/MeshoptVertexDecoding.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace osg::gltf {

// The most a meshopt stream can expand: its densest form spends two bits on
// sixteen bytes. A declared length beyond this is a lie, refused before any
// memory is taken for it.
constexpr std::uint64_t meshoptMaxExpansion = 64;

// Decodes an EXT_meshopt_compression view into byteLength bytes (the view's
// declared length), filters applied, on up to threads threads. The bytes
// are held in 32-bit words, so that a view of 32-bit indices can become an
// index array as it is. where names the view in messages. Throws
// FileFormatError. Where largest is given and the view's triangles are
// decoded on several threads, it is set to the largest index among them
// (a reader then need not check them again); otherwise it is left empty.
std::vector<std::uint32_t> decodeMeshoptView(const MeshoptView& view, std::uint64_t byteLength,
                                             const unsigned char* data, std::size_t size,
                                             const std::string& where, unsigned threads = 1,
                                             std::optional<std::uint32_t>* largest = nullptr);

// Refuses a view whose mode, stride, filter or lengths the format does not
// allow, or whose declared length its compressed bytes cannot hold. Throws
// FileFormatError.
void checkMeshoptView(const MeshoptView& view, std::uint64_t byteLength, std::size_t size, const std::string& where);

// The checks and decoding of decodeMeshoptView for an attribute view that
// the caller turns into its own arrays while they are in the cache. On
// several threads, piece by piece: each piece's bytes go where place puts
// them and are handed to finish, filters applied, on the thread that
// decoded them while others still decode. On one thread, the library
// decodes the whole view at place(0, count), and finish is given it in
// runs, filters applied. Throws FileFormatError; where the view is not of
// attributes, decodes it at place(0, count) on one thread.
void decodeMeshoptAttributes(const MeshoptView& view, std::uint64_t byteLength, const unsigned char* data,
                             std::size_t size, const std::string& where, unsigned threads,
                             const PlaceElements& place, const FinishElements& finish);

// The most elements (triangles, points) a Draco stream may claim for each
// of its bytes. The densest real meshes take some three bits a triangle; a
// header claiming more is a lie, refused before Draco allocates for it.
constexpr std::uint64_t dracoMaxPerByte = 32;

// Refuses a Draco stream whose header claims more than its bytes can hold,
// or whose metadata nests deeper than any model's. Throws FileFormatError.
void checkDracoCounts(const unsigned char* data, std::size_t size, const std::string& where);

// One attribute of a Draco mesh, as floats, components per vertex.
struct DracoAttribute {
    std::string semantic;
    int components = 0;
    std::vector<float> values;
};

struct DracoMesh {
    std::size_t vertexCount = 0;
    std::vector<std::uint32_t> indices;  // triangles; empty for a point cloud
    std::vector<DracoAttribute> attributes;
};

// Decodes a KHR_draco_mesh_compression primitive's bytes; only the semantics
// listed in wanted are converted. Throws FileFormatError.
DracoMesh decodeDraco(const unsigned char* data, std::size_t size, const DracoPrimitive& primitive,
                      const std::vector<std::string>& wanted, const std::string& where);

}  // namespace osg::gltf
