/*
 * Opens a path, checks by fstat that it is a regular file long enough, and maps its leading bytes
 * privately and read-only. The descriptor is closed once the mapping exists, since a mapping
 * outlives it. One object owns the range and its watch, and release() ends both before a reopen, a
 * move assignment or destruction.
 */
#include "scenegraph/io/gltf/GltfFileMapping.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace osg::gltf {

FileMapping::~FileMapping() { release(); }

// The source is left null and empty, so its destructor doesn't unmap the range a second time.
FileMapping::FileMapping(FileMapping&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)),
      _fileSize(other._fileSize), _errno(other._errno), _watch(std::move(other._watch))
{
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept
{
    // Without this test, a self-move would unmap the range before taking it over.
    if (this != &other) {
        release();
        _data = std::exchange(other._data, nullptr);
        _size = std::exchange(other._size, 0);
        _fileSize = other._fileSize;
        _errno = other._errno;
        _watch = std::move(other._watch);
    }
    return *this;
}

void FileMapping::release()
{
    // The watch covers this range, so it ends before the unmapping.
    _watch.release();
    if (_data)
        ::munmap(_data, _size);
    _data = nullptr;
    _size = 0;
}

FileMapping::Status FileMapping::open(const std::filesystem::path& path, std::uint64_t length)
{
    release();
    _fileSize = 0;
    _errno = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        _errno = errno;
        // ENOTDIR means a parent in the path is no directory, so the file can't exist either.
        return errno == ENOENT || errno == ENOTDIR ? Status::missing : Status::failed;
    }
    struct stat status {};
    Status result = Status::mapped;
    if (::fstat(fd, &status) != 0) {
        _errno = errno;
        result = Status::failed;
    } else if (!S_ISREG(status.st_mode)) {
        result = Status::notRegular;
    } else {
        _fileSize = std::uint64_t(status.st_size);
        // For a 100-byte file, length 40 maps 40 bytes and 101 gives tooShort. Zero bytes count as
        // mapped with null data, because mmap rejects an empty length.
        std::uint64_t wanted = length == wholeFile ? _fileSize : length;
        if (wanted > _fileSize) {
            result = Status::tooShort;
        } else if (wanted > 0) {
            void* data = ::mmap(nullptr, std::size_t(wanted), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED) {
                _errno = errno;
                result = Status::failed;
            } else {
                _data = data;
                _size = std::size_t(wanted);
                _watch = TruncationWatch(_data, _size);
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace osg::gltf
