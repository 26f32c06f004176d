#include "scenegraph/io/OutputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace osg {

namespace {
[[noreturn]] void throwErrno()
{
    int error = errno ? errno : EIO;
    throw std::system_error(error, std::generic_category());
}
}  // namespace

FileDescriptor createExclusively(const std::filesystem::path& path)
{
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throwErrno();
    return fd;
}

OutputFile::OutputFile(const std::filesystem::path& path) { open(createExclusively(path)); }

OutputFile::OutputFile(FileDescriptor file) { open(std::move(file)); }

void OutputFile::open(FileDescriptor file)
{
    errno = 0;
    _file = ::fdopen(file.get(), "wb");
    if (!_file)
        throwErrno();
    file.release();
    // Large blocks: writers emit many small pieces.
    std::setvbuf(_file, nullptr, _IOFBF, 1 << 20);
}

OutputFile::~OutputFile()
{
    if (_file)
        std::fclose(_file);
}

void OutputFile::write(const void* data, std::size_t size)
{
    if (size == 0)
        return;
    errno = 0;
    if (std::fwrite(data, 1, size, _file) != size)
        throwErrno();
}

void OutputFile::close()
{
    if (!_file)
        return;
    errno = 0;
    bool failed = std::fflush(_file) != 0 || std::ferror(_file);
    int error = errno;
    failed = (std::fclose(_file) != 0) || failed;
    _file = nullptr;
    if (failed) {
        errno = error ? error : errno;
        throwErrno();
    }
}

}  // namespace osg
