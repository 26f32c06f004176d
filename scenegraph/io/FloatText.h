#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>

namespace osg {

// Writes at p the text std::to_chars gives value (the shortest that reads
// back as the same float) and returns its end; p needs room for 32 bytes.
// Whole numbers below 10^5 in size are their own shortest text, and they
// are a large part of many models (zeros and ones of normals and texture
// coordinates, coordinates on a grid): they are written as integers, several
// times faster than the general method. From 10^5 on, round numbers are
// shorter in exponent form, and negative zero keeps its sign: both are left
// to to_chars.
inline char* writeShortestFloat(char* p, float value)
{
    if (std::fabs(value) < 1e5f) {
        const auto whole = static_cast<std::int32_t>(value);
        if (static_cast<float>(whole) == value && (whole != 0 || !std::signbit(value)))
            return std::to_chars(p, p + 8, whole).ptr;
    }
    return std::to_chars(p, p + 32, value).ptr;
}

}  // namespace osg
