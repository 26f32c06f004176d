/*
 * Checks that the PNG and JPEG header reader gives the same format, size and channel count as the
 * image module, and that it refuses broken input. The helpers first build the bytes: PNGs are put
 * together chunk by chunk, and JPEGs come from the checker fixture, once with large segments put
 * in front of the frame. A table of named makers feeds two parameterized tests, one comparing the
 * two readers and one cutting the same bytes short. A last test changes single bytes at fixed
 * offsets, so it depends on the exact layout makePng writes.
 */
#include "ImageFixtures.h"

#include "scenegraph/image/ImageCodec.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/image/ImageHeader.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <functional>
#include <unistd.h>

using namespace osg;
using namespace imagetest;
namespace fs = std::filesystem;

namespace {

void appendBig32(std::vector<UInt8>& out, UInt32 v)
{
    // Most significant byte first, as PNG stores its numbers: 3 becomes 0, 0, 0, 3.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(UInt8(v >> shift));
}

void appendChunk(std::vector<UInt8>& png, const char* kind, const std::vector<UInt8>& data)
{
    // The length counts the data alone, while the checksum covers the four letters of the kind and
    // the data; that is why the two are joined in typed before crc32 runs.
    appendBig32(png, UInt32(data.size()));
    std::vector<UInt8> typed(kind, kind + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    appendBig32(png, UInt32(crc32(0, typed.data(), uInt(typed.size()))));
}

// A 3x2 PNG of the colour type and depth, with a palette and transparency
// chunk where asked; the pixels are all zero bytes.
std::vector<UInt8> makePng(int colour, int depth, bool transparency)
{
    std::vector<UInt8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<UInt8> header;
    appendBig32(header, 3);
    appendBig32(header, 2);
    header.insert(header.end(), {UInt8(depth), UInt8(colour), 0, 0, 0});
    appendChunk(png, "IHDR", header);
    if (colour == 3)
        appendChunk(png, "PLTE", {255, 0, 0, 0, 255, 0});
    // A palette takes one alpha per entry, here two; grey takes one 16-bit sample and colour
    // three, hence two and six bytes.
    if (transparency)
        appendChunk(png, "tRNS", colour == 3 ? std::vector<UInt8>{128, 255} : colour == 0 ? std::vector<UInt8>{0, 0}
                                                                                           : std::vector<UInt8>(6, 0));
    int samples = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    // Each row starts with a filter byte, and its three pixels are rounded up to whole bytes.
    // One-bit grey gives 1 + (3 + 7) / 8 = 2 bytes; 16-bit colour gives 1 + (144 + 7) / 8 = 19.
    size_t row = 1 + (size_t(3 * samples * depth) + 7) / 8;
    std::vector<UInt8> raw(2 * row, 0);
    std::vector<UInt8> packed(compressBound(uLong(raw.size())));
    // compress reads size as the room available and overwrites it with the bytes used, so packed
    // has to be trimmed afterwards or the chunk would end in padding.
    uLongf size = uLongf(packed.size());
    compress(packed.data(), &size, raw.data(), uLong(raw.size()));
    packed.resize(size);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

std::vector<UInt8> checkerJpeg()
{
    for (const Fixture& f : fixtures)
        if (std::string(f.format) == "jpeg")
            return fixtureBytes(f);
    return {};
}

// The checker JPEG with two large application segments (camera data)
// before its frame, and fill bytes before a marker.
std::vector<UInt8> jpegWithCameraData()
{
    // Only the two bytes of the start marker are copied here; the rest follows after the inserted
    // segments.
    std::vector<UInt8> jpeg = checkerJpeg(), out(jpeg.begin(), jpeg.begin() + 2);
    for (int segment = 0; segment < 2; ++segment) {
        // Two fill bytes, the marker FF E1, then the length FFF0. That length includes its own two
        // bytes, so 0xFFF0 - 2 = 65518 bytes of payload follow, and the frame moves back by about
        // 131,000 bytes in all.
        out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0xE1, 0xFF, 0xF0});
        out.insert(out.end(), 0xFFF0 - 2, UInt8(segment));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Holds a maker rather than the bytes, so nothing is built until a test calls it.
struct HeaderCase {
    const char* name;
    std::function<std::vector<UInt8>()> make;
};
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

// png_checker picks its fixture by index, so reordering the fixture table would change what it
// tests.
const HeaderCase headerCases[] = {
    {"png_checker", [] { return fixtureBytes(fixtures[0]); }},
    {"png_grey", [] { return makePng(0, 8, false); }},
    {"png_grey_of_one_bit", [] { return makePng(0, 1, false); }},
    {"png_grey_with_transparency", [] { return makePng(0, 8, true); }},
    {"png_grey_and_alpha", [] { return makePng(4, 8, false); }},
    {"png_colour_of_16_bits", [] { return makePng(2, 16, false); }},
    {"png_colour_with_transparency", [] { return makePng(2, 8, true); }},
    {"png_colour_and_alpha", [] { return makePng(6, 8, false); }},
    {"png_palette", [] { return makePng(3, 8, false); }},
    {"png_palette_with_transparency", [] { return makePng(3, 4, true); }},
    {"jpeg_checker", checkerJpeg},
    {"jpeg_with_camera_data", jpegWithCameraData},
};

class ImageHeader : public ::testing::TestWithParam<HeaderCase> {};

// The header read here says what the image module says of the same bytes,
// in memory and in a file, without the module having to be loaded.
TEST_P(ImageHeader, AgreesWithTheImageModule)
{
    std::vector<UInt8> bytes = GetParam().make();
    ASSERT_FALSE(bytes.empty());
    std::optional<ImageInfo> ours = readPngOrJpegHeader(bytes);
    const ImageCodec* codec = imageCodec();
    ASSERT_NE(codec, nullptr);
    std::optional<ImageInfo> theirs = codec->probeBytes(bytes);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(ours->format, theirs->format);
    EXPECT_EQ(ours->width, theirs->width);
    EXPECT_EQ(ours->height, theirs->height);
    EXPECT_EQ(ours->channels, theirs->channels);

    // The process id and the case name keep tests running at the same time from sharing a file.
    fs::path file = fs::temp_directory_path() / ("header-" + std::to_string(::getpid()) + "-" + GetParam().name);
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the probe opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::optional<ImageInfo> fromFile = probeImageFile(file);
    // Removed before the assertion, which would otherwise leave the file behind when it fails.
    fs::remove(file);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->width, theirs->width);
    EXPECT_EQ(fromFile->channels, theirs->channels);
}

// Cut anywhere, a header is either refused or read whole: nothing is read
// beyond the bytes given (the sanitizer build watches) and no size is made up.
TEST_P(ImageHeader, IsReadWholeOrNotAtAllWhenCutShort)
{
    std::vector<UInt8> bytes = GetParam().make();
    std::optional<ImageInfo> whole = readPngOrJpegHeader(bytes);
    ASSERT_TRUE(whole);
    // Tries every length below 300, where the small headers lie, then steps by 997 so that the
    // JPEG with its long segments stays quick.
    for (size_t keep = 0; keep < bytes.size(); keep += keep < 300 ? 1 : 997) {
        std::vector<UInt8> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(keep));
        std::optional<ImageInfo> header = readPngOrJpegHeader(cut);
        if (header) {
            EXPECT_EQ(header->width, whole->width) << keep;
            EXPECT_EQ(header->height, whole->height) << keep;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageHeader, ::testing::ValuesIn(headerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Headers that lie: sizes of zero, chunks and segments longer than the
// bytes, depths the format does not have. Refused, never read past the end.
TEST(ImageHeaderHostile, RefusesHeadersThatLie)
{
    // Takes the bytes by value, so png and jpeg stay intact for the next case. The chunk's
    // checksum is not recomputed.
    auto withByte = [](std::vector<UInt8> bytes, size_t at, UInt8 value) {
        bytes.at(at) = value;
        return bytes;
    };
    std::vector<UInt8> png = makePng(2, 8, false), jpeg = checkerJpeg();
    // PNG offsets: the IHDR length ends at byte 11, the width fills 16 to 19, depth is 24, colour
    // type 25, and the next chunk's length starts at 33. In the JPEG, bytes 4 and 5 are the first
    // segment's length. The 4 GB case stays readable because the damage lies behind a complete
    // IHDR.
    const struct {
        const char* name;
        std::vector<UInt8> bytes;
        bool readable;
    } cases[] = {
        {"png of width zero", withByte(withByte(makePng(2, 8, false), 19, 0), 18, 0), false},
        {"png of a depth colour cannot have", withByte(png, 24, 4), false},
        {"png of an unknown colour type", withByte(png, 25, 5), false},
        {"png whose IHDR claims another length", withByte(png, 11, 14), false},
        {"png whose next chunk claims 4 GB", withByte(withByte(png, 33, 0xFF), 34, 0xFF), true},
        {"jpeg whose first segment claims more than there is", withByte(withByte(jpeg, 4, 0xFF), 5, 0xFF), false},
        {"jpeg with the pixels before any frame", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}, false},
        {"jpeg that ends before its frame", {0xFF, 0xD8, 0xFF, 0xD9}, false},
    };
    for (const auto& c : cases) {
        std::optional<ImageInfo> header = readPngOrJpegHeader(c.bytes);
        EXPECT_EQ(header.has_value(), c.readable) << c.name;
    }
}

}  // namespace
