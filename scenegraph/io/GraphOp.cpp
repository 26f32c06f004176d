#include "scenegraph/io/GraphOp.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"

#include <cmath>
#include <set>

namespace osg {

void GraphOpSeq::run(const NodePtr& root)
{
    for (const auto& op : _ops)
        op->traverse(root);
}

namespace {

void generateNormals(Geometry& geometry)
{
    const auto& positions = geometry.getPositions();
    std::vector<glm::vec3> normals(positions.size(), glm::vec3(0.0f));
    size_t n = geometry.getIndexCount() / 3 * 3;
    for (size_t i = 0; i < n; i += 3) {
        UInt32 a = geometry.getIndex(i), b = geometry.getIndex(i + 1), c = geometry.getIndex(i + 2);
        if (a >= positions.size() || b >= positions.size() || c >= positions.size())
            continue;
        // The cross product's length is twice the area: larger faces weigh more.
        glm::vec3 faceNormal = glm::cross(positions[b] - positions[a], positions[c] - positions[a]);
        if (!std::isfinite(faceNormal.x + faceNormal.y + faceNormal.z))
            continue;
        normals[a] += faceNormal;
        normals[b] += faceNormal;
        normals[c] += faceNormal;
    }
    for (glm::vec3& normal : normals) {
        float length = glm::length(normal);
        normal = length > 0.0f ? normal / length : glm::vec3(0.0f, 0.0f, 1.0f);
    }
    geometry.editNormals() = std::move(normals);
}

}  // namespace

void GenerateNormalsGraphOp::traverse(const NodePtr& root)
{
    std::set<Geometry*> done;  // a shared core is handled once
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry->getType() != PrimitiveType::Triangles ||
            !geometry->getNormals().empty() || geometry->getPositions().empty())
            return;
        if (done.insert(geometry.getCPtr()).second)
            generateNormals(*geometry);
    });
}

}  // namespace osg
