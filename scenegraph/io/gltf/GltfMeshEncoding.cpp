#include "scenegraph/io/gltf/GltfMeshEncoding.h"

#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/gltf/GltfDocument.h"

#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace osg::gltf {

namespace {

int clampedBits(int bits) { return std::clamp(bits, 1, 16); }

glm::vec3 unitNormal(glm::vec3 n)
{
    float length = glm::length(n);
    return length > 0.0f && std::isfinite(length) ? n / length : glm::vec3(0.0f, 0.0f, 1.0f);
}

glm::vec2 gltfTexCoord(glm::vec2 uv)
{
    uv.y = 1.0f - uv.y;
    return std::isfinite(uv.x) && std::isfinite(uv.y) ? uv : glm::vec2(0.0f);
}

template <class T>
void put(std::vector<unsigned char>& bytes, std::size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Every triangle list, in an order the vertex cache and the codecs like.
std::vector<UInt32> orderedIndices(const Geometry& geometry)
{
    std::size_t n = geometry.getIndexCount();
    std::vector<UInt32> indices(n);
    for (std::size_t i = 0; i < n; ++i)
        indices[i] = geometry.getIndex(i);
    if (geometry.getType() == PrimitiveType::Triangles && n >= 3) {
        std::vector<UInt32> optimized(n);
        meshopt_optimizeVertexCache(optimized.data(), indices.data(), n, geometry.getPositions().size());
        indices.swap(optimized);
    }
    return indices;
}

}  // namespace

void growTexCoordRange(const std::vector<glm::vec2>& ours, glm::vec2& low, glm::vec2& high)
{
    for (glm::vec2 uv : ours) {
        uv = gltfTexCoord(uv);
        low = glm::min(low, uv);
        high = glm::max(high, uv);
    }
}

TexCoordRange texCoordRange(glm::vec2 low, glm::vec2 high)
{
    TexCoordRange range;
    // Coordinates inside the texture need no transform.
    if (low.x >= 0.0f && low.y >= 0.0f && high.x <= 1.0f && high.y <= 1.0f)
        return range;
    range.low = low;
    range.high = glm::max(high, low + glm::vec2(1e-6f));
    return range;
}

QuantizedMesh quantizeMesh(const Geometry& geometry, const MeshCompression& options, const TexCoordRange* texCoords)
{
    QuantizedMesh mesh;
    const std::vector<glm::vec3>& positions = geometry.getPositions();
    std::size_t sourceCount = positions.size();
    std::vector<UInt32> indices = orderedIndices(geometry);
    std::vector<unsigned int> remap(sourceCount);
    std::size_t count = 0;
    if (geometry.getType() == PrimitiveType::Triangles) {
        count = meshopt_optimizeVertexFetchRemap(remap.data(), indices.data(), indices.size(), sourceCount);
    } else {
        // meshoptimizer's remap takes only triangles; lines and points get the
        // same first-use order here.
        std::fill(remap.begin(), remap.end(), ~0u);
        for (UInt32 index : indices)
            if (remap[index] == ~0u)
                remap[index] = unsigned(count++);
    }
    mesh.vertexCount = count;
    mesh.indices.resize(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
        mesh.indices[i] = remap[indices[i]];
    // Each new vertex's source, so attributes are gathered in the new order.
    std::vector<UInt32> from(count);
    for (std::size_t i = 0; i < sourceCount; ++i)
        if (remap[i] != ~0u)
            from[remap[i]] = UInt32(i);

    // Positions: one scale for all axes, so the node's dequantizing scale
    // leaves normals alone.
    glm::vec3 low(std::numeric_limits<float>::max()), high(std::numeric_limits<float>::lowest());
    for (UInt32 i : from) {
        low = glm::min(low, positions[i]);
        high = glm::max(high, positions[i]);
    }
    if (count == 0)
        low = high = glm::vec3(0.0f);
    int positionBits = clampedBits(options.positionBits);
    float steps = float((1u << positionBits) - 1);
    float extent = std::max({high.x - low.x, high.y - low.y, high.z - low.z});
    mesh.positionOffset = low;
    mesh.positionScale = extent > 0.0f ? extent / steps : 1.0f;
    {
        EncodedAttribute a;
        a.semantic = "POSITION";
        a.componentType = componentUnsignedShort;
        a.components = 3;
        a.count = count;
        a.stride = 8;
        a.bytes.assign(count * 8, 0);
        a.min.assign(3, std::numeric_limits<double>::max());
        a.max.assign(3, 0.0);
        float inverse = extent > 0.0f ? steps / extent : 0.0f;
        for (std::size_t v = 0; v < count; ++v) {
            glm::vec3 p = positions[from[v]];
            for (int c = 0; c < 3; ++c) {
                float q = std::clamp(std::round((p[c] - low[c]) * inverse), 0.0f, steps);
                put(a.bytes, v * 8 + std::size_t(c) * 2, UInt16(q));
                a.min[size_t(c)] = std::min(a.min[size_t(c)], double(q));
                a.max[size_t(c)] = std::max(a.max[size_t(c)], double(q));
            }
        }
        if (count == 0)
            a.min.assign(3, 0.0);
        mesh.attributes.push_back(std::move(a));
    }
    if (geometry.getNormals().size() == sourceCount) {
        const std::vector<glm::vec3>& normals = geometry.getNormals();
        bool wide = options.normalBits > 8;
        EncodedAttribute a;
        a.semantic = "NORMAL";
        a.componentType = wide ? componentShort : componentByte;
        a.components = 3;
        a.normalized = true;
        a.count = count;
        a.stride = wide ? 8 : 4;
        a.bytes.assign(count * a.stride, 0);
        for (std::size_t v = 0; v < count; ++v) {
            glm::vec3 n = unitNormal(normals[from[v]]);
            for (int c = 0; c < 3; ++c) {
                if (wide)
                    put(a.bytes, v * 8 + std::size_t(c) * 2, Int16(meshopt_quantizeSnorm(n[c], 16)));
                else
                    put(a.bytes, v * 4 + std::size_t(c), Int8(meshopt_quantizeSnorm(n[c], 8)));
            }
        }
        mesh.attributes.push_back(std::move(a));
    }
    if (geometry.getTexCoords().size() == sourceCount) {
        const std::vector<glm::vec2>& uvs = geometry.getTexCoords();
        EncodedAttribute a;
        a.semantic = "TEXCOORD_0";
        a.components = 2;
        a.count = count;
        if (texCoords) {
            // Stored as steps of the range; the texture's transform scales them back.
            int bits = clampedBits(options.texCoordBits);
            float uvSteps = float((1u << bits) - 1);
            glm::vec2 size = texCoords->high - texCoords->low;
            a.componentType = componentUnsignedShort;
            a.normalized = true;
            a.stride = 4;
            a.bytes.assign(count * 4, 0);
            for (std::size_t v = 0; v < count; ++v) {
                glm::vec2 uv = (gltfTexCoord(uvs[from[v]]) - texCoords->low) / size;
                for (int c = 0; c < 2; ++c) {
                    float q = std::clamp(std::round(uv[c] * uvSteps), 0.0f, uvSteps);
                    // Full 16-bit range so the plain normalised value is q / steps.
                    put(a.bytes, v * 4 + std::size_t(c) * 2,
                        UInt16(std::lround(double(q) * 65535.0 / double(uvSteps))));
                }
            }
        } else {
            a.componentType = componentFloat;
            a.stride = 8;
            a.bytes.assign(count * 8, 0);
            for (std::size_t v = 0; v < count; ++v) {
                glm::vec2 uv = gltfTexCoord(uvs[from[v]]);
                put(a.bytes, v * 8, uv.x);
                put(a.bytes, v * 8 + 4, uv.y);
            }
        }
        mesh.attributes.push_back(std::move(a));
    }
    if (geometry.getColors().size() == sourceCount) {
        const std::vector<glm::vec4>& colors = geometry.getColors();
        bool wide = options.colorBits > 8;
        EncodedAttribute a;
        a.semantic = "COLOR_0";
        a.componentType = wide ? componentUnsignedShort : componentUnsignedByte;
        a.components = 4;
        a.normalized = true;
        a.count = count;
        a.stride = wide ? 8 : 4;
        a.bytes.assign(count * a.stride, 0);
        for (std::size_t v = 0; v < count; ++v) {
            glm::vec4 color = colors[from[v]];
            for (int c = 0; c < 4; ++c) {
                float x = std::isnan(color[c]) ? 0.0f : std::clamp(color[c], 0.0f, 1.0f);
                if (wide)
                    put(a.bytes, v * 8 + std::size_t(c) * 2, UInt16(meshopt_quantizeUnorm(x, 16)));
                else
                    put(a.bytes, v * 4 + std::size_t(c), UInt8(meshopt_quantizeUnorm(x, 8)));
            }
        }
        mesh.attributes.push_back(std::move(a));
    }
    return mesh;
}

DracoEncoded encodeDraco(const Geometry& geometry, const MeshCompression& options)
{
    const std::vector<glm::vec3>& positions = geometry.getPositions();
    std::size_t count = positions.size();
    draco::Mesh mesh;
    mesh.set_num_points(UInt32(count));
    DracoEncoded out;
    auto add = [&](draco::GeometryAttribute::Type type, const char* semantic, int components, const float* values) {
        draco::GeometryAttribute attribute;
        attribute.Init(type, nullptr, std::uint8_t(components), draco::DT_FLOAT32, false,
                       std::int64_t(sizeof(float)) * components, 0);
        int id = mesh.AddAttribute(attribute, true, UInt32(count));
        draco::PointAttribute* stored = mesh.attribute(id);
        for (std::size_t i = 0; i < count; ++i)
            stored->SetAttributeValue(draco::AttributeValueIndex(UInt32(i)), values + i * std::size_t(components));
        out.attributes.emplace_back(semantic, int(stored->unique_id()));
    };
    add(draco::GeometryAttribute::POSITION, "POSITION", 3, reinterpret_cast<const float*>(positions.data()));
    if (geometry.getNormals().size() == count) {
        std::vector<glm::vec3> normals(count);
        for (std::size_t i = 0; i < count; ++i)
            normals[i] = unitNormal(geometry.getNormals()[i]);
        add(draco::GeometryAttribute::NORMAL, "NORMAL", 3, reinterpret_cast<const float*>(normals.data()));
    }
    if (geometry.getTexCoords().size() == count) {
        std::vector<glm::vec2> uvs(count);
        for (std::size_t i = 0; i < count; ++i)
            uvs[i] = gltfTexCoord(geometry.getTexCoords()[i]);
        add(draco::GeometryAttribute::TEX_COORD, "TEXCOORD_0", 2, reinterpret_cast<const float*>(uvs.data()));
    }
    if (geometry.getColors().size() == count) {
        std::vector<glm::vec4> colors(count);
        for (std::size_t i = 0; i < count; ++i)
            for (int c = 0; c < 4; ++c) {
                float x = geometry.getColors()[i][c];
                colors[i][c] = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
            }
        add(draco::GeometryAttribute::COLOR, "COLOR_0", 4, reinterpret_cast<const float*>(colors.data()));
    }
    std::size_t corners = geometry.getIndexCount();
    mesh.SetNumFaces(corners / 3);
    for (std::size_t f = 0; f < corners / 3; ++f)
        mesh.SetFace(draco::FaceIndex(UInt32(f)),
                     {draco::PointIndex(geometry.getIndex(3 * f)), draco::PointIndex(geometry.getIndex(3 * f + 1)),
                      draco::PointIndex(geometry.getIndex(3 * f + 2))});
    draco::Encoder encoder;
    encoder.SetTrackEncodedProperties(true);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, clampedBits(options.positionBits));
    encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, clampedBits(options.normalBits));
    encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, clampedBits(options.texCoordBits));
    encoder.SetAttributeQuantization(draco::GeometryAttribute::COLOR, clampedBits(options.colorBits));
    draco::EncoderBuffer buffer;
    draco::Status status = encoder.EncodeMeshToBuffer(mesh, &buffer);
    if (!status.ok())
        throw UnsupportedSceneError("a mesh cannot be compressed by Draco (" + status.error_msg_string() + ")");
    out.bytes.assign(reinterpret_cast<const unsigned char*>(buffer.data()),
                     reinterpret_cast<const unsigned char*>(buffer.data()) + buffer.size());
    out.pointCount = encoder.num_encoded_points();
    out.faceCount = encoder.num_encoded_faces();
    out.low = glm::vec3(std::numeric_limits<float>::max());
    out.high = glm::vec3(std::numeric_limits<float>::lowest());
    for (const glm::vec3& p : positions) {
        out.low = glm::min(out.low, p);
        out.high = glm::max(out.high, p);
    }
    return out;
}

}  // namespace osg::gltf
