#include "scenegraph/render/Shaders.h"

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <string>

namespace osg {

namespace {

// In a batch the names of the mesh's uniforms stand for the object's row of
// the table, so the arithmetic below is written once for both builds.
const char* const vertexShaderSource = R"(
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColor;
layout(location = 3) in vec2 aTexCoord;
uniform mat4 uProjection;
uniform float uPointSize;
#ifdef BATCHED
layout(location = 4) in uint aObject;
uniform samplerBuffer uObjects;
uniform int uFirstObject;
flat out vec4 vDiffuse;
flat out float vOpacity;
flat out vec3 vEmissive;
flat out vec3 vSpecular;
flat out float vShininess;
#else
uniform mat4 uModelView;
uniform mat3 uNormalMatrix;
#endif
out vec3 vViewPosition;
out vec3 vNormal;
out vec4 vColor;
out vec2 vTexCoord;
void main()
{
#ifdef BATCHED
    int row = (uFirstObject + int(aObject)) * 10;
    mat4 uModelView = mat4(texelFetch(uObjects, row), texelFetch(uObjects, row + 1),
                           texelFetch(uObjects, row + 2), texelFetch(uObjects, row + 3));
    mat3 uNormalMatrix = mat3(texelFetch(uObjects, row + 4).xyz, texelFetch(uObjects, row + 5).xyz,
                              texelFetch(uObjects, row + 6).xyz);
    vDiffuse = texelFetch(uObjects, row + 7);
    vec4 emissive = texelFetch(uObjects, row + 8);
    vEmissive = emissive.xyz;
    vOpacity = emissive.w;
    vec4 specular = texelFetch(uObjects, row + 9);
    vSpecular = specular.xyz;
    vShininess = specular.w;
#endif
    vec4 viewPosition = uModelView * vec4(aPosition, 1.0);
    vViewPosition = viewPosition.xyz;
    vNormal = uNormalMatrix * aNormal;
    vColor = aColor;
    vTexCoord = aTexCoord;
    gl_Position = uProjection * viewPosition;
    gl_PointSize = uPointSize;
}
)";

// Blinn-Phong under a headlight that sits a little above and to the left of
// the eye: straight from the eye, surfaces facing the viewer would all look
// alike, and gentle relief would not show. Normals are turned toward the
// viewer, which lights back faces as well as front ones; without normals the
// face's own plane gives one, so unsmoothed meshes still show their shape.
const char* const fragmentShaderSource = R"(
in vec3 vViewPosition;
in vec3 vNormal;
in vec4 vColor;
in vec2 vTexCoord;
#ifdef BATCHED
flat in vec4 vDiffuse;
flat in float vOpacity;
flat in vec3 vEmissive;
flat in vec3 vSpecular;
flat in float vShininess;
#define uDiffuse vDiffuse
#define uOpacity vOpacity
#define uEmissive vEmissive
#define uSpecular vSpecular
#define uShininess vShininess
#else
uniform vec4 uDiffuse;
uniform float uOpacity;
uniform vec3 uEmissive;
uniform vec3 uSpecular;
uniform float uShininess;
#endif
uniform bool uLit;
uniform bool uHasNormals;
uniform bool uUseVertexColor;
uniform bool uUseTexture;
uniform sampler2D uTexture;
out vec4 fragColor;
const vec3 toLight = normalize(vec3(-0.3, 0.4, 1.0));
void main()
{
    vec4 base = uUseVertexColor ? vColor : uDiffuse;
    base.a *= uOpacity;
    // Texture coordinates count rows from the bottom, images from the top.
    if (uUseTexture)
        base *= texture(uTexture, vec2(vTexCoord.x, 1.0 - vTexCoord.y));
    if (!uLit) {
        fragColor = vec4(base.rgb + uEmissive, base.a);
        return;
    }
    vec3 toEye = normalize(-vViewPosition);
    vec3 n = uHasNormals ? vNormal : cross(dFdx(vViewPosition), dFdy(vViewPosition));
    float len = length(n);
    n = len > 0.0 ? n / len : toEye;
    if (dot(n, toEye) < 0.0)
        n = -n;
    float lambert = max(dot(n, toLight), 0.0);
    vec3 color = uEmissive + base.rgb * (0.2 + 0.8 * lambert);
    // A shininess of zero means a matte surface, as most formats write it.
    if (uShininess > 0.0)
        color += uSpecular * pow(max(dot(n, normalize(toLight + toEye)), 0.0), uShininess);
    fragColor = vec4(color, base.a);
}
)";

