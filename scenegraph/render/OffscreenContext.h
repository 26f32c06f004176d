#pragma once

#include "scenegraph/render/Image.h"

#include <memory>
#include <string>

namespace osg {

// An OpenGL 3.3 core context with a framebuffer of its own, made through
// EGL's surfaceless platform: it needs no display server and no window.
// The framebuffer stays bound, so whatever draws with the context current
// draws into it.
class OffscreenContext {
public:
    // Makes the context and leaves it current; throws std::runtime_error
    // saying what the system refused.
    OffscreenContext(int width, int height);
    // The same, sharing its objects (buffers, textures, programs) with
    // other's; it may be made on another thread while other is current there.
    OffscreenContext(int width, int height, const OffscreenContext& other);
    ~OffscreenContext();
    OffscreenContext(const OffscreenContext&) = delete;
    OffscreenContext& operator=(const OffscreenContext&) = delete;

    void makeCurrent();
    // New, uninitialised buffers of the new size.
    void resize(int width, int height);
    int getWidth() const { return _width; }
    int getHeight() const { return _height; }

    // Waits for drawing to finish and gives the framebuffer's colours.
    Image readPixels();
    // Waits for drawing to finish.
    void finish();

    // The driver's name for itself and its OpenGL version.
    std::string describe();

    // The largest width or height the framebuffer can have.
    int getMaxSize() const { return _maxSize; }

private:
    struct Egl;
    void setUp(int width, int height);
    void createFramebuffer();
    void destroyFramebuffer();

    std::unique_ptr<Egl> _egl;
    unsigned _framebuffer = 0;
    unsigned _colorBuffer = 0;
    unsigned _depthBuffer = 0;
    int _width = 0;
    int _height = 0;
    int _maxSize = 0;
};

}  // namespace osg
