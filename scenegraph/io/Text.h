#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace osg {

inline std::string lowerCase(std::string_view view)
{
    std::string text(view);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

inline std::string trimmed(const std::string& text, const char* space = " \t\r\n")
{
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace osg
