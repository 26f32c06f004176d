/*
 * Turns the texture names found in models into absolute paths of existing files, and decides which
 * of those files may be carried into a written one. resolveTexturePath builds candidate paths and
 * tries them in order with findIgnoringCase, which lists a folder only where the exact name is
 * missing. Those listings are cached while a TextureLookupScope is alive on the thread.
 * markTextureFolder stores the model folder in each texture, and that is the folder
 * mayCarryTexture is later meant to be given.
 */
#include "scenegraph/io/TexturePath.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/Text.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace osg {

namespace fs = std::filesystem;

namespace {

// The innermost scope of this thread; while it is null, each lookup lists the folder afresh.
thread_local TextureLookupScope* currentLookup = nullptr;

// The entry of folder named like lowerName but for case, listing the folder
// through the read's scope when there is one.
fs::path entryIgnoringCase(const fs::path& folder, const std::string& lowerName)
{
    if (currentLookup) {
        std::string name = currentLookup->findIgnoringCase(folder, lowerName);
        return name.empty() ? fs::path() : folder / name;
    }
    std::error_code error;
    // A folder that cannot be listed ends the loop through error and so counts as having no match.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (lowerCase(it->path().filename().string()) == lowerName)
            return it->path();
    return {};
}

// Follows relative's components from base, taking any entry whose name
// matches without regard to case where the exact one is missing.
fs::path findIgnoringCase(const fs::path& base, const fs::path& relative)
{
    fs::path current = base;
    std::error_code error;
    for (const fs::path& part : relative) {
        std::string name = part.string();
        if (name.empty() || name == ".")
            continue;
        // The step up is made on the path's text, without resolving links, and at the root it
        // stays there.
        if (name == "..") {
            current = current.parent_path();
            continue;
        }
        // The exact name wins over one that differs in case, and it needs no listing.
        if (fs::exists(current / part, error)) {
            current /= part;
            continue;
        }
        fs::path match = entryIgnoringCase(current, lowerCase(name));
        if (match.empty())
            return {};
        current = match;
    }
    // A path that ends at a folder is no texture, so it counts as not found.
    return fs::is_regular_file(current, error) ? current : fs::path();
}

// Compares whole components, so /models/ab is not inside /models/a as it would be by text prefix.
// Both paths must already be canonical, because ".." and links are not resolved here.
bool isInside(const fs::path& file, const fs::path& folder)
{
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty() && std::next(d) == folder.end())
            break;  // a trailing separator
        if (f == file.end() || *f != *d)
            return false;
    }
    return true;
}

}  // namespace

// Scopes on a thread must end in the reverse order of their start, since each one puts back the
// pointer it found.
TextureLookupScope::TextureLookupScope() : _previous(currentLookup) { currentLookup = this; }

TextureLookupScope::~TextureLookupScope() { currentLookup = _previous; }

std::string TextureLookupScope::findIgnoringCase(const fs::path& folder, const std::string& lowerName)
{
    // Held while the folder is being listed too, so a second caller waits for the full listing
    // instead of searching a partial one.
    std::lock_guard lock(_mutex);
    auto [listing, added] = _listings.try_emplace(folder);
    // Whatever was read is kept for the life of the scope: a folder that failed to list stays
    // empty, and files added later are not seen.
    if (added) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::string name = it->path().filename().string();
            listing->second.emplace(lowerCase(name), name);
        }
    }
    // The first in directory order, as a listing without the cache would find.
    auto found = listing->second.find(lowerName);
    return found == listing->second.end() ? std::string() : found->second;
}

fs::path resolveTexturePath(const std::string& reference, const fs::path& modelFolder)
{
    std::string name = trimmed(reference, " \t\r\n\"");
    if (name.rfind("file://", 0) == 0)
        name.erase(0, 7);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty())
        return {};
    std::error_code error;
    fs::path folder = fs::absolute(modelFolder.empty() ? fs::path(".") : modelFolder, error);

    std::vector<std::pair<fs::path, fs::path>> candidates;  // base, relative part
    bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    if (drive) {
        // A Windows path: the file may have travelled with the model, keeping
        // some of its folders or none.
        fs::path rest = fs::path(name.substr(2)).relative_path();
        // Tries ever shorter tails, the longest first: C:/work/tex/a.png gives work/tex/a.png,
        // tex/a.png and a.png, each below the model's folder.
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            fs::path tail;
            for (auto jt = it; jt != rest.end(); ++jt)
                tail /= *jt;
            candidates.emplace_back(folder, tail);
        }
    } else if (name[0] == '/') {
        // Starting from the root as base lets an absolute path be matched without regard to case
        // as well.
        candidates.emplace_back("/", fs::path(name).relative_path());
    } else {
        candidates.emplace_back(folder, fs::path(name));
    }
    // The last resort for every kind of name is the bare file name beside the model.
    candidates.emplace_back(folder, fs::path(name).filename());

    for (const auto& [base, relative] : candidates) {
        if (relative.empty())
            continue;
        fs::path found = findIgnoringCase(base, relative);
        if (!found.empty())
            return found.lexically_normal();
    }
    return {};
}

bool mayCarryTexture(const std::string& path, const std::string& modelFolder,
                     const std::vector<fs::path>& extraRoots)
{
    if (modelFolder.empty())
        return true;
    if (path.empty() || !fs::path(path).is_absolute())
        return false;
    std::error_code error;
    // Needs the file to exist, so a missing file is refused as well.
    fs::path file = fs::canonical(path, error);
    if (error)
        return false;
    std::vector<fs::path> roots = extraRoots;
    roots.insert(roots.begin(), modelFolder);
    for (const fs::path& root : roots) {
        // A root that cannot be resolved is passed over and the others still count.
        fs::path folder = fs::canonical(root, error);
        if (!error && isInside(file, folder))
            return true;
    }
    return false;
}

void markTextureFolder(std::span<Geometry* const> geometries, const fs::path& folder)
{
    std::error_code error;
    // An empty folder becomes the working folder, because mayCarryTexture reads an empty
    // modelFolder as a scene built in code and lets everything through.
    fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, error).lexically_normal();
    for (const Geometry* geometry : geometries) {
        MaterialPtr material = geometry->getMaterial();
        if (material.isNull())
            continue;
        TextureImage& texture = material->diffuseTexture;
        // A folder recorded earlier is kept, so a texture stays tied to the model that first named
        // it.
        if (!texture.isEmbedded() && !texture.path.empty() && texture.modelFolder.empty())
            texture.modelFolder = absolute.string();
    }
}

}  // namespace osg
