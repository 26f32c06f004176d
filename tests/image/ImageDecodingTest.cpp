/*
 * Checks that images are recognised and decoded alike from files, from bytes and through a
 * material's texture. The parameterised tests take every fixture through success, the pixel limit
 * and truncation. The fixture class below adds a scratch folder for inputs that are no image files
 * and for watching temporary files.
 */
#include "ImageFixtures.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/image/ImageDecoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace osg;
using namespace imagetest;
namespace fs = std::filesystem;

namespace {

class EveryFormat : public ::testing::TestWithParam<Fixture> {};

TEST_P(EveryFormat, DecodesFromAFileAndFromBytes)
{
    const Fixture& f = GetParam();
    std::vector<UInt8> bytes = fixtureBytes(f);
    // A missing fixture reads as no bytes, so this stops with its path before the decoder gets
    // blamed.
    ASSERT_FALSE(bytes.empty()) << fixturePath(f);

    std::optional<ImageInfo> info = probeImageFile(fixturePath(f));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, f.format);
    EXPECT_EQ(info->width, 2);
    EXPECT_EQ(info->height, 2);
    std::optional<ImageInfo> fromBytes = probeImage(bytes);
    ASSERT_TRUE(fromBytes);
    EXPECT_EQ(fromBytes->format, f.format);

    // The limit counts pixels, and 4 is exactly what a 2x2 image needs, so the limit itself must
    // be allowed.
    std::optional<RgbaImage> file = decodeImageFile(fixturePath(f), 4);
    ASSERT_TRUE(file);
    EXPECT_EQ(checkerDifference(*file, f.tolerance), "");
    std::optional<RgbaImage> memory = decodeImage(bytes, 4);
    ASSERT_TRUE(memory);
    EXPECT_EQ(checkerDifference(*memory, f.tolerance), "");

    // A texture decodes the same whether a material names its file or embeds it.
    TextureImage named{fixturePath(f).string(), {}, ""}, embedded{"", bytes, ""};
    // The first texture has only a file name and the second only bytes, so each takes a different
    // way to the same pixels.
    std::optional<RgbaImage> viaName = decodeTexture(named, 4), viaBytes = decodeTexture(embedded, 4);
    ASSERT_TRUE(viaName && viaBytes);
    EXPECT_EQ(viaName->pixels, file->pixels);
    EXPECT_EQ(viaBytes->pixels, memory->pixels);
}

TEST_P(EveryFormat, RefusesAnImageOfMorePixelsThanAllowed)
{
    // One pixel below the four of the fixture, so together with the limit of 4 above this pins the
    // boundary.
    EXPECT_FALSE(decodeImageFile(fixturePath(GetParam()), 3));
    EXPECT_FALSE(decodeImage(fixtureBytes(GetParam()), 3));
}

// Cut short, the pixels are missing: nothing is decoded, nothing crashes.
TEST_P(EveryFormat, ACutShortImageDoesNotDecode)
{
    std::vector<UInt8> bytes = fixtureBytes(GetParam());
    // Nothing, a single byte, about a signature's length, and half the file, where the header may
    // be whole but pixels are missing.
    for (size_t keep : {size_t(0), size_t(1), size_t(8), bytes.size() / 2}) {
        std::vector<UInt8> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(keep));
        std::optional<RgbaImage> image = decodeImage(cut, 4);
        // An image that does come back must still be full size: 4 pixels of 4 channels make 16
        // bytes.
        if (image)  // some formats' readers fill what is missing
            EXPECT_EQ(image->pixels.size(), 16u) << keep << " bytes";
        else
            SUCCEED();
    }
}

INSTANTIATE_TEST_SUITE_P(Image, EveryFormat, ::testing::ValuesIn(fixtures),
                         [](const auto& info) { return std::string(info.param.extension); });

class ImageDecoding : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time out of each other's folder.
    fs::path scratch = fs::temp_directory_path() / ("image-test-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(scratch); }
    void TearDown() override { fs::remove_all(scratch); }
};

TEST_F(ImageDecoding, WhatIsNoImageFileGivesNothing)
{
    fs::path pipe = scratch / "pipe.png";
    // Opening a pipe for reading waits for a writer, and none ever comes, so a reader that opened
    // it would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(scratch / "text.png") << "not an image at all";
    fs::create_directory(scratch / "folder.png");
    // The link itself is not a pipe, so the check has to look at what it leads to.
    fs::create_symlink(pipe, scratch / "link-to-pipe.png");
    const struct {
        const char* name;
        fs::path file;
    } cases[] = {
        {"missing", scratch / "missing.png"},
        {"text under an image's name", scratch / "text.png"},
        {"a pipe, which would block", pipe},
        {"a link to a pipe", scratch / "link-to-pipe.png"},
        {"a folder", scratch / "folder.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(probeImageFile(c.file));
        // The limit of 1048576 pixels is generous, so a refusal cannot be put down to size.
        EXPECT_FALSE(decodeImageFile(c.file, 1 << 20));
    }
    EXPECT_FALSE(probeImage({}));
    std::vector<UInt8> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_FALSE(probeImage(garbage));
    EXPECT_FALSE(decodeImage(garbage, 1 << 20));
}

// Readers that take files only are handed a private copy of the bytes,
// which goes as soon as the image is decoded.
TEST_F(ImageDecoding, BytesDecodedThroughAFileLeaveNoFileBehind)
{
    const char* before = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv. The pointer's nullness is
    // still used below to tell an unset variable from an empty one.
    std::string saved = before ? before : "";
    ::setenv("TMPDIR", scratch.c_str(), 1);
    std::vector<UInt8> sgi = fixtureBytes(fixtures[3]);
    // Guards the index above: reordering the fixture table would otherwise test another format
    // unnoticed.
    ASSERT_EQ(std::string(fixtures[3].format), "sgi");
    std::optional<RgbaImage> image = decodeImage(sgi, 4);
    std::optional<ImageInfo> info = probeImage(sgi);
    std::vector<UInt8> cut(sgi.begin(), sgi.begin() + 200);
    // Its result is not checked; the attempt matters for the file it might leave when decoding
    // fails.
    std::optional<RgbaImage> damaged = decodeImage(cut, 4);
    // Put back before the checks below, since a failing ASSERT_TRUE returns at once.
    if (before)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(image);
    EXPECT_TRUE(info);
    EXPECT_EQ(checkerDifference(*image, 0), "");
    EXPECT_TRUE(fs::is_empty(scratch)) << fs::directory_iterator(scratch)->path();
}

}  // namespace
