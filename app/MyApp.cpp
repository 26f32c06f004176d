#include "app/MyApp.h"

#include "app/AppState.h"
#include "app/MyFrame.h"

#include <wx/icon.h>
#include <wx/menu.h>

#ifndef __WXMSW__
#include "resources/scene-converter.xpm"
#endif

bool MyApp::OnInit()
{
    theFrame = new MyFrame(nullptr, "wxWidgets and OpenSG - Cross Platform Converter",
                           wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE);

#ifdef __WXMSW__
    wxIcon icon("IDI_ICON1", wxBITMAP_TYPE_ICO_RESOURCE);
#else
    // Other platforms have no icon resources; the same picture is built in.
    wxIcon icon(scene_converter_xpm);
#endif
    theFrame->SetIcon(icon);

    // 5000 and 5006 are also the toolkit's stock Open and Exit ids, for which
    // it fills in its own help text; with no status bar it is never shown.
    auto* fileMenu = new wxMenu(wxString(), 0);
    fileMenu->Append(ID_OPEN, "&Open", wxString(), wxITEM_NORMAL);
    fileMenu->Append(ID_EXIT, "E&xit", wxString(), wxITEM_NORMAL);

    auto* toolsMenu = new wxMenu(wxString(), 0);
    toolsMenu->Append(ID_CONVERT, "&Convert", wxString(), wxITEM_NORMAL);

    auto* menuBar = new wxMenuBar;
    menuBar->Append(fileMenu, "&File");
    menuBar->Append(toolsMenu, "&Tools");
    theFrame->SetMenuBar(menuBar);

    theFrame->Show(true);
    return true;
}
