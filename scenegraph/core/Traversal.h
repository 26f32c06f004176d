#pragma once

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"

#include <glm/glm.hpp>

#include <unordered_set>
#include <vector>

namespace osg {

// The walks below are iterative, so hostile files with very deep trees
// cannot exhaust the stack; they keep one entry per level of the current
// path, not per waiting node, so a wide scene costs nothing extra. They are
// templates so that the visit is inlined: a pass over a million nodes pays
// no indirect call per node.

// Visits every node below and including root, parents first.
template <class Visit>
void forEachNode(const NodePtr& root, Visit&& visit)
{
    if (root.isNull())
        return;
    struct Level {
        Node* node;
        UInt32 nextChild;
    };
    std::vector<Level> path;
    visit(root);
    path.push_back({root.getCPtr(), 0});
    while (!path.empty()) {
        Level& level = path.back();
        if (level.nextChild >= level.node->getNChildren()) {
            path.pop_back();
            continue;
        }
        NodePtr child = level.node->getChild(level.nextChild++);
        visit(child);
        path.push_back({child.getCPtr(), 0});
    }
}

// Visits each geometry core used below root once, however many nodes share it.
template <class Visit>
void forEachGeometry(const NodePtr& root, Visit&& visit)
{
    // Only a core with several parents can be met twice; the others need no
    // record. One placed many times over is mostly met again right after
    // itself, which needs no look-up either.
    std::unordered_set<const Geometry*> shared;
    const Geometry* last = nullptr;
    forEachNode(root, [&](const NodePtr& node) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry.getCPtr() == last)
            return;
        last = geometry.getCPtr();
        if (geometry->getParents().size() > 1 && !shared.insert(geometry.getCPtr()).second)
            return;
        visit(*geometry.getCPtr());
    });
}

// Each geometry core used below root once, in the order a walk meets them:
// passes that look only at meshes share one walk over a large scene.
inline std::vector<Geometry*> distinctGeometries(const NodePtr& root)
{
    std::vector<Geometry*> out;
    forEachGeometry(root, [&](Geometry& geometry) { out.push_back(&geometry); });
    return out;
}

// Visits every node below and including root, parents first, with the
// matrix that takes the node's geometry to the world frame.
template <class Visit>
void traverseWithMatrix(const NodePtr& root, Visit&& visit)
{
    if (root.isNull())
        return;
    // Matrices are kept only where a level has its own.
    struct Level {
        Node* node;
        UInt32 nextChild;
        UInt32 matrix;  // index into matrices of the frame the children sit in
        bool ownsMatrix;
    };
    std::vector<glm::mat4> matrices{glm::mat4(1.0f)};
    std::vector<Level> path;
    auto enter = [&](const NodePtr& node, UInt32 parentMatrix) {
        glm::mat4 local(1.0f);
        NodeCore* core = node->getCore().getCPtr();
        bool ownsMatrix = core && core->getLocalMatrix(local);
        if (ownsMatrix)
            matrices.push_back(matrices[parentMatrix] * local);
        UInt32 matrix = ownsMatrix ? static_cast<UInt32>(matrices.size() - 1) : parentMatrix;
        visit(node, matrices[matrix]);
        path.push_back({node.getCPtr(), 0, matrix, ownsMatrix});
    };
    enter(root, 0);
    while (!path.empty()) {
        Level& level = path.back();
        if (level.nextChild >= level.node->getNChildren()) {
            if (level.ownsMatrix)
                matrices.pop_back();
            path.pop_back();
            continue;
        }
        UInt32 parentMatrix = level.matrix;
        enter(level.node->getChild(level.nextChild++), parentMatrix);
    }
}

}  // namespace osg
