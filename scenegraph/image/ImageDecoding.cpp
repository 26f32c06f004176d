#include "scenegraph/image/ImageDecoding.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/image/ImageCodec.h"
#include "scenegraph/image/ImageHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The first bytes of a regular file, where the headers of PNG and JPEG
// files lie (a JPEG's camera data before its frame can take some tens of
// kilobytes); empty for anything else, which is never waited on.
std::vector<UInt8> fileStart(const fs::path& file)
{
    constexpr size_t headerBytes = size_t(1) << 17;
    std::vector<UInt8> bytes;
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        bytes.resize(headerBytes);
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::optional<ImageInfo> probeImage(std::span<const UInt8> bytes)
{
    if (std::optional<ImageInfo> header = readPngOrJpegHeader(bytes))
        return header;
    const ImageCodec* codec = bytes.empty() ? nullptr : imageCodec();
    return codec ? codec->probeBytes(bytes) : std::nullopt;
}

std::optional<ImageInfo> probeImageFile(const fs::path& file)
{
    if (!isRegularFile(file))
        return std::nullopt;
    if (std::optional<ImageInfo> header = readPngOrJpegHeader(fileStart(file)))
        return header;
    const ImageCodec* codec = imageCodec();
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
