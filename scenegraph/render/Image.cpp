#include "scenegraph/render/Image.h"

#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"

#include <spng.h>
#include <stb_image_write.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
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

struct SpngContextFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
struct FreeBuffer {
    void operator()(void* buffer) const { std::free(buffer); }
};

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

// A rendered frame is mostly flat colour: libspng with the "up" filter and
// the fastest deflate level makes files about as small as stb's encoder
// does, several times faster.
void writePng(const Image& image, const std::filesystem::path& path)
{
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        cannotEncode("PNG");
    std::unique_ptr<spng_ctx, SpngContextFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context)
        cannotEncode("PNG");
    spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    spng_ihdr header{};
    header.width = static_cast<uint32_t>(image.width);
    header.height = static_cast<uint32_t>(image.height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(context.get(), &header) != 0 ||
        spng_encode_image(context.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
        cannotEncode("PNG");
    size_t size = 0;
    int error = 0;
    std::unique_ptr<void, FreeBuffer> png(spng_get_png_buffer(context.get(), &size, &error));
    if (error != 0 || !png)
        cannotEncode("PNG");
    const auto* bytes = static_cast<const UInt8*>(png.get());
    writeEncoded(std::vector<UInt8>(bytes, bytes + size), path);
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
