#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>

class MyFrame;

// The application state the frame's commands and the canvas share; all of
// it lives on the GUI thread except loadingInProgress, which the busy cursor
// thread waits on.

// The path of the last confirmed Open or Convert dialog; every new canvas reads it.
extern wxString currentFileName;
// The root the newest canvas read (null when its file could not be read).
extern osg::NodePtr currentScene;
// 1 from the start of a load until the canvas constructor's last step.
extern std::atomic<std::uint8_t> loadingInProgress;
// 1 once Open has loaded a file, 0 again after a complete conversion.
extern std::uint8_t fileIsOpen;
extern MyFrame* theFrame;
// The last busy cursor thread started; kept for debugging only.
extern std::uint32_t busyThreadId;

// Marks the load as over and wakes the busy cursor thread waiting on the flag.
inline void clearLoadingInProgress()
{
    loadingInProgress.store(0);
    loadingInProgress.notify_all();
}
