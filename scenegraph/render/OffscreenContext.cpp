/*
 * Opens an EGL display without a window system, makes an OpenGL 3.3 core context on it and gives
 * that context a colour and a depth renderbuffer to draw into and read back. Construction goes
 * from display to context to size limits to framebuffer, each step needing the one before, and
 * destruction goes backwards. The methods that call OpenGL on a finished object make its context
 * current first, so they can follow work done in another context on the same thread. The display
 * is shared by these objects, while each owns its context and framebuffer.
 */
#include "scenegraph/render/OffscreenContext.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace osg {

namespace {

std::string eglFailure(const char* what)
{
    // eglGetError also resets the thread's error, so this must be the first EGL call after the one
    // that failed.
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(eglGetError()));
    return std::string(what) + " (EGL error " + code + ")";
}

// The display is initialised once and kept for the life of the process:
// Mesa hands out one display per platform, eglTerminate would end it for
// every other context at once, and Mesa unloads its driver there while
// leaking from it. A repeated eglInitialize on a live display is harmless.
EGLDisplay surfacelessDisplay()
{
    // A function-local static is initialised by one thread while others wait, so contexts may be
    // made on several threads at once. If the lambda throws, the static stays unset and the next
    // call tries again.
    static const EGLDisplay display = [] {
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
            throw std::runtime_error("EGL has no surfaceless platform on this system");
        // The EGL 1.5 eglGetPlatformDisplay aborts under libepoxy; the EXT entry works.
        EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY)
            throw std::runtime_error(eglFailure("cannot open EGL's surfaceless display"));
        EGLint major = 0, minor = 0;
        if (!eglInitialize(d, &major, &minor))
            throw std::runtime_error(eglFailure("cannot initialise EGL"));
        return d;
    }();
    return display;
}

}  // namespace

// Owns the EGL context. It is a member of OffscreenContext, so when setUp throws in a constructor
// the context is still destroyed, although ~OffscreenContext does not run.
struct OffscreenContext::Egl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;

    explicit Egl(EGLContext shareWith)
    {
        display = surfacelessDisplay();
        create(shareWith);
    }

    void create(EGLContext shareWith)
    {
        // The context is made current below with no surface at all, which EGL allows only with
        // this extension.
        if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context"))
            throw std::runtime_error("EGL cannot make a context current without a surface");
        // The bound API is state of the calling thread and starts as OpenGL ES, so it is set for
        // each context, before eglCreateContext reads it.
        if (!eglBindAPI(EGL_OPENGL_API))
            throw std::runtime_error(eglFailure("EGL offers no desktop OpenGL"));
        // Rendering goes to our own framebuffer, so no configuration is
        // needed where EGL allows that; Mesa's surfaceless platform may offer none.
        EGLConfig config = EGL_NO_CONFIG_KHR;
        if (!epoxy_has_egl_extension(display, "EGL_KHR_no_config_context")) {
            const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
            EGLint count = 0;
            // eglChooseConfig can succeed and still match nothing, hence the test of count as
            // well.
            if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count < 1)
                throw std::runtime_error(eglFailure("EGL has no configuration for desktop OpenGL"));
        }
        const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3,
                                            EGL_CONTEXT_MINOR_VERSION, 3,
                                            EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                            EGL_NONE};
        context = eglCreateContext(display, config, shareWith, contextAttributes);
        if (context == EGL_NO_CONTEXT)
            throw std::runtime_error(eglFailure("cannot create an OpenGL 3.3 core context"));
        if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            // The error is read before eglDestroyContext, which would replace its code. The
            // context is destroyed by hand because a constructor that throws does not run ~Egl.
            std::string reason = eglFailure("cannot make the OpenGL context current");
            eglDestroyContext(display, context);
            throw std::runtime_error(reason);
        }
    }

    ~Egl()
    {
        if (eglGetCurrentContext() == context)
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
    }
};

OffscreenContext::OffscreenContext(int width, int height) : _egl(std::make_unique<Egl>(EGL_NO_CONTEXT))
{
    setUp(width, height);
}

// Framebuffer objects are not shared between contexts, so this one gets its own through setUp even
// though it shares other's buffers, textures and programs.
OffscreenContext::OffscreenContext(int width, int height, const OffscreenContext& other)
    : _egl(std::make_unique<Egl>(other._egl->context))
{
    setUp(width, height);
}

