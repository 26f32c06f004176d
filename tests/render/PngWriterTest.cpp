/*
 * Writes images with writePng() and reads them back with libspng, a separate decoder, so that a
 * mistake shared by a writer and its own reader cannot hide. makeImage() builds the pixels for a
 * case, and the round trip must return them byte for byte. The cases vary size against content,
 * and flat content also has a limit on file size. The last test covers images that are empty or
 * whose buffer and dimensions disagree: they must throw std::system_error and leave no file.
 */
#include "scenegraph/render/Image.h"
#include "CaseName.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

using namespace osg;

namespace {

enum class Content { Noise, Flat, Gradient, NoiseOverFlat };

struct PngCase {
    const char* name;
    int width, height;
    Content content;
};
void PrintTo(const PngCase& c, std::ostream* out) { *out << c.name; }

Image makeImage(const PngCase& c)
{
    Image image;
    image.width = c.width;
    image.height = c.height;
    image.rgba.resize(static_cast<size_t>(c.width) * c.height * 4);
    // A fixed seed makes the noise the same on every run, so a failing case can be repeated.
    std::mt19937 random(7);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            // The cast makes the whole offset size_t arithmetic. In the image 33 pixels wide,
            // pixel (2, 1) starts at (33 + 2) * 4 = 140.
            UInt8* p = &image.rgba[(static_cast<size_t>(y) * c.width + x) * 4];
            switch (c.content) {
            case Content::Noise:
                for (int k = 0; k < 4; ++k)
                    p[k] = static_cast<UInt8>(random());
                break;
            case Content::Flat: p[0] = 87; p[1] = 89; p[2] = 94; p[3] = 255; break;
            case Content::Gradient:
                // The casts keep the low 8 bits, so the ramp starts again after 256 pixels: x =
                // 300 gives 44. Alpha runs from 249 to 255, so losing it would show.
                p[0] = static_cast<UInt8>(x);
                p[1] = static_cast<UInt8>(y);
                p[2] = static_cast<UInt8>(x ^ y);
                p[3] = static_cast<UInt8>(255 - (x + y) % 7);
                break;
            case Content::NoiseOverFlat: {
                // Squares of 16 pixels in diagonal bands, one band in three noisy: square (1, 2)
                // sums to 3 and is noisy, while (1, 0) is flat.
                bool noisy = (x / 16 + y / 16) % 3 == 0;
                p[0] = noisy ? static_cast<UInt8>(random()) : 87;
                p[1] = noisy ? static_cast<UInt8>(random()) : 89;
                p[2] = 94;
                p[3] = 255;
                break;
            }
            }
        }
    return image;
}

struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// The file read back by libspng, which checks every chunk's CRC and the
// stream's checksum; an empty image when it refuses the file.
Image decodeWithSpng(const std::string& bytes)
{
    Image image;
    // The owner frees the context on the early returns too. libspng reads from the caller's
    // buffer, so bytes must stay alive until decoding is done.
    std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(0));
    spng_set_crc_action(context.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_ihdr header{};
    size_t size = 0;
    if (spng_set_png_buffer(context.get(), bytes.data(), bytes.size()) != 0 ||
        spng_get_ihdr(context.get(), &header) != 0 ||
        spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size) != 0)
        return image;
    std::vector<UInt8> pixels(size);
    if (spng_decode_image(context.get(), pixels.data(), size, SPNG_FMT_RGBA8, 0) != 0)
        return image;
    image.width = static_cast<int>(header.width);
    image.height = static_cast<int>(header.height);
    image.rgba = std::move(pixels);
    return image;
}

class PngWriter : public ::testing::TestWithParam<PngCase> {};

// Strips of rows are deflated apart and joined: whatever the size and
// content, including images of one strip and of many, and rows longer
// than a strip, a reference decoder gets every pixel back.
TEST_P(PngWriter, AReferenceDecoderReadsBackEveryPixel)
{
    const PngCase& c = GetParam();
    Image image = makeImage(c);
    testsupport::TempFolder folder("png-writer");
    writePng(image, folder / "out.png");
    std::string bytes = testsupport::readFileBytes(folder / "out.png");
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    Image back = decodeWithSpng(bytes);
    ASSERT_EQ(back.width, c.width);
    ASSERT_EQ(back.height, c.height);
    EXPECT_TRUE(back.rgba == image.rgba);
    if (c.content == Content::Flat) {
        // For 1024 by 768 the raw pixels take 3145728 bytes, so the file must stay under 62914.
        EXPECT_LT(bytes.size(), image.rgba.size() / 50);
    }
}

// 70000 does not fit in 16 bits, and it is tried both as a height and as a width. Each of the wide
// rows holds 280000 bytes of pixels.
INSTANTIATE_TEST_SUITE_P(
    Images, PngWriter,
    ::testing::Values(PngCase{"one pixel", 1, 1, Content::Noise},
                      PngCase{"odd sizes", 33, 7, Content::Gradient},
                      PngCase{"a frame of flat colour", 1024, 768, Content::Flat},
                      PngCase{"a frame of noise", 1024, 768, Content::Noise},
                      PngCase{"a frame of noise over flat colour", 800, 600, Content::NoiseOverFlat},
                      PngCase{"one column of many strips", 1, 70000, Content::Gradient},
                      PngCase{"rows longer than a strip", 70000, 3, Content::Gradient}),
    [](const auto& info) { return testsupport::caseName(info.param.name); });

// Sizes that do not match the pixels are refused, and nothing is left behind.
TEST(PngWriterRefusal, AnImageWhosePixelsDoNotMatchItsSizeIsNotWritten)
{
    testsupport::TempFolder folder("png-writer");
    Image image;
    image.width = 4;
    image.height = 4;
    // 63 bytes, where 4 by 4 RGBA pixels need 64.
    image.rgba.resize(4 * 4 * 4 - 1);
    EXPECT_THROW(writePng(image, folder / "bad.png"), std::system_error);
    Image empty;
    EXPECT_THROW(writePng(empty, folder / "empty.png"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder / "bad.png"));
    EXPECT_FALSE(std::filesystem::exists(folder / "empty.png"));
}

}  // namespace
