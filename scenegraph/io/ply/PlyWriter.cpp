/*
 * Writes a scene as one binary little-endian PLY file in world coordinates. A first pass over the
 * placed geometries gathers the vertices in use, counts the elements and settles which properties
 * the whole file carries, because the header must state all of this before any data. The vertex
 * pass and the two index passes then walk the same list in the same order, so the running vertex
 * offset of each geometry matches where its vertices were written. All bytes go through a block
 * buffer that has to be flushed before the file is closed.
 */
#include "scenegraph/io/ply/PlyFormat.h"

#include "scenegraph/io/Endian.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/PlacedGeometry.h"
#include "scenegraph/io/UsedVertices.h"
#include "scenegraph/io/WriteChecks.h"
#include "scenegraph/io/WriteTarget.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace osg {

namespace {

constexpr size_t blockSize = 4 << 20;


UInt8 toByte(float channel) { return static_cast<UInt8>(std::lround(std::clamp(channel, 0.0f, 1.0f) * 255.0f)); }

// Collects records into large blocks, so the file is written in few calls.
class BlockWriter {
public:
    explicit BlockWriter(OutputFile& out) : _out(out) { _block.reserve(blockSize); }

    // Returns room for size bytes, which the caller must fill completely. The pointer holds only
    // until the next reserve or flush, since either may empty or refill the block. A request
    // larger than a whole block still works: the vector grows for it.
    char* reserve(size_t size)
    {
        if (_block.size() + size > blockSize)
            flush();
        size_t at = _block.size();
        _block.resize(at + size);
        return _block.data() + at;
    }

    // No destructor does this, so the last partial block reaches the file only when the caller
    // flushes.
    void flush()
    {
        _out.write(_block.data(), _block.size());
        _block.clear();
    }

private:
    OutputFile& _out;
    std::vector<char> _block;
};

}  // namespace

