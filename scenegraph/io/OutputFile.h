#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace osg {

// A file opened for writing whose every failure (open, write, flush, close)
// throws std::system_error with the system's reason.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, std::size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Flushes and closes; a writer calls this before its file is committed.
    void close();

private:
    std::FILE* _file = nullptr;
    std::filesystem::path _path;
};

}  // namespace osg
