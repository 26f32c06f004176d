/*
 * Reads size and channel count straight from the leading bytes of a PNG or JPEG, without decoding
 * any pixels. The PNG reader is tried first, and the JPEG one runs only when it returns nothing.
 * Both are pure functions over the caller's span: they check the remaining length before they
 * read, and give up with an empty result on a header they do not accept.
 */
#include "scenegraph/image/ImageHeader.h"

#include <cstring>

namespace osg {

namespace {

// Each byte is widened before its shift, so a top byte of 0x80 or more cannot land in the sign bit
// of an int.
UInt32 bigEndian32(const UInt8* p) { return UInt32(p[0]) << 24 | UInt32(p[1]) << 16 | UInt32(p[2]) << 8 | p[3]; }

UInt32 bigEndian16(const UInt8* p) { return UInt32(p[0]) << 8 | p[1]; }

std::optional<ImageInfo> pngHeader(std::span<const UInt8> bytes)
{
    static const UInt8 signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The signature, then IHDR first with its 13 bytes.
    if (bytes.size() < 33 || std::memcmp(bytes.data(), signature, 8) != 0 || bigEndian32(&bytes[8]) != 13 ||
        std::memcmp(&bytes[12], "IHDR", 4) != 0)
        return std::nullopt;
    UInt32 width = bigEndian32(&bytes[16]), height = bigEndian32(&bytes[20]);
    int depth = bytes[24], colour = bytes[25];
    // The upper bound keeps the later casts to int from changing the value.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return std::nullopt;
    int channels = 0;
    switch (colour) {
    case 0:
        channels = 1;
        break;
    case 2:
    case 3:
        channels = 3;
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    default:
        return std::nullopt;
    }
    bool depthAllowed = colour == 0 ? depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16
                        : colour == 3 ? depth == 1 || depth == 2 || depth == 4 || depth == 8
                                      : depth == 8 || depth == 16;
    if (!depthAllowed)
        return std::nullopt;
    // A transparency chunk before the pixels gives grey, colour and palette
    // images an alpha channel.
    for (size_t at = 33; at + 8 <= bytes.size();) {
        // The walk starts at 33, just past the signature (8) and the whole IHDR chunk (4 + 4 + 13
        // + 4).
        UInt32 length = bigEndian32(&bytes[at]);
        const UInt8* kind = &bytes[at + 4];
        if (std::memcmp(kind, "IDAT", 4) == 0 || std::memcmp(kind, "IEND", 4) == 0)
            break;
        if (std::memcmp(kind, "tRNS", 4) == 0 && (colour == 0 || colour == 2 || colour == 3)) {
            ++channels;
            break;
        }
        // The loop condition leaves at least 8 bytes here and the first test bounds length, so
        // neither subtraction wraps. A cut-off chunk ends the search, but the image is still
        // reported with the channels counted so far.
        if (length > bytes.size() - at - 8 || bytes.size() - at - 8 - length < 4)
            break;
        // The 12 covers length, kind and checksum: a chunk at 33 with 4 data bytes leads to 49.
        at += 12 + size_t(length);
    }
    ImageInfo info;
    info.width = int(width);
    info.height = int(height);
    info.channels = channels;
    info.format = "png";
    return info;
}

std::optional<ImageInfo> jpegHeader(std::span<const UInt8> bytes)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return std::nullopt;
    // Segments up to the first frame header, which holds the size.
    size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (bytes[at] != 0xFF)
            return std::nullopt;
        UInt8 marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)  // the end, or the pixels, before any frame
            return std::nullopt;
        size_t length = bigEndian16(&bytes[at + 2]);
        // The length counts its own two bytes but not the marker, hence the minimum of 2 and the
        // step of 2 + length below.
        if (length < 2 || length > bytes.size() - at - 2)
            return std::nullopt;
        // C4, C8 and CC lie in the frame range but are not frame headers.
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Eight bytes of length make p[5], the last byte read below, lie inside the segment.
            if (length < 8)
                return std::nullopt;
            const UInt8* p = &bytes[at + 4];
            int height = int(bigEndian16(p + 1)), width = int(bigEndian16(p + 3)), components = p[5];
            // Four components (CMYK) the module turns into colour: its count is left to it.
            if (width == 0 || height == 0 || (components != 1 && components != 3))
                return std::nullopt;
            ImageInfo info;
            info.width = width;
            info.height = height;
            info.channels = components;
            info.format = "jpeg";
            return info;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageInfo> readPngOrJpegHeader(std::span<const UInt8> bytes)
{
    if (std::optional<ImageInfo> png = pngHeader(bytes))
        return png;
    return jpegHeader(bytes);
}

}  // namespace osg
