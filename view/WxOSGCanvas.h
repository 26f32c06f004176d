#pragma once

// libepoxy refuses to come after the system's GL header, which wx/glcanvas.h pulls in.
#include <epoxy/gl.h>

#include "scenegraph/manager/SimpleSceneManager.h"

#include <wx/glcanvas.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The OpenGL view of the current file: it reads the file its parent (a
// CanvasHost) names when it is made and turns paint, size, mouse and key
// events into calls of its scene manager.
class WxOSGCanvas : public wxGLCanvas {
public:
    using ManagerFactory = std::function<std::unique_ptr<osg::SimpleSceneManager>()>;

    WxOSGCanvas(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                const wxString& name, int* attribList);
    ~WxOSGCanvas() override;

    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnEraseBackground(wxEraseEvent& event);

    // The canvas's own rendering context; null when it could not be created.
    wxGLContext* GetContext() const { return context.get(); }
    osg::SimpleSceneManager* getManager() const { return manager.get(); }
    // Why the file could not be read, in the library's words; empty after a good read.
    const std::optional<std::string>& getReadError() const { return readError; }

    // Every later canvas gets its manager from factory; an empty factory
    // restores the library's SimpleSceneManager. Tests record the calls so.
    static void setManagerFactory(ManagerFactory factory);

private:
    static wxGLAttributes displayAttributes(const int* attribList);
    bool makeCurrent();

    // The one place where window coordinates become framebuffer pixels,
    // which differ on screens with a scale factor.
    wxSize toFramebuffer(const wxSize& size) const;
    wxPoint toFramebuffer(const wxPoint& point) const;

    std::unique_ptr<wxGLContext> context;
    std::unique_ptr<osg::SimpleSceneManager> manager;
    std::optional<std::string> readError;
    bool contextWasCurrent = false;

    wxDECLARE_EVENT_TABLE();
};
