#pragma once

#include "TempFolder.h"

// epoxy before anything that includes the system's GL header.
#include "view/WxOSGCanvas.h"

#include "app/MyApp.h"
#include "app/MyFrame.h"

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/weakref.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Failures show texts as texts, not as arrays of characters.
inline void PrintTo(const wxString& text, std::ostream* out) { *out << '"' << text.utf8_string() << '"'; }

// The test program's application: the real MyApp, whose OnInit each test
// runs itself, with Escape's request to end the main loop counted instead
// of obeyed so the tests go on.
class GuiTestApp : public MyApp {
public:
    GuiTestApp(int argc, char** argv);
    bool OnInit() override;
    int OnRun() override;
    void ExitMainLoop() override { ++exitRequests; }

    int exitRequests = 0;

private:
    int _result = 1;
};

GuiTestApp& testApp();

// Runs the event loop, idle processing and deferred deletions until done()
// holds; false when it still does not hold after timeout.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
// Runs the event loop for a while, for events nothing can be waited on for.
void pumpFor(std::chrono::milliseconds duration);

// Expected dialogs, answered in order through the toolkit's modal hook; a
// dialog that none expects fails the test and is cancelled, so nothing hangs.
struct FileDialogSeen {
    wxString message;
    wxString directory;
    wxString fileName;
    wxString wildcard;
    long style = 0;
    wxWindow* parent = nullptr;
};

struct MessageSeen {
    wxString message;
    wxString caption;
    long style = 0;
    wxWindow* parent = nullptr;
    // A file dialog not yet destroyed when the message came up.
    bool fileDialogStillOpen = false;
    // The frame's canvas and the scene at that moment.
    WxOSGCanvas* canvas = nullptr;
    osg::NodePtr scene;
};

class DialogScript {
public:
    DialogScript();
    ~DialogScript();
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    // A file dialog answered with id; with wxID_OK its path is set to path first.
    DialogScript& fileDialog(const wxString& path, int id = wxID_OK);
    DialogScript& messageBox();
    // A message box that may or may not come.
    DialogScript& optionalMessageBox();

    std::vector<FileDialogSeen> fileDialogs;
    std::vector<MessageSeen> messages;

private:
    std::deque<std::unique_ptr<wxModalExpectation>> _owned;
};

void installDialogHook();

// Records what the canvas asks of its manager, and forwards each call to
// the library's manager so the view is drawn as in the program.
struct ManagerCall {
    std::string name;
    int a = 0, b = 0, c = 0;
    bool operator==(const ManagerCall&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ManagerCall& call);

struct ManagerRecord {
    std::vector<ManagerCall> calls;
    int destroyed = 0;
    // The drawable current while the manager was destroyed.
    unsigned long drawableAtDestruction = 0;
    // The holds on the root when the manager went (-1 without a root).
    int rootRefCountAtDestruction = -1;
    // Canvases among the frame's children when this manager was made.
    int canvasesWhenMade = -1;
    void clearCalls() { calls.clear(); }
    std::vector<ManagerCall> callsNamed(const std::string& name) const;
};

class RecordingManager : public osg::SimpleSceneManager {
public:
    explicit RecordingManager(std::shared_ptr<ManagerRecord> record) : _record(std::move(record)) {}
    ~RecordingManager() override;

    void setWindow(const osg::WindowPtr& window) override;
    void setRoot(const osg::NodePtr& root) override;
    void showAll() override;
    void resize(osg::UInt16 width, osg::UInt16 height) override;
    void mouseMove(osg::Int16 x, osg::Int16 y) override;
    void mouseButtonPress(osg::UInt16 button, osg::Int16 x, osg::Int16 y) override;
    void mouseButtonRelease(osg::UInt16 button, osg::Int16 x, osg::Int16 y) override;
    void redraw() override;

private:
    std::shared_ptr<ManagerRecord> _record;
};

// Every canvas made while it lives gets a recording manager; one record per canvas.
class RecordingManagers {
public:
    RecordingManagers();
    ~RecordingManagers();
    std::vector<std::shared_ptr<ManagerRecord>> records;
};

// The X server seen from a second connection, as a user would see it.
std::string cursorName();
void movePointer(int x, int y);
void wheelClick(bool up);
struct Rgb {
    int r = 0, g = 0, b = 0;
};
// The window's pixels as the X server holds them, row by row.
std::vector<Rgb> grabWindow(unsigned long window, int width, int height);
bool isReddish(const Rgb& pixel);

using TempDir = testsupport::TempFolder;

// A red square of two triangles facing the default camera, as OBJ with its material file.
std::filesystem::path writeRedSquareObj(const std::filesystem::path& folder,
                                        const std::string& name = "square.obj");
void writeText(const std::filesystem::path& file, const std::string& text);
std::string readText(const std::filesystem::path& file);
wxString toWx(const std::filesystem::path& path);

// One frame made by MyApp::OnInit per test, the shared state as at start-up,
// and the frame gone again afterwards.
class GuiTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void command(int id);
    // Loads a file that does not exist, answering the message that names it:
    // a canvas with an empty view, no reader involved.
    void loadMissingFile(const std::filesystem::path& folder);
    // The frame's children that are canvases.
    std::vector<WxOSGCanvas*> canvases() const;
    // Puts the pointer over the middle of the frame's client area.
    void pointerIntoFrame();
    // Waits until the canvas covers the client area and has been painted.
    void waitForCanvasLayout();

    MyFrame* frame = nullptr;
    // Empty once the frame is gone, which some tests bring about themselves.
    wxWeakRef<MyFrame> frameAlive;
};
