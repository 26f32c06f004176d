/*
 * Defines the shared state with its values before any load.
 */
#include "app/AppState.h"

wxString currentFileName;
osg::NodePtr currentScene;
std::atomic<std::uint8_t> loadingInProgress{0};
std::uint8_t fileIsOpen = 0;
MyFrame* theFrame = nullptr;
std::uint32_t busyThreadId = 0;
