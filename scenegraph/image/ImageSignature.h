#pragma once

// What an image file is, by its first bytes. Inline, because the image
// module (built apart from the library, see OiioCodec.cpp) needs it too.

#include "scenegraph/core/Types.h"

#include <cstring>
#include <span>
#include <string_view>

namespace osg {

struct ImageSignature {
    std::string_view extension;  // lower case, without the dot
    std::string_view mimeType;
};

namespace imagesignature {

inline constexpr ImageSignature png{"png", "image/png"};
inline constexpr ImageSignature jpeg{"jpg", "image/jpeg"};
inline constexpr ImageSignature tiff{"tif", "image/tiff"};
inline constexpr ImageSignature dds{"dds", "image/vnd-ms.dds"};
inline constexpr ImageSignature sgi{"rgb", "image/sgi"};
inline constexpr ImageSignature bmp{"bmp", "image/bmp"};
inline constexpr ImageSignature gif{"gif", "image/gif"};
inline constexpr ImageSignature psd{"psd", "image/vnd.adobe.photoshop"};
inline constexpr ImageSignature hdr{"hdr", "image/vnd.radiance"};
inline constexpr ImageSignature exr{"exr", "image/x-exr"};
inline constexpr ImageSignature webp{"webp", "image/webp"};
inline constexpr ImageSignature pnm{"pnm", "image/x-portable-anymap"};
inline constexpr ImageSignature jp2{"jp2", "image/jp2"};

}  // namespace imagesignature

// The format the magic number names, or null when the bytes name none
// (TGA has no magic number: such files are known by their name alone).
inline const ImageSignature* sniffImage(std::span<const UInt8> bytes)
{
    using namespace imagesignature;
    auto starts = [&](std::string_view magic, size_t at = 0) {
        return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\x89PNG"))
        return &png;
    if (starts("\xFF\xD8\xFF"))
        return &jpeg;
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
        return &tiff;
    if (starts("DDS "))
        return &dds;
    if (starts("\x01\xDA"))
        return &sgi;
    if (starts("BM"))
        return &bmp;
    if (starts("GIF8"))
        return &gif;
    if (starts("8BPS"))
        return &psd;
    if (starts("#?"))
        return &hdr;
    if (starts("\x76\x2F\x31\x01"))
        return &exr;
    if (starts("RIFF") && starts("WEBP", 8))
        return &webp;
    if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6' &&
        (bytes[2] == ' ' || bytes[2] == '\n' || bytes[2] == '\r' || bytes[2] == '\t'))
        return &pnm;
    // The JP2 box signature is twelve bytes; its first eight tell it apart.
    if (starts(std::string_view("\0\0\0\x0CjP  ", 8)) || starts("\xFF\x4F\xFF\x51"))
        return &jp2;
    return nullptr;
}

// The extension an image's bytes call for; TGA, which has no magic number,
// for bytes that name no format.
inline std::string_view imageExtensionOf(std::span<const UInt8> bytes)
{
    const ImageSignature* signature = sniffImage(bytes);
    return signature ? signature->extension : std::string_view("tga");
}

}  // namespace osg
