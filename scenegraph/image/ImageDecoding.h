#pragma once

#include "scenegraph/image/Image.h"

#include <filesystem>
#include <optional>
#include <span>

namespace osg {

struct TextureImage;

// Images are read with OpenImageIO, so every format it knows (PNG, JPEG,
// TIFF, SGI, DDS, TGA, BMP, PSD, GIF, HDR, EXR, WebP, ...) is drawn and carried.
// Only regular files are opened: a model names its texture files itself,
// and a pipe or device would block the reader.

// The header of encoded image bytes, or nothing when they are no image.
std::optional<ImageInfo> probeImage(std::span<const UInt8> bytes);
std::optional<ImageInfo> probeImageFile(const std::filesystem::path& file);
// The texture's file or embedded bytes.
std::optional<ImageInfo> probeTexture(const TextureImage& texture);

// The first image (first face, top level) as 8-bit RGBA; nothing when it
// does not decode or has more than maxPixels pixels. High dynamic range
// images are clamped to 0..1.
std::optional<RgbaImage> decodeImage(std::span<const UInt8> bytes, UInt64 maxPixels);
std::optional<RgbaImage> decodeImageFile(const std::filesystem::path& file, UInt64 maxPixels);
std::optional<RgbaImage> decodeTexture(const TextureImage& texture, UInt64 maxPixels);

}  // namespace osg
