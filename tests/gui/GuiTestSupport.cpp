/*
 * Runs the real application's frame under test: each test starts it afresh, sends it events and
 * observes what it shows. One modal hook answers dialogs from the queue that a DialogScript fills,
 * a factory gives canvases recording managers, and the pointer, cursor and pixels go through a
 * separate X connection. The tests run inside the event loop, so they wait by pumping it rather
 * than by returning to it. SetUp resets the shared state before the frame is made, and TearDown
 * pumps until the frame is deleted, so no frame reaches the next test.
 */
#include "GuiTestSupport.h"

#include "app/AppState.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <epoxy/glx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <wx/evtloop.h>
#include <wx/modalhook.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

wxString describeDialog(wxDialog* dialog)
{
    if (auto* message = dynamic_cast<wxMessageDialog*>(dialog))
        return wxString::Format("message box \"%s\" (caption \"%s\")", message->GetMessage(),
                                message->GetCaption());
    return wxString::Format("dialog \"%s\"", dialog->GetTitle());
}

// The one modal hook of the test run: it answers from the queue of the
// DialogScript in force and cancels anything nobody expects.
class TestDialogHook : public wxModalDialogHook {
public:
    // Borrowed pointers: the DialogScript owns the expectations and empties this queue before it
    // frees them.
    std::deque<const wxModalExpectation*> expectations;

protected:
    // Any return but wxID_NONE makes ShowModal end at once with that id and the dialog never
    // appears, so every path here ends in a real id.
    int Enter(wxDialog* dialog) override
    {
        if (expectations.empty()) {
            ADD_FAILURE() << "Unexpected " << describeDialog(dialog);
            return wxID_CANCEL;
        }
        const wxModalExpectation* expectation = expectations.front();
        // Taken off before it is tried, so an expectation is spent even on a dialog of the wrong
        // kind.
        expectations.pop_front();
        int answer = expectation->Invoke(dialog);
        // Invoke gives wxID_NONE when the dialog is not of the class the expectation was written
        // for.
        if (answer == wxID_NONE) {
            ADD_FAILURE() << "Unexpected " << describeDialog(dialog) << ", expected "
                          << expectation->GetDescription();
            return wxID_CANCEL;
        }
        return answer;
    }
    void Exit(wxDialog*) override {}
};

TestDialogHook& dialogHook()
{
    // Lives to the end of the run, because wx keeps only a pointer to a registered hook.
    static TestDialogHook hook;
    return hook;
}

class ExpectFileDialog : public wxExpectModalBase<wxFileDialog, ExpectFileDialog> {
public:
    ExpectFileDialog(wxString path, int id, std::vector<FileDialogSeen>* seen)
        : _path(std::move(path)), _id(id), _seen(seen)
    {
    }

protected:
    int OnInvoked(wxFileDialog* dialog) const override
    {
        // Noted before SetPath, so the record shows the dialog as the program set it up.
        _seen->push_back({dialog->GetMessage(), dialog->GetDirectory(), dialog->GetFilename(),
                          dialog->GetWildcard(), dialog->GetWindowStyle(), dialog->GetParent()});
        // With an empty path, or any answer but wxID_OK, the dialog keeps the path it came with.
        if (_id == wxID_OK && !_path.empty()) {
            dialog->SetPath(_path);
            // The GTK file chooser takes the path only once its main context has run.
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (dialog->GetPath() != _path && std::chrono::steady_clock::now() < deadline) {
                // Handles whatever is ready without blocking, so the deadline of the outer loop
                // still counts.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                std::this_thread::sleep_for(2ms);
            }
            EXPECT_EQ(dialog->GetPath(), _path) << "the file dialog did not take the path";
        }
        return _id;
    }
    wxString GetDefaultDescription() const override
    {
        return wxString::Format("file dialog answered with %d", _id);
    }

private:
    wxString _path;
    int _id;
    // Points into the DialogScript that made this expectation. OnInvoked is const and can report
    // only through such a pointer.
    std::vector<FileDialogSeen>* _seen;
};

