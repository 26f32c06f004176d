#pragma once

#include "scenegraph/render/Shaders.h"

#include <glm/glm.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace osg {

class OffscreenContext;

// One large draw cut into parts that are drawn at the same time. Mesa's
// software rasteriser shades the vertices and sets up the triangles of a
// context's draw on one thread, so a mesh of millions of triangles waits on
// that thread whatever the cores. Here each part but the first goes to a
// context of its own that shares the mesh's buffers, current on a thread of
// its own and drawing into a framebuffer of its own, while the drawing
// context draws the first. The parts are then merged pixel by pixel: the
// nearest depth wins and, at equal depth, the earlier part, which is what
// one draw of all the triangles in turn under the depth test GL_LESS keeps,
// so the pixels are the same as one draw's.
class SplitDraw {
public:
    // Makes helpers contexts sharing objects with main, each on its own
    // thread and in the background (with both builds of its shaders made
    // and the one for single meshes first used),
    // so that this returns at once and their making overlaps other work.
    // Helpers that cannot be made are left out. main outlives this.
    SplitDraw(const OffscreenContext& main, unsigned helpers, int width, int height);
    ~SplitDraw();
    SplitDraw(const SplitDraw&) = delete;
    SplitDraw& operator=(const SplitDraw&) = delete;

    // The helpers that came up, once all have been tried.
    unsigned getHelperCount();

    // Lets the helpers go without waiting for them: each destroys its
    // context on its own thread while the caller goes on, and later draws
    // are not split. The destructor waits for them.
    void release();

    // Sets up the program (uniforms, vertex array) and draws corners first
    // to first + count, with the program's context current; called once per
    // part, for the first part on the calling thread with the drawing
    // context's program, for the others on the helpers' threads with
    // theirs, at the same time, so it may only read what it shares.
    using DrawPart = std::function<void(const ShaderProgram& program, size_t first, size_t count)>;

    // Draws corners (whole primitives of perPrimitive corners) into the
    // draw framebuffer bound now, of size viewport, which holds a cleared
    // colour and depth, in at most parts parts, and says in how many. 0 when
    // no helper is usable or one failed: then the framebuffer may hold the
    // first part, and the caller clears it and draws the whole in one go.
    // Afterwards the framebuffer's depths are the first part's alone.
    // batched: the parts are of a batch (see MeshBatches.h), and the
    // helpers hand drawPart their batched build of the shaders, program
    // being the drawing context's.
    unsigned draw(size_t corners, size_t perPrimitive, unsigned parts, glm::ivec2 viewport,
                  const ShaderProgram& program, const DrawPart& drawPart, bool batched = false);

    // The processor time that the last draw's parts took on their drawing
    // threads together; 0 when the last draw was not split. The rasteriser
    // shades the vertices and sets up the triangles of a draw on the thread
    // that calls it, and that work is what a draw in one go waits for, so
    // this is about the time one context would take for the whole, where
    // the draw's own time is that of its longest part.
    double getLastPartsMs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace osg
