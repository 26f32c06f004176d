/*
 * Runs the steps in the order they were added, each over the whole scene, so a later step sees
 * what earlier ones changed.
 */
#include "scenegraph/io/GraphOp.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/mesh/VertexNormals.h"

#include <numeric>

namespace osg {

void GraphOpSeq::run(const NodePtr& root)
{
    for (const auto& op : _ops)
        op->traverse(root);
}

namespace {

void generateNormals(Geometry& geometry)
{
    const std::vector<glm::vec3>& positions = geometry.getPositions();
    if (!geometry.getIndices().empty()) {
        geometry.editNormals() = vertexNormals(positions, geometry.getIndices());
        return;
    }
    // Without indices the positions are taken in order, so 0, 1, 2 and so on serve as the index
    // list.
    std::vector<UInt32> implicit(positions.size());
    std::iota(implicit.begin(), implicit.end(), 0u);
    geometry.editNormals() = vertexNormals(positions, implicit);
}

}  // namespace

void GenerateNormalsGraphOp::traverse(const NodePtr& root)
{
    forEachGeometry(root, [&](Geometry& geometry) {
        // Normals that are already there are kept, so running the step again leaves them alone.
        if (geometry.getType() != PrimitiveType::Triangles || !geometry.getNormals().empty() ||
            geometry.getPositions().empty())
            return;
        generateNormals(geometry);
    });
}

}  // namespace osg
