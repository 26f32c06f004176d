/*
 * Writes a scene as one text OFF mesh in world coordinates. The geometries are first placed and
 * stripped of unused vertices, then a pass over them decides which columns the header announces
 * and how many vertices and faces it counts. The body follows in two passes over the same list,
 * first the vertex lines, then the face lines. Both passes must visit the geometries in the same
 * order, because a face names a vertex by its position in the whole file. Normals, colours and
 * texture coordinates are set for the file as a whole, so a geometry that lacks one gets a filler
 * value.
 */
#include "scenegraph/io/off/OffFormat.h"

#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/ParallelText.h"
#include "scenegraph/io/PlacedGeometry.h"
#include "scenegraph/io/UsedVertices.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/WriteChecks.h"
#include "scenegraph/io/WriteTarget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace osg {

namespace {


// Materials are tracked by pointer, so one shared by several geometries is warned about once. A
// single geometry whose matrix is exactly the identity gives no warning about merging, since
// nothing about its placement is lost.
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
    // Only vertices that something uses are written: the reader gives back
    // any other vertex as a point. A geometry that uses none is left out,
    // and a scene of nothing is written as an OFF file of nothing.
    std::vector<PlacedGeometry> placed;
    // Runs parallel to placed: written[k] belongs to placed[k]. Both are pushed together, after
    // the empty geometries have been skipped.
    std::vector<UsedVertices> written;
    for (PlacedGeometry& p : placeGeometries(root)) {
        UsedVertices vertices(*p.geometry);
        if (vertices.count() == 0)
            continue;
        placed.push_back(std::move(p));
        written.push_back(std::move(vertices));
    }

    // Normals start true and are narrowed, so one triangle geometry without them drops the column
    // for the whole file. Colours and texture coordinates start false and are widened, so one
    // geometry that has them is enough.
    bool normals = true, anyTriangles = false, colors = false, texCoords = false;
    UInt64 vertices = 0, faces = 0;
    for (size_t k = 0; k < placed.size(); ++k) {
        const PlacedGeometry& p = placed[k];
        const Geometry& g = *p.geometry;
        size_t n = g.getPositions().size();
        vertices += written[k].count();
        if (g.getType() == PrimitiveType::Triangles) {
            // The divisions here must match those of the face pass below, or the count in the
            // header would differ from the number of face lines. Seven triangle indices count as
            // two faces in both places.
            faces += g.getIndexCount() / 3;
            normals = normals && g.getNormals().size() == n;
            anyTriangles = true;
        } else if (g.getType() == PrimitiveType::Lines) {
            faces += g.getIndexCount() / 2;
        }
        colors = colors || g.getColors().size() == n || !Material::isDefaultDiffuse(p.baseColor());
        texCoords = texCoords || g.getTexCoords().size() == n;
    }
    // Without triangles the flag would still be true from its start value, and lines and points
    // would get a column of zeros.
    normals = normals && anyTriangles;
    if (vertices >= std::numeric_limits<UInt32>::max())
        throw UnsupportedSceneError("the scene has " + std::to_string(vertices) +
                                    " vertices, more than OFF readers can index");
    warnAboutWhatOffCannotHold(placed);

    // The target is opened after the vertex limit has been checked, so a scene that is refused
    // does not get this far.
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
        // The inverse transpose keeps normals perpendicular under uneven scaling. A scale of 2
        // along x gives a factor of 0.5 for the normal's x.
        const glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(p.toWorld)));
        const glm::vec4 base = p.baseColor();
        const UsedVertices& chosen = written[g];
        ReplacedValues badNormals(p.name, "normal", "zero");
        ReplacedValues badColors(p.name, "vertex colour", "white");
        ReplacedValues badTexCoords(p.name, "texture coordinate", "zero");
        writeRecordsInParallel(out, chosen.count(), [&](size_t record, std::string& text) {
            UInt32 i = chosen.source(record);
            glm::vec3 position(p.toWorld * glm::vec4(positions[i], 1.0f));
            if (!isFinite(position))
                throw nonFinitePosition(p.name, i, "OFF");
            for (int k = 0; k < 3; ++k) {
                appendFloat(text, position[k]);
                text += ' ';
            }
            if (normals) {
                glm::vec3 normal = hasNormals ? badNormals(normalMatrix * ownNormals[i], glm::vec3(0.0f)) : glm::vec3(0.0f);
                float length = glm::length(normal);
                // The matrix can change a normal's length, so it is normalised again. A zero or
                // non-finite length would divide into NaN and becomes the zero vector instead.
                normal = length > 0.0f && std::isfinite(length) ? normal / length : glm::vec3(0.0f);
                for (int k = 0; k < 3; ++k) {
                    appendFloat(text, normal[k]);
                    text += ' ';
                }
            }
            if (colors) {
                glm::vec4 color = badColors(hasColors ? ownColors[i] : base, glm::vec4(1.0f));
                for (int k = 0; k < 4; ++k) {
                    appendFloat(text, std::clamp(color[k], 0.0f, 1.0f));
                    text += ' ';
                }
            }
            if (texCoords) {
                glm::vec2 uv = hasTexCoords ? badTexCoords(ownTexCoords[i], glm::vec2(0.0f)) : glm::vec2(0.0f);
                appendFloat(text, uv.x);
                text += ' ';
                appendFloat(text, uv.y);
                text += ' ';
            }
            // Each value was followed by a space, and the position is always written, so the last
            // character is a space that can become the line end.
            text.back() = '\n';
        });
        badNormals.report();
        badColors.report();
        badTexCoords.report();
    }

    // The number of vertices written by the geometries before this one. If the first wrote 5
    // vertices, the second's vertex 2 becomes index 7.
    UInt64 offset = 0;
    for (size_t g = 0; g < placed.size(); ++g) {
        const Geometry& geometry = *placed[g].geometry;
        const UsedVertices& chosen = written[g];
        // Points have no face lines, so 0 skips them, but their vertices still move the offset on.
        size_t corners = geometry.getType() == PrimitiveType::Triangles ? 3
                         : geometry.getType() == PrimitiveType::Lines   ? 2
                                                                        : 0;
        if (corners > 0) {
            writeRecordsInParallel(out, geometry.getIndexCount() / corners, [&](size_t face, std::string& text) {
                text += corners == 3 ? '3' : '2';
                for (size_t k = 0; k < corners; ++k) {
                    UInt32 index = geometry.getIndex(face * corners + k);
                    text += ' ';
                    appendInteger(text, offset + chosen.written(index));
                }
                text += '\n';
            });
        }
        offset += chosen.count();
    }
    out.close();
}

}  // namespace osg
