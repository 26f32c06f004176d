#pragma once

#include "scenegraph/image/Image.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace imagetest {

// tests/fixtures/images/checker.<extension>: 2x2 pixels, red and green on
// the top row, blue and white below, in every format textures come in
// (made with ImageMagick; the EXR with OpenImageIO, in half floats; the
// TGA by hand, bottom row first as its header says).
struct Fixture {
    const char* extension;
    const char* format;  // the image library's name for it
    int tolerance;       // per channel, for lossy formats
};
extern const Fixture fixtures[11];

inline void PrintTo(const Fixture& f, std::ostream* out) { *out << f.extension; }

std::filesystem::path fixturePath(const Fixture& fixture);
std::vector<osg::UInt8> fixtureBytes(const Fixture& fixture);

// Empty when the image is the checker, else what differs.
std::string checkerDifference(const osg::RgbaImage& image, int tolerance);

}  // namespace imagetest
