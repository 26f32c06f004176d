#include "scenegraph/io/ply/PlyFormat.h"

#include "scenegraph/io/Endian.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/PlacedGeometry.h"
#include "scenegraph/io/WriteTarget.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace osg {

namespace {

constexpr size_t blockSize = 4 << 20;

bool isDefaultColor(const glm::vec4& color) { return glm::all(glm::equal(color, glm::vec4(0.8f, 0.8f, 0.8f, 1.0f))); }

UInt8 toByte(float channel) { return static_cast<UInt8>(std::lround(std::clamp(channel, 0.0f, 1.0f) * 255.0f)); }

// Collects records into large blocks, so the file is written in few calls.
class BlockWriter {
public:
    explicit BlockWriter(OutputFile& out) : _out(out) { _block.reserve(blockSize); }

    char* reserve(size_t size)
    {
        if (_block.size() + size > blockSize)
            flush();
        size_t at = _block.size();
        _block.resize(at + size);
        return _block.data() + at;
    }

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
    std::vector<PlacedGeometry> placed = placeGeometries(root);
    if (placed.empty())
        throw UnsupportedSceneError("the scene holds no geometry");
    UInt64 vertices = 0, faces = 0, edges = 0;
    bool normals = true, colors = false, texCoords = false, anyTriangles = false;
    const TextureImage* texture = nullptr;
    for (const PlacedGeometry& p : placed) {
        const Geometry& g = *p.geometry;
        size_t n = g.getPositions().size();
        vertices += n;
        if (g.getType() == PrimitiveType::Triangles)
            faces += g.getIndexCount() / 3;
        else if (g.getType() == PrimitiveType::Lines)
            edges += g.getIndexCount() / 2;
        // Lines and points are drawn unlit: their missing normals are written as zeros.
        if (g.getType() == PrimitiveType::Triangles) {
            normals = normals && g.getNormals().size() == n;
            anyTriangles = true;
        }
        colors = colors || g.getColors().size() == n || !isDefaultColor(p.baseColor());
        texCoords = texCoords || g.getTexCoords().size() == n;
        if (!texture && p.material() && !p.material()->diffuseTexture.isEmpty())
            texture = &p.material()->diffuseTexture;
    }
    normals = normals && anyTriangles;
    if (vertices >= std::numeric_limits<UInt32>::max())
        throw UnsupportedSceneError("the scene has " + std::to_string(vertices) +
                                    " vertices, more than PLY indices can count");
    std::string textureName;
    if (texture && texCoords)
        textureName = target.addImage(*texture, target.finalPath().stem().string());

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

    const size_t vertexSize = 12 + (normals ? 12 : 0) + (colors ? 4 : 0) + (texCoords ? 8 : 0);
    for (const PlacedGeometry& p : placed) {
        const Geometry& g = *p.geometry;
        const auto& positions = g.getPositions();
        const auto& ownNormals = g.getNormals();
        const auto& ownColors = g.getColors();
        const auto& ownTexCoords = g.getTexCoords();
        glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(p.toWorld)));
        glm::vec4 base = p.baseColor();
        for (size_t i = 0; i < positions.size(); ++i) {
            char* record = writer.reserve(vertexSize);
            glm::vec3 position(p.toWorld * glm::vec4(positions[i], 1.0f));
            for (int k = 0; k < 3; ++k, record += 4)
                storeLittle<float>(record, position[k]);
            if (normals) {
                glm::vec3 normal = ownNormals.size() == positions.size() ? normalMatrix * ownNormals[i] : glm::vec3(0.0f);
                float length = glm::length(normal);
                normal = length > 0.0f && std::isfinite(length) ? normal / length : glm::vec3(0.0f);
                for (int k = 0; k < 3; ++k, record += 4)
                    storeLittle<float>(record, normal[k]);
            }
            if (colors) {
                glm::vec4 color = ownColors.size() == positions.size() ? ownColors[i] : base;
                for (int k = 0; k < 4; ++k)
                    *record++ = static_cast<char>(toByte(color[k]));
            }
            if (texCoords) {
                glm::vec2 uv = ownTexCoords.size() == positions.size() ? ownTexCoords[i] : glm::vec2(0.0f);
                storeLittle<float>(record, uv.x);
                storeLittle<float>(record + 4, uv.y);
            }
        }
    }

    auto writeIndices = [&](PrimitiveType type, size_t corners) {
        UInt32 offset = 0;
        for (const PlacedGeometry& p : placed) {
            const Geometry& g = *p.geometry;
            UInt32 n = static_cast<UInt32>(g.getPositions().size());
            if (g.getType() == type) {
                size_t count = g.getIndexCount() / corners * corners;
                for (size_t i = 0; i < count; i += corners) {
                    char* record = writer.reserve(corners == 3 ? 13 : 8);
                    if (corners == 3)
                        *record++ = 3;
                    for (size_t k = 0; k < corners; ++k, record += 4) {
                        UInt32 index = g.getIndex(i + k);
                        if (index >= n)
                            throw UnsupportedSceneError("a primitive of the scene refers to a vertex it does not have");
                        storeLittle<UInt32>(record, offset + index);
                    }
                }
            }
            offset += n;
        }
    };
    writeIndices(PrimitiveType::Triangles, 3);
    writeIndices(PrimitiveType::Lines, 2);
    writer.flush();
    out.close();
}

}  // namespace osg
