#pragma once

#include "scenegraph/core/Geometry.h"
#include "scenegraph/io/MeshCompression.h"

#include <glm/glm.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace osg::gltf {

// One vertex attribute or index list as the file holds it: packed elements
// of stride bytes (for vertices a multiple of four, as glTF's layout needs).
struct EncodedStream {
    const char* semantic = "";  // empty for indices
    int componentType = 0;
    int components = 0;
    bool normalized = false;
    std::size_t count = 0;
    std::size_t stride = 0;
    // The bytes an accessor reads; left empty when only the meshopt
    // stream is wanted (no fallback).
    std::vector<unsigned char> bytes;
    // EXT_meshopt_compression: the encoded stream, its mode and its filter.
    std::vector<unsigned char> compressed;
    const char* mode = "ATTRIBUTES";
    const char* filter = "NONE";
    // The exact range of the stored values, for POSITION.
    std::vector<double> min, max;
};

// Texture coordinates stored as whole steps of their range (as
// KHR_mesh_quantization allows): the material's texture transform, offset
// and scale, turns the stored values back into the coordinates.
struct TexCoordSteps {
    glm::vec2 low{0.0f}, high{1.0f};
    int bits = 12;
    double steps() const { return double((1u << bits) - 1); }
    // The transform's scale on the normalised 16-bit values that are stored.
    glm::dvec2 scale() const { return glm::dvec2(high - low) * (65535.0 / steps()); }
    bool identity() const { return low == glm::vec2(0.0f) && scale() == glm::dvec2(1.0); }
};

// A texture coordinate of ours in glTF's orientation (its origin is the
// top left, ours the bottom left); one that is not finite becomes 0, 0.
glm::vec2 gltfTexCoord(glm::vec2 uv);

// The steps for coordinates of this range (glTF's orientation), or nothing
// when the range is too wide for a float transform to scale back.
std::optional<TexCoordSteps> texCoordSteps(glm::vec2 low, glm::vec2 high, int bits);

// The range of our coordinates in glTF's orientation, grown by these.
void growTexCoordRange(const std::vector<glm::vec2>& ours, glm::vec2& low, glm::vec2& high);

// A mesh with quantized attributes (KHR_mesh_quantization), its triangles
// ordered for the vertex cache and its vertices in first-use order, which
// is what meshopt's codecs compress best. Positions are whole numbers that
// the mesh's node scales and moves back into place.
struct QuantizedMesh {
    std::vector<EncodedStream> attributes;
    EncodedStream indices;
    std::size_t vertexCount = 0;
    glm::vec3 positionOffset{0.0f};
    float positionScale = 1.0f;
};

// Quantizes and, with meshopt, compresses the geometry's streams; large
// meshes are spread over the threads this process may use. texCoords: the
// steps of the material's texture transform, or null, in which case
// coordinates inside [0, 1] are stored normalised and others as floats.
// keepPlain: fill each stream's bytes (needed without meshopt or for its
// fallback).
QuantizedMesh quantizeMesh(const Geometry& geometry, const MeshCompression& options, const TexCoordSteps* texCoords,
                           bool keepPlain);

// A triangle mesh compressed by Draco (KHR_draco_mesh_compression).
struct DracoEncoded {
    std::vector<unsigned char> bytes;
    std::size_t pointCount = 0;
    std::size_t faceCount = 0;
    std::vector<std::pair<std::string, int>> attributes;  // semantic, Draco's id
    glm::vec3 low{0.0f}, high{0.0f};                      // of the positions
};

DracoEncoded encodeDraco(const Geometry& geometry, const MeshCompression& options);

}  // namespace osg::gltf
