#pragma once

#include <cctype>
#include <string>

namespace testsupport {

// A table row's description as a test name: gtest takes letters, digits
// and underscores only ("two corner face" becomes "two_corner_face").
inline std::string caseName(std::string description)
{
    for (char& c : description)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return description;
}

}  // namespace testsupport