GLuint compileShader(GLenum type, const char* body, bool batched, std::string& error)
{
    const char* parts[] = {"#version 330 core\n", batched ? "#define BATCHED\n" : "", body};
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 3, parts, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
        glGetShaderInfoLog(shader, length, nullptr, log.data());
        error = "the OpenGL driver cannot compile the shaders: " + std::string(log.c_str());
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

void ShaderProgram::build(bool batched, std::string& error)
{
    release();
    GLuint vertex = compileShader(GL_VERTEX_SHADER, vertexShaderSource, batched, error);
    if (!vertex)
        return;
    GLuint fragment = compileShader(GL_FRAGMENT_SHADER, fragmentShaderSource, batched, error);
    if (!fragment) {
        glDeleteShader(vertex);
        return;
    }
    program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        error = "the OpenGL driver cannot link the shaders";
        release();
        return;
    }
    auto at = [this](const char* name) { return glGetUniformLocation(program, name); };
    uniforms = {at("uModelView"), at("uProjection"), at("uNormalMatrix"), at("uPointSize"),
                at("uDiffuse"),   at("uOpacity"),    at("uEmissive"),     at("uSpecular"),
                at("uShininess"), at("uLit"),        at("uHasNormals"),   at("uUseVertexColor"),
                at("uUseTexture"), at("uTexture"),   at("uObjects"),      at("uFirstObject")};
}

void ShaderProgram::release()
{
    if (program)
        glDeleteProgram(program);
    program = 0;
}

glm::mat3 normalMatrix(const glm::mat4& modelView)
{
    glm::vec3 a(modelView[0]), b(modelView[1]), c(modelView[2]);
    return glm::mat3(glm::cross(b, c), glm::cross(c, a), glm::cross(a, b));
}

float phongExponent(float shininess)
{
    return shininess > 0.0f && shininess < 1.0f ? shininess * 128.0f : shininess;
}

void useOpaqueState()
{
    glDepthMask(GL_TRUE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glActiveTexture(GL_TEXTURE0);
}

// A driver may finish compiling a program only when it first draws with it
// (a software rasteriser compiles code for the state it draws in), so one
// triangle is drawn now, in the state of the common draw, long before the
// scene's first frame; that frame clears whatever it touched.
void warmUp(const ShaderProgram& program)
{
    const glm::vec3 corners[3] = {{-1.0f, -1.0f, 0.0f}, {-0.999f, -1.0f, 0.0f}, {-1.0f, -0.999f, 0.0f}};
    GLuint vao = 0, buffer = 0;
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &buffer);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
    glEnableVertexAttribArray(PositionAttribute);
    glVertexAttribPointer(PositionAttribute, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(NormalAttribute);
    glVertexAttribPointer(NormalAttribute, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDisable(GL_BLEND);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glUseProgram(program.program);
    const auto& uniforms = program.uniforms;
    glm::mat4 identity(1.0f);
    glUniformMatrix4fv(uniforms.modelView, 1, GL_FALSE, glm::value_ptr(identity));
    glUniformMatrix4fv(uniforms.projection, 1, GL_FALSE, glm::value_ptr(identity));
    glUniform1i(uniforms.lit, 1);
    const GLuint order[3] = {0, 1, 2};
    GLuint indexBuffer = 0;
    glGenBuffers(1, &indexBuffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof order, order, GL_STATIC_DRAW);
    glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_INT, nullptr);
    glDeleteBuffers(1, &indexBuffer);
    glUseProgram(0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDeleteBuffers(1, &buffer);
    glDeleteVertexArrays(1, &vao);
    // Only the compiling is wanted; the pixel is cleared by the next frame.
    glFlush();
}

}  // namespace osg
