/*
 * Checks the main frame as it starts, its menus, and the two ways of closing it. The closing tests
 * follow the frame through a weak reference and pump the event loop until it is gone, and the
 * manager's record, which outlives the canvas, tells how often and with which drawable current the
 * manager was destroyed.
 */
#include "GuiTestSupport.h"

#include "app/AppState.h"

#include <wx/menu.h>
#include <wx/stockitem.h>

namespace {

// Where a menu item stands and what it should be. Menu and position count from zero, so {1, 0} is
// the first item of the second menu.
struct MenuItemCase {
    size_t menu;
    size_t position;
    int id;
    const char* label;
};

// The ids are written as numbers, so a constant that changes its value makes the test fail.
const MenuItemCase menuItems[] = {
    {0, 0, 5000, "&Open"},
    {0, 1, 5006, "E&xit"},
    {1, 0, 5110, "&Convert"},
};

using FrameTest = GuiTest;

TEST_F(FrameTest, StartsTitledWithIconAndNoCanvas)
{
    EXPECT_EQ(frame->GetTitle(), "wxWidgets and OpenSG - Cross Platform Converter");
    EXPECT_EQ(frame->GetName(), "frame");
    // Every bit of the default style must be set; further bits are allowed.
    EXPECT_EQ(frame->GetWindowStyleFlag() & wxDEFAULT_FRAME_STYLE, long(wxDEFAULT_FRAME_STYLE));
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(theFrame, frame);
    EXPECT_EQ(frame->canvas, nullptr);
    EXPECT_TRUE(canvases().empty());
    EXPECT_EQ(frame->GetStatusBar(), nullptr);
    EXPECT_EQ(frame->GetToolBar(), nullptr);

    wxIcon icon = frame->GetIcon();
    ASSERT_TRUE(icon.IsOk());
    EXPECT_EQ(icon.GetWidth(), 32);
    EXPECT_EQ(icon.GetHeight(), 32);

    EXPECT_TRUE(currentFileName.empty());
    EXPECT_EQ(currentScene, osg::NullFC);
    EXPECT_EQ(fileIsOpen, 0);
    EXPECT_EQ(loadingInProgress.load(), 0);
}

TEST_F(FrameTest, MenusHoldTheirCommandsInOrder)
{
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabel(0), "&File");
    EXPECT_EQ(bar->GetMenuLabel(1), "&Tools");
    EXPECT_EQ(bar->GetMenu(0)->GetMenuItemCount(), 2u);
    EXPECT_EQ(bar->GetMenu(1)->GetMenuItemCount(), 1u);

    for (const MenuItemCase& expected : menuItems) {
        SCOPED_TRACE(expected.label);
        wxMenu* menu = bar->GetMenu(expected.menu);
        // Stops before the lookup if the menu is too short, since the item is dereferenced
        // straight away.
        ASSERT_LT(expected.position, menu->GetMenuItemCount());
        wxMenuItem* item = menu->FindItemByPosition(expected.position);
        EXPECT_EQ(item->GetId(), expected.id);
        EXPECT_EQ(item->GetItemLabel(), expected.label);
        EXPECT_EQ(item->GetKind(), wxITEM_NORMAL);
        // No help text of the program's own; the toolkit substitutes its
        // stock text for its stock ids.
        EXPECT_EQ(item->GetHelp(), wxIsStockID(expected.id) ? wxGetStockHelpString(expected.id) : wxString());
        EXPECT_EQ(item->GetAccel(), nullptr) << "no accelerator beyond the mnemonic";
    }
}

TEST_F(FrameTest, ExitWithoutCanvasClosesTheFrame)
{
    // The reference empties itself when the frame is destroyed. Destruction of a top-level window
    // is put off to the event loop, so the test has to pump for it and must not use the frame
    // pointer afterwards.
    wxWeakRef<MyFrame> alive(frame);
    command(ID_EXIT);
    EXPECT_TRUE(pumpUntil([&] { return !alive; })) << "the frame stayed";
}

TEST_F(FrameTest, ExitWithCanvasDeletesItOnceThenClosesTheFrame)
{
    RecordingManagers managers;
    TempDir folder;
    loadMissingFile(folder.path());
    ASSERT_EQ(managers.records.size(), 1u);
    // Read now, because the canvas no longer exists when the value is compared.
    const unsigned long canvasWindow = frame->canvas->GetXWindow();
    wxWeakRef<MyFrame> alive(frame);
    command(ID_EXIT);
    // Checked without pumping in between, so the canvas must be gone by the time the command
    // returns. The count is checked again once the frame has gone, to show that closing does not
    // destroy it a second time.
    EXPECT_EQ(managers.records[0]->destroyed, 1) << "the canvas goes at once, before the close";
    EXPECT_EQ(managers.records[0]->drawableAtDestruction, canvasWindow)
        << "the manager goes with its canvas's context current";
    EXPECT_TRUE(canvases().empty());
    EXPECT_EQ(frame->canvas, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return !alive; }));
    EXPECT_EQ(managers.records[0]->destroyed, 1);
}

TEST_F(FrameTest, ClosingTheFrameDestroysTheCanvasOnceAsAChild)
{
    RecordingManagers managers;
    TempDir folder;
    loadMissingFile(folder.path());
    const unsigned long canvasWindow = frame->canvas->GetXWindow();
    wxWeakRef<MyFrame> alive(frame);
    // Without force a close handler may refuse; a true result means that none did. Nothing here
    // deletes the canvas beforehand, so it goes together with the frame, and its manager must
    // still find the right context current.
    EXPECT_TRUE(frame->Close(false));
    EXPECT_TRUE(pumpUntil([&] { return !alive; }));
    ASSERT_EQ(managers.records.size(), 1u);
    EXPECT_EQ(managers.records[0]->destroyed, 1);
    EXPECT_EQ(managers.records[0]->drawableAtDestruction, canvasWindow)
        << "the manager goes with its canvas's context current";
}

}  // namespace
