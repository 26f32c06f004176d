#pragma once

#include "scenegraph/core/Types.h"

#include <epoxy/gl.h>
#include <glm/glm.hpp>

namespace osg {

// The last frame drawn, kept in a framebuffer object of the formats of the
// framebuffer it is shown in, so that a frame asked for again with nothing
// changed is a copy instead of a drawing. A window asks for such frames
// whenever it is mapped, uncovered or entered by the pointer, and a
// software rasteriser takes seconds to draw a large scene again. Make,
// use and destroy it with one context current.
class FrameCache {
public:
    FrameCache() = default;
    ~FrameCache();
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;

    // Binds the cache for drawing a frame of size, to be shown in the
    // framebuffer bound now. False, with nothing changed, when that
    // framebuffer cannot take a copy equal to a frame drawn in it
    // (multisampled, without a depth buffer, or not of 8-bit colours).
    bool begin(glm::ivec2 size);
    // Copies the frame drawn since begin to the framebuffer bound before
    // it, binds that one again, and keeps the frame under key.
    void end(UInt64 key);
    // Copies the kept frame to the framebuffer bound now, when it was kept
    // under key at this size for this framebuffer; false otherwise.
    bool show(UInt64 key, glm::ivec2 size);
    void forget() { _kept = false; }

private:
    struct Target {
        GLint framebuffer = 0;
        GLenum depthFormat = 0;
        bool operator==(const Target&) const = default;
    };
    // The framebuffer bound for drawing now, or false when it cannot take a copy.
    static bool describeTarget(Target& target);
    void copyTo(const Target& target);
    void release();

    GLuint _framebuffer = 0, _color = 0, _depth = 0;
    glm::ivec2 _size{0, 0};
    Target _target;  // what the buffers were made for
    GLint _readBefore = 0;
    bool _kept = false;
    UInt64 _key = 0;
};

}  // namespace osg
