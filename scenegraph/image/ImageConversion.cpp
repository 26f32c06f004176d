#include "scenegraph/image/ImageConversion.h"

#include "scenegraph/image/ImageDecoding.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>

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
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        return {};
    // An opaque image is written without its alpha channel.
    bool opaque = true;
    for (size_t i = 3; i < image.pixels.size() && opaque; i += 4)
        opaque = image.pixels[i] == 255;
    int channels = opaque ? 3 : 4;
    std::vector<UInt8> packed;
    const UInt8* pixels = image.pixels.data();
    if (opaque) {
        packed.resize(image.pixels.size() / 4 * 3);
        for (size_t i = 0, j = 0; i < image.pixels.size(); i += 4, j += 3)
            std::copy_n(&image.pixels[i], 3, &packed[j]);
        pixels = packed.data();
    }
    std::vector<unsigned char> png;
    OIIO::Filesystem::IOVecOutput out(png);
    auto output = OIIO::ImageOutput::create("image.png", &out);
    OIIO::ImageSpec spec(image.width, image.height, channels, OIIO::TypeDesc::UINT8);
    spec.attribute("oiio:UnassociatedAlpha", 1);  // the pixels are not multiplied by alpha
    bool ok = output && output->open("image.png", spec) &&
              output->write_image(OIIO::TypeDesc::UINT8, pixels) && output->close();
    if (!ok) {
        (void)OIIO::geterror();
        return {};
    }
    return std::vector<UInt8>(png.begin(), png.end());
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
