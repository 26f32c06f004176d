#pragma once

#include "scenegraph/image/Image.h"

#include <span>
#include <string>
#include <vector>

namespace osg {

// Encoded image bytes in a form that formats limited to PNG and JPEG (glTF)
// can hold: PNG and JPEG as they are, anything else that decodes as PNG.
struct PortableImage {
    std::vector<UInt8> bytes;  // empty when the source does not decode
    std::string mimeType;      // "image/png" or "image/jpeg"
    bool converted = false;    // whether the bytes are a new PNG
};

PortableImage toPngOrJpeg(std::span<const UInt8> bytes);

bool isPngOrJpeg(std::span<const UInt8> bytes);

// A PNG of the pixels; empty when encoding fails.
std::vector<UInt8> encodePng(const RgbaImage& image);

}  // namespace osg
