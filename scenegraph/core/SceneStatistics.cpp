#include "scenegraph/core/SceneStatistics.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/core/UsedVertexMask.h"

#include <algorithm>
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

// Files that share one vertex pool between meshes leave vertices a mesh
// never draws, and those must not widen its bounds.
UsedVertexMask usedVertices(const Geometry& geometry)
{
    const auto& indices = geometry.getIndices();
    if (indices.empty())
        return UsedVertexMask({}, 0);
    return UsedVertexMask(indices, geometry.getPositions().size());
}

// Minima and maxima do not depend on the order they are taken in: block by
// block on every core gives the bounds a single pass would.
void extendByGeometry(BoxVolume& bounds, const Geometry& geometry, const UsedVertexMask& used,
                      const glm::mat4& toWorld)
{
    const auto& positions = geometry.getPositions();
    const bool identity = toWorld == glm::mat4(1.0f);
    auto extendRange = [&](BoxVolume& box, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            if (!used.isUsed(i))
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
    // Geometries of several nodes: counted once, and their unused vertices
    // found once for every instance placed by a matrix.
    std::unordered_set<const Geometry*> counted;
    std::unordered_map<const Geometry*, UsedVertexMask> sharedUsed;
    // Collected as met and counted once sorted: a hash set of a hundred
    // thousand materials cost more than the walk.
    std::vector<const Material*> materials;
    std::set<std::string> texturePaths;
    // Formats that embed images may give each material its own copy of one.
    std::set<std::string_view> embeddedTextures;

    auto count = [&](const Geometry& geometry) {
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
    };

    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        ++stats.nodes;
        GeometryPtr geometryPtr = GeometryPtr::dcast(node->getCore());
        if (geometryPtr.isNull())
            return;
        const Geometry& geometry = *geometryPtr;
        const bool isShared = geometry.getParents().size() > 1;
        if (!isShared || counted.insert(&geometry).second)
            count(geometry);
        // An instance in the file's own frame has the geometry's bounds,
        // which the geometry keeps once worked out: drawing needs them too.
        if (toWorld == glm::mat4(1.0f)) {
            geometry.adjustVolume(stats.bounds);
            return;
        }
        if (!isShared) {
            extendByGeometry(stats.bounds, geometry, usedVertices(geometry), toWorld);
            return;
        }
        auto entry = sharedUsed.find(&geometry);
        if (entry == sharedUsed.end())
            entry = sharedUsed.emplace(&geometry, usedVertices(geometry)).first;
        extendByGeometry(stats.bounds, geometry, entry->second, toWorld);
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
