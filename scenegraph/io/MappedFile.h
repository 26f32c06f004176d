#pragma once

#include "scenegraph/io/TruncationWatch.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace osg {

// A whole file mapped read-only into memory: large models are parsed in
// place, without a copy, by as many threads as there are cores.
class MappedFile {
public:
    // Throws std::system_error with the system's reason.
    explicit MappedFile(const std::filesystem::path& path);
    // Maps a regular file already open for reading; fd stays the caller's.
    explicit MappedFile(int fd);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view text() const { return {static_cast<const char*>(_data), _size}; }
    std::size_t size() const { return _size; }

    // Unmaps the file early; text() is empty from then on.
    void release();

    // True when another program cut the file short while it was mapped;
    // the bytes past the new end read as zeros.
    bool cutShort() const { return _cutShort || _watch.cutShort(); }

private:
    void map(int fd);

    void* _data = nullptr;
    std::size_t _size = 0;
    TruncationWatch _watch;
    bool _cutShort = false;
};

}  // namespace osg
