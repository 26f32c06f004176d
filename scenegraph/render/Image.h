#pragma once

#include "scenegraph/core/Types.h"

#include <glm/glm.hpp>

#include <filesystem>
#include <vector>

namespace osg {

// Eight-bit RGBA pixels, top row first.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<UInt8> rgba;

    glm::u8vec4 at(int x, int y) const
    {
        const UInt8* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Writes image as a PNG under path, replacing a file there only once the
// whole image is written; throws std::system_error with the system's reason.
void writePng(const Image& image, const std::filesystem::path& path);

}  // namespace osg
