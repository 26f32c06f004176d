#include "GuiTestSupport.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace {

GuiTestApp* theTestApp = nullptr;

// The stock assert handler shows a modal dialog, which would hang a headless run.
void failOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << function << ": " << condition
                                          << " " << message;
}

}  // namespace

GuiTestApp& testApp() { return *theTestApp; }

GuiTestApp::GuiTestApp(int, char**) { theTestApp = this; }

bool GuiTestApp::OnInit()
{
    wxSetAssertHandler(failOnAssert);
    installDialogHook();
    // Each test makes and ends its own frame; the run ends with the tests.
    SetExitOnFrameDelete(false);
    CallAfter([this] {
        _result = RUN_ALL_TESTS();
        wxApp::ExitMainLoop();
    });
    return true;
}

int GuiTestApp::OnRun()
{
    wxApp::OnRun();
    return _result;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    // The wait cursor keeps its name only when not animated; GTK's settings
    // and accessibility bus want a session these runs do not have.
    setenv("XCURSOR_ANIM", "0", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    // The tests read the cursor and the screen on a connection of their own.
    XInitThreads();
    wxApp::SetInstance(new GuiTestApp(argc, argv));
    return wxEntry(argc, argv);
}
