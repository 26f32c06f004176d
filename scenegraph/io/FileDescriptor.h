/*
 * Ownership of one descriptor passes between objects through release(), which leaves -1 behind, so
 * that the emptied object's destructor closes nothing.
 */
#pragma once

#include <unistd.h>

namespace osg {

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : _fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : _fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        // Without this test, moving an object onto itself would close its descriptor and leave it
        // empty.
        if (this != &other) {
            reset();
            _fd = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return _fd; }
    // Descriptor 0 is valid, so only negative values count as empty.
    explicit operator bool() const { return _fd >= 0; }
    int release()
    {
        int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd;
};

}  // namespace osg