void writePly(const NodePtr& root, WriteTarget& target)
{
    // Only vertices that something uses are written: the reader gives back
    // any other vertex as a point. A geometry that uses none is left out.
    std::vector<PlacedGeometry> placed;
    // Runs parallel to placed: entry k of both describes the same geometry.
    std::vector<UsedVertices> used;
    for (PlacedGeometry& p : placeGeometries(root)) {
        UsedVertices vertices(*p.geometry);
        if (vertices.count() == 0)
            continue;
        placed.push_back(std::move(p));
        used.push_back(std::move(vertices));
    }
    UInt64 vertices = 0, faces = 0, edges = 0;
    // Normals need every triangle geometry to have them, so that flag starts true and is narrowed;
    // a single geometry is enough to turn on colours or texture coordinates, and the others are
    // filled in with defaults.
    bool normals = true, colors = false, texCoords = false, anyTriangles = false;
    const TextureImage* texture = nullptr;
    for (size_t k = 0; k < placed.size(); ++k) {
        const PlacedGeometry& p = placed[k];
        const Geometry& g = *p.geometry;
        size_t n = g.getPositions().size();
        vertices += used[k].count();
        if (g.getType() == PrimitiveType::Triangles)
            faces += g.getIndexCount() / 3;
        else if (g.getType() == PrimitiveType::Lines)
            edges += g.getIndexCount() / 2;
        // Lines and points are drawn unlit: their missing normals are written as zeros.
        if (g.getType() == PrimitiveType::Triangles) {
            normals = normals && g.getNormals().size() == n;
            anyTriangles = true;
        }
        colors = colors || g.getColors().size() == n || !Material::isDefaultDiffuse(p.baseColor());
        texCoords = texCoords || g.getTexCoords().size() == n;
        if (!texture && p.material() && !p.material()->diffuseTexture.isEmpty())
            texture = &p.material()->diffuseTexture;
    }
    // Without triangles nothing has narrowed the flag, and a scene of lines and points would get a
    // column of zero normals.
    normals = normals && anyTriangles;
    // Indices are written as 32-bit values counted across the whole file, so the total is limited,
    // not each geometry alone.
    if (vertices >= std::numeric_limits<UInt32>::max())
        throw UnsupportedSceneError("the scene has " + std::to_string(vertices) +
                                    " vertices, more than PLY indices can count");
    std::string textureName;
    // The image is added before the header is built because the header quotes the name that comes
    // back.
    if (texture && texCoords)
        textureName = target.addImage(*texture, target.finalPath().stem().string());
    warnAboutTexturesLeftOut(placed,
                             texCoords ? "PLY names one texture for the whole file"
                                       : "PLY carries a texture only with texture coordinates, and the scene has none",
                             textureName.empty() ? nullptr : texture);

    std::string header = "ply\nformat binary_little_endian 1.0\n";
    if (!textureName.empty())
        header += "comment TextureFile " + textureName + "\n";
    header += "element vertex " + std::to_string(vertices) + "\nproperty float x\nproperty float y\nproperty float z\n";
    if (normals)
        header += "property float nx\nproperty float ny\nproperty float nz\n";
    if (colors)
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n";
    if (texCoords)
        header += "property float s\nproperty float t\n";
    if (faces > 0)
        header += "element face " + std::to_string(faces) + "\nproperty list uchar uint vertex_indices\n";
    if (edges > 0)
        header += "element edge " + std::to_string(edges) + "\nproperty uint vertex1\nproperty uint vertex2\n";
    header += "end_header\n";

    OutputFile out(target.mainPath());
    BlockWriter writer(out);
    std::memcpy(writer.reserve(header.size()), header.data(), header.size());

    // Must equal the bytes stored per vertex below and the properties declared in the header: with
    // everything present, 12 + 12 + 4 + 8 = 36.
    const size_t vertexSize = 12 + (normals ? 12 : 0) + (colors ? 4 : 0) + (texCoords ? 8 : 0);
    for (size_t k = 0; k < placed.size(); ++k) {
        const PlacedGeometry& p = placed[k];
        const Geometry& g = *p.geometry;
        const auto& positions = g.getPositions();
        const auto& ownNormals = g.getNormals();
        const auto& ownColors = g.getColors();
        const auto& ownTexCoords = g.getTexCoords();
        // The inverse transpose keeps normals perpendicular under uneven scaling: with x scaled by
        // 2, the normal (1, 1, 0) becomes (0.5, 1, 0) before it is normalised.
        glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(p.toWorld)));
        glm::vec4 base = p.baseColor();
        ReplacedValues badNormals(p.name, "normal", "zero");
        ReplacedValues badColors(p.name, "vertex colour", "white");
        ReplacedValues badTexCoords(p.name, "texture coordinate", "zero");
        for (size_t w = 0; w < used[k].count(); ++w) {
            UInt32 i = used[k].source(w);
            char* record = writer.reserve(vertexSize);
            glm::vec3 position(p.toWorld * glm::vec4(positions[i], 1.0f));
            if (!isFinite(position))
                throw nonFinitePosition(p.name, i, "PLY");
            for (int c = 0; c < 3; ++c, record += 4)
                storeLittle<float>(record, position[c]);
            if (normals) {
                glm::vec3 normal = ownNormals.size() == positions.size()
                                       ? badNormals(normalMatrix * ownNormals[i], glm::vec3(0.0f))
                                       : glm::vec3(0.0f);
                float length = glm::length(normal);
                // A zero length, or one that overflowed to infinity, cannot be divided by and
                // gives a zero normal.
                normal = length > 0.0f && std::isfinite(length) ? normal / length : glm::vec3(0.0f);
                for (int c = 0; c < 3; ++c, record += 4)
                    storeLittle<float>(record, normal[c]);
            }
            if (colors) {
                glm::vec4 color = badColors(ownColors.size() == positions.size() ? ownColors[i] : base, glm::vec4(1.0f));
                for (int c = 0; c < 4; ++c)
                    *record++ = static_cast<char>(toByte(color[c]));
            }
            if (texCoords) {
                glm::vec2 uv = ownTexCoords.size() == positions.size()
                                   ? badTexCoords(ownTexCoords[i], glm::vec2(0.0f))
                                   : glm::vec2(0.0f);
                // Texture coordinates end the record, so the pointer need not move on.
                storeLittle<float>(record, uv.x);
                storeLittle<float>(record + 4, uv.y);
            }
        }
        badNormals.report();
        badColors.report();
        badTexCoords.report();
    }

    auto writeIndices = [&](PrimitiveType type, size_t corners) {
        UInt32 offset = 0;
        for (size_t k = 0; k < placed.size(); ++k) {
            const Geometry& g = *placed[k].geometry;
            if (g.getType() == type) {
                // Drops an incomplete last primitive, in step with the header's counts: 7 triangle
                // indices give 6, hence 2 faces.
                size_t count = g.getIndexCount() / corners * corners;
                for (size_t i = 0; i < count; i += corners) {
                    // A face is one count byte and three 4-byte indices, 13 bytes; an edge is two
                    // indices without a count.
                    char* record = writer.reserve(corners == 3 ? 13 : 8);
                    if (corners == 3)
                        *record++ = 3;
                    for (size_t c = 0; c < corners; ++c, record += 4) {
                        UInt32 index = g.getIndex(i + c);
                        storeLittle<UInt32>(record, offset + used[k].written(index));
                    }
                }
            }
            // Geometries of another type advance the offset too, as their vertices are in the file
            // all the same.
            offset += static_cast<UInt32>(used[k].count());
        }
    };
    // Faces go before edges because the header declares the elements in that order.
    writeIndices(PrimitiveType::Triangles, 3);
    writeIndices(PrimitiveType::Lines, 2);
    writer.flush();
    out.close();
}

}  // namespace osg
