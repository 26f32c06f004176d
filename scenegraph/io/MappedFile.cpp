/*
 * Both constructors go through map(), which accepts only regular files and sets the pointer and
 * size that text() exposes.
 */
#include "scenegraph/io/MappedFile.h"

#include "scenegraph/io/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace osg {

namespace {

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which map()
    // then refuses. The mapping stays valid after fd is closed on return.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno();
    map(fd.get());
}

MappedFile::MappedFile(int fd) { map(fd); }

void MappedFile::map(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        throwErrno();
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("it is not a regular file");
    // mmap() refuses a length of zero, so an empty file stays unmapped and text() is empty.
    _size = static_cast<std::size_t>(status.st_size);
    if (_size == 0)
        return;
    void* data = ::mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        _size = 0;
        throwErrno();
    }
    _data = data;
    _watch = TruncationWatch(_data, _size);
    // Chunks are read front to back by several threads at once.
    ::madvise(_data, _size, MADV_WILLNEED);
}

void MappedFile::release()
{
    // Saved before the watch is released, so that cutShort() still answers afterwards. A second
    // call, from the destructor, finds _data null and unmaps nothing.
    _cutShort = cutShort();
    _watch.release();
    if (_data)
        ::munmap(_data, _size);
    _data = nullptr;
    _size = 0;
}

MappedFile::~MappedFile() { release(); }

}  // namespace osg
