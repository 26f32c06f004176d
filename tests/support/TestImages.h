#pragma once

#include <vector>

namespace testsupport {

// The pixels (rows top first, channels bytes each) as a PNG file's bytes.
std::vector<unsigned char> encodePng(int width, int height, int channels, const unsigned char* pixels);

}  // namespace testsupport
