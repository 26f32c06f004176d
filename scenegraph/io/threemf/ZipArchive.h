#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_stat;
struct zip_source;

namespace osg {

// A zip archive read from memory. Each entry is inflated only once its
// declared size has been checked against what deflate can make of its
// compressed bytes and against maxEntrySize, and reading stops at that
// size: an archive that lies about its sizes fails instead of flooding memory.
class ZipReader {
public:
    static constexpr size_t maxEntrySize = size_t(2) << 30;

    // Throws FileFormatError when the bytes are not a readable zip archive.
    explicit ZipReader(std::span<const char> bytes);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // The entry's bytes, found without regard to case or a leading "/", or
    // nothing when there is no such entry. Throws FileFormatError.
    std::optional<std::string> read(std::string_view name);

private:
    std::string inflateWhole(std::uint64_t index, const zip_stat& stat, const std::string& name);

    zip_source* _source = nullptr;
    zip* _archive = nullptr;
};

// Builds a zip archive in memory; entries are deflated unless stored is asked for.
class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // The bytes are moved into the writer and must not be empty-named.
    void add(const std::string& name, std::string bytes, bool stored = false);

    // The archive's bytes; the writer is spent afterwards.
    std::vector<char> finish();

private:
    zip_source* _source = nullptr;
    zip* _archive = nullptr;
    std::deque<std::string> _contents;  // held in place until the archive is written
};

}  // namespace osg
