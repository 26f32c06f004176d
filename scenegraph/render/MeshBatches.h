#pragma once

#include "scenegraph/core/Types.h"
#include "scenegraph/render/DrawItem.h"
#include "scenegraph/render/Shaders.h"

#include <glm/glm.hpp>

#include <memory>
#include <vector>

namespace osg {

// Runs of small opaque meshes, each run drawn with one call. A scene of
// many small objects would otherwise cost a draw call and a round of
// uniforms per object, which is what limits such scenes, not their
// triangles. A run's meshes share one set of buffers, each vertex naming
// its object; every frame a table holds each object's transform and
// material, so moving an object or editing its material re-uploads no
// geometry. Only consecutive meshes of the draw list form a run, so the
// triangles reach the rasteriser in the order they would one by one, and
// depth ties resolve alike: the image is the one drawn mesh by mesh.
// Meshes with a texture, meshes that blend, and large meshes are left to
// the draw of their own. Use with one context current throughout.
class MeshBatches {
public:
    MeshBatches();
    ~MeshBatches();
    MeshBatches(const MeshBatches&) = delete;
    MeshBatches& operator=(const MeshBatches&) = delete;

    // Finds the runs in items and gives them buffers, reusing those of an
    // earlier plan whose run is unchanged. Runs of one mesh are left alone.
    void plan(const std::vector<DrawItem>& items);
    // False when a mesh of the plan's items changed in a way that changes
    // the runs (its arrays, its material, or whether that blends); then
    // plan again.
    bool isCurrent(const std::vector<DrawItem>& items) const;
    bool isEmpty() const;

    // Whether item (an index into the planned items) is drawn by a batch,
    // and the batch whose draw takes the item's place (-1 for none).
    bool isBatched(size_t item) const;
    int batchAt(size_t item) const;

    // Before the frame's first batch: the table for this view.
    void writeObjects(const std::vector<DrawItem>& items, const glm::mat4& view);
    // Draws batch with the batched program in use; returns its primitives.
    size_t draw(int batch, const ShaderProgram& program) const;
    // The corners that batch draws, and whether they are triangles.
    size_t getCorners(int batch) const;
    bool drawsTriangles(int batch) const;
    // Draws corners first to first + count of batch with program in use. In
    // another context sharing the batch's buffers (otherContext), which has
    // neither its vertex array nor the table bound, a vertex array of the
    // same layout is made for the draw and the table is bound beside it;
    // only what the contexts share is read, so parts may be drawn at once.
    void drawPart(int batch, const ShaderProgram& program, size_t first, size_t count, bool otherContext) const;

    // Figures for tests: the meshes drawn in batches, the batches, and how
    // many batches were given buffers since the renderer began.
    size_t getBatchedMeshCount() const;
    size_t getBatchCount() const;
    size_t getUploadCount() const;

    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace osg
