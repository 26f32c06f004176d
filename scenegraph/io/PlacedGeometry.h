#pragma once

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"

#include <glm/glm.hpp>

#include <string>
#include <vector>

namespace osg {

// A geometry where the scene puts it, for writers of formats that have no
// hierarchy and take world coordinates. A core shared by several nodes is
// placed once per node.
struct PlacedGeometry {
    const Geometry* geometry;
    glm::mat4 toWorld;
    std::string name;  // of the node, for messages

    const Material* material() const { return geometry->getMaterial().getCPtr(); }

    // The colour the renderer gives vertices that have none of their own.
    glm::vec4 baseColor() const
    {
        const Material* m = material();
        return m ? glm::vec4(glm::vec3(m->diffuse), m->diffuse.a * m->opacity) : Material::defaultDiffuse();
    }
};

inline std::vector<PlacedGeometry> placeGeometries(const NodePtr& root)
{
    std::vector<PlacedGeometry> placed;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull() && !geometry->getPositions().empty())
            placed.push_back({geometry.getCPtr(), toWorld, node->getName()});
    });
    return placed;
}

}  // namespace osg
