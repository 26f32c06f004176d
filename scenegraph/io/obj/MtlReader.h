#pragma once

#include "scenegraph/core/RefPtr.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace osg {

// The materials of an MTL text, in the order they are defined. Texture
// paths are looked up relative to folder (the material file's own folder),
// tolerating backslashes, stray spaces and case mismatches; one that cannot
// be found keeps the reference as written. Statements this reader does not
// use, and values that are not numbers, are skipped: a damaged material
// file costs colours, not the model.
std::vector<MaterialRefPtr> parseMtl(std::string_view text, const std::filesystem::path& folder);

// Reads an MTL file; a file that cannot be read gives no materials.
std::vector<MaterialRefPtr> readMtlFile(const std::filesystem::path& file);

}  // namespace osg
