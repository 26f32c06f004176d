#include "scenegraph/manager/InteractionCopy.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/render/DrawOrder.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <limits>

namespace osg {

namespace {

// Meshes of at least this many triangles are simplified in spatial pieces
// on every core; smaller ones whole, many at once.
constexpr size_t piecewiseTriangles = size_t(1) << 17;
constexpr size_t trianglesPerPiece = size_t(1) << 15;

// Half the cores: the copy is built while the user looks at the first
// frame, and the GUI and the rasteriser's threads must not starve.
unsigned builderThreads() { return std::max(1u, workerCount() / 2); }

// Meshoptimizer's error bound is relative to the mesh's size; the triangle
// target, not the error, decides how far a copy for dragging goes.
constexpr float anyError = 1.0f;

// Simplifies the triangles in indices[0, count) (numbers into positions)
// to about target triangles, keeping the piece's border where lock is set.
// Falls back to the sloppy simplifier when the careful one stops far short
// (triangle soups, where every edge is a border).
std::vector<UInt32> simplifyPiece(const UInt32* indices, size_t count, const std::vector<glm::vec3>& positions,
                                  size_t target, bool lock)
{
    // The piece's own vertices, numbered from zero, so the simplifier's
    // work and memory follow the piece and not the whole mesh.
    std::vector<UInt32> local(indices, indices + count), global;
    std::vector<glm::vec3> points;
    {
        std::vector<UInt32> sorted(local);
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        global = sorted;
        points.reserve(global.size());
        for (UInt32 v : global)
            points.push_back(positions[v]);
        for (UInt32& v : local)
            v = static_cast<UInt32>(std::lower_bound(global.begin(), global.end(), v) - global.begin());
    }
    std::vector<UInt32> out(count);
    size_t targetIndices = std::max<size_t>(3, target * 3);
    size_t kept = meshopt_simplify(out.data(), local.data(), count, &points[0].x, points.size(), sizeof(glm::vec3),
                                   targetIndices, anyError, lock ? meshopt_SimplifyLockBorder : 0, nullptr);
    if (kept > 2 * targetIndices)
        kept = meshopt_simplifySloppy(out.data(), local.data(), count, &points[0].x, points.size(), sizeof(glm::vec3),
                                      targetIndices, anyError, nullptr);
    out.resize(kept);
    for (UInt32& v : out)
        v = global[v];
    return out;
}

// The triangles of geometry reduced to about target, as numbers of its
// own vertices.
std::vector<UInt32> simplifyTriangles(const Geometry& geometry, size_t target, const std::atomic<bool>& cancel)
{
    const auto& positions = geometry.getPositions();
    size_t corners = geometry.getIndexCount() / 3 * 3;
    std::vector<UInt32> indices(geometry.getIndices().begin(), geometry.getIndices().begin() +
                                                                   std::min(corners, geometry.getIndices().size()));
    if (indices.empty())
        for (size_t i = 0; i < corners; ++i)
            indices.push_back(static_cast<UInt32>(i));
    size_t triangles = corners / 3;
    if (triangles < piecewiseTriangles)
        return simplifyPiece(indices.data(), indices.size(), positions, target, true);

    // Pieces along a space-filling curve are compact, so each has a short
    // border to keep.
    DrawOrder order = orderForDrawing(indices, positions, true);
    if (order.isEmpty())
        return simplifyPiece(indices.data(), indices.size(), positions, target, true);
    for (UInt32& v : order.indices)
        v = order.sourceVertex[v];
    size_t pieces = (triangles + trianglesPerPiece - 1) / trianglesPerPiece;
    std::vector<std::vector<UInt32>> results(pieces);
    parallelFor(pieces, builderThreads(), [&](size_t p) {
        if (cancel.load(std::memory_order_relaxed))
            return;
        size_t begin = triangles * p / pieces, end = triangles * (p + 1) / pieces;
        size_t pieceTarget = std::max<size_t>(1, target * (end - begin) / triangles);
        results[p] = simplifyPiece(order.indices.data() + 3 * begin, 3 * (end - begin), positions, pieceTarget, true);
    });
    std::vector<UInt32> all;
    for (const auto& piece : results)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

// Every kept vertex once, renumbered in the order of first use; the
// attributes that match the positions go with them.
void compact(const Geometry& geometry, const std::vector<UInt32>& used, SimplifiedItem& out)
{
    const auto& positions = geometry.getPositions();
    std::vector<UInt32> newNumber(positions.size(), std::numeric_limits<UInt32>::max());
    std::vector<UInt32> source;
    out.indices.reserve(used.size());
    for (UInt32 v : used) {
        if (newNumber[v] == std::numeric_limits<UInt32>::max()) {
            newNumber[v] = static_cast<UInt32>(source.size());
            source.push_back(v);
        }
        out.indices.push_back(newNumber[v]);
    }
    auto gather = [&](const auto& values, auto& into) {
        if (values.size() != positions.size())
            return;
        into.reserve(source.size());
        for (UInt32 v : source)
            into.push_back(values[v]);
    };
    gather(positions, out.positions);
    gather(geometry.getNormals(), out.normals);
    gather(geometry.getColors(), out.colors);
    gather(geometry.getTexCoords(), out.texCoords);
}

SimplifiedItem simplifyItem(const SceneSnapshot::Item& item, size_t index, double keep, const std::atomic<bool>& cancel)
{
    SimplifiedItem out;
    out.item = index;
    const Geometry& geometry = *item.geometry;
    size_t primitives = geometry.getPrimitiveCount();
    auto target = static_cast<size_t>(static_cast<double>(primitives) * keep);
    if (target >= primitives || geometry.getType() == PrimitiveType::Lines)
        return out;
    out.shared = false;
    if (geometry.getType() == PrimitiveType::Points) {
        // Evenly thinned: every n-th point.
        std::vector<UInt32> kept;
        size_t step = (primitives + std::max<size_t>(target, 1) - 1) / std::max<size_t>(target, 1);
        for (size_t i = 0; i < primitives; i += step)
            kept.push_back(geometry.getIndex(i));
        compact(geometry, kept, out);
        return out;
    }
    compact(geometry, simplifyTriangles(geometry, std::max<size_t>(target, 1), cancel), out);
    return out;
}

bool inRange(const Geometry& geometry)
{
    size_t n = geometry.getPositions().size();
    const auto& indices = geometry.getIndices();
    return std::all_of(indices.begin(), indices.end(), [n](UInt32 v) { return v < n; });
}

}  // namespace

SimplifiedScene simplifyScene(const SceneSnapshot& snapshot, size_t budget, const std::atomic<bool>& cancel)
{
    SimplifiedScene scene;
    double keep = snapshot.primitives > 0 ? static_cast<double>(budget) / static_cast<double>(snapshot.primitives) : 1.0;
    scene.items.resize(snapshot.items.size());
    // Large meshes one after another, each on every core; small ones on
    // every core at once.
    std::vector<size_t> small;
    for (size_t i = 0; i < snapshot.items.size() && !cancel.load(); ++i) {
        const Geometry& geometry = *snapshot.items[i].geometry;
        if (!inRange(geometry)) {
            // Such a mesh is not drawn at all; neither is its copy.
            scene.items[i].item = i;
            continue;
        }
        if (geometry.getPrimitiveCount() >= piecewiseTriangles)
            scene.items[i] = simplifyItem(snapshot.items[i], i, keep, cancel);
        else
            small.push_back(i);
    }
    parallelFor(small.size(), builderThreads(), [&](size_t k) {
        if (!cancel.load(std::memory_order_relaxed))
            scene.items[small[k]] = simplifyItem(snapshot.items[small[k]], small[k], keep, cancel);
    });
    scene.cancelled = cancel.load();
    for (const SimplifiedItem& item : scene.items) {
        const Geometry& geometry = *snapshot.items[item.item].geometry;
        scene.primitives += item.shared ? geometry.getPrimitiveCount()
                                        : item.indices.size() / (geometry.getType() == PrimitiveType::Points ? 1 : 3);
    }
    return scene;
}

SceneSnapshot snapshotOf(const NodePtr& root)
{
    SceneSnapshot snapshot;
    if (root.isNull())
        return snapshot;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull())
            return;
        snapshot.items.push_back({geometry.getCPtr(), toWorld});
        snapshot.primitives += geometry->getPrimitiveCount();
    });
    return snapshot;
}

