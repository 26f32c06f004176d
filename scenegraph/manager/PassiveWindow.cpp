#include "scenegraph/manager/PassiveWindow.h"

namespace osg {

PassiveWindowPtr PassiveWindowBase::create() { return PassiveWindowPtr::fromObject(new PassiveWindow); }

// libepoxy resolves OpenGL entry points on first use, for whichever context
// is current then, so there is nothing to load ahead of drawing.
void PassiveWindow::init() { _initialized = true; }

void PassiveWindow::resize(UInt16 width, UInt16 height)
{
    _width = width;
    _height = height;
}

}  // namespace osg
