#include "scenegraph/core/SceneStatistics.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Traversal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace osg {

namespace {

// Geometries this large are measured on every core; smaller ones do not pay for threads.
constexpr size_t parallelFrom = size_t(1) << 18;
constexpr size_t block = size_t(1) << 16;

size_t blocksOf(size_t count) { return (count + block - 1) / block; }

// Which vertices no primitive uses (1 for those): files that share one
// vertex pool between meshes leave vertices a mesh never draws, and those
// must not widen its bounds. Empty when every vertex is used.
std::vector<UInt8> unusedVertices(const Geometry& geometry)
{
    const auto& indices = geometry.getIndices();
    size_t vertexCount = geometry.getPositions().size();
    if (indices.empty())
        return {};
    std::vector<UInt8> unused;
    resizeLarge(unused, vertexCount);
    std::fill(unused.begin(), unused.end(), UInt8(1));
    // Threads may mark one vertex at once; each only ever stores a 0.
    unsigned threads = indices.size() >= parallelFrom ? workerCount() : 1;
    parallelFor(blocksOf(indices.size()), threads, [&](size_t b) {
        for (size_t i = b * block, end = std::min(indices.size(), i + block); i < end; ++i)
            if (indices[i] < vertexCount)
                std::atomic_ref<UInt8>(unused[indices[i]]).store(0, std::memory_order_relaxed);
    });
    if (std::find(unused.begin(), unused.end(), UInt8(1)) == unused.end())
        return {};
    return unused;
}

// Minima and maxima do not depend on the order they are taken in: block by
// block on every core gives the bounds a single pass would.
void extendByGeometry(BoxVolume& bounds, const Geometry& geometry, const std::vector<UInt8>& unused,
                      const glm::mat4& toWorld)
{
    const auto& positions = geometry.getPositions();
    const bool identity = toWorld == glm::mat4(1.0f);
    std::vector<BoxVolume> boxes(blocksOf(positions.size()));
    unsigned threads = positions.size() >= parallelFrom ? workerCount() : 1;
    parallelFor(boxes.size(), threads, [&](size_t b) {
        BoxVolume& box = boxes[b];
        for (size_t i = b * block, end = std::min(positions.size(), i + block); i < end; ++i) {
            if (!unused.empty() && unused[i])
                continue;
            glm::vec3 p = identity ? positions[i] : glm::vec3(toWorld * glm::vec4(positions[i], 1.0f));
            if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
                box.extendBy(p);
        }
    });
    for (const BoxVolume& box : boxes)
        bounds.extendBy(box);
}

}  // namespace

SceneStatistics computeSceneStatistics(const NodePtr& root)
{
    SceneStatistics stats;
    std::unordered_map<const Geometry*, std::vector<UInt8>> geometries;  // with their unused vertices
    std::unordered_set<const Material*> materials;
    std::set<std::string> texturePaths;
    // Formats that embed images may give each material its own copy of one.
    std::set<std::string_view> embeddedTextures;

    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        ++stats.nodes;
        GeometryPtr geometryPtr = GeometryPtr::dcast(node->getCore());
        if (geometryPtr.isNull())
            return;
        const Geometry& geometry = *geometryPtr;
        auto [entry, isNew] = geometries.try_emplace(&geometry);
        if (isNew)
            entry->second = unusedVertices(geometry);
        extendByGeometry(stats.bounds, geometry, entry->second, toWorld);
        if (!isNew)
            return;
        ++stats.meshes;
        stats.vertices += geometry.getPositions().size();
        switch (geometry.getType()) {
        case PrimitiveType::Triangles: stats.triangles += geometry.getPrimitiveCount(); break;
        case PrimitiveType::Lines: stats.lines += geometry.getPrimitiveCount(); break;
        case PrimitiveType::Points: stats.points += geometry.getPrimitiveCount(); break;
        }
        MaterialPtr material = geometry.getMaterial();
        if (material.isNull() || !materials.insert(material.getCPtr()).second)
            return;
        const TextureImage& texture = material->diffuseTexture;
        if (texture.isEmbedded())
            embeddedTextures.insert(std::string_view(reinterpret_cast<const char*>(texture.data.data()), texture.data.size()));
        else if (!texture.path.empty())
            texturePaths.insert(texture.path);
    });
    stats.materials = materials.size();
    stats.textures = texturePaths.size() + embeddedTextures.size();
    return stats;
}

}  // namespace osg
