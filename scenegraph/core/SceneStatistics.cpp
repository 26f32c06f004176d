#include "scenegraph/core/SceneStatistics.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"

#include <cmath>
#include <set>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace osg {

namespace {

// Which vertices the primitives use: files that share one vertex pool
// between meshes leave vertices a mesh never draws, and those must not
// widen its bounds. Empty when every vertex is used.
std::vector<bool> unusedVertices(const Geometry& geometry)
{
    const auto& indices = geometry.getIndices();
    size_t vertexCount = geometry.getPositions().size();
    if (indices.empty())
        return {};
    std::vector<bool> used(vertexCount, false);
    size_t usedCount = 0;
    for (UInt32 index : indices)
        if (index < vertexCount && !used[index]) {
            used[index] = true;
            ++usedCount;
        }
    if (usedCount == vertexCount)
        return {};
    used.flip();
    return used;
}

void extendByGeometry(BoxVolume& bounds, const Geometry& geometry, const std::vector<bool>& unused,
                      const glm::mat4& toWorld)
{
    const auto& positions = geometry.getPositions();
    const bool identity = toWorld == glm::mat4(1.0f);
    for (size_t i = 0; i < positions.size(); ++i) {
        if (!unused.empty() && unused[i])
            continue;
        glm::vec3 p = identity ? positions[i] : glm::vec3(toWorld * glm::vec4(positions[i], 1.0f));
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            bounds.extendBy(p);
    }
}

}  // namespace

SceneStatistics computeSceneStatistics(const NodePtr& root)
{
    SceneStatistics stats;
    std::unordered_map<const Geometry*, std::vector<bool>> geometries;  // with their unused vertices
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
