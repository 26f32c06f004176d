#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh folder of the test's own under the system's temporary folder,
// created exclusively under an unpredictable name and removed with
// everything in it (read-only entries too) when the object goes.
class TempFolder {
public:
    // label starts the folder's name, to tell whose it is when one is left behind.
    explicit TempFolder(std::string_view label = "scene-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

    // Writes bytes as the file relative (creating the folders on the way)
    // and returns its path.
    std::filesystem::path write(const std::string& relative, std::string_view bytes) const;

private:
    std::filesystem::path _path;
};

// The whole of a file's bytes; empty when it cannot be read.
std::string readFileBytes(const std::filesystem::path& file);

}  // namespace testsupport
