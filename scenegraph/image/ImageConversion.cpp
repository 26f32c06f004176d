#include "scenegraph/image/ImageConversion.h"

#include "scenegraph/image/ImageCodec.h"
#include "scenegraph/image/ImageDecoding.h"


namespace osg {

namespace {

// A converted texture is decoded whole; beyond this it is not one a scene draws.
constexpr UInt64 maxConvertedPixels = UInt64(1) << 28;

bool isPng(std::span<const UInt8> bytes)
{
    return bytes.size() >= 4 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
}

bool isJpeg(std::span<const UInt8> bytes)
{
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

}  // namespace

bool isPngOrJpeg(std::span<const UInt8> bytes) { return isPng(bytes) || isJpeg(bytes); }

std::vector<UInt8> encodePng(const RgbaImage& image)
{
    const ImageCodec* codec = imageCodec();
    return codec ? codec->encodePng(image) : std::vector<UInt8>();
}

PortableImage toPngOrJpeg(std::span<const UInt8> bytes)
{
    PortableImage result;
    if (isPngOrJpeg(bytes) && probeImage(bytes)) {
        result.bytes.assign(bytes.begin(), bytes.end());
        result.mimeType = isPng(bytes) ? "image/png" : "image/jpeg";
        return result;
    }
    std::optional<RgbaImage> decoded = decodeImage(bytes, maxConvertedPixels);
    if (!decoded)
        return result;
    result.bytes = encodePng(*decoded);
    if (!result.bytes.empty()) {
        result.mimeType = "image/png";
        result.converted = true;
    }
    return result;
}

}  // namespace osg
