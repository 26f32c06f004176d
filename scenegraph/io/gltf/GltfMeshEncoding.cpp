#include "scenegraph/io/gltf/GltfMeshEncoding.h"

#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/SpaceFillingCurve.h"
#include "scenegraph/io/gltf/GltfDocument.h"

#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

namespace osg::gltf {

namespace {

// Meshes of fewer vertices are encoded on the calling thread: starting
// threads would cost more than it saves, and a scene of a hundred thousand
// small meshes would pay for it each time.
constexpr std::size_t parallelVertices = std::size_t(1) << 15;
// Large meshes find their vertex cache order in pieces of at least this many
// triangles, one thread each; the seams between pieces cost a fraction of a
// percent of the compressed size.
constexpr std::size_t cachePieceTriangles = std::size_t(1) << 16;

int clampedBits(int bits) { return std::clamp(bits, 1, 16); }

glm::vec3 unitNormal(glm::vec3 n)
{
    float length = glm::length(n);
    return length > 0.0f && std::isfinite(length) ? n / length : glm::vec3(0.0f, 0.0f, 1.0f);
}

template <class T>
void put(std::vector<unsigned char>& bytes, std::size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Orders one compact piece of triangles in the strip-like order that the
// index codec compresses best, at little cost to the vertex cache. The piece
// is renumbered first, so the optimizer's tables have the size of the piece,
// not of the whole mesh. out may be in.
void optimizePiece(UInt32* out, const UInt32* in, std::size_t n)
{
    // A compact piece uses a narrow band of the mesh's vertex numbers.
    auto [lowest, highest] = std::minmax_element(in, in + n);
    UInt32 first = *lowest;
    std::vector<UInt32> local(std::size_t(*highest - first) + 1, ~0u), vertices, indices(n), ordered(n);
    for (std::size_t i = 0; i < n; ++i) {
        UInt32& id = local[in[i] - first];
        if (id == ~0u) {
            id = UInt32(vertices.size());
            vertices.push_back(in[i]);
        }
        indices[i] = id;
    }
    meshopt_optimizeVertexCacheStrip(ordered.data(), indices.data(), n, vertices.size());
    for (std::size_t i = 0; i < n; ++i)
        out[i] = vertices[ordered[i]];
}

// Whether consecutive triangles lie near each other, a few edges apart on
// average: then runs of the list are compact patches already, and the order
// they came in (rows of a grid, a scanner's sweeps) is better kept than
// replaced. An even sample of the triangles tells.
bool coherentOrder(const UInt32* indices, std::size_t triangles, const std::vector<glm::vec3>& positions)
{
    constexpr std::size_t samples = 1 << 16;
    std::size_t stride = std::max<std::size_t>(1, triangles / samples);
    double steps = 0.0, edges = 0.0;
    // Each sample at a scattered place in its stretch, so that no period of
    // the list (pairs of a quad, fans) lines up with the samples.
    UInt32 scatter = 12345;
    for (std::size_t base = 0; base + 1 < triangles; base += stride) {
        scatter = scatter * 1664525u + 1013904223u;
        std::size_t t = std::min(triangles - 1, base + 1 + (scatter >> 8) % stride);
        const glm::vec3& corner = positions[indices[3 * t]];
        steps += double(glm::distance(corner, positions[indices[3 * t - 3]]));
        edges += double(glm::distance(corner, positions[indices[3 * t + 1]]));
    }
    return steps <= 8.0 * edges;
}

// The triangles along a Z-order curve through their centres, so that runs of
// the result are compact patches.
void spatialOrder(UInt32* out, const UInt32* in, std::size_t triangles, const std::vector<glm::vec3>& positions,
                  unsigned threads)
{
    glm::vec3 low(std::numeric_limits<float>::max()), high(std::numeric_limits<float>::lowest());
    for (const glm::vec3& p : positions) {
        low = glm::min(low, p);
        high = glm::max(high, p);
    }
    float extent = std::max({high.x - low.x, high.y - low.y, high.z - low.z});
    float scale = extent > 0.0f ? 1023.0f / (3.0f * extent) : 0.0f;
    std::vector<UInt64> keys;
    resizeLarge(keys, triangles);
    std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(threads, triangles / 4096));
    parallelFor(blocks, threads, [&](std::size_t b) {
        for (std::size_t t = triangles * b / blocks, end = triangles * (b + 1) / blocks; t < end; ++t) {
            glm::vec3 sum = positions[in[3 * t]] + positions[in[3 * t + 1]] + positions[in[3 * t + 2]];
            glm::vec3 cell = glm::clamp((sum - 3.0f * low) * scale, glm::vec3(0.0f), glm::vec3(1023.0f));
            UInt32 code = spreadBits(UInt32(cell.x)) | spreadBits(UInt32(cell.y)) << 1 | spreadBits(UInt32(cell.z)) << 2;
            keys[t] = UInt64(code) << 32 | t;
        }
    });
    sortByCurve(keys, threads);
    parallelFor(blocks, threads, [&](std::size_t b) {
        for (std::size_t t = triangles * b / blocks, end = triangles * (b + 1) / blocks; t < end; ++t)
            std::memcpy(out + 3 * t, in + 3 * (keys[t] & 0xFFFFFFFFu), 3 * sizeof(UInt32));
    });
}

// Every index list, triangles in an order the codecs and the vertex cache like.
std::vector<UInt32> orderedIndices(const Geometry& geometry, unsigned threads)
{
    std::size_t n = geometry.getIndexCount();
    std::vector<UInt32> indices(n);
    for (std::size_t i = 0; i < n; ++i)
        indices[i] = geometry.getIndex(i);
    if (geometry.getType() != PrimitiveType::Triangles || n < 3)
        return indices;
    const std::vector<glm::vec3>& positions = geometry.getPositions();
    std::size_t triangles = n / 3;
    std::size_t pieces = std::min<std::size_t>(std::size_t(threads) * 2, triangles / cachePieceTriangles);
    std::vector<UInt32> ordered(n);
    if (pieces <= 1) {
        meshopt_optimizeVertexCacheStrip(ordered.data(), indices.data(), n, positions.size());
        return ordered;
    }
    // Pieces of a space-filling order are compact patches too, when the
    // source's own order is scattered.
    bool coherent = coherentOrder(indices.data(), triangles, positions);
    if (!coherent)
        spatialOrder(ordered.data(), indices.data(), triangles, positions, threads);
    const UInt32* source = coherent ? indices.data() : ordered.data();
    parallelFor(pieces, threads, [&](std::size_t p) {
        std::size_t first = triangles * p / pieces * 3, last = triangles * (p + 1) / pieces * 3;
        optimizePiece(indices.data() + first, source + first, last - first);
    });
    return indices;
}

std::vector<unsigned char> encodeVertices(const std::vector<unsigned char>& bytes, std::size_t count,
                                          std::size_t stride)
{
    std::vector<unsigned char> encoded(meshopt_encodeVertexBufferBound(count, stride));
    encoded.resize(meshopt_encodeVertexBuffer(encoded.data(), encoded.size(), bytes.data(), count, stride));
    return encoded;
}

// Gives a vertex stream its meshopt encoding and keeps the bytes as they are
// where they are wanted.
void finish(EncodedStream& stream, std::vector<unsigned char> bytes, bool compress, bool keepPlain)
{
    if (compress)
        stream.compressed = encodeVertices(bytes, stream.count, stream.stride);
    if (keepPlain || !compress)
        stream.bytes = std::move(bytes);
}

// Normalised unsigned integers of bits significant bits, spread over the
// full range of their storage so that the plain normalised value holds.
template <class Stored>
Stored unorm(float x, int bits)
{
    constexpr double full = double(std::numeric_limits<Stored>::max());
    double steps = double((1u << bits) - 1);
    return Stored(std::lround(double(meshopt_quantizeUnorm(x, bits)) * full / steps));
}

// EXT_meshopt_compression's index streams are the codecs' second version;
// the library still writes the first unless told.
void useIndexCodecVersion()
{
    static std::once_flag once;
    std::call_once(once, [] { meshopt_encodeIndexVersion(1); });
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

glm::vec2 gltfTexCoord(glm::vec2 uv)
{
    uv.y = 1.0f - uv.y;
    return isFinite(uv) ? uv : glm::vec2(0.0f);
}

std::optional<TexCoordSteps> texCoordSteps(glm::vec2 low, glm::vec2 high, int bits)
{
    if (!(low.x <= high.x && low.y <= high.y))
        return std::nullopt;  // no coordinates
    glm::vec2 size = high - low;
    if (!isFinite(size))
        return std::nullopt;
    TexCoordSteps steps;
    steps.low = low;
    // A range of one value still needs a scale the transform can divide by.
    for (int c = 0; c < 2; ++c)
        steps.high[c] = std::max(high[c], low[c] + std::max(1e-6f, std::abs(low[c]) * 1e-6f));
    steps.bits = clampedBits(bits);
    return steps;
}

QuantizedMesh quantizeMesh(const Geometry& geometry, const MeshCompression& options, const TexCoordSteps* texCoords,
                           bool keepPlain)
{
    QuantizedMesh mesh;
    const std::vector<glm::vec3>& positions = geometry.getPositions();
    std::size_t sourceCount = positions.size();
    unsigned threads = sourceCount >= parallelVertices ? workerCount() : 1;
    bool compress = options.method == MeshCompression::Method::meshopt;
    bool triangles = geometry.getType() == PrimitiveType::Triangles;
    if (compress)
        useIndexCodecVersion();
    std::vector<UInt32> indices = orderedIndices(geometry, threads);
    std::vector<unsigned int> remap(sourceCount);
    std::size_t count = 0;
    if (triangles) {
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
    for (UInt32& index : indices)
        index = remap[index];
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
    float inverse = extent > 0.0f ? steps / extent : 0.0f;
    mesh.positionOffset = low;
    mesh.positionScale = extent > 0.0f ? extent / steps : 1.0f;
    auto quantizePosition = [&](float x, int c) { return std::clamp(std::round((x - low[c]) * inverse), 0.0f, steps); };

    // Every stream is encoded on its own, side by side on large meshes.
    std::vector<std::function<void()>> jobs;
    mesh.attributes.reserve(4);
    auto stream = [&](const char* semantic, int componentType, int components, bool normalized, std::size_t stride) {
        EncodedStream& s = mesh.attributes.emplace_back();
        s.semantic = semantic;
        s.componentType = componentType;
        s.components = components;
        s.normalized = normalized;
        s.count = count;
        s.stride = stride;
        return mesh.attributes.size() - 1;
    };
    {
        std::size_t at = stream("POSITION", componentUnsignedShort, 3, false, 8);
        EncodedStream& a = mesh.attributes[at];
        // The smallest corner maps to 0 and the largest to its steps.
        a.min.assign(3, 0.0);
        a.max.assign(3, 0.0);
        for (int c = 0; c < 3; ++c)
            a.max[std::size_t(c)] = double(quantizePosition(high[c], c));
        jobs.emplace_back([&, at] {
            std::vector<unsigned char> bytes(count * 8, 0);
            for (std::size_t v = 0; v < count; ++v) {
                glm::vec3 p = positions[from[v]];
                for (int c = 0; c < 3; ++c)
                    put(bytes, v * 8 + std::size_t(c) * 2, UInt16(quantizePosition(p[c], c)));
            }
            finish(mesh.attributes[at], std::move(bytes), compress, keepPlain);
        });
    }
    if (geometry.getNormals().size() == sourceCount) {
        // Octahedral: two components carry the direction, which compresses
        // far better than three; the filter turns them back into x, y and z.
        bool wide = options.normalBits > 8;
        std::size_t stride = wide ? 8 : 4;
        int bits = std::clamp(options.normalBits, 4, wide ? 16 : 8);
        std::size_t at = stream("NORMAL", wide ? componentShort : componentByte, 3, true, stride);
        jobs.emplace_back([&, at, stride, bits] {
            const std::vector<glm::vec3>& normals = geometry.getNormals();
            std::vector<float> unit(count * 4, 0.0f);
            for (std::size_t v = 0; v < count; ++v) {
                glm::vec3 n = unitNormal(normals[from[v]]);
                std::memcpy(&unit[v * 4], &n, sizeof n);
            }
            EncodedStream& a = mesh.attributes[at];
            std::vector<unsigned char> filtered(count * stride);
            meshopt_encodeFilterOct(filtered.data(), count, stride, bits, unit.data());
            if (compress) {
                a.compressed = encodeVertices(filtered, count, stride);
                a.filter = "OCTAHEDRAL";
            }
            if (keepPlain || !compress) {
                a.bytes = std::move(filtered);
                meshopt_decodeFilterOct(a.bytes.data(), count, stride);
            }
        });
    }
    if (geometry.getTexCoords().size() == sourceCount) {
        const std::vector<glm::vec2>& uvs = geometry.getTexCoords();
        bool unit = !texCoords && std::all_of(uvs.begin(), uvs.end(), [](glm::vec2 uv) {
            return uv.x >= 0.0f && uv.x <= 1.0f && uv.y >= 0.0f && uv.y <= 1.0f;
        });
        if (texCoords || unit) {
            std::size_t at = stream("TEXCOORD_0", componentUnsignedShort, 2, true, 4);
            int bits = texCoords ? texCoords->bits : clampedBits(options.texCoordBits);
            jobs.emplace_back([&, at, bits, unit] {
                std::vector<unsigned char> bytes(count * 4, 0);
                for (std::size_t v = 0; v < count; ++v) {
                    glm::vec2 uv = gltfTexCoord(uvs[from[v]]);
                    for (int c = 0; c < 2; ++c) {
                        // Whole steps of the range, which the texture's
                        // transform scales back, or the plain normalised value.
                        UInt16 stored = unit ? unorm<UInt16>(uv[c], bits)
                                             : UInt16(meshopt_quantizeUnorm((uv[c] - texCoords->low[c]) /
                                                                                (texCoords->high[c] - texCoords->low[c]),
                                                                            bits));
                        put(bytes, v * 4 + std::size_t(c) * 2, stored);
                    }
                }
                finish(mesh.attributes[at], std::move(bytes), compress, keepPlain);
            });
        } else {
            // Without a texture transform to scale them back, coordinates
            // beyond [0, 1] keep their floats.
            std::size_t at = stream("TEXCOORD_0", componentFloat, 2, false, 8);
            jobs.emplace_back([&, at] {
                std::vector<unsigned char> bytes(count * 8, 0);
                for (std::size_t v = 0; v < count; ++v) {
                    glm::vec2 uv = gltfTexCoord(uvs[from[v]]);
                    std::memcpy(bytes.data() + v * 8, &uv, 8);
                }
                finish(mesh.attributes[at], std::move(bytes), compress, keepPlain);
            });
        }
    }
    if (geometry.getColors().size() == sourceCount) {
        bool wide = options.colorBits > 8;
        int bits = clampedBits(options.colorBits);
        std::size_t at = stream("COLOR_0", wide ? componentUnsignedShort : componentUnsignedByte, 4, true, wide ? 8 : 4);
        jobs.emplace_back([&, at, wide, bits] {
            const std::vector<glm::vec4>& colors = geometry.getColors();
            std::vector<unsigned char> bytes(count * (wide ? 8 : 4), 0);
            for (std::size_t v = 0; v < count; ++v) {
                glm::vec4 color = colors[from[v]];
                for (int c = 0; c < 4; ++c) {
                    float x = std::isnan(color[c]) ? 0.0f : std::clamp(color[c], 0.0f, 1.0f);
                    if (wide)
                        put(bytes, v * 8 + std::size_t(c) * 2, unorm<UInt16>(x, bits));
                    else
                        put(bytes, v * 4 + std::size_t(c), unorm<UInt8>(x, bits));
                }
            }
            finish(mesh.attributes[at], std::move(bytes), compress, keepPlain);
        });
    }
    // Indices are written even for plain lists: the vertices were reordered.
    jobs.emplace_back([&] {
        EncodedStream& s = mesh.indices;
        bool wideIndices = count >= 65535;  // 65535 is 16-bit's restart value
        s.componentType = wideIndices ? componentUnsignedInt : componentUnsignedShort;
        s.components = 1;
        s.count = indices.size();
        s.stride = wideIndices ? 4 : 2;
        std::size_t n = indices.size();
        if (compress) {
            s.mode = triangles ? "TRIANGLES" : "INDICES";
            s.compressed.resize(triangles ? meshopt_encodeIndexBufferBound(n, count)
                                          : meshopt_encodeIndexSequenceBound(n, count));
            s.compressed.resize(triangles ? meshopt_encodeIndexBuffer(s.compressed.data(), s.compressed.size(),
                                                                      indices.data(), n)
                                          : meshopt_encodeIndexSequence(s.compressed.data(), s.compressed.size(),
                                                                        indices.data(), n));
        }
        if (keepPlain || !compress) {
            s.bytes.resize(n * s.stride);
            if (wideIndices) {
                std::memcpy(s.bytes.data(), indices.data(), n * 4);
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    put(s.bytes, i * 2, UInt16(indices[i]));
            }
        }
    });
    parallelFor(jobs.size(), threads, [&](std::size_t i) { jobs[i](); });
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
