#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <glm/glm.hpp>

#include <memory>
#include <string>
#include <vector>

namespace osg {

struct PreparedOrder;
class SplitDraw;

// Below this many triangles a mesh is drawn in one go: its parts would
// wait longer on the merging than they gain.
constexpr size_t minTrianglesToSplit = 262144;

// Draws a scene with OpenGL 3.3 core into whatever framebuffer is bound in
// the current context. Geometry goes to the GPU once and again only when it
// changes; the flattened list of what to draw is kept until the scene
// changes, so a frame costs the GPU's drawing and a pass over the draw list.
// Make and destroy it with the same context current.
class Renderer {
public:
    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // False when the context cannot run the shaders (then frames show only
    // the background); getError says why.
    bool isUsable() const;
    const std::string& getError() const;

    // A null root draws the background alone.
    void render(const NodePtr& root, const glm::mat4& view, const glm::mat4& projection,
                glm::ivec2 viewport);

    // Framebuffer pixels per pixel of the display (2 on a doubled
    // display): sizes meant for the eye, such as points, scale with it.
    void setPixelScale(float scale);

    // Large opaque meshes go to the GPU in an order the rasteriser draws
    // faster (see DrawOrder.h), which changes no pixel; tests turn it off to
    // compare. Applies to meshes uploaded later.
    void setOrderForDrawing(bool order);
    // Orders worked out beforehand (see PreparedOrders.h), each taken by
    // the next frame that uploads its geometry, if the geometry has not
    // changed since; the frame after lets the rest go.
    void adoptDrawOrders(std::vector<PreparedOrder> orders);

    // Runs of small opaque meshes are drawn a run per call (see
    // MeshBatches.h), which changes no pixel; tests turn it off to compare.
    void setBatching(bool batching);

    // A mesh of at least fromTriangles triangles that is all a frame
    // draws (opaque, alone) is drawn in parts at once by split's contexts
    // (see SplitDraw.h), which changes no pixel; null draws it in one go.
    // split shares objects with the current context and outlives its use.
    void setSplitDraw(SplitDraw* split, size_t fromTriangles = minTrianglesToSplit);
    // The parts the last frame's mesh was drawn in; 0 when not split.
    unsigned getLastSplitParts() const;
    // About what drawing in parts saved the last frame against drawing its
    // mesh in one go (see SplitDraw::getLastPartsMs); 0 when not split. A
    // frame's time that stands for frames drawn in one go adds it.
    double getLastSplitSavedMs() const;

    // When set, each frame is drawn into a copy that is kept, and a frame
    // asked for with nothing changed since (camera, viewport, scene,
    // materials) is that copy, the same pixels at the cost of a copy. For
    // frames at rest; frames that change every time gain nothing by it.
    void setKeepsFrames(bool keep);
    // Whether the last frame was the kept one shown again.
    bool lastFrameWasCopied() const;

    static glm::vec4 backgroundColor() { return {0.34f, 0.35f, 0.37f, 1.0f}; }

    // Figures for tests: how often geometry went to the GPU, how often the
    // draw list was built, and what the GPU holds now.
    size_t getUploadCount() const;
    size_t getDrawListBuildCount() const;
    // Geometries and textures that now have GPU resources.
    size_t getResidentMeshCount() const;
    size_t getResidentTextureCount() const;
    // What the last frame spent on the CPU sending geometry to the GPU, and
    // the triangles, lines and points it drew.
    double getLastUploadMs() const;
    size_t getLastFramePrimitives() const;
    // Meshes now on the GPU in the rasteriser's order.
    size_t getOrderedMeshCount() const;
    // Meshes drawn in batches, and the batches.
    size_t getBatchedMeshCount() const;
    size_t getBatchCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace osg
