/*
 * Feeds the canvas mouse, key, size, paint and erase events and checks the calls its recording
 * manager notes down. Synthetic events go straight into the event handler, so the mouse calls they
 * cause can be compared at once; simulated input goes by way of the window system, so those tests
 * pump the event loop until the calls arrive. The fixture's call list is shared by the steps of a
 * test, which clear it before an action whose calls they compare. Positions are given in window
 * units and expected in framebuffer pixels.
 */
#include "CaseName.h"
#include "GuiTestSupport.h"

#include "app/AppState.h"

#include <gtk/gtk.h>
#include <wx/uiaction.h>

#include <cmath>
#include <vector>

namespace {

// A canvas with a recording manager, on a file that cannot be read so no
// reader is involved: the view is empty, the input handling the same.
class CanvasTest : public GuiTest {
protected:
    // A fatal assertion returns only from the function it stands in, so a failure in the base
    // SetUp has to be asked for here before the frame is used. The two assertions guard the
    // pointer and the index used after them. The calls are cleared last, once the layout has
    // settled, so that a test starts without those made while the canvas was being created.
    void SetUp() override
    {
        GuiTest::SetUp();
        if (HasFatalFailure())
            return;
        loadMissingFile(folder.path());
        ASSERT_NE(frame->canvas, nullptr);
        ASSERT_EQ(managers.records.size(), 1u);
        canvas = frame->canvas;
        record = managers.records[0];
        waitForCanvasLayout();
        record->clearCalls();
    }

    // Rounds to the nearest pixel, halves away from zero: at scale 1.5 a position of 11 gives 16.5
    // and so 17, and -5 gives -7.5 and so -8.
    int scaled(int value) const
    {
        return static_cast<int>(std::lround(value * canvas->GetContentScaleFactor()));
    }

    // The calls that concern navigation, in order.
    std::vector<ManagerCall> mouseCalls() const { return callsStartingWith("mouse"); }
    // Presses and releases only: the X server may repeat a motion at the
    // same place, which is no fault.
    std::vector<ManagerCall> buttonCalls() const { return callsStartingWith("mouseButton"); }

    std::vector<ManagerCall> callsStartingWith(const std::string& prefix) const
    {
        std::vector<ManagerCall> out;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test. The prefix "mouse" therefore takes in the button calls as well as the
        // moves.
        for (const ManagerCall& call : record->calls)
            if (call.name.rfind(prefix, 0) == 0)
                out.push_back(call);
        return out;
    }

