#include "scenegraph/render/Image.h"

#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"

#include <stb_image_write.h>

#include <cerrno>
#include <system_error>

namespace osg {

void writePng(const Image& image, const std::filesystem::path& path)
{
    // Encode to memory: stb's own file writer ignores failed writes.
    std::vector<UInt8> png;
    auto append = [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<UInt8>*>(context);
        const auto* bytes = static_cast<const UInt8*>(data);
        out->insert(out->end(), bytes, bytes + size);
    };
    if (image.width <= 0 || image.height <= 0 ||
        !stbi_write_png_to_func(append, &png, image.width, image.height, 4, image.rgba.data(),
                                image.width * 4))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot encode the image as PNG");
    WriteTarget target(path);
    OutputFile file(target.mainPath());
    file.write(png.data(), png.size());
    file.close();
    target.commit();
}

}  // namespace osg
