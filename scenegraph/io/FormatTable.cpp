#include "scenegraph/io/FormatTable.h"

#include <algorithm>
#include <cctype>

namespace osg {

namespace {

// One row per extension. Adding a format is a reader/writer pair in a file
// of its own and one row here.
constexpr FormatEntry formats[] = {
    {"", "", nullptr, nullptr},
};

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::span<const FormatEntry> formatTable()
{
    auto begin = std::begin(formats), end = std::end(formats);
    if (begin != end && begin->extension.empty())
        ++begin;
    return {begin, end};
}

std::string lowerCaseExtension(const std::filesystem::path& fileName)
{
    return lowerCase(fileName.extension().string());
}

const FormatEntry* findFormat(const std::filesystem::path& fileName)
{
    // The longest matching suffix wins, so "x.mesh.xml" finds "mesh.xml" before "xml".
    std::string name = lowerCase(fileName.filename().string());
    const FormatEntry* best = nullptr;
    for (const FormatEntry& entry : formatTable()) {
        size_t length = entry.extension.size() + 1;
        if (name.size() <= length || name[name.size() - length] != '.' ||
            name.compare(name.size() - entry.extension.size(), std::string::npos, entry.extension) != 0)
            continue;
        if (!best || entry.extension.size() > best->extension.size())
            best = &entry;
    }
    return best;
}

}  // namespace osg
