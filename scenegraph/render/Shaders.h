#pragma once

#include <glm/glm.hpp>

#include <epoxy/gl.h>

#include <string>

namespace osg {

// The one shading model of the renderer, in two builds of the same source:
// a mesh's own draw, which takes its transform and material from uniforms,
// and a batch's draw, which takes them per vertex from a table of objects
// (see MeshBatches.h). Both compute the same values in the same order, so a
// mesh looks the same drawn either way.
enum Attribute : GLuint { PositionAttribute = 0, NormalAttribute, ColorAttribute, TexCoordAttribute, ObjectAttribute };

// Texels (four floats each) per object in a batch's table: the model-view
// matrix's four columns, the normal matrix's three, the diffuse colour,
// the emissive colour with the opacity, the specular colour with the
// Phong exponent.
constexpr int texelsPerObject = 10;

struct ShaderProgram {
    GLuint program = 0;
    struct {
        GLint modelView, projection, normalMatrix, pointSize, diffuse, opacity, emissive, specular, shininess, lit,
            hasNormals, useVertexColor, useTexture, texture, objects, firstObject;
    } uniforms{};

    // Compiles and links; on failure program stays 0 and error says why.
    void build(bool batched, std::string& error);
    void release();
};

// The state opaque meshes are drawn in: the depth test GL_LESS, writing
// depths, no culling and no blending, point sizes from the shader, and
// textures on the first unit.
void useOpaqueState();

// A driver may finish compiling a program only when it first draws with it
// (a software rasteriser compiles code per context for the state it draws
// in): this draws one triangle with program, which must be built, in the
// state of the common draw, into a corner pixel of the bound framebuffer
// that the next frame clears.
void warmUp(const ShaderProgram& program);

// Normals go through the cofactor matrix: it equals the inverse transpose up
// to scale, and unlike the inverse it exists for flattening transforms too.
glm::mat3 normalMatrix(const glm::mat4& modelView);

// An exponent below 1 lights nearly the whole lit side at full specular
// strength, which washes a model out white; exporters that write values
// below 1 (COLLADA files from several tools do) mean a fraction of the
// usual 0 to 128 range.
float phongExponent(float shininess);

}  // namespace osg
