#pragma once

#include "scenegraph/core/FieldContainer.h"

namespace osg {

class PassiveWindow;
using PassiveWindowPtr = FCPtr<PassiveWindow>;
using WindowPtr = PassiveWindowPtr;

// A window that owns no OpenGL context: it draws into whichever context is
// current when its scene manager draws. The caller owns that context.
class PassiveWindowBase : public FieldContainer {
public:
    static PassiveWindowPtr create();
};

class PassiveWindow : public PassiveWindowBase {
public:
    // Call with the context current; loads the OpenGL entry points.
    void init();
    bool isInitialized() const { return _initialized; }

    void resize(UInt16 width, UInt16 height);
    UInt16 getWidth() const { return _width; }
    UInt16 getHeight() const { return _height; }

private:
    friend class PassiveWindowBase;
    PassiveWindow() = default;

    bool _initialized = false;
    UInt16 _width = 0;
    UInt16 _height = 0;
};

}  // namespace osg
