#include "scenegraph/io/off/OffFormat.h"

#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/ParallelText.h"
#include "scenegraph/io/PlacedGeometry.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/WriteTarget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace osg {

namespace {

bool isDefaultColor(const glm::vec4& color) { return glm::all(glm::equal(color, glm::vec4(0.8f, 0.8f, 0.8f, 1.0f))); }

// The vertices of one geometry that go into the file: those its primitives
// use, so that no vertex comes back as a point of its own.
struct WrittenVertices {
    std::vector<UInt32> order;  // file vertex to geometry vertex; empty when all are used in order
    std::vector<UInt32> remap;  // geometry vertex to file vertex, when order is not empty
    size_t count = 0;
};

WrittenVertices chooseVertices(const Geometry& geometry)
{
    WrittenVertices written;
    size_t n = geometry.getPositions().size();
    const std::vector<UInt32>& indices = geometry.getIndices();
    if (indices.empty()) {
        written.count = n;
        return written;
    }
    constexpr UInt32 unused = std::numeric_limits<UInt32>::max();
    std::vector<UInt32> remap(n, unused);
    for (UInt32 index : indices) {
        if (index >= n)
            throw UnsupportedSceneError("a primitive of the scene refers to a vertex it does not have");
        remap[index] = 0;
    }
    if (std::find(remap.begin(), remap.end(), unused) == remap.end()) {
        written.count = n;
        return written;
    }
    for (size_t i = 0; i < n; ++i)
        if (remap[i] != unused) {
            remap[i] = static_cast<UInt32>(written.order.size());
            written.order.push_back(static_cast<UInt32>(i));
        }
    written.remap = std::move(remap);
    written.count = written.order.size();
    return written;
}

void warnAboutWhatOffCannotHold(const std::vector<PlacedGeometry>& placed)
{
    std::set<const Material*> seen;
    bool moved = placed.size() > 1;
    for (const PlacedGeometry& p : placed) {
        moved = moved || p.toWorld != glm::mat4(1.0f);
        const Material* material = p.material();
        if (!material || !seen.insert(material).second)
            continue;
        std::string name = material->name.empty() ? "a material" : "material \"" + material->name + "\"";
        if (!material->diffuseTexture.isEmpty())
            addWarning("OFF cannot hold textures: the texture of " + name + " was left out");
        bool moreThanColour = material->ambient != glm::vec3(0.0f) || material->specular != glm::vec3(0.0f) ||
                              material->emissive != glm::vec3(0.0f) || material->shininess > 0.0f;
        if (moreThanColour)
            addWarning("OFF has no materials: only the colour of " + name + " was kept, as vertex colours");
    }
    if (moved)
        addWarning("OFF has no node hierarchy: the scene's " + std::to_string(placed.size()) +
                   " geometries were merged into one mesh in world coordinates");
}

}  // namespace

void writeOff(const NodePtr& root, WriteTarget& target)
{
    std::vector<PlacedGeometry> placed = placeGeometries(root);
    if (placed.empty())
        throw UnsupportedSceneError("the scene holds no geometry");

    bool normals = true, anyTriangles = false, colors = false, texCoords = false;
    std::vector<WrittenVertices> written;
    written.reserve(placed.size());
    UInt64 vertices = 0, faces = 0;
    for (const PlacedGeometry& p : placed) {
        const Geometry& g = *p.geometry;
        size_t n = g.getPositions().size();
        written.push_back(chooseVertices(g));
        vertices += written.back().count;
        if (g.getType() == PrimitiveType::Triangles) {
            faces += g.getIndexCount() / 3;
            normals = normals && g.getNormals().size() == n;
            anyTriangles = true;
        } else if (g.getType() == PrimitiveType::Lines) {
            faces += g.getIndexCount() / 2;
        }
        colors = colors || g.getColors().size() == n || !isDefaultColor(p.baseColor());
        texCoords = texCoords || g.getTexCoords().size() == n;
    }
    normals = normals && anyTriangles;
    if (vertices >= std::numeric_limits<UInt32>::max())
        throw UnsupportedSceneError("the scene has " + std::to_string(vertices) +
                                    " vertices, more than OFF readers can index");
    warnAboutWhatOffCannotHold(placed);

    OutputFile out(target.mainPath());
    std::string header = std::string(texCoords ? "ST" : "") + (colors ? "C" : "") + (normals ? "N" : "") + "OFF\n" +
                         std::to_string(vertices) + " " + std::to_string(faces) + " 0\n";
    out.write(header);

    for (size_t g = 0; g < placed.size(); ++g) {
        const PlacedGeometry& p = placed[g];
        const Geometry& geometry = *p.geometry;
        const auto& positions = geometry.getPositions();
        const auto& ownNormals = geometry.getNormals();
        const auto& ownColors = geometry.getColors();
        const auto& ownTexCoords = geometry.getTexCoords();
        const bool hasNormals = ownNormals.size() == positions.size();
        const bool hasColors = ownColors.size() == positions.size();
        const bool hasTexCoords = ownTexCoords.size() == positions.size();
        const glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(p.toWorld)));
        const glm::vec4 base = p.baseColor();
        const WrittenVertices& chosen = written[g];
        writeRecordsInParallel(out, chosen.count, [&](size_t record, std::string& text) {
            size_t i = chosen.order.empty() ? record : chosen.order[record];
            glm::vec3 position(p.toWorld * glm::vec4(positions[i], 1.0f));
            if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
                throw UnsupportedSceneError("a vertex of the scene has a coordinate that is not a finite number");
            for (int k = 0; k < 3; ++k) {
                appendFloat(text, position[k]);
                text += ' ';
            }
            if (normals) {
                glm::vec3 normal = hasNormals ? normalMatrix * ownNormals[i] : glm::vec3(0.0f);
                float length = glm::length(normal);
                normal = length > 0.0f && std::isfinite(length) ? normal / length : glm::vec3(0.0f);
                for (int k = 0; k < 3; ++k) {
                    appendFloat(text, normal[k]);
                    text += ' ';
                }
            }
            if (colors) {
                glm::vec4 color = hasColors ? ownColors[i] : base;
                for (int k = 0; k < 4; ++k) {
                    // NaN fails both comparisons and becomes 0.
                    float channel = color[k] >= 0.0f ? std::min(color[k], 1.0f) : 0.0f;
                    appendFloat(text, channel);
                    text += ' ';
                }
            }
            if (texCoords) {
                glm::vec2 uv = hasTexCoords ? ownTexCoords[i] : glm::vec2(0.0f);
                appendFloat(text, uv.x);
                text += ' ';
                appendFloat(text, uv.y);
                text += ' ';
            }
            text.back() = '\n';
        });
    }

    UInt64 offset = 0;
    for (size_t g = 0; g < placed.size(); ++g) {
        const Geometry& geometry = *placed[g].geometry;
        const WrittenVertices& chosen = written[g];
        size_t corners = geometry.getType() == PrimitiveType::Triangles ? 3
                         : geometry.getType() == PrimitiveType::Lines   ? 2
                                                                        : 0;
        if (corners > 0) {
            writeRecordsInParallel(out, geometry.getIndexCount() / corners, [&](size_t face, std::string& text) {
                text += corners == 3 ? '3' : '2';
                for (size_t k = 0; k < corners; ++k) {
                    UInt32 index = geometry.getIndex(face * corners + k);
                    text += ' ';
                    appendInteger(text, offset + (chosen.remap.empty() ? index : chosen.remap[index]));
                }
                text += '\n';
            });
        }
        offset += chosen.count;
    }
    out.close();
}

}  // namespace osg
