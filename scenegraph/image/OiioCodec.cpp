// The image library behind ImageDecoding and ImageConversion, built as a
// module of its own: Debian's OpenImageIO brings some 260 shared libraries,
// whose loading costs half a second, so only a process that meets an image
// loads it (see ImageCodecLoader).
#include "scenegraph/image/ImageCodec.h"
#include "scenegraph/image/ImageSignature.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osg {

namespace fs = std::filesystem;

namespace {

// Texture pixels keep colour and alpha apart, as the files store them; the
// library would otherwise multiply colour by alpha.
const OIIO::ImageSpec& readConfig()
{
    static const OIIO::ImageSpec config = [] {
        // Textures are decoded one at a time by callers that already run in
        // parallel; a pool of OpenImageIO's own would only idle beside them.
        OIIO::attribute("threads", 1);
        // Only the reader that the magic number or the name points to may
        // look at a texture. Left to try every reader, the library hands
        // unknown bytes to DICOM and others, which start threads of their
        // own and have no business with a model's textures.
        OIIO::attribute("try_all_readers", 0);
        OIIO::ImageSpec settings;
        settings.attribute("oiio:UnassociatedAlpha", 1);
        return settings;
    }();
    return config;
}

// A private copy of bytes on disk, for the readers that cannot read memory.
class TemporaryCopy {
public:
    TemporaryCopy(std::span<const UInt8> bytes, const std::string& extension)
    {
        std::error_code error;
        fs::path folder = fs::temp_directory_path(error);
        if (error)
            return;
        std::string suffix = "." + extension;
        std::string name = (folder / ("scenegraph-image-XXXXXX" + suffix)).string();
        int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
        if (fd < 0)
            return;
        _path = name;
        const UInt8* p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            ssize_t written = ::write(fd, p, left);
            if (written <= 0) {
                _failed = true;
                break;
            }
            p += written;
            left -= static_cast<size_t>(written);
        }
        ::close(fd);
    }
    ~TemporaryCopy()
    {
        if (!_path.empty())
            ::unlink(_path.c_str());
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

    bool ok() const { return !_path.empty() && !_failed; }
    const std::string& path() const { return _path; }

private:
    std::string _path;
    bool _failed = false;
};

// An open image and whatever its reader reads from, which must outlive it.
struct OpenImage {
    std::unique_ptr<OIIO::Filesystem::IOMemReader> memory;
    std::unique_ptr<TemporaryCopy> copy;
    std::unique_ptr<OIIO::ImageInput> input;
};

// The library keeps the last error of each thread until it is asked for.
void forgetError() { (void)OIIO::geterror(); }

bool isRegularFile(const fs::path& file)
{
    std::error_code error;
    return fs::is_regular_file(file, error);
}

bool usable(const OIIO::ImageSpec& layout)
{
    return layout.width > 0 && layout.height > 0 && layout.nchannels > 0 && layout.depth <= 1;
}

OpenImage openBytes(std::span<const UInt8> bytes)
{
    OpenImage image;
    if (bytes.empty())
        return image;
    std::string extension(imageExtensionOf(bytes));
    image.memory = std::make_unique<OIIO::Filesystem::IOMemReader>(bytes.data(), bytes.size());
    image.input = OIIO::ImageInput::open("image." + extension, &readConfig(), image.memory.get());
    if (image.input)
        return image;
    forgetError();
    // SGI and a few other readers take files only.
    auto probe = OIIO::ImageInput::create("image." + extension);
    bool readsMemory = probe && probe->supports("ioproxy");
    forgetError();
    if (readsMemory)
        return image;
    image.copy = std::make_unique<TemporaryCopy>(bytes, extension);
    if (image.copy->ok())
        image.input = OIIO::ImageInput::open(image.copy->path(), &readConfig());
    if (!image.input)
        forgetError();
    return image;
}

OpenImage openFile(const fs::path& file)
{
    OpenImage image;
    if (!isRegularFile(file))
        return image;
    const OIIO::ImageSpec& config = readConfig();
    // Textures often carry a name of the wrong kind (JPEG bytes in a
    // ".png"): the bytes decide where they say something.
    std::array<UInt8, 16> head{};
    size_t got = 0;
    // Opened without waiting, so that a FIFO put in the file's place since
    // the check cannot hold the read.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return image;
    struct stat status {};
    ssize_t read = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? ::read(fd, head.data(), head.size()) : -1;
    ::close(fd);
    if (read < 0)
        return image;
    got = static_cast<size_t>(read);
    if (const ImageSignature* signature = sniffImage({head.data(), got})) {
        std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(std::string(signature->extension));
        OIIO::ImageSpec layout;
        if (input && input->open(file.string(), layout, config))
            image.input = std::move(input);
    } else {
        image.input = OIIO::ImageInput::open(file.string(), &config);
    }
    if (!image.input)
        forgetError();
    return image;
}

std::optional<ImageInfo> infoOf(const OpenImage& image)
{
    if (!image.input || !usable(image.input->spec()))
        return std::nullopt;
    const OIIO::ImageSpec& layout = image.input->spec();
    return ImageInfo{layout.width, layout.height, layout.nchannels, image.input->format_name()};
}

std::optional<RgbaImage> decode(OpenImage image, UInt64 maxPixels)
{
    std::optional<ImageInfo> info = infoOf(image);
    if (!info || static_cast<UInt64>(info->width) * static_cast<UInt64>(info->height) > maxPixels)
        return std::nullopt;
    int channels = std::min(info->channels, 4);
    size_t pixels = static_cast<size_t>(info->width) * static_cast<size_t>(info->height);
    std::vector<UInt8> read(pixels * static_cast<size_t>(channels));
    if (!image.input->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, read.data())) {
        forgetError();
        return std::nullopt;
    }
    RgbaImage out{info->width, info->height, std::vector<UInt8>(pixels * 4)};
    for (size_t i = 0; i < pixels; ++i) {
        const UInt8* s = &read[i * static_cast<size_t>(channels)];
        UInt8* d = &out.pixels[i * 4];
        // One channel is grey, two are grey and alpha.
        if (channels <= 2) {
            d[0] = d[1] = d[2] = s[0];
            d[3] = channels == 2 ? s[1] : 255;
        } else {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = channels == 4 ? s[3] : 255;
        }
    }
    return out;
}

