#include "app/BusyCursorThread.h"

#include "app/AppState.h"
#include "app/MyFrame.h"

#include <wx/cursor.h>

#include <functional>

std::uint32_t BusyCursorThread(void*)
{
    for (std::uint8_t value = loadingInProgress.load(); value != 0; value = loadingInProgress.load())
        loadingInProgress.wait(value);
    // The frame outlives the load this thread belongs to: the GUI thread
    // joins the thread before it returns to the event loop.
    if (MyFrame* frame = theFrame)
        frame->CallAfter([frame] { frame->SetCursor(wxCursor(wxCURSOR_ARROW)); });
    return 1;
}

BusyCursorWatch::BusyCursorWatch() : _thread(BusyCursorThread, nullptr)
{
    busyThreadId = static_cast<std::uint32_t>(std::hash<std::thread::id>{}(_thread.get_id()));
}

BusyCursorWatch::~BusyCursorWatch()
{
    // A load that ended by an exception never reached the canvas's last step.
    clearLoadingInProgress();
    _thread.join();
}
