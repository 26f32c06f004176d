#include "scenegraph/io/WriteTarget.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/io/OutputFile.h"

#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace osg {

namespace fs = std::filesystem;

namespace {

// Textures beyond this size are not images a scene would reference.
constexpr std::uintmax_t maxImageFileSize = std::uintmax_t(1) << 30;

bool decodesAsImage(const std::vector<unsigned char>& bytes)
{
    int w = 0, h = 0, channels = 0;
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX))
        return false;
    return stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels) &&
           w > 0 && h > 0;
}

std::string extensionForImage(const std::vector<unsigned char>& bytes)
{
    auto starts = [&](std::initializer_list<unsigned char> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    if (starts({0x89, 'P', 'N', 'G'}))
        return ".png";
    if (starts({0xFF, 0xD8, 0xFF}))
        return ".jpg";
    if (starts({'B', 'M'}))
        return ".bmp";
    if (starts({'G', 'I', 'F'}))
        return ".gif";
    if (starts({'8', 'B', 'P', 'S'}))
        return ".psd";
    return ".tga";
}

// A name safe to place beside the output: no folders, no leading dots.
std::string sanitizedName(std::string name)
{
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    while (!name.empty() && (name.front() == '.' || name.front() == ' '))
        name.erase(name.begin());
    return name.empty() ? std::string("texture") : name;
}

}  // namespace

WriteTarget::WriteTarget(fs::path finalPath) : _finalPath(std::move(finalPath))
{
    if (_finalPath.parent_path().empty())
        _finalPath = fs::path(".") / _finalPath;
    _files.push_back({tempNameFor(_finalPath), _finalPath});
}

WriteTarget::~WriteTarget()
{
    if (_committed)
        return;
    std::error_code ignored;
    for (const File& file : _files)
        fs::remove(file.temp, ignored);
}

fs::path WriteTarget::tempNameFor(const fs::path& final) const
{
    static std::atomic<unsigned> counter{0};
    std::string name = "." + final.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    return final.parent_path() / name;
}

std::string WriteTarget::companionName(const std::string& fileName) { return sanitizedName(fileName); }

fs::path WriteTarget::companion(const std::string& fileName)
{
    fs::path final = folder() / sanitizedName(fileName);
    for (const File& file : _files)
        if (file.final == final)
            return file.temp;
    _files.push_back({tempNameFor(final), final});
    return _files.back().temp;
}

std::vector<unsigned char> WriteTarget::loadImageBytes(const TextureImage& texture)
{
    std::vector<unsigned char> bytes;
    if (texture.isEmbedded()) {
        bytes.assign(texture.data.begin(), texture.data.end());
    } else if (!texture.path.empty()) {
        std::error_code error;
        fs::path path(texture.path);
        if (!fs::is_regular_file(path, error))
            return {};
        auto size = fs::file_size(path, error);
        if (error || size == 0 || size > maxImageFileSize)
            return {};
        std::ifstream in(path, std::ios::binary);
        bytes.resize(size);
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
            return {};
    }
    if (!decodesAsImage(bytes))
        return {};
    return bytes;
}

std::string WriteTarget::addImage(const TextureImage& texture, const std::string& preferredStem)
{
    std::vector<unsigned char> bytes = loadImageBytes(texture);
    if (bytes.empty())
        return {};
    std::string name;
    if (!texture.isEmbedded())
        name = sanitizedName(fs::path(texture.path).filename().string());
    else
        name = sanitizedName(preferredStem) + extensionForImage(bytes);
    // Two different images may share a file name in different folders.
    std::string stem = fs::path(name).stem().string(), ext = fs::path(name).extension().string();
    for (int n = 1; std::find(_imageNames.begin(), _imageNames.end(), name) != _imageNames.end() ||
                    name == _finalPath.filename().string();
         ++n)
        name = stem + "_" + std::to_string(n) + ext;
    _imageNames.push_back(name);
    OutputFile out(companion(name));
    out.write(bytes.data(), bytes.size());
    out.close();
    return name;
}

void WriteTarget::commit()
{
    // The scene file goes last, so it never names a companion that is missing.
    for (size_t i = _files.size(); i-- > 0;) {
        std::error_code error;
        fs::rename(_files[i].temp, _files[i].final, error);
        if (error)
            throw std::system_error(error);
    }
    _committed = true;
}

}  // namespace osg
