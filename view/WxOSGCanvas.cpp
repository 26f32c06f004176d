#include "view/WxOSGCanvas.h"

#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/manager/PassiveWindow.h"
#include "view/CanvasHost.h"
#include "view/LibraryPath.h"

#include <wx/app.h>
#include <wx/dcclient.h>

#include <cmath>
#include <future>
#include <string>

namespace {

WxOSGCanvas::ManagerFactory& managerFactory()
{
    static WxOSGCanvas::ManagerFactory factory;
    return factory;
}

std::unique_ptr<osg::SimpleSceneManager> makeManager()
{
    if (managerFactory())
        return managerFactory()();
    return std::make_unique<osg::SimpleSceneManager>();
}

// The manager takes positions and sizes as their low 16 bits.
osg::Int16 low16Signed(int value) { return static_cast<osg::Int16>(value); }
osg::UInt16 low16Unsigned(int value) { return static_cast<osg::UInt16>(value); }

}  // namespace

// The 13 mouse event types of the classic EVT_MOUSE_EVENTS; the auxiliary
// buttons that later toolkit series added there take no part in navigation.
// clang-format off
wxBEGIN_EVENT_TABLE(WxOSGCanvas, wxGLCanvas)
    EVT_SIZE(WxOSGCanvas::OnSize)
    EVT_PAINT(WxOSGCanvas::OnPaint)
    EVT_CHAR(WxOSGCanvas::OnChar)
    EVT_LEFT_DOWN(WxOSGCanvas::OnMouse)
    EVT_LEFT_UP(WxOSGCanvas::OnMouse)
    EVT_MIDDLE_DOWN(WxOSGCanvas::OnMouse)
    EVT_MIDDLE_UP(WxOSGCanvas::OnMouse)
    EVT_RIGHT_DOWN(WxOSGCanvas::OnMouse)
    EVT_RIGHT_UP(WxOSGCanvas::OnMouse)
    EVT_MOTION(WxOSGCanvas::OnMouse)
    EVT_LEFT_DCLICK(WxOSGCanvas::OnMouse)
    EVT_MIDDLE_DCLICK(WxOSGCanvas::OnMouse)
    EVT_RIGHT_DCLICK(WxOSGCanvas::OnMouse)
    EVT_LEAVE_WINDOW(WxOSGCanvas::OnMouse)
    EVT_ENTER_WINDOW(WxOSGCanvas::OnMouse)
    EVT_MOUSEWHEEL(WxOSGCanvas::OnMouse)
    EVT_ERASE_BACKGROUND(WxOSGCanvas::OnEraseBackground)
wxEND_EVENT_TABLE()
// clang-format on

void WxOSGCanvas::setManagerFactory(ManagerFactory factory) { managerFactory() = std::move(factory); }

wxGLAttributes WxOSGCanvas::displayAttributes(const int* attribList)
{
    wxGLAttributes attributes;
    if (attribList)
        ParseAttribList(attribList, attributes);
    else
        attributes.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).EndList();
    return attributes;
}

WxOSGCanvas::WxOSGCanvas(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                         long style, const wxString& name, int* attribList)
    : wxGLCanvas(parent, displayAttributes(attribList), id, pos, size, style, name, wxNullPalette)
{
    // This toolkit series gives a canvas no context of its own, so the
    // canvas makes one with its window and owns it for its whole life.
    wxGLContextAttrs contextAttributes;
    contextAttributes.PlatformDefaults().CoreProfile().OGLVersion(3, 3).EndList();
    context = std::make_unique<wxGLContext>(this, nullptr, &contextAttributes);
    if (!context->IsOK())
        context.reset();

    osg::osgInit(0, nullptr, 1, 8, 1, false, true, true);
    // A frame stretches its only child over its client area, but only once
    // its own size event comes; until then a canvas of the default size
    // would be painted, the whole scene each time, for nobody to see.
    if (size == wxDefaultSize && parent->GetClientSize().x > 0 && parent->GetClientSize().y > 0)
        SetSize(parent->GetClientSize());
    parent->Show(true);
    makeCurrent();

    // Only the manager holds the window once it has it.
    osg::RefPtr<osg::PassiveWindowPtr> window(osg::PassiveWindowBase::create());
    if (contextWasCurrent)
        window->init();

    // The read runs beside what needs no file: the shaders are compiled
    // and used once on this thread, with the context current, meanwhile.
    // The reading thread touches no toolkit and no context.
    struct Read {
        osg::NodeRefPtr scene;  // held here until the manager holds it too
        std::string error;
    };
    // A canvas outside a host (none is made so) would have no file to show.
    CanvasHost* host = dynamic_cast<CanvasHost*>(parent);
    wxString fileName = host ? host->canvasFileName() : wxString();
    std::future<Read> reading = std::async(std::launch::async, [path = libraryPath(fileName)] {
        auto& handler = osg::SceneFileHandler::the();
        Read read{osg::NodeRefPtr(handler.read(path.c_str(), osg::SceneFileHandler::_defaultgraphOpSeq)), {}};
        if (read.scene.isNull())
            read.error = handler.getLastError();
        return read;
    });
    manager = makeManager();
    if (contextWasCurrent)
        manager->prepare();
    Read read = reading.get();
    if (host)
        host->canvasSceneRead(read.scene.get());
    if (read.scene.isNull())
        readError = read.error;

    manager->setWindow(window);
    manager->setRoot(read.scene.get());
    manager->showAll();

    Refresh(false);
    if (host)
        host->canvasLoadFinished();
}

