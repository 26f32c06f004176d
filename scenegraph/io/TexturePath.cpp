#include "scenegraph/io/TexturePath.h"

#include "scenegraph/io/Text.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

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
        if (name == "..") {
            current = current.parent_path();
            continue;
        }
        if (fs::exists(current / part, error)) {
            current /= part;
            continue;
        }
        std::string wanted = lowerCase(name);
        fs::path match;
        for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error))
            if (lowerCase(it->path().filename().string()) == wanted) {
                match = it->path();
                break;
            }
        if (match.empty())
            return {};
        current = match;
    }
    return fs::is_regular_file(current, error) ? current : fs::path();
}

}  // namespace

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
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            fs::path tail;
            for (auto jt = it; jt != rest.end(); ++jt)
                tail /= *jt;
            candidates.emplace_back(folder, tail);
        }
    } else if (name[0] == '/') {
        candidates.emplace_back("/", fs::path(name).relative_path());
    } else {
        candidates.emplace_back(folder, fs::path(name));
    }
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

}  // namespace osg