std::vector<UInt8> encodePng(const RgbaImage& image)
{
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        return {};
    // An opaque image is written without its alpha channel.
    bool opaque = true;
    for (size_t i = 3; i < image.pixels.size() && opaque; i += 4)
        opaque = image.pixels[i] == 255;
    int channels = opaque ? 3 : 4;
    std::vector<UInt8> packed;
    const UInt8* pixels = image.pixels.data();
    if (opaque) {
        packed.resize(image.pixels.size() / 4 * 3);
        for (size_t i = 0, j = 0; i < image.pixels.size(); i += 4, j += 3)
            std::copy_n(&image.pixels[i], 3, &packed[j]);
        pixels = packed.data();
    }
    std::vector<unsigned char> png;
    OIIO::Filesystem::IOVecOutput out(png);
    auto output = OIIO::ImageOutput::create("image.png", &out);
    OIIO::ImageSpec layout(image.width, image.height, channels, OIIO::TypeDesc::UINT8);
    layout.attribute("oiio:UnassociatedAlpha", 1);  // the pixels are not multiplied by alpha
    bool ok = output && output->open("image.png", layout) && output->write_image(OIIO::TypeDesc::UINT8, pixels) &&
              output->close();
    if (!ok) {
        forgetError();
        return {};
    }
    return std::vector<UInt8>(png.begin(), png.end());
}

const ImageCodec codec = {
    ImageCodec::currentVersion,
    [](std::span<const UInt8> bytes) { return infoOf(openBytes(bytes)); },
    [](const fs::path& file) { return infoOf(openFile(file)); },
    [](std::span<const UInt8> bytes, UInt64 maxPixels) { return decode(openBytes(bytes), maxPixels); },
    [](const fs::path& file, UInt64 maxPixels) { return decode(openFile(file), maxPixels); },
    encodePng,
};

}  // namespace

}  // namespace osg

extern "C" __attribute__((visibility("default"))) const osg::ImageCodec* sceneImageCodec() { return &osg::codec; }
