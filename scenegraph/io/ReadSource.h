#pragma once

#include "scenegraph/io/FileDescriptor.h"
#include "scenegraph/io/MappedFile.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace osg {

// What every reader is given: the bytes of one file and the folder its
// companion files (materials, buffers, textures) are looked up in. The scene
// file handler opens the file once and maps it on first use; tests, fuzzers
// and archives hand over bytes they hold, and the reader cannot tell.
class ReadSource {
public:
    // Bytes the caller holds until the read returns. With an empty folder no
    // companion file is opened at all.
    ReadSource(std::string_view bytes, std::filesystem::path folder, std::string name = "memory");
    ReadSource(std::span<const char> bytes, std::filesystem::path folder, std::string name = "memory")
        : ReadSource(std::string_view(bytes.data(), bytes.size()), std::move(folder), std::move(name))
    {
    }
    ReadSource(const std::string& bytes, std::filesystem::path folder, std::string name = "memory")
        : ReadSource(std::string_view(bytes), std::move(folder), std::move(name))
    {
    }
    // A regular file the handler has opened for reading; the source owns the
    // descriptor and maps the file when the reader first asks for its bytes.
    ReadSource(FileDescriptor file, std::filesystem::path path);
    ~ReadSource();
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    std::span<const char> bytes();
    std::string_view text()
    {
        std::span<const char> all = bytes();
        return {all.data(), all.size()};
    }

    // Where companion files live: the file's own folder ("." for a bare
    // name), or what the caller gave; empty when none may be opened.
    const std::filesystem::path& folder() const { return _folder; }
    // The file's name as the user gave it, for messages.
    const std::string& name() const { return _name; }
    // The file's path; empty when the bytes came from memory. Only a reader
    // that hands the file to another program (Assimp's worker) needs it.
    const std::filesystem::path& path() const { return _path; }

    // True when the bytes are a file mapping, whose pages a reader may give
    // back as it goes (PageRelease); memory a caller holds must be kept.
    bool mapped() const { return _mapped != nullptr || _file; }
    // The reader is done with the bytes: a mapping is unmapped, so that the
    // file and the arrays made from it are not held at once. bytes() is
    // empty from then on.
    void release();

    // The reader checked every mesh of the scene it returns as the handler
    // checks a scene (indices within the vertices, attribute arrays as long
    // as the positions, whole primitives), so the handler need not go over
    // them again. A reader that hands the file to another says nothing.
    void markMeshesChecked() { _meshesChecked = true; }
    bool meshesChecked() const { return _meshesChecked; }

private:
    std::span<const char> _bytes;
    FileDescriptor _file;
    std::unique_ptr<MappedFile> _mapped;
    bool _released = false;
    bool _meshesChecked = false;
    std::filesystem::path _folder;
    std::string _name;
    std::filesystem::path _path;
};

}  // namespace osg
