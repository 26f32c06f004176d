#include "scenegraph/image/ImageDecoding.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/image/ImageCodec.h"

namespace osg {

namespace fs = std::filesystem;

namespace {

bool isRegularFile(const fs::path& file)
{
    std::error_code error;
    return fs::is_regular_file(file, error);
}

// Readers make every texture they found absolute; a relative one was not
// found beside its model and is not looked for in the working folder.
bool isFoundTexture(const std::string& path) { return !path.empty() && fs::path(path).is_absolute(); }

}  // namespace

std::optional<ImageInfo> probeImage(std::span<const UInt8> bytes)
{
    const ImageCodec* codec = bytes.empty() ? nullptr : imageCodec();
    return codec ? codec->probeBytes(bytes) : std::nullopt;
}

std::optional<ImageInfo> probeImageFile(const fs::path& file)
{
    const ImageCodec* codec = isRegularFile(file) ? imageCodec() : nullptr;
    return codec ? codec->probeFile(file) : std::nullopt;
}

std::optional<ImageInfo> probeTexture(const TextureImage& texture)
{
    if (texture.isEmbedded())
        return probeImage(texture.data);
    return isFoundTexture(texture.path) ? probeImageFile(texture.path) : std::nullopt;
}

std::optional<RgbaImage> decodeImage(std::span<const UInt8> bytes, UInt64 maxPixels)
{
    const ImageCodec* codec = bytes.empty() ? nullptr : imageCodec();
    return codec ? codec->decodeBytes(bytes, maxPixels) : std::nullopt;
}

std::optional<RgbaImage> decodeImageFile(const fs::path& file, UInt64 maxPixels)
{
    const ImageCodec* codec = isRegularFile(file) ? imageCodec() : nullptr;
    return codec ? codec->decodeFile(file, maxPixels) : std::nullopt;
}

std::optional<RgbaImage> decodeTexture(const TextureImage& texture, UInt64 maxPixels)
{
    if (texture.isEmbedded())
        return decodeImage(texture.data, maxPixels);
    return isFoundTexture(texture.path) ? decodeImageFile(texture.path, maxPixels) : std::nullopt;
}

}  // namespace osg
