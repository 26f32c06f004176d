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

enum class ImageFileType { png, jpeg };

// The type a file name asks for by its extension (".png", ".jpg", ".jpeg",
// in any case); false when it names none of them.
bool imageFileTypeFor(const std::filesystem::path& path, ImageFileType& type);

// Writes image as a PNG under path, replacing a file there only once the
// whole image is written; throws std::system_error with the system's reason.
void writePng(const Image& image, const std::filesystem::path& path);

// The same as a JPEG, which keeps no transparency: alpha is dropped.
void writeJpeg(const Image& image, const std::filesystem::path& path, int quality = 92);

// PNG or JPEG as the name's extension says; std::system_error
// (invalid_argument) for any other extension.
void writeImage(const Image& image, const std::filesystem::path& path);

}  // namespace osg
