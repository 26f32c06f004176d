#pragma once

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/NodeCore.h"
#include "scenegraph/core/Parallel.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace osg {

// The walks below are iterative, so hostile files with very deep trees
// cannot exhaust the stack; they keep one entry per level of the current
// path that still has children to enter, not per waiting node, so neither
// a wide scene nor a long chain costs memory by its shape. They are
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
        // A level whose last child is entered has nothing left to give.
        if (level.nextChild == level.node->getNChildren())
            path.pop_back();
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

// Visits every node below and including root, parents first, with the
// matrix that takes the node's geometry to the world frame; toWorld is the
// one of root's parent.
namespace detail {

// Matrices are kept only where a level has its own. A level goes from the
// path as its last child is entered, handing that child its matrix, so a
// chain keeps one level and one matrix however deep it is.
struct WalkLevel {
    Node* node;
    UInt32 nextChild;
    UInt32 matrix;  // index into matrices of the frame the children sit in
    bool ownsMatrix;  // matrices.back() goes when this level does
};
// What a walk keeps, which walks one after the other may share instead of
// each allocating its own.
struct WalkStacks {
    std::vector<glm::mat4> matrices;
    std::vector<WalkLevel> path;
};

// The walk behind traverseWithMatrix and collectWithMatrix. Before a node's
// children are entered, takeChildren(node, frame) may walk them itself (and
// returns true when it did), frame being the matrix the children sit in.
template <class Visit, class TakeChildren>
void walkWithMatrix(const NodePtr& root, const glm::mat4& toWorld, Visit&& visit, TakeChildren&& takeChildren,
                    WalkStacks& stacks)
{
    if (root.isNull())
        return;
    // A node without children, which most of a wide scene's walks in
    // pieces start from, needs neither stack.
    if (root->getNChildren() == 0) {
        glm::mat4 local(1.0f);
        NodeCore* core = root->getCore().getCPtr();
        if (core && core->getLocalMatrix(local))
            visit(root, toWorld * local);
        else
            visit(root, toWorld);
        return;
    }
    std::vector<glm::mat4>& matrices = stacks.matrices;
    std::vector<WalkLevel>& path = stacks.path;
    matrices.assign(1, toWorld);
    path.clear();
    // inherited: the level entered in place of its parent, whose own
    // matrix, if any, is the last one and is parentMatrix.
    auto enter = [&](const NodePtr& node, UInt32 parentMatrix, bool inherited) {
        glm::mat4 local(1.0f);
        NodeCore* core = node->getCore().getCPtr();
        bool hasLocal = core && core->getLocalMatrix(local);
        UInt32 matrix = parentMatrix;
        bool ownsMatrix = inherited;
        if (hasLocal && inherited) {
            matrices.back() = matrices.back() * local;
        } else if (hasLocal) {
            matrices.push_back(matrices[parentMatrix] * local);
            matrix = static_cast<UInt32>(matrices.size() - 1);
            ownsMatrix = true;
        }
        visit(node, matrices[matrix]);
        path.push_back({node.getCPtr(), 0, matrix, ownsMatrix});
    };
    enter(root, 0, false);
    while (!path.empty()) {
        WalkLevel& level = path.back();
        UInt32 count = level.node->getNChildren();
        if (level.nextChild == 0 && count > 0 && takeChildren(static_cast<const Node*>(level.node), matrices[level.matrix]))
            level.nextChild = count;
        if (level.nextChild >= count) {
            if (level.ownsMatrix)
                matrices.pop_back();
            path.pop_back();
            continue;
        }
        NodePtr child = level.node->getChild(level.nextChild++);
        UInt32 parentMatrix = level.matrix;
        bool last = level.nextChild == count;
        bool inherited = last && level.ownsMatrix;
        if (last)
            path.pop_back();
        enter(child, parentMatrix, inherited);
    }
}

template <class Visit, class TakeChildren>
void walkWithMatrix(const NodePtr& root, const glm::mat4& toWorld, Visit&& visit, TakeChildren&& takeChildren)
{
    WalkStacks stacks;
    walkWithMatrix(root, toWorld, std::forward<Visit>(visit), std::forward<TakeChildren>(takeChildren), stacks);
}

}  // namespace detail

