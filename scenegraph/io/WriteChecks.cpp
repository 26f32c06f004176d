/*
 * Checks and messages shared by the writers of several formats. Positions that are not finite stop
 * the write with an exception, while textures left out and replaced attribute values only add
 * warnings to the thread's current log.
 */
#include "scenegraph/io/WriteChecks.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/PlacedGeometry.h"
#include "scenegraph/io/Warnings.h"

#include <set>

namespace osg {

std::string meshLabel(std::string_view name)
{
    return name.empty() ? std::string("a mesh") : "the mesh \"" + std::string(name) + "\"";
}

UnsupportedSceneError nonFinitePosition(std::string_view mesh, size_t vertex, std::string_view format)
{
    // The index counts from zero and the message from one, so index 0 is reported as vertex 1.
    return UnsupportedSceneError("vertex " + std::to_string(vertex + 1) + " of " + meshLabel(mesh) +
                                 " has a coordinate that is not a finite number, which " + std::string(format) +
                                 " cannot carry");
}

void refuseNonFiniteWorldPositions(const NodePtr& root, std::string_view format)
{
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull())
            return;
        const auto& positions = geometry->getPositions();
        // Tested after the matrix is applied, since finite values can still overflow a float: 1e30
        // scaled by 1e30 is infinite.
        for (size_t i = 0; i < positions.size(); ++i)
            if (!isFinite(glm::vec3(toWorld * glm::vec4(positions[i], 1.0f))))
                throw nonFinitePosition(node->getName(), i, format);
    });
}

void warnAboutTexturesLeftOut(const std::vector<PlacedGeometry>& placed, const std::string& why,
                              const TextureImage* kept)
{
    std::set<const Material*> seen;
    for (const PlacedGeometry& p : placed) {
        const Material* material = p.material();
        // The insertion comes last, so only materials that have a texture enter the set, and each
        // is reported once.
        if (!material || material->diffuseTexture.isEmpty() || !seen.insert(material).second)
            continue;
        const TextureImage& texture = material->diffuseTexture;
        // Compared by path and data rather than by address, so an equal texture in another
        // material also counts as the one kept.
        if (kept && texture.path == kept->path && texture.data == kept->data)
            continue;
        std::string name = material->name.empty() ? "a material" : "material \"" + material->name + "\"";
        addWarning(why + ": the texture of " + name + " was left out");
    }
}

void ReplacedValues::report() const
{
    // The formatting threads must be done by now, or their later replacements are missing from the
    // count. With "normal", a count of 1 reads "1 normal that is not a finite number" and 2 reads
    // "2 normals that are not finite numbers".
    size_t count = _count.load();
    if (count == 0)
        return;
    addWarning(meshLabel(_mesh) + " has " + std::to_string(count) + " " + std::string(_what) + (count == 1 ? " that is not a finite number" : "s that are not finite numbers") +
               ", written as " + _replacement);
}

}  // namespace osg
