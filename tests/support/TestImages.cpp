/*
 * Encodes pixels as PNG in memory: stb_image_write hands the encoded bytes to a callback, which
 * appends them to the vector passed as context. The stride of width * channels means rows without
 * padding.
 */
#include "TestImages.h"

#include <stb_image_write.h>

namespace testsupport {

std::vector<unsigned char> encodePng(int width, int height, int channels, const unsigned char* pixels)
{
    std::vector<unsigned char> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<unsigned char>*>(context);
            out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
        },
        &png, width, height, channels, pixels, width * channels);
    return png;
}

}  // namespace testsupport