template <class Visit>
void traverseWithMatrix(const NodePtr& root, const glm::mat4& toWorld, Visit&& visit)
{
    detail::walkWithMatrix(root, toWorld, std::forward<Visit>(visit), [](const Node*, const glm::mat4&) { return false; });
}

template <class Visit>
void traverseWithMatrix(const NodePtr& root, Visit&& visit)
{
    traverseWithMatrix(root, glm::mat4(1.0f), std::forward<Visit>(visit));
}

// Collects what visit(out, node, toWorld) appends to out for every node
// below and including root, in the order traverseWithMatrix visits them,
// with the children of a node of many children walked in pieces on every
// core: a wide scene of a million placed copies takes a fraction of the
// time of one walk. visit runs on several threads at once, so it may only
// read the scene (a geometry's bounds are computed when first asked for:
// leave them to the caller). Matrices are the same products as the
// sequential walk's, in the same order, so the values are identical.
template <class T, class Visit>
std::vector<T> collectWithMatrix(const NodePtr& root, Visit&& visit)
{
    constexpr UInt32 childrenPerPiece = 4096;
    if (root.isNull())
        return {};
    std::vector<std::vector<T>> parts(1);
    auto visitInOrder = [&](const NodePtr& node, const glm::mat4& toWorld) { visit(parts.back(), node, toWorld); };
    auto takeWideChildren = [&](const Node* wide, const glm::mat4& frame) {
        UInt32 count = wide->getNChildren();
        if (count < 2 * childrenPerPiece)
            return false;
        // Each piece of the children is walked from the frame they sit in.
        size_t pieces = (count + childrenPerPiece - 1) / childrenPerPiece, first = parts.size();
        parts.resize(first + pieces + 1);
        parallelFor(pieces, workerCount(), [&](size_t piece) {
            std::vector<T>& out = parts[first + piece];
            UInt32 end = static_cast<UInt32>(std::min<size_t>(count, (piece + 1) * childrenPerPiece));
            // One set of stacks for the piece's walks, not one per child.
            detail::WalkStacks stacks;
            auto visitInPiece = [&](const NodePtr& node, const glm::mat4& toWorld) { visit(out, node, toWorld); };
            auto takeNone = [](const Node*, const glm::mat4&) { return false; };
            for (UInt32 c = static_cast<UInt32>(piece * childrenPerPiece); c < end; ++c)
                detail::walkWithMatrix(wide->getChild(c), frame, visitInPiece, takeNone, stacks);
        });
        return true;
    };
    detail::walkWithMatrix(root, glm::mat4(1.0f), visitInOrder, takeWideChildren);
    // A walk that met no node of many children made one part: it is the answer.
    if (parts.size() == 1)
        return std::move(parts.front());
    std::vector<T> out;
    appendInParallel(out, parts);
    return out;
}

// Each geometry core used below root once, in the order a walk meets them:
// passes that look only at meshes share one walk over a large scene. The
// children of wide nodes are walked on every core (the matrices that walk
// makes cost little beside the nodes), and a geometry met again right
// after itself is not listed twice, so a wide scene of copies of one mesh
// lists a handful of entries before they are made distinct.
inline std::vector<Geometry*> distinctGeometries(const NodePtr& root)
{
    std::vector<Geometry*> met =
        collectWithMatrix<Geometry*>(root, [](std::vector<Geometry*>& out, const NodePtr& node, const glm::mat4&) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (!geometry.isNull() && (out.empty() || out.back() != geometry.getCPtr()))
                out.push_back(geometry.getCPtr());
        });
    // Only a core with several parents can be met twice.
    std::unordered_set<const Geometry*> shared;
    std::vector<Geometry*> out;
    out.reserve(met.size());
    for (Geometry* geometry : met)
        if (geometry->getParents().size() <= 1 || shared.insert(geometry).second)
            out.push_back(geometry);
    return out;
}

}  // namespace osg