void holdSnapshot(const SceneSnapshot& snapshot)
{
    for (const auto& item : snapshot.items)
        item.geometry->addRef();
}

void releaseSnapshot(const SceneSnapshot& snapshot)
{
    for (const auto& item : snapshot.items)
        item.geometry->subRef();
}

NodePtr makeCopyScene(const SceneSnapshot& snapshot, SimplifiedScene&& copy)
{
    NodePtr root = Node::create();
    root->setCore(GroupBase::create());
    for (SimplifiedItem& item : copy.items) {
        const SceneSnapshot::Item& source = snapshot.items[item.item];
        GeometryPtr geometry = GeometryPtr::fromObject(source.geometry);
        if (!item.shared) {
            if (item.indices.empty())
                continue;
            GeometryPtr simplified = Geometry::create();
            simplified->setType(source.geometry->getType());
            simplified->editPositions() = std::move(item.positions);
            simplified->editNormals() = std::move(item.normals);
            simplified->editColors() = std::move(item.colors);
            simplified->editTexCoords() = std::move(item.texCoords);
            simplified->editIndices() = std::move(item.indices);
            simplified->setMaterial(source.geometry->getMaterial());
            geometry = simplified;
        }
        TransformPtr transform = Transform::create();
        transform->setMatrix(source.toWorld);
        NodePtr placed = Node::create();
        placed->setCore(transform);
        NodePtr mesh = Node::create();
        mesh->setCore(geometry);
        placed->addChild(mesh);
        root->addChild(placed);
    }
    return root;
}

}  // namespace osg
