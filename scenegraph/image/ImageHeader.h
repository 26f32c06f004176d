#pragma once

#include "scenegraph/image/Image.h"

#include <optional>
#include <span>

namespace osg {

// What the header of a PNG or JPEG says, read here: the image module's
// libraries take the better part of a second to load, and most textures are
// one of these two. Nothing when the bytes are neither or their header is
// not one this reads (the module then has its say). Channels are counted as
// the module counts them: palettes as colour, transparency as alpha.
std::optional<ImageInfo> readPngOrJpegHeader(std::span<const UInt8> bytes);

}  // namespace osg
