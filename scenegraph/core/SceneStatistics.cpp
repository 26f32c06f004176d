#include "scenegraph/core/SceneStatistics.h"

#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/core/UsedVertexMask.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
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
            if (isFinite(p))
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

// Whether m only scales each axis and moves, as the placement of a
// quantized mesh does: each coordinate is then mapped on its own, in its
// order or the reverse, so the moved vertices' bounds are the moved corners
// of the geometry's own bounds, which the geometry keeps once worked out.
// The fourth row is not looked at: only the first three rows place a vertex.
bool scalesAlongAxes(const glm::mat4& m)
{
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row)
            if ((column != row && column != 3 && m[column][row] != 0.0f) || !std::isfinite(m[column][row]))
                return false;
    return true;
}

// The bounds of a geometry's vertices in use under a matrix that scales
// along the axes, from the geometry's own; false where a corner leaves the
// floats, as a vertex between might, which a walk over the vertices leaves out.
bool extendByScaledBounds(BoxVolume& bounds, const Geometry& geometry, const glm::mat4& toWorld)
{
    BoxVolume own;
    geometry.adjustVolume(own);
    BoxVolume moved = own.transformed(toWorld);
    if (!own.isEmpty() && !(isFinite(moved.min) && isFinite(moved.max)))
        return false;
    bounds.extendBy(moved);
    return true;
}

// The unused vertices of geometries placed by matrices at several nodes,
// found once for all of them, by whichever thread meets one first.
class SharedMasks {
public:
    const UsedVertexMask& of(const Geometry& geometry)
    {
        std::lock_guard lock(_mutex);
        auto& mask = _masks[&geometry];
        if (!mask)
            mask = std::make_unique<UsedVertexMask>(usedVertices(geometry));
        return *mask;
    }

private:
    std::mutex _mutex;
    std::unordered_map<const Geometry*, std::unique_ptr<UsedVertexMask>> _masks;
};

// What a run of nodes met one after another adds: how many there are, and
// the bounds of the instances of the one geometry (or none) among them. A
// wide scene of copies of one mesh is a run per piece of the walk, not a
// record per node.
struct Run {
    const Geometry* geometry = nullptr;
    const UsedVertexMask* shared = nullptr;  // the geometry's mask once a matrix placed a shared one
    size_t nodes = 0;
    BoxVolume bounds;
};

}  // namespace

SceneStatistics computeSceneStatistics(const NodePtr& root)
{
    SceneStatistics stats;
    SharedMasks sharedMasks;
    // The walk may visit the children of a wide node on several threads, so
    // it only measures; counting happens once over its runs.
    std::vector<Run> runs = collectWithMatrix<Run>(root, [&](std::vector<Run>& out, const NodePtr& node,
                                                             const glm::mat4& toWorld) {
        GeometryPtr geometryPtr = GeometryPtr::dcast(node->getCore());
        const Geometry* geometry = geometryPtr.getCPtr();
        if (out.empty() || (geometry && out.back().geometry && out.back().geometry != geometry))
            out.emplace_back();
        Run& run = out.back();
        ++run.nodes;
        if (!geometry)
            return;
        run.geometry = geometry;
        // An instance in the file's own frame has the geometry's bounds,
        // which the geometry keeps once worked out: drawing needs them too.
        if (toWorld == glm::mat4(1.0f)) {
            geometry->adjustVolume(run.bounds);
            return;
        }
        if (scalesAlongAxes(toWorld) && extendByScaledBounds(run.bounds, *geometry, toWorld))
            return;
        if (geometry->getParents().size() <= 1) {
            extendByGeometry(run.bounds, *geometry, usedVertices(*geometry), toWorld);
            return;
        }
        if (!run.shared)
            run.shared = &sharedMasks.of(*geometry);
        extendByGeometry(run.bounds, *geometry, *run.shared, toWorld);
    });

    // Geometries of several nodes are counted once.
    std::unordered_set<const Geometry*> counted;
    // Collected as met and counted once sorted: a hash set of a hundred
    // thousand materials cost more than the walk.
    std::vector<const Material*> materials;
    std::set<std::string> texturePaths;
    // Formats that embed images may give each material its own copy of one.
    std::set<std::string_view> embeddedTextures;
    const Geometry* last = nullptr;
    for (const Run& run : runs) {
        stats.nodes += run.nodes;
        stats.bounds.extendBy(run.bounds);
        const Geometry* geometry = run.geometry;
        if (!geometry || geometry == last)
            continue;
        last = geometry;
        if (geometry->getParents().size() > 1 && !counted.insert(geometry).second)
            continue;
        ++stats.meshes;
        stats.vertices += geometry->getPositions().size();
        switch (geometry->getType()) {
        case PrimitiveType::Triangles: stats.triangles += geometry->getPrimitiveCount(); break;
        case PrimitiveType::Lines: stats.lines += geometry->getPrimitiveCount(); break;
        case PrimitiveType::Points: stats.points += geometry->getPrimitiveCount(); break;
        }
        MaterialPtr material = geometry->getMaterial();
        if (!material.isNull())
            materials.push_back(material.getCPtr());
    }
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
