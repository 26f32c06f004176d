#include "app/MyFrame.h"

#include "app/AppState.h"
#include "app/BusyCursorThread.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "view/LibraryPath.h"
#include "view/WxOSGCanvas.h"

#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <exception>
#include <memory>

namespace {

// Dialogs are released with the toolkit's deferred destruction, whichever
// way a command ends.
struct DestroyDialog {
    void operator()(wxDialog* dialog) const { dialog->Destroy(); }
};
using FileDialogHolder = std::unique_ptr<wxFileDialog, DestroyDialog>;

void alert(const wxString& message, long icon) { wxMessageBox(message, "Alert", icon); }

// The library's own sentence names the file and the reason.
wxString libraryError(const char* verb, const wxString& fileName)
{
    const std::string& reason = osg::SceneFileHandler::the().getLastError();
    if (!reason.empty())
        return wxString::FromUTF8(reason);
    return wxString::Format("Cannot %s \"%s\".", verb, fileName);
}

void ignoreReadProgress(osg::UInt32) {}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(MyFrame, wxFrame)
    EVT_MENU(ID_OPEN, MyFrame::OnOpen)
    EVT_MENU(ID_EXIT, MyFrame::OnExit)
    EVT_MENU(ID_CONVERT, MyFrame::OnConvert)
wxEND_EVENT_TABLE()
// clang-format on

MyFrame::MyFrame(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size,
                 long style)
    : wxFrame(parent, -1, title, pos, size, style, "frame"), canvas(nullptr)
{
}

// A canvas still alive goes with the frame's other children.
MyFrame::~MyFrame() = default;

void MyFrame::OnExit(wxCommandEvent&)
{
    if (canvas) {
        delete canvas;
        canvas = nullptr;
    }
    Close(true);
}

void MyFrame::OnOpen(wxCommandEvent&)
{
    FileDialogHolder dialog(new wxFileDialog(this, "Choose a file", wxString(), wxString(),
                                             _("*.*"), wxFD_OPEN));
    if (dialog->ShowModal() != wxID_OK)
        return;
    currentFileName = dialog->GetPath();
    if (currentFileName.empty()) {
        dialog.reset();
        alert("One file must be selected.", wxICON_ERROR);
        return;
    }
    LoadCurrentFile();
    fileIsOpen = 1;
}

wxString MyFrame::canvasFileName() const { return currentFileName; }

void MyFrame::canvasSceneRead(osg::NodePtr scene) { currentScene = scene; }

void MyFrame::canvasLoadFinished() { clearLoadingInProgress(); }

void MyFrame::LoadCurrentFile()
{
    loadingInProgress = 1;
    // The GUI thread is busy with the read until the canvas exists, so the
    // wait cursor goes on, and reaches the display, before the load starts.
    wxBusyCursor waitCursor;
    {
        BusyCursorWatch busyCursorThread;
        if (canvas) {
            delete canvas;
            canvas = nullptr;
        }
        canvas = new WxOSGCanvas(theFrame, -1, wxDefaultPosition, wxDefaultSize, 0, "WxOSGCanvas",
                                 nullptr);
    }
    // The old canvas took the keyboard focus with it; Escape is meant for the view.
    canvas->SetFocus();
    // Posted: the frame stretches the canvas over its client area once
    // events are dispatched again.
    SendSizeEvent(wxSEND_EVENT_POST);
    if (canvas->getReadError())
        alert(wxString::FromUTF8(*canvas->getReadError()), wxICON_ERROR);
}

void MyFrame::OnConvert(wxCommandEvent&)
{
    if (fileIsOpen == 0) {
        alert("No open file.", wxICON_ERROR);
        return;
    }
    FileDialogHolder dialog(new wxFileDialog(this, "Choose the file name", wxString(), wxString(),
                                             _("*.*"), wxFD_SAVE));
    if (dialog->ShowModal() != wxID_OK)
        return;
    currentFileName = dialog->GetPath();
    if (currentFileName.empty()) {
        dialog.reset();
        alert("One name must be selected.", wxICON_ERROR);
        return;
    }

    wxString writeFailure;
    {
        // Held only for the write: once it goes, the scene is held by the
        // canvas's manager alone and is freed with that canvas.
        osg::NodeRefPtr root(osg::Node::create());
        root->setCore(osg::GroupBase::create());
        osg::endEditCP(root, osg::Node::CoreFieldMask, 1);

        osg::SceneFileHandler::the().setReadProgressCB(ignoreReadProgress, true);

        try {
            osg::NodePtr scene = currentScene;
            if (currentScene == osg::NullFC) {
                // Writing the empty root would announce a conversion of nothing.
                alert("No scene to load.", wxICON_INFORMATION);
                return;
            }
            root->addChild(scene);
            osg::endEditCP(root, osg::Node::ChildrenFieldMask, 1);
        } catch (const std::exception&) {
            alert("Hard problems here. Help me!!!", wxICON_INFORMATION);
            return;
        }

        if (!osg::SceneFileHandler::the().write(root, libraryPath(currentFileName).c_str(), false))
            writeFailure = libraryError("write", currentFileName);
    }
    if (!writeFailure.empty()) {
        // The view keeps the scene it showed and a second try may follow.
        dialog.reset();
        alert(writeFailure, wxICON_ERROR);
        return;
    }
    dialog.reset();
    LoadCurrentFile();
    wxMessageBox("Here I close the first file and open the converted one...", currentFileName,
                 wxICON_INFORMATION);
    fileIsOpen = 0;
}
