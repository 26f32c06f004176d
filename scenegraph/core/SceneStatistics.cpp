#include "scenegraph/core/SceneStatistics.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"

#include <cmath>
#include <set>
#include <string>

namespace osg {

namespace {

void extendByGeometry(BoxVolume& bounds, const Geometry& geometry, const glm::mat4& toWorld)
{
    const auto& positions = geometry.getPositions();
    size_t n = geometry.getIndexCount();
    for (size_t i = 0; i < n; ++i) {
        UInt32 index = geometry.getIndex(i);
        if (index >= positions.size())
            continue;
        glm::vec3 p = glm::vec3(toWorld * glm::vec4(positions[index], 1.0f));
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            bounds.extendBy(p);
    }
}

}  // namespace

SceneStatistics computeSceneStatistics(const NodePtr& root)
{
    SceneStatistics stats;
    std::set<const Geometry*> geometries;
    std::set<const Material*> materials;
    std::set<std::string> texturePaths;
    std::set<const Material*> embeddedTextures;

    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        ++stats.nodes;
        GeometryPtr geometryPtr = GeometryPtr::dcast(node->getCore());
        if (geometryPtr.isNull())
            return;
        const Geometry& geometry = *geometryPtr;
        extendByGeometry(stats.bounds, geometry, toWorld);
        if (!geometries.insert(&geometry).second)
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
            embeddedTextures.insert(material.getCPtr());
        else if (!texture.path.empty())
            texturePaths.insert(texture.path);
    });
    stats.materials = materials.size();
    stats.textures = texturePaths.size() + embeddedTextures.size();
    return stats;
}

}  // namespace osg
