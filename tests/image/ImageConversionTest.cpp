/*
 * Checks the conversion of images to PNG or JPEG, and the PNG encoder under it. Every fixture is
 * converted, then probed and decoded again, so the result is judged by its bytes and not only by
 * what the conversion reports. The remaining tests cover alpha and input that gives no image.
 */
#include "ImageFixtures.h"

#include "scenegraph/image/ImageConversion.h"
#include "scenegraph/image/ImageDecoding.h"

#include <gtest/gtest.h>

using namespace osg;
using namespace imagetest;

namespace {

class PortableForm : public ::testing::TestWithParam<Fixture> {};

// PNG and JPEG go through untouched; everything else becomes a PNG of the
// same pixels.
TEST_P(PortableForm, KeepsPngAndJpegAndConvertsTheRest)
{
    const Fixture& f = GetParam();
    std::vector<UInt8> bytes = fixtureBytes(f);
    PortableImage portable = toPngOrJpeg(bytes);
    ASSERT_FALSE(portable.bytes.empty());
    bool native = std::string(f.format) == "png" || std::string(f.format) == "jpeg";
    // The flag must be false exactly for the two formats that pass through.
    EXPECT_EQ(portable.converted, !native);
    EXPECT_EQ(portable.mimeType, std::string(f.format) == "jpeg" ? "image/jpeg" : "image/png");
    if (native) {
        // Byte for byte: decoding and encoding a JPEG again would lose quality.
        EXPECT_EQ(portable.bytes, bytes);
    }
    std::optional<ImageInfo> info = probeImage(portable.bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, std::string(f.format) == "jpeg" ? "jpeg" : "png");
    std::optional<RgbaImage> back = decodeImage(portable.bytes, 4);
    ASSERT_TRUE(back);
    // The fixture's own tolerance still applies, since a converted image carries over the
    // deviation of its source.
    EXPECT_EQ(checkerDifference(*back, f.tolerance), "");
}

INSTANTIATE_TEST_SUITE_P(Image, PortableForm, ::testing::ValuesIn(fixtures),
                         [](const auto& info) { return std::string(info.param.extension); });

TEST(ImageConversion, TranslucentPixelsKeepTheirAlpha)
{
    RgbaImage image{2, 1, {10, 20, 30, 255, 40, 50, 60, 128}};
    std::vector<UInt8> png = encodePng(image);
    std::optional<RgbaImage> back = decodeImage(png, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, image.pixels);
    // One translucent pixel is enough for four channels; an image that is opaque throughout is
    // written with three, as below.
    EXPECT_EQ(probeImage(png)->channels, 4);
    RgbaImage opaque{1, 1, {1, 2, 3, 255}};
    EXPECT_EQ(probeImage(encodePng(opaque))->channels, 3);
}

TEST(ImageConversion, WhatDoesNotDecodeGivesNothing)
{
    std::vector<UInt8> garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_TRUE(toPngOrJpeg(garbage).bytes.empty());
    // A PNG signature alone is no PNG.
    std::vector<UInt8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(toPngOrJpeg(signature).bytes.empty());
    // Two by two pixels need 16 bytes, so three bytes must be refused rather than read past their
    // end.
    EXPECT_TRUE(encodePng(RgbaImage{2, 2, {1, 2, 3}}).empty());
}

}  // namespace
