#pragma once

#include "scenegraph/image/Image.h"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace osg {

// What the image module offers. The module is built with this program, by
// the same compiler, so its functions take and give C++ types.
struct ImageCodec {
    static constexpr int currentVersion = 1;
    int version;
    std::optional<ImageInfo> (*probeBytes)(std::span<const UInt8> bytes);
    std::optional<ImageInfo> (*probeFile)(const std::filesystem::path& file);
    std::optional<RgbaImage> (*decodeBytes)(std::span<const UInt8> bytes, UInt64 maxPixels);
    std::optional<RgbaImage> (*decodeFile)(const std::filesystem::path& file, UInt64 maxPixels);
    std::vector<UInt8> (*encodePng)(const RgbaImage& image);
};

// The module, loaded on first use; null (after one warning) when it cannot be.
const ImageCodec* imageCodec();

}  // namespace osg
