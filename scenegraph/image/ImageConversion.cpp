/*
 * Turns encoded image bytes into PNG or JPEG, copying those that already are and re-encoding the
 * rest through the image module. Failure shows as empty bytes, never as an exception of its own.
 */
#include "scenegraph/image/ImageConversion.h"

#include "scenegraph/image/ImageCodec.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/image/ImageSignature.h"

namespace osg {

namespace {

// A converted texture is decoded whole; beyond this it is not one a scene draws.
constexpr UInt64 maxConvertedPixels = UInt64(1) << 28;

const ImageSignature* pngOrJpeg(std::span<const UInt8> bytes)
{
    const ImageSignature* signature = sniffImage(bytes);
    // Compares addresses, so sniffImage must return these very objects, not copies.
    return signature == &imagesignature::png || signature == &imagesignature::jpeg ? signature : nullptr;
}

}  // namespace

bool isPngOrJpeg(std::span<const UInt8> bytes) { return pngOrJpeg(bytes) != nullptr; }

std::vector<UInt8> encodePng(const RgbaImage& image)
{
    const ImageCodec* codec = imageCodec();
    return codec ? codec->encodePng(image) : std::vector<UInt8>();
}

PortableImage toPngOrJpeg(std::span<const UInt8> bytes)
{
    PortableImage result;
    // A matching signature is not enough: if the header cannot be read, the bytes go through the
    // decoder like any other format.
    if (isPngOrJpeg(bytes) && probeImage(bytes)) {
        result.bytes.assign(bytes.begin(), bytes.end());
        result.mimeType = pngOrJpeg(bytes)->mimeType;
        return result;
    }
    std::optional<RgbaImage> decoded = decodeImage(bytes, maxConvertedPixels);
    if (!decoded)
        return result;
    result.bytes = encodePng(*decoded);
    // When encoding fails, mimeType stays empty and converted false, the same result as a failed
    // decode.
    if (!result.bytes.empty()) {
        result.mimeType = "image/png";
        result.converted = true;
    }
    return result;
}

}  // namespace osg
