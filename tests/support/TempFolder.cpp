/*
 * Makes a uniquely named folder for a test, writes and reads files whole, and on destruction
 * restores permissions before deleting the tree.
 */
#include "TempFolder.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace testsupport {

TempFolder::TempFolder(std::string_view label)
{
    std::string name = std::string(label);
    // A slash would split the name into path components; the label "a/b" gives the pattern
    // "a_b-XXXXXX".
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder");
    _path = buffer.data();
}

TempFolder::~TempFolder()
{
    // A test may have taken permissions away to provoke a failure.
    std::error_code ignored;
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    // An entry is visited before the iterator descends into it, so a locked directory is opened up
    // in time. Symlinks are skipped because fs::permissions follows them and would change the
    // target.
    for (auto& entry : fs::recursive_directory_iterator(_path, ignored))
        if (!entry.is_symlink(ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(_path, ignored);
}

fs::path TempFolder::write(const std::string& relative, std::string_view bytes) const
{
    fs::path file = _path / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::string readFileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace testsupport