    RecordingManagers managers;
    TempDir folder;
    // Borrowed: the canvas is a child window of the frame and goes with it, so it must not be
    // deleted here.
    WxOSGCanvas* canvas = nullptr;
    // Shared, so the record can still be read when the manager that filled it is gone.
    std::shared_ptr<ManagerRecord> record;
};

// One event and the call it should cause. A null call means that the manager hears nothing, and
// the button is then ignored; a button of -1 means a call that carries a position alone.
struct MouseCase {
    const char* name;
    wxEventType type;
    int x, y;
    // The call expected, its coordinates being the event's in framebuffer pixels.
    const char* call;
    int button;
};
// GoogleTest finds this by argument lookup and prints the case's name in failure messages in place
// of the raw bytes of the struct.
void PrintTo(const MouseCase& c, std::ostream* out) { *out << c.name; }

// Processes the event synchronously, so the mouse calls it causes are recorded by the time this
// returns. The skipped flag is read afterwards from the same event object, which the handlers have
// changed in place.
void sendMouse(WxOSGCanvas* canvas, wxEventType type, int x, int y, bool& skipped)
{
    wxMouseEvent event(type);
    event.m_x = x;
    event.m_y = y;
    // A rotation equal to the delta is one full notch; a wheel event left with the default zeros
    // would describe no turn.
    if (type == wxEVT_MOUSEWHEEL) {
        event.m_wheelRotation = 120;
        event.m_wheelDelta = 120;
    }
    event.SetEventObject(canvas);
    canvas->GetEventHandler()->ProcessEvent(event);
    skipped = event.GetSkipped();
}

// Made when the tests are listed: the event types are the toolkit's, set up
// when its library is loaded.
std::vector<MouseCase> mouseCases()
{
    // The positions differ from row to row, so a call left over from another event would not
    // match. The leaving row has a negative x to show that the sign survives the conversion.
    return {
        {"left down", wxEVT_LEFT_DOWN, 10, 20, "mouseButtonPress", 0},
        {"middle down", wxEVT_MIDDLE_DOWN, 11, 21, "mouseButtonPress", 1},
        {"right down", wxEVT_RIGHT_DOWN, 12, 22, "mouseButtonPress", 2},
        {"left up", wxEVT_LEFT_UP, 13, 23, "mouseButtonRelease", 0},
        {"middle up", wxEVT_MIDDLE_UP, 14, 24, "mouseButtonRelease", 1},
        {"right up", wxEVT_RIGHT_UP, 15, 25, "mouseButtonRelease", 2},
        {"left double click", wxEVT_LEFT_DCLICK, 16, 26, nullptr, 0},
        {"middle double click", wxEVT_MIDDLE_DCLICK, 17, 27, nullptr, 0},
        {"right double click", wxEVT_RIGHT_DCLICK, 18, 28, nullptr, 0},
        {"motion", wxEVT_MOTION, 30, 40, "mouseMove", -1},
        {"entering", wxEVT_ENTER_WINDOW, 0, 5, "mouseMove", -1},
        {"leaving", wxEVT_LEAVE_WINDOW, -5, 7, "mouseMove", -1},
        {"wheel", wxEVT_MOUSEWHEEL, 31, 41, "mouseMove", -1},
    };
}

class CanvasMouse : public CanvasTest, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(CanvasMouse, EachEventTypeMakesItsManagerCall)
{
    const MouseCase& c = GetParam();
    // Lets events still pending from the set-up run out first, so that their calls are cleared
    // along with the rest.
    pumpFor(20ms);
    record->clearCalls();
    // Starts at the value that would fail the check below.
    bool skipped = true;
    sendMouse(canvas, c.type, c.x, c.y, skipped);
    // Every one asks for a repaint, a double click too.
    EXPECT_TRUE(pumpUntil([&] { return !record->callsNamed("redraw").empty(); }, 2s));
    std::vector<ManagerCall> expected;
    // Button calls carry the button ahead of the position, moves the position alone. At scale 1
    // the row for middle down expects mouseButtonPress with 1, 11, 21, and motion expects
    // mouseMove with 30, 40. A row without a call leaves the list empty, which then has to match
    // exactly.
    if (c.call && c.button >= 0)
        expected.push_back({c.call, c.button, scaled(c.x), scaled(c.y)});
    else if (c.call)
        expected.push_back({c.call, scaled(c.x), scaled(c.y)});
    EXPECT_EQ(mouseCalls(), expected);
    EXPECT_FALSE(skipped) << "mouse events are consumed";
}

// The case names contain spaces, which GoogleTest does not accept in a test name, hence the
// conversion.
INSTANTIATE_TEST_SUITE_P(Events, CanvasMouse, ::testing::ValuesIn(mouseCases()),
                         [](const auto& info) { return testsupport::caseName(info.param.name); });

// A coordinate keeps its low 16 bits, read back as a signed number. So 70000 - 65536 gives 4464
// and -70000 + 65536 gives -4464; 65539 becomes 3, 32768 wraps to -32768, and 65535 becomes -1,
// the same as a true -1.
TEST_F(CanvasTest, PositionsTravelAsTheirLow16Bits)
{
    // At another scale the positions would be multiplied before being cut to 16 bits, and the
    // numbers in the table would no longer hold.
    if (canvas->GetContentScaleFactor() != 1.0)
        GTEST_SKIP() << "the positions below are framebuffer pixels at scale 1";
    const struct {
        wxEventType type;
        int x, y;
        ManagerCall expected;
    } cases[] = {
        {wxEVT_MOTION, 70000, -70000, {"mouseMove", 4464, -4464}},
        {wxEVT_LEFT_DOWN, 65536 + 3, 32768, {"mouseButtonPress", 0, 3, -32768}},
        {wxEVT_RIGHT_UP, -1, 65535, {"mouseButtonRelease", 2, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        record->clearCalls();
        bool skipped = true;
        sendMouse(canvas, c.type, c.x, c.y, skipped);
        EXPECT_EQ(mouseCalls(), std::vector<ManagerCall>{c.expected});
    }
}

// Looks at the mouse calls alone, so a repaint caused by these buttons would not fail the test.
TEST_F(CanvasTest, AuxiliaryButtonsTakeNoPartInNavigation)
{
    for (wxEventType type : {wxEVT_AUX1_DOWN, wxEVT_AUX1_UP, wxEVT_AUX2_DOWN, wxEVT_AUX2_UP}) {
        wxMouseEvent event(type);
        event.m_x = 5;
        event.m_y = 6;
        canvas->GetEventHandler()->ProcessEvent(event);
    }
    EXPECT_TRUE(mouseCalls().empty());
}

// The steps build on one another: the pointer stays where the last one left it, and the clicks and
// the wheel expect the position of the first move. A step put in between must bring the pointer
// back to that place.
TEST_F(CanvasTest, RealPointerInputReachesTheManager)
{
    wxUIActionSimulator simulator;
    const wxPoint inside(50, 60);
    const wxPoint screen = canvas->ClientToScreen(inside);
    const ManagerCall moveThere{"mouseMove", scaled(inside.x), scaled(inside.y)};

    simulator.MouseMove(screen);
    // Waits for the last call to be the wanted one, since others may come before it while the
    // pointer enters. The pause that follows lets late repeats drain.
    ASSERT_TRUE(pumpUntil([&] { return !mouseCalls().empty() && mouseCalls().back() == moveThere; }))
        << "the pointer's arrival never reached the manager";
    pumpFor(100ms);

    struct ButtonCase {
        int wxButton;
        int button;
    };
    for (ButtonCase b : {ButtonCase{wxMOUSE_BTN_LEFT, 0}, ButtonCase{wxMOUSE_BTN_MIDDLE, 1},
                         ButtonCase{wxMOUSE_BTN_RIGHT, 2}}) {
        SCOPED_TRACE(b.button);
        record->clearCalls();
        simulator.MouseDown(b.wxButton);
        simulator.MouseUp(b.wxButton);
        // In a move, a and b are x and y. A button call has the button in first place, so the same
        // two values shift one place along.
        const std::vector<ManagerCall> expected{
            {"mouseButtonPress", b.button, moveThere.a, moveThere.b},
            {"mouseButtonRelease", b.button, moveThere.a, moveThere.b}};
        EXPECT_TRUE(pumpUntil([&] { return buttonCalls().size() >= 2; }));
        EXPECT_EQ(buttonCalls(), expected);
        // Let the next press come too late to make a double click.
        pumpFor(600ms);
    }

    // The second press of a double click is not a press; its release is a
    // release. A loaded machine may space the clicks too far apart for a
    // double click, so it is tried until the toolkit sees one.
    auto doubleClicks = std::make_shared<int>(0);
    // The toolkit tries the handler bound last first, and Skip passes the event on to the canvas's
    // own handling. The counter is captured as a shared pointer because the binding lives as long
    // as the canvas, beyond the end of this test's body.
    canvas->Bind(wxEVT_LEFT_DCLICK, [doubleClicks](wxMouseEvent& event) {
        ++*doubleClicks;
        event.Skip();
    });
    // The pause keeps the first press from pairing with an earlier click. Clearing the calls on
    // each attempt leaves just those of the last one, the attempt that produced the double click,
    // for the comparison below.
    for (int attempt = 0; attempt < 3 && *doubleClicks == 0; ++attempt) {
        pumpFor(600ms);
        record->clearCalls();
        simulator.MouseDblClick(wxMOUSE_BTN_LEFT);
        EXPECT_TRUE(pumpUntil([&] { return buttonCalls().size() >= 3; }));
        pumpFor(100ms);
    }
    ASSERT_EQ(*doubleClicks, 1) << "the toolkit never saw a double click";
    // Two presses and two releases are made, but the second press arrives as a double click event,
    // which makes no manager call. That leaves three calls.
    const std::vector<ManagerCall> doubleClick{{"mouseButtonPress", 0, moveThere.a, moveThere.b},
                                               {"mouseButtonRelease", 0, moveThere.a, moveThere.b},
                                               {"mouseButtonRelease", 0, moveThere.a, moveThere.b}};
    EXPECT_EQ(buttonCalls(), doubleClick);
    pumpFor(600ms);

    // The wheel is a move to where the pointer is; its rotation is not passed on.
    record->clearCalls();
    wheelClick(true);
    EXPECT_TRUE(pumpUntil([&] { return !mouseCalls().empty(); }));
    pumpFor(50ms);
    // How many moves arrive is not fixed, so the expected list is made as long as the recorded
    // one, with the same move in each place. An empty list would match too; the wait above is what
    // catches that.
    EXPECT_EQ(mouseCalls(), std::vector<ManagerCall>(mouseCalls().size(), moveThere));

    // A drag: press, moves with the button held, release.
    record->clearCalls();
    simulator.MouseDown(wxMOUSE_BTN_LEFT);
    simulator.MouseMove(canvas->ClientToScreen(wxPoint(80, 90)));
    simulator.MouseUp(wxMOUSE_BTN_LEFT);
    EXPECT_TRUE(pumpUntil([&] { return !record->callsNamed("mouseButtonRelease").empty(); }));
    const std::vector<ManagerCall> drag{{"mouseButtonPress", 0, moveThere.a, moveThere.b},
                                        {"mouseButtonRelease", 0, scaled(80), scaled(90)}};
    EXPECT_EQ(buttonCalls(), drag);
    // Press, at least one move, release. The release is last, so the entry before it is the move
    // that ended the drag; the length check keeps that index within the list.
    ASSERT_GE(mouseCalls().size(), 3u);
    EXPECT_EQ(mouseCalls()[mouseCalls().size() - 2], (ManagerCall{"mouseMove", scaled(80), scaled(90)}))
        << "the moves between follow the pointer";

    // Leaving the canvas is a move to the position outside it.
    record->clearCalls();
    // With a canvas of 500 by 400 at scale 1 the expected move is to 540, 430, so the position is
    // not clamped to the canvas edge.
    wxSize size = canvas->GetClientSize();
    simulator.MouseMove(canvas->ClientToScreen(wxPoint(size.x + 40, size.y + 30)));
    EXPECT_TRUE(pumpUntil([&] { return !mouseCalls().empty(); }));
    ASSERT_FALSE(mouseCalls().empty());
    EXPECT_EQ(mouseCalls().back(), (ManagerCall{"mouseMove", scaled(size.x + 40), scaled(size.y + 30)}));
}

// Calls the handler directly, which needs no keyboard focus. Escape is consumed and asks once for
// the exit; the other keys are skipped, leaving them to the toolkit's further handling. The count
// is reset for each key so that the request from Escape does not carry over.
TEST_F(CanvasTest, EscapeEndsTheMainLoopOtherKeysAreSkipped)
{
    struct KeyCase {
        int key;
        int exitRequests;
        bool skipped;
    };
    for (KeyCase k : {KeyCase{WXK_ESCAPE, 1, false}, KeyCase{'a', 0, true}, KeyCase{WXK_RETURN, 0, true},
                      KeyCase{WXK_SPACE, 0, true}, KeyCase{WXK_LEFT, 0, true}}) {
        SCOPED_TRACE(k.key);
        testApp().exitRequests = 0;
        wxKeyEvent event(wxEVT_CHAR);
        event.m_keyCode = k.key;
        canvas->OnChar(event);
        EXPECT_EQ(testApp().exitRequests, k.exitRequests);
        EXPECT_EQ(event.GetSkipped(), k.skipped);
    }
    EXPECT_TRUE(mouseCalls().empty());
}

TEST_F(CanvasTest, EscapeTypedIntoTheCanvasEndsTheMainLoop)
{
    testApp().exitRequests = 0;
    // With no window manager the keyboard follows the pointer.
    pointerIntoFrame();
    canvas->SetFocus();
    // Both conditions are needed: the toolkit may name the canvas as focused while the top-level
    // window does not have the keyboard, and typed keys would then go elsewhere.
    ASSERT_TRUE(pumpUntil([&] {
        return wxWindow::FindFocus() == canvas &&
               gtk_window_has_toplevel_focus(GTK_WINDOW(frame->GetHandle()));
    })) << "the canvas never got the keyboard";
    wxUIActionSimulator simulator;
    // That a key does nothing cannot be waited for, so an ordinary key is given a fixed time in
    // which to cause an exit request before Escape is typed.
    simulator.Char('q');
    pumpFor(100ms);
    EXPECT_EQ(testApp().exitRequests, 0);
    simulator.Char(WXK_ESCAPE);
    EXPECT_TRUE(pumpUntil([&] { return testApp().exitRequests == 1; }));
}

TEST_F(CanvasTest, SizeEventsPassTheClientSizeInFramebufferPixels)
{
    auto lastResize = [&] {
        // Before a resize has been recorded a blank call is returned, so the wait below goes on
        // and back() is not called on an empty list.
        auto resizes = record->callsNamed("resize");
        return resizes.empty() ? ManagerCall{} : resizes.back();
    };
    for (wxSize client : {wxSize(300, 200), wxSize(520, 410), wxSize(640, 120)}) {
        SCOPED_TRACE(client.x);
        record->clearCalls();
        frame->SetClientSize(client);
        // The window system may settle on the size in steps; what counts is
        // that the manager ends up with the size the canvas has.
        EXPECT_TRUE(pumpUntil([&] {
            // The canvas is expected to fill the frame's client area, so its size is compared with
            // the one requested as well as with the last call. The first condition keeps a stale
            // size from passing.
            wxSize now = canvas->GetClientSize();
            return now == client && lastResize() == ManagerCall{"resize", scaled(now.x), scaled(now.y)};
        })) << "canvas " << canvas->GetClientSize().x << "x" << canvas->GetClientSize().y
            << ", last " << lastResize();
    }
}

TEST_F(CanvasTest, PaintDrawsEvenWithoutAScene)
{
    EXPECT_EQ(currentScene, osg::NullFC);
    // Asks for a repaint without erasing the background; the drawing itself comes later, from the
    // event loop.
    canvas->Refresh(false);
    EXPECT_TRUE(pumpUntil([&] { return !record->callsNamed("redraw").empty(); }));
}

// An event that is not skipped counts as handled, so the toolkit's default erasing does not
// follow.
TEST_F(CanvasTest, EraseBackgroundDoesNothing)
{
    wxEraseEvent event;
    canvas->OnEraseBackground(event);
    EXPECT_FALSE(event.GetSkipped());
}

TEST_F(CanvasTest, OwnsAContextMadeAsRequested)
{
    ASSERT_NE(canvas->GetContext(), nullptr);
    EXPECT_TRUE(canvas->GetContext()->IsOK());
    EXPECT_EQ(canvas->GetName(), "WxOSGCanvas");
    EXPECT_EQ(canvas->GetParent(), frame);

    // The GL queries below answer for the current context, so they mean nothing until this has
    // succeeded.
    ASSERT_TRUE(canvas->SetCurrent(*canvas->GetContext()));
    GLint major = 0, minor = 0, profile = 0, depthBits = 0;
    GLboolean doubleBuffered = GL_FALSE;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    glGetBooleanv(GL_DOUBLEBUFFER, &doubleBuffered);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH,
                                          GL_FRAMEBUFFER_ATTACHMENT_DEPTH_SIZE, &depthBits);
    // Joins the version into one number: 3.3 gives 33 and passes, 4.1 gives 41, while 3.2 gives 32
    // and fails.
    EXPECT_GE(major * 10 + minor, 33);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    EXPECT_TRUE(doubleBuffered);
    EXPECT_GE(depthBits, 16);
}

}  // namespace