class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
public:
    explicit ExpectMessage(std::vector<MessageSeen>* seen) : _seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        // A closed file dialog stays among the top-level windows until wx deletes it, so one
        // already scheduled for destruction does not count as open.
        bool fileDialogOpen = false;
        for (wxWindow* window : wxTopLevelWindows)
            if (dynamic_cast<wxFileDialog*>(window) && !wxTheApp->IsScheduledForDestruction(window))
                fileDialogOpen = true;
        _seen->push_back({dialog->GetMessage(), dialog->GetCaption(),
                          dialog->GetMessageDialogStyle(), dialog->GetParent(), fileDialogOpen,
                          theFrame ? theFrame->canvas : nullptr, currentScene});
        return wxID_OK;
    }
    wxString GetDefaultDescription() const override { return "a message box"; }

private:
    std::vector<MessageSeen>* _seen;
};

Display* testDisplay()
{
    // Opened at the first call and shared by the pointer, cursor and pixel helpers below.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

}  // namespace

void installDialogHook() { dialogHook().Register(); }

// Empties the one shared queue, so only one script can be in force: a second one would drop what
// the first still expects.
DialogScript::DialogScript() { dialogHook().expectations.clear(); }

DialogScript::~DialogScript()
{
    // Expectations leave the queue as dialogs arrive, so whatever is left was never asked for.
    for (const wxModalExpectation* left : dialogHook().expectations)
        if (!left->IsOptional())
            ADD_FAILURE() << "Expected " << left->GetDescription() << " was not shown";
    dialogHook().expectations.clear();
}

DialogScript& DialogScript::fileDialog(const wxString& path, int id)
{
    // The expectation writes to this script's own vector. That pointer stays good because the
    // script can be neither copied nor moved.
    _owned.push_back(std::make_unique<ExpectFileDialog>(path, id, &fileDialogs));
    dialogHook().expectations.push_back(_owned.back().get());
    return *this;
}

DialogScript& DialogScript::optionalMessageBox()
{
    // Optional() returns a marked copy, which is copied again to the heap and still points to
    // messages.
    _owned.push_back(std::make_unique<ExpectMessage>(ExpectMessage(&messages).Optional()));
    dialogHook().expectations.push_back(_owned.back().get());
    return *this;
}

DialogScript& DialogScript::messageBox()
{
    _owned.push_back(std::make_unique<ExpectMessage>(&messages));
    dialogHook().expectations.push_back(_owned.back().get());
    return *this;
}

