#pragma once

#include "view/CanvasHost.h"

#include <wx/frame.h>

class WxOSGCanvas;

enum {
    ID_OPEN = 5000,
    ID_EXIT = 5006,
    ID_CONVERT = 5110,
};

// The one main window: File and Tools menus, and the canvas showing the
// current file.
class MyFrame : public wxFrame, public CanvasHost {
public:
    MyFrame(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size,
            long style);
    ~MyFrame() override;

    void OnOpen(wxCommandEvent& event);
    void OnExit(wxCommandEvent& event);
    void OnConvert(wxCommandEvent& event);

    // Replaces the view with a new canvas on currentFileName.
    void LoadCurrentFile();

    // What the canvas reads and tells: currentFileName, currentScene and loadingInProgress.
    wxString canvasFileName() const override;
    void canvasSceneRead(osg::NodePtr scene) override;
    void canvasLoadFinished() override;

    // The current canvas, a child of this frame, or null before the first load.
    WxOSGCanvas* canvas;

private:
    wxDECLARE_EVENT_TABLE();
};
