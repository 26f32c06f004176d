/*
 * Supplies the image tests with one small checker picture in eleven formats and compares decoded
 * pixels with the known colours. A table entry leads to a path, the path to bytes, and the decoded
 * result goes to the comparison with the entry's tolerance.
 */
#include "ImageFixtures.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace imagetest {

// Extension, format name as probing reports it, and allowed deviation per channel. The order
// matters, as a decoding test takes the SGI entry by index 3.
const Fixture fixtures[11] = {
    {"png", "png", 0},  {"jpg", "jpeg", 12},  {"tif", "tiff", 0}, {"rgb", "sgi", 0},
    {"dds", "dds", 0},  {"tga", "targa", 0},  {"bmp", "bmp", 0},  {"psd", "psd", 0},
    {"gif", "gif", 0},  {"hdr", "hdr", 2},    {"exr", "openexr", 1},
};

std::filesystem::path fixturePath(const Fixture& fixture)
{
    return std::filesystem::path(TEST_FIXTURES_DIR) / "images" / (std::string("checker.") + fixture.extension);
}

std::vector<osg::UInt8> fixtureBytes(const Fixture& fixture)
{
    std::ifstream in(fixturePath(fixture), std::ios::binary);
    return std::vector<osg::UInt8>(std::istreambuf_iterator<char>(in), {});
}

std::string checkerDifference(const osg::RgbaImage& image, int tolerance)
{
    // Checked first, so the indexing below stays within 16 bytes.
    if (image.width != 2 || image.height != 2 || image.pixels.size() != 16)
        return "the image is " + std::to_string(image.width) + "x" + std::to_string(image.height);
    const osg::UInt8 expected[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    const char* names[4] = {"top left", "top right", "bottom left", "bottom right"};
    // Pixels run row by row from the top left: p = 2 and c = 1 is byte 9, the green of the bottom
    // left. With tolerance 12, 243 passes for 255 and 242 does not.
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 4; ++c)
            if (std::abs(int(image.pixels[size_t(p * 4 + c)]) - int(expected[p][c])) > tolerance)
                return std::string(names[p]) + " channel " + std::to_string(c) + " is " +
                       std::to_string(image.pixels[size_t(p * 4 + c)]);
    return {};
}

}  // namespace imagetest
