#pragma once

#include "scenegraph/core/Geometry.h"
#include "scenegraph/io/MeshCompression.h"

#include <glm/glm.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace osg::gltf {

// One vertex attribute as the file holds it: packed elements of stride
// bytes (a multiple of four, as glTF's vertex layout requires).
struct EncodedAttribute {
    const char* semantic = "";
    int componentType = 0;
    int components = 0;
    bool normalized = false;
    std::size_t count = 0;
    std::size_t stride = 0;
    std::vector<unsigned char> bytes;
    // The exact range of the stored values, for POSITION.
    std::vector<double> min, max;
};

// A texture coordinate range a material's texture is quantized over: its
// texture gets the transform that turns stored values back into it.
struct TexCoordRange {
    glm::vec2 low{0.0f}, high{1.0f};
    bool transformed() const { return low != glm::vec2(0.0f) || high != glm::vec2(1.0f); }
};

// A mesh with quantized attributes (KHR_mesh_quantization), its vertices
// reordered for the vertex cache and for meshopt's codecs. Positions are
// whole numbers that the mesh's node scales and moves back into place.
struct QuantizedMesh {
    std::vector<EncodedAttribute> attributes;
    std::vector<UInt32> indices;
    std::size_t vertexCount = 0;
    glm::vec3 positionOffset{0.0f};
    float positionScale = 1.0f;
};

// texCoords: the range of the material's texture coordinates (glTF's
// orientation), or null to keep them as floats.
QuantizedMesh quantizeMesh(const Geometry& geometry, const MeshCompression& options, const TexCoordRange* texCoords);

// The range quantizeMesh uses for these coordinates in glTF's orientation.
void growTexCoordRange(const std::vector<glm::vec2>& ours, glm::vec2& low, glm::vec2& high);
TexCoordRange texCoordRange(glm::vec2 low, glm::vec2 high);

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
