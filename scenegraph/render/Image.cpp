#include "scenegraph/render/Image.h"

#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"

#include <stb_image_write.h>

#include <cctype>
#include <cerrno>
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
    std::vector<UInt8> png;
    if (image.width <= 0 || image.height <= 0 ||
        !stbi_write_png_to_func(appendBytes, &png, image.width, image.height, 4, image.rgba.data(),
                                image.width * 4))
        cannotEncode("PNG");
    writeEncoded(png, path);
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
