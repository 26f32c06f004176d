/*
 * Draws a frame into an offscreen framebuffer and copies its colours to the framebuffer it is
 * meant for, so that the same picture can be shown again by a copy. begin examines the framebuffer
 * bound for drawing, makes or reuses renderbuffers that match it and redirects drawing to them;
 * end copies the result across and marks it kept under a key. show repeats the examination and
 * copies only when key, size and target all still match. end relies on the target and the read
 * binding that begin stored, so it belongs after a begin that returned true.
 */
#include "scenegraph/render/FrameCache.h"

#include <initializer_list>

namespace osg {

FrameCache::~FrameCache() { release(); }

void FrameCache::release()
{
    if (_framebuffer)
        glDeleteFramebuffers(1, &_framebuffer);
    if (_color)
        glDeleteRenderbuffers(1, &_color);
    if (_depth)
        glDeleteRenderbuffers(1, &_depth);
    // Zeroed names make a second release do nothing and make begin build new buffers.
    _framebuffer = _color = _depth = 0;
    _size = {0, 0};
    _kept = false;
}

bool FrameCache::describeTarget(Target& target)
{
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target.framebuffer);
    GLint sampleBuffers = 0;
    glGetIntegerv(GL_SAMPLE_BUFFERS, &sampleBuffers);
    if (sampleBuffers != 0)
        return false;
    // A framebuffer object and the window's own framebuffer, number 0, name their attachments
    // differently in queries, so the names are picked before anything is asked.
    GLenum color = GL_COLOR_ATTACHMENT0, depth = GL_DEPTH_ATTACHMENT;
    if (target.framebuffer == 0) {
        GLint drawBuffer = GL_BACK;
        glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
        if (drawBuffer != GL_BACK && drawBuffer != GL_FRONT)
            return false;
        color = drawBuffer == GL_BACK ? GL_BACK_LEFT : GL_FRONT_LEFT;
        depth = GL_DEPTH;
    }
    auto parameter = [](GLenum attachment, GLenum name) {
        GLint value = 0;
        glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, name, &value);
        return value;
    };
    // This comes first because OpenGL answers the size and encoding queries below with an error
    // when nothing is attached.
    if (parameter(color, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE) == GL_NONE ||
        parameter(depth, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE) == GL_NONE)
        return false;
    for (GLenum size : {GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE,
                        GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE})
        if (parameter(color, size) != 8)
            return false;
    GLint alpha = parameter(color, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE);
    if (alpha != 0 && alpha != 8)
        return false;
    // Window buffers are often sRGB-capable; they convert only when told.
    if (parameter(color, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING) != GL_LINEAR && glIsEnabled(GL_FRAMEBUFFER_SRGB))
        return false;
    // The depth test decides the same pixels only at the same precision.
    GLint depthBits = parameter(depth, GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE);
    // Bit count alone is ambiguous at 32, where both a fixed-point and a floating-point format
    // exist. A format of 0 marks a depth buffer with no counterpart here and makes the function
    // return false.
    bool floating = parameter(depth, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE) == GL_FLOAT;
    if (floating)
        target.depthFormat = depthBits == 32 ? GL_DEPTH_COMPONENT32F : 0;
    else
        target.depthFormat = depthBits == 16 ? GL_DEPTH_COMPONENT16
                             : depthBits == 24 ? GL_DEPTH_COMPONENT24
                             : depthBits == 32 ? GL_DEPTH_COMPONENT32
                                               : 0;
    return target.depthFormat != 0;
}

bool FrameCache::begin(glm::ivec2 size)
{
    Target target;
    if (size.x <= 0 || size.y <= 0 || !describeTarget(target))
        return false;
    // Frames of the same size for the same target reuse the buffers; a change in either makes them
    // anew, which also drops the kept frame.
    if (!_framebuffer || size != _size || !(target == _target)) {
        release();
        glGenFramebuffers(1, &_framebuffer);
        glGenRenderbuffers(1, &_color);
        glGenRenderbuffers(1, &_depth);
        glBindRenderbuffer(GL_RENDERBUFFER, _color);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, size.x, size.y);
        glBindRenderbuffer(GL_RENDERBUFFER, _depth);
        glRenderbufferStorage(GL_RENDERBUFFER, target.depthFormat, size.x, size.y);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _framebuffer);
        glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _color);
        glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _depth);
        bool complete = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        // The caller's framebuffer is bound again before the outcome is looked at, so a failure
        // leaves drawing directed where it was.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(target.framebuffer));
        if (!complete) {
            release();
            return false;
        }
        _size = size;
        _target = target;
    }
    // The drawing about to start overwrites the kept pixels, so show must refuse until end has
    // run.
    _kept = false;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &_readBefore);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _framebuffer);
    return true;
}

void FrameCache::copyTo(const Target& target)
{
    GLint readBefore = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readBefore);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(target.framebuffer));
    // Equal rectangles make this a copy pixel for pixel. Only colour is copied: the target's depth
    // buffer does not receive the frame's depths.
    glBlitFramebuffer(0, 0, _size.x, _size.y, 0, 0, _size.x, _size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readBefore));
}

void FrameCache::end(UInt64 key)
{
    // Undoes any read binding made while the frame was drawn; copyTo then saves and restores this
    // one.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(_readBefore));
    copyTo(_target);
    _key = key;
    _kept = true;
}

bool FrameCache::show(UInt64 key, glm::ivec2 size)
{
    if (!_kept || key != _key || size != _size)
        return false;
    // The key says nothing about the framebuffer bound now, so it is examined afresh.
    Target target;
    if (!describeTarget(target) || !(target == _target))
        return false;
    copyTo(target);
    return true;
}

}  // namespace osg
