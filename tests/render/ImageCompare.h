#pragma once

#include "scenegraph/render/Image.h"

#include <algorithm>
#include <cstddef>

namespace osg {

// Pixels of two images of one size whose RGBA values differ at all.
inline size_t differingPixels(const Image& a, const Image& b)
{
    size_t n = 0;
    for (size_t i = 0; i + 4 <= a.rgba.size() && i + 4 <= b.rgba.size(); i += 4)
        n += !std::equal(a.rgba.begin() + i, a.rgba.begin() + i + 4, b.rgba.begin() + i);
    return n;
}

}  // namespace osg
