#include "scenegraph/render/Image.h"

#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"

#include <stb_image_write.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace osg {

namespace {

void appendBytes(void* context, void* data, int size)
{
    auto* out = static_cast<std::vector<UInt8>*>(context);
    const auto* bytes = static_cast<const UInt8*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Encoding goes to memory first: stb's own file writers ignore failed writes.
void writeEncoded(const std::vector<UInt8>& bytes, const std::filesystem::path& path)
{
    WriteTarget target(path);
    OutputFile file(target.mainPath());
    file.write(bytes.data(), bytes.size());
    file.close();
    target.commit();
}

[[noreturn]] void cannotEncode(const char* format)
{
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            std::string("cannot encode the image as ") + format);
}

void appendBigEndian(std::vector<UInt8>& out, uLong value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<UInt8>(value >> shift));
}

void appendChunk(std::vector<UInt8>& out, const char* type, const UInt8* data, size_t size)
{
    appendBigEndian(out, static_cast<uLong>(size));
    size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib's lengths are 32 bits wide; a chunk is never longer.
    crc = crc32(crc, out.data() + at, static_cast<uInt>(size + 4));
    appendBigEndian(out, crc);
}

// One strip of rows, each "up" filtered (the difference from the row above,
// zero above the first) and deflated as a raw stream of its own, ended on
// a byte by a flush unless it is the last; such streams follow each other
// as one stream, as long as no reference reaches back past a strip, and
// none does, as each strip starts with an empty window.
struct PngStrip {
    std::vector<UInt8> deflated;
    uLong adler = 0;
    size_t filteredBytes = 0;
};

PngStrip deflateStrip(const Image& image, int firstRow, int endRow, bool last)
{
    const size_t rowBytes = static_cast<size_t>(image.width) * 4;
    std::vector<UInt8> filtered((rowBytes + 1) * static_cast<size_t>(endRow - firstRow));
    UInt8* out = filtered.data();
    for (int y = firstRow; y < endRow; ++y) {
        const UInt8* row = image.rgba.data() + static_cast<size_t>(y) * rowBytes;
        *out++ = 2;
        if (y == 0) {
            std::copy(row, row + rowBytes, out);
        } else {
            const UInt8* above = row - rowBytes;
            for (size_t i = 0; i < rowBytes; ++i)
                out[i] = static_cast<UInt8>(row[i] - above[i]);
        }
        out += rowBytes;
    }
    PngStrip strip;
    strip.filteredBytes = filtered.size();
    strip.adler = adler32(adler32(0L, Z_NULL, 0), filtered.data(), static_cast<uInt>(filtered.size()));
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        cannotEncode("PNG");
    strip.deflated.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = strip.deflated.data();
    z.avail_out = static_cast<uInt>(strip.deflated.size());
    int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    bool complete = last ? result == Z_STREAM_END : (result == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    strip.deflated.resize(z.total_out);
    deflateEnd(&z);
    if (!complete)
        cannotEncode("PNG");
    return strip;
}

// A rendered frame is mostly flat colour: rows "up" filtered and the
// fastest deflate level make files about as small as stb's encoder does,
// several times faster, and strips of rows deflated on every core make a
// large image's encoding a matter of milliseconds.
std::vector<UInt8> encodePng(const Image& image)
{
    const size_t rowBytes = static_cast<size_t>(image.width) * 4;
    // Strips of about a quarter of a megabyte each, so that the flushes
    // between them cost nothing in size, each small enough for zlib's
    // 32-bit counts.
    constexpr size_t stripBytes = size_t(1) << 18;
    const size_t rowsPerStrip = std::clamp<size_t>(stripBytes / (rowBytes + 1), 1, (size_t(1) << 30) / (rowBytes + 1));
    const size_t strips = (static_cast<size_t>(image.height) + rowsPerStrip - 1) / rowsPerStrip;
    std::vector<PngStrip> deflated(strips);
    parallelFor(strips, workerCount(), [&](size_t k) {
        int first = static_cast<int>(k * rowsPerStrip);
        int end = static_cast<int>(std::min<size_t>(static_cast<size_t>(image.height), (k + 1) * rowsPerStrip));
        deflated[k] = deflateStrip(image, first, end, k + 1 == strips);
    });

    std::vector<UInt8> stream = {0x78, 0x01};
    uLong adler = adler32(0L, Z_NULL, 0);
    size_t size = 2 + 4;
    for (const PngStrip& strip : deflated)
        size += strip.deflated.size();
    stream.reserve(size);
    for (const PngStrip& strip : deflated) {
        stream.insert(stream.end(), strip.deflated.begin(), strip.deflated.end());
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filteredBytes));
    }
    appendBigEndian(stream, adler);

    std::vector<UInt8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.reserve(stream.size() + 64 + stream.size() / (size_t(1) << 24) * 12);
    std::vector<UInt8> header;
    appendBigEndian(header, static_cast<uLong>(image.width));
    appendBigEndian(header, static_cast<uLong>(image.height));
    // Eight bits per sample, RGBA, deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    appendChunk(png, "IHDR", header.data(), header.size());
    constexpr size_t chunkBytes = size_t(1) << 24;
    for (size_t at = 0; at < stream.size(); at += chunkBytes)
        appendChunk(png, "IDAT", stream.data() + at, std::min(chunkBytes, stream.size() - at));
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace

bool imageFileTypeFor(const std::filesystem::path& path, ImageFileType& type)
{
    std::string extension = path.extension().string();
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".png")
        type = ImageFileType::png;
    else if (extension == ".jpg" || extension == ".jpeg")
        type = ImageFileType::jpeg;
    else
        return false;
    return true;
}

void writePng(const Image& image, const std::filesystem::path& path)
{
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        cannotEncode("PNG");
    writeEncoded(encodePng(image), path);
}

void writeJpeg(const Image& image, const std::filesystem::path& path, int quality)
{
    std::vector<UInt8> jpeg;
    if (image.width <= 0 || image.height <= 0 ||
        !stbi_write_jpg_to_func(appendBytes, &jpeg, image.width, image.height, 4, image.rgba.data(), quality))
        cannotEncode("JPEG");
    writeEncoded(jpeg, path);
}

void writeImage(const Image& image, const std::filesystem::path& path)
{
    ImageFileType type;
    if (!imageFileTypeFor(path, type))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "images are written as PNG (.png) or JPEG (.jpg, .jpeg)");
    if (type == ImageFileType::png)
        writePng(image, path);
    else
        writeJpeg(image, path);
}

}  // namespace osg