void OffscreenContext::setUp(int width, int height)
{
    GLint maxRenderbuffer = 0, maxViewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
    // The framebuffer must fit both limits on both sides: a renderbuffer limit of 16384 with a
    // viewport limit of 32768 by 32768 gives 16384.
    _maxSize = std::min({maxRenderbuffer, maxViewport[0], maxViewport[1]});
    resize(width, height);
}

OffscreenContext::~OffscreenContext()
{
    // The framebuffer's names mean something only in this context, so it has to be current for the
    // deletion. _egl, and the context with it, goes after this body.
    makeCurrent();
    destroyFramebuffer();
}

void OffscreenContext::makeCurrent()
{
    // Skips the switch when this thread already has the context, as eglMakeCurrent can flush
    // pending drawing.
    if (eglGetCurrentContext() != _egl->context &&
        !eglMakeCurrent(_egl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, _egl->context))
        throw std::runtime_error(eglFailure("cannot make the OpenGL context current"));
}

void OffscreenContext::resize(int width, int height)
{
    // Checked before anything is deleted, so a refused size leaves the present framebuffer and its
    // size as they were.
    if (width < 1 || height < 1 || width > _maxSize || height > _maxSize)
        throw std::runtime_error("an image of " + std::to_string(width) + "x" + std::to_string(height) +
                                 " pixels is outside what OpenGL can draw here (1 to " +
                                 std::to_string(_maxSize) + " on each side)");
    makeCurrent();
    destroyFramebuffer();
    _width = width;
    _height = height;
    createFramebuffer();
}

void OffscreenContext::createFramebuffer()
{
    glGenRenderbuffers(1, &_colorBuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, _colorBuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, _width, _height);
    glGenRenderbuffers(1, &_depthBuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, _depthBuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, _width, _height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _colorBuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _depthBuffer);
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // The names are deleted and zeroed before the throw, so a later destroyFramebuffer finds
    // nothing to delete twice.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        destroyFramebuffer();
        throw std::runtime_error("cannot make an offscreen framebuffer of " + std::to_string(_width) +
                                 "x" + std::to_string(_height) + " pixels (the driver refused it)");
    }
    // A context first made current without a surface has an empty viewport, and a resize does not
    // move it, so it is set with each new framebuffer.
    glViewport(0, 0, _width, _height);
}

void OffscreenContext::destroyFramebuffer()
{
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (_framebuffer)
        glDeleteFramebuffers(1, &_framebuffer);
    if (_colorBuffer)
        glDeleteRenderbuffers(1, &_colorBuffer);
    if (_depthBuffer)
        glDeleteRenderbuffers(1, &_depthBuffer);
    // Zeroed names make a repeated call harmless, as does the first resize, which comes here
    // before any framebuffer exists.
    _framebuffer = _colorBuffer = _depthBuffer = 0;
}

std::string OffscreenContext::describe()
{
    makeCurrent();
    auto text = [](GLenum name) {
        const GLubyte* value = glGetString(name);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("unknown");
    };
    return text(GL_RENDERER) + ", OpenGL " + text(GL_VERSION);
}

void OffscreenContext::finish()
{
    makeCurrent();
    glFinish();
}

Image OffscreenContext::readPixels()
{
    makeCurrent();
    Image image;
    image.width = _width;
    image.height = _height;
    // Widened before multiplying: 32768 by 32768 pixels of 4 bytes are 4 GiB, which an int cannot
    // hold.
    image.rgba.resize(static_cast<size_t>(_width) * _height * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
    // Rows are packed without padding, as the size of rgba assumes; an alignment of 8 would pad a
    // row of 3 pixels from 12 bytes to 16.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, _width, _height, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    // OpenGL's rows start at the bottom; images start at the top.
    size_t rowBytes = static_cast<size_t>(_width) * 4;
    std::vector<UInt8> row(rowBytes);
    // Swaps rows from the outside in. With 5 rows, 0 trades with 4 and 1 with 3, and the middle
    // row stays.
    for (int y = 0; y < _height / 2; ++y) {
        UInt8* top = &image.rgba[y * rowBytes];
        UInt8* bottom = &image.rgba[(_height - 1 - y) * rowBytes];
        std::memcpy(row.data(), top, rowBytes);
        std::memcpy(top, bottom, rowBytes);
        std::memcpy(bottom, row.data(), rowBytes);
    }
    return image;
}

}  // namespace osg
