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
    auto extendRange = [&](BoxVolume& box, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            if (!unused.empty() && unused[i])
                continue;
            glm::vec3 p = identity ? positions[i] : glm::vec3(toWorld * glm::vec4(positions[i], 1.0f));
            if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
                box.extendBy(p);
        }
    };
    // A small mesh, met once per node of a scene of a million, makes no list of boxes.
    if (positions.size() < parallelFrom) {
        extendRange(bounds, 0, positions.size());
        return;
    }
    std::vector<BoxVolume> boxes(blocksOf(positions.size()));
    parallelFor(boxes.size(), workerCount(), [&](size_t b) {
        extendRange(boxes[b], b * block, std::min(positions.size(), b * block + block));
    });
    for (const BoxVolume& box : boxes)
        bounds.extendBy(box);
}

}  // namespace

SceneStatistics computeSceneStatistics(const NodePtr& root)
{
    SceneStatistics stats;
    // Geometries of several nodes, with their unused vertices; one of a
    // single node is met once and needs no record.
    std::unordered_map<const Geometry*, std::vector<UInt8>> shared;
    std::vector<UInt8> single;
    // Collected as met and counted once sorted: a hash set of a hundred
    // thousand materials cost more than the walk.
    std::vector<const Material*> materials;
    std::set<std::string> texturePaths;
    // Formats that embed images may give each material its own copy of one.
    std::set<std::string_view> embeddedTextures;

    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        ++stats.nodes;
        GeometryPtr geometryPtr = GeometryPtr::dcast(node->getCore());
        if (geometryPtr.isNull())
            return;
        const Geometry& geometry = *geometryPtr;
        bool isNew = true;
        const std::vector<UInt8>* unused = &single;
        if (geometry.getParents().size() > 1) {
            auto [entry, inserted] = shared.try_emplace(&geometry);
            if (inserted)
                entry->second = unusedVertices(geometry);
            isNew = inserted;
            unused = &entry->second;
        } else {
            single = unusedVertices(geometry);
        }
        extendByGeometry(stats.bounds, geometry, *unused, toWorld);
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
        if (!material.isNull())
            materials.push_back(material.getCPtr());
    });
    std::sort(materials.begin(), materials.end());
    materials.erase(std::unique(materials.begin(), materials.end()), materials.end());
    for (const Material* material : materials) {
        const TextureImage& texture = material->diffuseTexture;
        if (texture.isEmbedded())
            embeddedTextures.insert(std::string_view(reinterpret_cast<const char*>(texture.data.data()), texture.data.size()));
        else if (!texture.path.empty())
            texturePaths.insert(texture.path);
    }
    stats.materials = materials.size();
    stats.textures = texturePaths.size() + embeddedTextures.size();
    return stats;
}

}  // namespace osg
