#pragma once

#include "scenegraph/core/FieldContainer.h"

#include <glm/glm.hpp>

#include <string>
#include <vector>

namespace osg {

// An image a material samples: a file on disk, or the encoded bytes of one
// (PNG, JPEG, ...) carried inside the scene file.
struct TextureImage {
    // As found: an absolute path when the file was located beside the model,
    // otherwise the reference exactly as the scene file wrote it.
    std::string path;
    std::vector<UInt8> data;
    std::string mimeType;
    // The absolute folder of the model file that named path; empty for a
    // scene built in code. A model comes from anywhere: a write carries its
    // texture files only from inside this folder (see mayCarryTexture).
    std::string modelFolder = {};

    bool isEmbedded() const { return !data.empty(); }
    bool isEmpty() const { return path.empty() && data.empty(); }
};

// Surface appearance shared by any number of geometries.
class Material : public FieldContainer {
public:
    static MaterialPtr create();

    // The colour of a surface that names no material: a mid-light grey.
    static constexpr float defaultGrey = 0.8f;
    static glm::vec4 defaultDiffuse() { return {defaultGrey, defaultGrey, defaultGrey, 1.0f}; }
    static bool isDefaultDiffuse(const glm::vec4& color) { return color == defaultDiffuse(); }

    std::string name;
    // Base colour; its alpha multiplies with opacity.
    glm::vec4 diffuse = defaultDiffuse();
    glm::vec3 ambient{0.0f};
    glm::vec3 specular{0.0f};
    glm::vec3 emissive{0.0f};
    // Phong exponent, 0 to 128.
    float shininess = 0.0f;
    float opacity = 1.0f;
    // Metallic-roughness terms for formats that carry them.
    float metallic = 0.0f;
    float roughness = 1.0f;
    bool doubleSided = false;
    // Shown in its own colours whatever the lights (glTF's unlit materials).
    bool unlit = false;
    TextureImage diffuseTexture;

    bool isTransparent() const { return opacity * diffuse.a < 0.999f; }

private:
    Material() { addKind(containerKindOf<Material>); }
};

}  // namespace osg
