#pragma once

#include "scenegraph/core/Types.h"

#include <string>
#include <vector>

namespace osg {

// Decoded pixels, 8 bits per channel, rows from the top.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<UInt8> pixels;  // width * height * 4
};

// What an image's header says, without decoding its pixels.
struct ImageInfo {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string format;  // the image library's name: "png", "jpeg", "sgi", "dds", ...
};

}  // namespace osg