WxOSGCanvas::~WxOSGCanvas()
{
    // The manager's GPU resources belong to this canvas's context. A frame
    // being destroyed is hidden first, but the window it binds to still exists.
    if (contextWasCurrent)
        SetCurrent(*context);
    manager.reset();
}

bool WxOSGCanvas::makeCurrent()
{
    // GTK can bind a context only to a window that is on screen.
    if (!context || !IsShownOnScreen())
        return false;
    if (!SetCurrent(*context))
        return false;
    contextWasCurrent = true;
    // A canvas made while hidden meets its context only now.
    if (manager) {
        osg::WindowPtr window = manager->getWindow();
        if (window != osg::NullFC && !window->isInitialized())
            window->init();
    }
    return true;
}

wxSize WxOSGCanvas::toFramebuffer(const wxSize& size) const
{
    const double scale = GetContentScaleFactor();
    return wxSize(static_cast<int>(std::lround(size.x * scale)),
                  static_cast<int>(std::lround(size.y * scale)));
}

wxPoint WxOSGCanvas::toFramebuffer(const wxPoint& point) const
{
    const double scale = GetContentScaleFactor();
    return wxPoint(static_cast<int>(std::lround(point.x * scale)),
                   static_cast<int>(std::lround(point.y * scale)));
}

void WxOSGCanvas::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    if (!GetContext())
        return;
    if (!makeCurrent())
        return;
    if (manager) {
        manager->setPixelScale(static_cast<float>(GetContentScaleFactor()));
        manager->redraw();
    }
    SwapBuffers();
}

void WxOSGCanvas::OnSize(wxSizeEvent&)
{
    const wxSize size = toFramebuffer(GetClientSize());
    if (!GetContext())
        return;
    if (!makeCurrent())
        return;
    if (manager)
        manager->resize(low16Unsigned(size.x), low16Unsigned(size.y));
}

void WxOSGCanvas::OnChar(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE)
        wxTheApp->ExitMainLoop();
    else
        event.Skip();
}

void WxOSGCanvas::OnMouse(wxMouseEvent& event)
{
    const wxPoint position = toFramebuffer(event.GetPosition());
    const osg::Int16 x = low16Signed(position.x);
    const osg::Int16 y = low16Signed(position.y);

    auto buttonIndex = [](int button) -> int {
        switch (button) {
        case wxMOUSE_BTN_LEFT: return osg::SimpleSceneManager::MouseLeft;
        case wxMOUSE_BTN_MIDDLE: return osg::SimpleSceneManager::MouseMiddle;
        case wxMOUSE_BTN_RIGHT: return osg::SimpleSceneManager::MouseRight;
        default: return -1;
        }
    };
    if (manager) {
        const int button = buttonIndex(event.GetButton());
        if (event.ButtonDown() && button >= 0)
            manager->mouseButtonPress(static_cast<osg::UInt16>(button), x, y);
        else if (event.ButtonUp() && button >= 0)
            manager->mouseButtonRelease(static_cast<osg::UInt16>(button), x, y);
        else if (event.GetButton() == wxMOUSE_BTN_NONE)
            manager->mouseMove(x, y);
    }
    Refresh(false);
}

void WxOSGCanvas::OnEraseBackground(wxEraseEvent&) {}