// Must run on the main thread, and may be called from within an event handler, as the tests
// themselves are.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_ALL);
        wxTheApp->ProcessPendingEvents();
        // Idle processing is also where wx deletes objects scheduled for destruction; without it a
        // frame would never go after Destroy().
        wxTheApp->ProcessIdle();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration)
{
    auto end = std::chrono::steady_clock::now() + duration;
    // The extra second lets the condition end the wait, not the timeout: 50 ms of pumping has a
    // limit of 1050 ms.
    pumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

// Arguments a call lacks print as 0, so a resize to 640 by 480 reads "resize(640, 480, 0)".
std::ostream& operator<<(std::ostream& out, const ManagerCall& call)
{
    return out << call.name << "(" << call.a << ", " << call.b << ", " << call.c << ")";
}

std::vector<ManagerCall> ManagerRecord::callsNamed(const std::string& name) const
{
    std::vector<ManagerCall> out;
    for (const ManagerCall& call : calls)
        if (call.name == name)
            out.push_back(call);
    return out;
}

// Runs ahead of the base class's destructor, while the root can still be asked for. The drawable
// is 0 when no GL context is current.
RecordingManager::~RecordingManager()
{
    ++_record->destroyed;
    _record->drawableAtDestruction = glXGetCurrentDrawable();
    osg::NodePtr root = getRoot();
    _record->rootRefCountAtDestruction = root == osg::NullFC ? -1 : root->getRefCount();
}

void RecordingManager::setWindow(const osg::WindowPtr& window)
{
    // Recorded before it is forwarded, here and in the other overrides, so a call the base class
    // makes to one of them is listed after the call that caused it.
    _record->calls.push_back({"setWindow"});
    SimpleSceneManager::setWindow(window);
}

void RecordingManager::setRoot(const osg::NodePtr& root)
{
    // Keeps only whether there was a root: 1 for a node, 0 for none.
    _record->calls.push_back({"setRoot", root == osg::NullFC ? 0 : 1});
    SimpleSceneManager::setRoot(root);
}

void RecordingManager::showAll()
{
    _record->calls.push_back({"showAll"});
    SimpleSceneManager::showAll();
}

void RecordingManager::resize(osg::UInt16 width, osg::UInt16 height)
{
    _record->calls.push_back({"resize", width, height});
    SimpleSceneManager::resize(width, height);
}

void RecordingManager::mouseMove(osg::Int16 x, osg::Int16 y)
{
    _record->calls.push_back({"mouseMove", x, y});
    SimpleSceneManager::mouseMove(x, y);
}

void RecordingManager::mouseButtonPress(osg::UInt16 button, osg::Int16 x, osg::Int16 y)
{
    _record->calls.push_back({"mouseButtonPress", button, x, y});
    SimpleSceneManager::mouseButtonPress(button, x, y);
}

void RecordingManager::mouseButtonRelease(osg::UInt16 button, osg::Int16 x, osg::Int16 y)
{
    _record->calls.push_back({"mouseButtonRelease", button, x, y});
    SimpleSceneManager::mouseButtonRelease(button, x, y);
}

void RecordingManager::redraw()
{
    _record->calls.push_back({"redraw"});
    SimpleSceneManager::redraw();
}

RecordingManagers::RecordingManagers()
{
    // The factory captures this object, so it must not outlive it. Each record is shared with its
    // manager and can still be read after the manager is destroyed.
    WxOSGCanvas::setManagerFactory([this]() -> std::unique_ptr<osg::SimpleSceneManager> {
        records.push_back(std::make_shared<ManagerRecord>());
        int canvases = 0;
        if (theFrame)
            for (wxWindow* child : theFrame->GetChildren())
                canvases += dynamic_cast<WxOSGCanvas*>(child) ? 1 : 0;
        records.back()->canvasesWhenMade = canvases;
        return std::make_unique<RecordingManager>(records.back());
    });
}

// The empty factory replaces the one that points to this object.
RecordingManagers::~RecordingManagers() { WxOSGCanvas::setManagerFactory({}); }

std::string cursorName()
{
    XFixesCursorImage* image = XFixesGetCursorImage(testDisplay());
    if (!image)
        return {};
    // The name belongs to the image, so it is copied before the image is freed. A cursor without a
    // name gives an empty string.
    std::string name = image->name ? image->name : "";
    XFree(image);
    return name;
}

void movePointer(int x, int y)
{
    // Screen -1 means the one the pointer is on, and x and y are screen coordinates, not the
    // frame's.
    XTestFakeMotionEvent(testDisplay(), -1, x, y, CurrentTime);
    // Waits until the server has handled the motion. The program sees it only when its event loop
    // runs, so callers pump afterwards.
    XSync(testDisplay(), False);
}

void wheelClick(bool up)
{
    // X reports the wheel as buttons 4 (up) and 5 (down).
    unsigned button = up ? 4 : 5;
    // One wheel step is a press followed by a release of the same button.
    XTestFakeButtonEvent(testDisplay(), button, True, CurrentTime);
    XTestFakeButtonEvent(testDisplay(), button, False, CurrentTime);
    XSync(testDisplay(), False);
}

std::vector<Rgb> grabWindow(unsigned long window, int width, int height)
{
    std::vector<Rgb> pixels;
    XImage* image = XGetImage(testDisplay(), window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return pixels;
    pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned long value = XGetPixel(image, x, y);
            // The shifts fit 8-bit channels laid out as 0xRRGGBB: 0x80FF10 gives 128, 255 and 16.
            pixels.push_back({static_cast<int>((value & image->red_mask) >> 16),
                              static_cast<int>((value & image->green_mask) >> 8),
                              static_cast<int>(value & image->blue_mask)});
        }
    XDestroyImage(image);
    return pixels;
}

// (100, 40, 40) passes, while (100, 50, 50) fails because twice 50 is not below 100. The floor of
// 60 keeps out nearly black pixels such as (3, 1, 1).
bool isReddish(const Rgb& pixel) { return pixel.r > 60 && pixel.r > 2 * pixel.g && pixel.r > 2 * pixel.b; }

void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary);
    out << text;
    // A failure here ends only this function; the caller goes on.
    ASSERT_TRUE(out.good()) << file;
}

