#pragma once

#include <wx/string.h>

#include <string>

// A file name as the scene-graph library takes it: in the encoding the
// operating system uses for paths, so names with non-ASCII characters open.
inline std::string libraryPath(const wxString& fileName)
{
#ifdef __WINDOWS__
    // The library's paths are narrow; UTF-8 loses nothing there.
    return std::string(fileName.utf8_str());
#else
    return std::string(fileName.fn_str());
#endif
}
