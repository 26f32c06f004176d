#pragma once

#include <filesystem>
#include <string>

namespace osg {

// Some importers trust the element counts a header declares and allocate for
// them before reading a single element, so a few hundred bytes can ask for
// terabytes. This looks at the counts such files declare (OFF and PLY in
// their headers, ASE and text DirectX before each list) and returns why the
// file cannot hold what it declares, or an empty string when it may.
std::string findImpossibleDeclaredSize(const std::filesystem::path& file);

// The same check on text already in memory (the head of the file, or all of
// it for ASE and DirectX), for a file of fileSize bytes.
std::string findImpossibleDeclaredSize(const std::string& head, unsigned long long fileSize);

}  // namespace osg
