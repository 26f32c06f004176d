#include "scenegraph/io/WriteTarget.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/TemporaryCleanup.h"

#include <stb_image.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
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

[[noreturn]] void throwErrno() { throw std::system_error(errno ? errno : EIO, std::generic_category()); }

std::string randomSuffix()
{
    unsigned char bytes[10];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            throwErrno();
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    for (unsigned char b : bytes)
        out += digits[b & 31];
    for (size_t i = 0; i + 1 < sizeof bytes; i += 2)
        out += digits[((bytes[i] >> 5) | (bytes[i + 1] >> 5 << 3)) & 31];
    return out;
}

// The process's umask without changing it (umask() itself would, for a
// moment, for every thread).
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    return 022;
}

// A new file gets the mode the umask allows; a replaced one keeps its own,
// and its owner when we may give it one.
void takeOverAttributes(int fd, const fs::path& final)
{
    struct stat old {};
    if (::lstat(final.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
            throwErrno();
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            throwErrno();
        return;
    }
    if (::fchmod(fd, 0666 & ~currentUmask()) != 0)
        throwErrno();
}

}  // namespace

WriteTarget::WriteTarget(fs::path finalPath) : _finalPath(std::move(finalPath))
{
    if (_finalPath.parent_path().empty())
        _finalPath = fs::path(".") / _finalPath;
    _folderLock = FileDescriptor(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!_folderLock)
        throwErrno();
    while (::flock(_folderLock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throwErrno();
    _files.push_back(reserve(_finalPath));
}

WriteTarget::~WriteTarget()
{
    if (_committed)
        return;
    for (const File& file : _files)
        ::unlink(file.temp.c_str());
}

WriteTarget::File WriteTarget::reserve(const fs::path& final) const
{
    // Room for the suffix within the 255 bytes a name may have.
    std::string base = final.filename().string().substr(0, 200);
    fs::path temp = final.parent_path() / ("." + base + ".tmp-" + randomSuffix());
    std::error_code error;
    fs::path absolute = fs::absolute(temp, error);
    return {temp, final, std::make_shared<TemporaryCleanup>(error ? temp.string() : absolute.string())};
}

std::string WriteTarget::companionName(const std::string& fileName) { return sanitizedName(fileName); }

fs::path WriteTarget::companion(const std::string& fileName)
{
    fs::path final = folder() / sanitizedName(fileName);
    for (const File& file : _files)
        if (file.final == final)
            return file.temp;
    _files.push_back(reserve(final));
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
    for (const File& file : _files) {
        FileDescriptor fd(::open(file.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            throwErrno();
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0)
            throwErrno();
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            throw std::runtime_error("a temporary file of this write was replaced by someone else's");
        takeOverAttributes(fd.get(), file.final);
        if (::fsync(fd.get()) != 0)
            throwErrno();
    }
    // The scene file goes last, so it never names a companion that is missing.
    for (size_t i = _files.size(); i-- > 0;)
        if (::rename(_files[i].temp.c_str(), _files[i].final.c_str()) != 0)
            throwErrno();
    _committed = true;
    // The renames themselves are on disk only once the folder is.
    if (::fsync(_folderLock.get()) != 0)
        throwErrno();
}

}  // namespace osg
