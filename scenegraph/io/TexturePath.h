#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace osg {

// Finds a texture file named by a model: relative to the model's folder,
// tolerating backslashes, stray spaces, Windows drive paths and case
// mismatches; never relative to the working folder. Returns an absolute
// path, or empty when nothing matches.
std::filesystem::path resolveTexturePath(const std::string& reference,
                                         const std::filesystem::path& modelFolder);

// Folder listings that case-insensitive lookups share while a scope of
// this kind lives on the thread: each folder is listed once per read,
// however many names are looked for in it.
class TextureLookupScope {
public:
    TextureLookupScope();
    ~TextureLookupScope();
    TextureLookupScope(const TextureLookupScope&) = delete;
    TextureLookupScope& operator=(const TextureLookupScope&) = delete;

    // The entry of folder whose name is lowerName in lower case, or empty.
    std::string findIgnoringCase(const std::filesystem::path& folder, const std::string& lowerName);

private:
    std::mutex _mutex;
    std::map<std::filesystem::path, std::multimap<std::string, std::string>> _listings;
    TextureLookupScope* _previous;
};

// Whether a texture file may be carried into a written file (copied beside
// it or embedded): only when, with every symbolic link resolved, it lies
// inside the folder of the model that named it or inside one of the extra
// roots. A texture of a scene built in code (no model folder) is carried.
bool mayCarryTexture(const std::string& path, const std::string& modelFolder,
                     const std::vector<std::filesystem::path>& extraRoots);

// Records folder as the model folder of every texture file the geometries use.
void markTextureFolder(std::span<Geometry* const> geometries, const std::filesystem::path& folder);

}  // namespace osg
