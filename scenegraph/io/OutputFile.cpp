/*
 * Writes go through a large stdio buffer, and each 16 MiB of a regular file is also pushed towards
 * the disk along the way. Callers should finish with close(): the destructor closes the stream
 * too, but ignores any failure in writing out the last buffered bytes.
 */
#include "scenegraph/io/OutputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

namespace osg {

namespace {
[[noreturn]] void throwErrno()
{
    // Callers set errno to 0 before the stdio calls, so a failure that leaves no reason is
    // reported as EIO.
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
    struct stat status {};
    _regular = ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
    // The stream owns the descriptor from here on. Until fdopen() has succeeded, file keeps it and
    // closes it if an error is thrown.
    file.release();
    // Large blocks: writers emit many small pieces. The C library keeps
    // its own block of a page unless it is handed one of the size asked.
    _buffer.reset(new char[1 << 20]);
    // The stream uses this memory until it is closed; the destructor's body closes it before
    // _buffer is freed.
    std::setvbuf(_file, _buffer.get(), _IOFBF, 1 << 20);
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
    _written += size;
    constexpr std::uint64_t handOverBytes = std::uint64_t(1) << 24;
    if (_regular && _written - _handedOver >= handOverBytes) {
        // Bytes still in the stdio buffer are unknown to the kernel, so they are flushed before it
        // is asked to start writing.
        if (std::fflush(_file) != 0)
            throwErrno();
        // Only a request to start: whether it is taken up changes nothing
        // but how long the final flush waits.
        ::sync_file_range(::fileno(_file), off64_t(_handedOver), 0, SYNC_FILE_RANGE_WRITE);
        _handedOver = _written;
    }
}

void OutputFile::overwrite(std::uint64_t offset, const void* data, std::size_t size)
{
    errno = 0;
    // Otherwise buffered bytes for the same range would later land on top of the replacement.
    if (std::fflush(_file) != 0)
        throwErrno();
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // pwrite() leaves the file position alone, so later writes continue where they were. It
        // may write only part, so the loop advances by what was done.
        ssize_t done = ::pwrite(::fileno(_file), bytes, size, off_t(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            throwErrno();
        bytes += done;
        size -= size_t(done);
        offset += std::uint64_t(done);
    }
}

void OutputFile::close()
{
    if (!_file)
        return;
    errno = 0;
    bool failed = std::fflush(_file) != 0 || std::ferror(_file);
    // Saved because fclose() may change errno, and the first failure is the one to report.
    int error = errno;
    failed = (std::fclose(_file) != 0) || failed;
    // The stream is gone even if fclose() failed; null keeps the destructor or another close()
    // from closing it twice.
    _file = nullptr;
    if (failed) {
        errno = error ? error : errno;
        throwErrno();
    }
}

}  // namespace osg
