#pragma once

#include "scenegraph/io/TruncationWatch.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace osg::gltf {

// The first bytes of a regular file, mapped read-only. The file is opened
// without blocking and checked before anything is read, so a FIFO or a device
// named by a model cannot hang the read, and a buffer file much longer than
// the model declares costs only the part it uses.
class FileMapping {
public:
    enum class Status { mapped, missing, notRegular, tooShort, failed };

    FileMapping() = default;
    ~FileMapping();
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // Maps length bytes, or the whole file when length is wholeFile. On any
    // status but mapped nothing is held; fileSize() tells what there was.
    static constexpr std::uint64_t wholeFile = ~std::uint64_t(0);
    Status open(const std::filesystem::path& path, std::uint64_t length = wholeFile);

    const unsigned char* data() const { return static_cast<const unsigned char*>(_data); }
    std::size_t size() const { return _size; }
    std::uint64_t fileSize() const { return _fileSize; }
    int error() const { return _errno; }

private:
    void release();

    void* _data = nullptr;
    std::size_t _size = 0;
    std::uint64_t _fileSize = 0;
    int _errno = 0;
    TruncationWatch _watch;
};

}  // namespace osg::gltf
