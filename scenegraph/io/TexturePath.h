#pragma once

#include <filesystem>
#include <string>

namespace osg {

// Finds a texture file named by a model: relative to the model's folder,
// tolerating backslashes, stray spaces, Windows drive paths and case
// mismatches. Returns an absolute path, or empty when nothing matches.
std::filesystem::path resolveTexturePath(const std::string& reference,
                                         const std::filesystem::path& modelFolder);

}  // namespace osg