// A file that cannot be opened reads as an empty string.
std::string readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path writeRedSquareObj(const std::filesystem::path& folder, const std::string& name)
{
    std::string stem = std::filesystem::path(name).stem().string();
    writeText(folder / (stem + ".mtl"), "newmtl red\nKa 0 0 0\nKd 1 0 0\nKs 0 0 0\nNs 1\nd 1\n");
    // Corners run counterclockwise seen from +z, matching the normal, and both triangles share the
    // diagonal from corner 1 to corner 3.
    writeText(folder / name, "mtllib " + stem + ".mtl\n"
                             "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\n"
                             "vn 0 0 1\n"
                             "usemtl red\n"
                             "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\n");
    return folder / name;
}

wxString toWx(const std::filesystem::path& path)
{
    // UTF-8 whatever the locale, so names outside ASCII survive the way into wxString.
    std::u8string text = path.u8string();
    return wxString::FromUTF8(reinterpret_cast<const char*>(text.c_str()), text.size());
}

void GuiTest::SetUp()
{
    currentFileName.clear();
    currentScene = osg::NullFC;
    fileIsOpen = 0;
    loadingInProgress = 0;
    theFrame = nullptr;
    testApp().exitRequests = 0;
    osg::SceneFileHandler::the().setReadProgressCB(nullptr, false);

    // The qualified call matters: the virtual one would reach GuiTestApp::OnInit and schedule the
    // whole test run again.
    ASSERT_TRUE(testApp().MyApp::OnInit());
    frame = theFrame;
    ASSERT_NE(frame, nullptr);
    // Becomes null when the frame is deleted, while the plain pointer would be left dangling.
    frameAlive = frame;
    GtkWidget* widget = frame->GetHandle();
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(widget) && frame->IsShownOnScreen(); }))
        << "the frame never came on screen";
    pumpFor(50ms);
}

void GuiTest::TearDown()
{
    // Destroy() only schedules the deletion; the pumping below carries it out.
    if (frameAlive)
        frameAlive->Destroy();
    EXPECT_TRUE(pumpUntil([&] { return !frameAlive; })) << "the frame was not destroyed";
    osg::SceneFileHandler::the().setReadProgressCB(nullptr, false);
    currentScene = osg::NullFC;
}

void GuiTest::command(int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    // Handled synchronously, so any dialogs the command opens must be scripted beforehand.
    frame->ProcessWindowEvent(event);
}

void GuiTest::loadMissingFile(const std::filesystem::path& folder)
{
    currentFileName = toWx(folder / "missing.obj");
    // Has to exist before the load, or the message would count as unexpected.
    DialogScript dialogs;
    dialogs.messageBox();
    frame->LoadCurrentFile();
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_NE(dialogs.messages[0].message.find("does not exist"), wxString::npos);
}

std::vector<WxOSGCanvas*> GuiTest::canvases() const
{
    std::vector<WxOSGCanvas*> out;
    for (wxWindow* child : frame->GetChildren())
        if (auto* canvas = dynamic_cast<WxOSGCanvas*>(child))
            out.push_back(canvas);
    return out;
}

void GuiTest::pointerIntoFrame()
{
    wxRect client = frame->GetClientRect();
    wxPoint middle = frame->ClientToScreen(wxPoint(client.width / 2, client.height / 2));
    movePointer(middle.x, middle.y);
    pumpFor(30ms);
}

void GuiTest::waitForCanvasLayout()
{
    ASSERT_NE(frame->canvas, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return frame->canvas->GetSize() == frame->GetClientSize(); }))
        << "the canvas was not stretched over the client area";
    // The size tells nothing about painting, so the paint events simply get time to run.
    pumpFor(100ms);
}
