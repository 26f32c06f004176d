#pragma once

#include "scenegraph/io/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace osg {

// Creates path for writing, private to its owner, only if nothing at all is
// there yet: never through a symbolic link, never into a FIFO or a file that
// someone else planted. Throws std::system_error (EEXIST when taken).
FileDescriptor createExclusively(const std::filesystem::path& path);

// A file opened for writing whose every failure (open, write, flush, close)
// throws std::system_error with the system's reason.
class OutputFile {
public:
    // Creates the file as createExclusively() does.
    explicit OutputFile(const std::filesystem::path& path);
    // Writes to a file that is already open.
    explicit OutputFile(FileDescriptor file);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, std::size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Replaces bytes written before, at offset from the start (a header
    // whose sizes are known only at the end); writing goes on at the end.
    void overwrite(std::uint64_t offset, const void* data, std::size_t size);
    // Flushes and closes; a writer calls this before its file is committed.
    void close();

private:
    void open(FileDescriptor file);

    std::unique_ptr<char[]> _buffer;
    std::FILE* _file = nullptr;
    // A regular file's pages are handed to the disk while it is written, so
    // that the flush which makes it safe only waits for the last of them.
    bool _regular = false;
    std::uint64_t _written = 0, _handedOver = 0;
};

}  // namespace osg
