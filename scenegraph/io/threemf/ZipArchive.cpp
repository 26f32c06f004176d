/*
 * Reads and builds zip archives in memory through libzip, with libdeflate as a faster route for
 * ordinary deflated entries. Reading finds an entry, checks its declared size before allocating
 * for it, then either inflates it whole or streams it through the library; both routes end with
 * the exact declared length or an exception. Writing queues each entry's bytes and does the
 * compressing when the archive is closed, after which the result is read back from a source the
 * writer shares with the archive. Both classes work on raw libzip handles, so who frees a source
 * depends on whether the library has already taken it.
 */
#include "scenegraph/io/threemf/ZipArchive.h"

#include "scenegraph/io/FileFormatError.h"

#include <libdeflate.h>
#include <zip.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace osg {

namespace {

// Deflate cannot make more than 1032 bytes of one; a little is added for
// the block headers of tiny entries.
constexpr zip_uint64_t maxDeflateRatio = 1032;

// Copies the message before ending the error, because the text belongs to the error object. The
// error is finished afterwards, so call this once for each failure.
std::string describe(zip_error_t& error)
{
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Folds ASCII letters alone, whatever the locale; the bytes of a multi-byte UTF-8 character pass
// through unchanged.
std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string notTheDeclaredSize(const std::string& name, zip_uint64_t size)
{
    return "the zip entry \"" + name + "\" does not hold the " + std::to_string(size) + " bytes it declares";
}

}  // namespace

ZipReader::ZipReader(std::span<const char> bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, and it is not copied either: the caller's bytes
    // must stay in place for as long as the reader lives.
    _source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!_source)
        throw std::bad_alloc();
    _archive = zip_open_from_source(_source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!_archive) {
        // A failed open leaves the source with the caller, and a constructor that throws gets no
        // destructor call, so it has to be freed here. After a successful open the archive owns
        // it.
        zip_source_free(_source);
        _source = nullptr;
        throw FileFormatError("it is not a readable zip archive (" + describe(error) + ")");
    }
    zip_error_fini(&error);
}

ZipReader::~ZipReader()
{
    if (_archive)
        zip_discard(_archive);  // also frees the source
}

std::optional<std::string> ZipReader::read(std::string_view wanted)
{
    while (!wanted.empty() && wanted.front() == '/')
        wanted.remove_prefix(1);
    // A string_view need not end in a zero byte, which the C lookup below relies on.
    std::string name(wanted);
    zip_int64_t index = zip_name_locate(_archive, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
        // Part names are compared without case; some writers put a "/" first.
        std::string lower = lowerCase(name);
        // The lookup above misses entries stored with a leading slash, since the slash was
        // stripped from the wanted name. This slower scan compares such names without their first
        // character: "/3D/Model.model" matches a request for "3d/model.model". The first match
        // wins.
        zip_int64_t count = zip_get_num_entries(_archive, 0);
        for (zip_int64_t i = 0; i < count && index < 0; ++i) {
            const char* entry = zip_get_name(_archive, static_cast<zip_uint64_t>(i), 0);
            if (entry && entry[0] == '/' && lowerCase(entry + 1) == lower)
                index = i;
        }
        if (index < 0)
            return std::nullopt;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The valid bits tell which fields libzip filled in; without both sizes the limits below would
    // compare meaningless numbers.
    if (zip_stat_index(_archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_SIZE))
        throw FileFormatError("the zip entry \"" + name + "\" cannot be read (" +
                              zip_strerror(_archive) + ")");
    // A stored entry cannot exceed its own bytes. Otherwise 10 compressed bytes may claim up to 10
    // * 1032 + 1024 = 11344.
    zip_uint64_t limit = stat.comp_method == ZIP_CM_STORE ? stat.comp_size : stat.comp_size * maxDeflateRatio + 1024;
    if (stat.size > limit)
        throw FileFormatError("the zip entry \"" + name + "\" claims " + std::to_string(stat.size) +
                              " bytes, more than its " + std::to_string(stat.comp_size) +
                              " compressed bytes can hold");
    // Exactly 2 GiB still passes. This comes before either route allocates its output, so the
    // casts to size_t lose nothing.
    if (stat.size > maxEntrySize)
        throw FileFormatError("the zip entry \"" + name + "\" holds " + std::to_string(stat.size) +
                              " bytes, more than the " + std::to_string(maxEntrySize) + " this reader takes");
    // The fast route reads raw compressed bytes, past the library's decryption and checksum test.
    // It therefore needs a plain deflate entry with a known CRC to compare; everything else is
    // streamed below.
    if (stat.comp_method == ZIP_CM_DEFLATE && (stat.valid & ZIP_STAT_CRC) &&
        (!(stat.valid & ZIP_STAT_ENCRYPTION_METHOD) || stat.encryption_method == ZIP_EM_NONE))
        return inflateWhole(static_cast<zip_uint64_t>(index), stat, name);
    zip_file_t* file = zip_fopen_index(_archive, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        throw FileFormatError("the zip entry \"" + name + "\" cannot be read (" + zip_strerror(_archive) + ")");
    std::string bytes(static_cast<size_t>(stat.size), '\0');
    size_t at = 0;
    char extra;
    zip_int64_t got = 0;
    // A read may return less than asked for, so it repeats until the buffer is full, the data ends
    // (0) or an error comes (negative). For an empty entry the loop is skipped and got stays 0.
    while (at < bytes.size() && (got = zip_fread(file, bytes.data() + at, bytes.size() - at)) > 0)
        at += static_cast<size_t>(got);
    // One more byte than declared means the sizes lie; reading to the end
    // is also what makes the library check the entry's checksum.
    zip_int64_t more = got < 0 ? -1 : zip_fread(file, &extra, 1);
    // The message belongs to the file handle and must be copied before the handle is closed.
    std::string reason = got < 0 || more < 0 ? zip_file_strerror(file) : "";
    zip_fclose(file);
    if (got < 0 || more < 0)
        throw FileFormatError("the zip entry \"" + name + "\" is damaged (" + reason + ")");
    // A smaller at means the entry ended early; a more of 1 means it goes on past its declared
    // size.
    if (at != bytes.size() || more != 0)
        throw FileFormatError(notTheDeclaredSize(name, stat.size));
    return bytes;
}

// The model part of a large 3MF is a hundred megabytes of XML: libdeflate
// inflates it whole two to three times as fast as zlib's streaming, and the
// archive's declared size, already checked, is exactly the room it needs.
std::string ZipReader::inflateWhole(zip_uint64_t index, const zip_stat_t& stat, const std::string& name)
{
    // ZIP_FL_COMPRESSED hands over the bytes as they lie in the archive, without inflating them.
    zip_file_t* file = zip_fopen_index(_archive, index, ZIP_FL_COMPRESSED);
    if (!file)
        throw FileFormatError("the zip entry \"" + name + "\" cannot be read (" + zip_strerror(_archive) + ")");
    std::string compressed(static_cast<size_t>(stat.comp_size), '\0');
    size_t at = 0;
    zip_int64_t got = 0;
    while (at < compressed.size() && (got = zip_fread(file, compressed.data() + at, compressed.size() - at)) > 0)
        at += static_cast<size_t>(got);
    std::string reason = got < 0 ? zip_file_strerror(file) : "";
    zip_fclose(file);
    if (got < 0)
        throw FileFormatError("the zip entry \"" + name + "\" is damaged (" + reason + ")");
    if (at != compressed.size())
        throw FileFormatError("the zip entry \"" + name + "\" is cut short");

    // The smart pointer frees the decompressor on each of the throws below as well as on return.
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater)
        throw std::bad_alloc();
    std::string bytes(static_cast<size_t>(stat.size), '\0');
    size_t made = 0;
    libdeflate_result result = libdeflate_deflate_decompress(inflater.get(), compressed.data(), compressed.size(),
                                                             bytes.data(), bytes.size(), &made);
    // Passing made lets libdeflate report success for output shorter than the buffer, so the
    // length is compared here. Too little room means the data is longer than declared.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE || (result == LIBDEFLATE_SUCCESS && made != bytes.size()))
        throw FileFormatError(notTheDeclaredSize(name, stat.size));
    if (result != LIBDEFLATE_SUCCESS)
        throw FileFormatError("the zip entry \"" + name + "\" is damaged (its compressed data is not valid deflate)");
    // Raw reading skipped the library's own checksum test, so it is done here on the inflated
    // bytes.
    if (libdeflate_crc32(0, bytes.data(), bytes.size()) != stat.crc)
        throw FileFormatError("the zip entry \"" + name + "\" is damaged (its checksum does not match)");
    return bytes;
}

ZipWriter::ZipWriter()
{
    zip_error_t error;
    zip_error_init(&error);
    // An empty source that grows as the archive is written into it.
    _source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!_source)
        throw std::bad_alloc();
    _archive = zip_open_from_source(_source, ZIP_TRUNCATE, &error);
    if (!_archive) {
        zip_source_free(_source);
        throw std::runtime_error("cannot start a zip archive (" + describe(error) + ")");
    }
    zip_error_fini(&error);
    // The archive's bytes outlive the archive.
    zip_source_keep(_source);
}

ZipWriter::~ZipWriter()
{
    // Discarding drops the archive's reference to the source and any entries not yet written; the
    // writer's own reference goes next. After a successful finish just the second remains.
    if (_archive)
        zip_discard(_archive);
    if (_source)
        zip_source_free(_source);
}

void ZipWriter::add(const std::string& name, std::string bytes, bool stored)
{
    // libzip keeps a pointer to these bytes and reads them when the archive is closed. A deque
    // leaves its elements in place when it grows at the end; a vector could move them, and short
    // strings carry their characters along.
    _contents.push_back(std::move(bytes));
    const std::string& held = _contents.back();
    zip_source_t* entry = zip_source_buffer(_archive, held.data(), held.size(), 0);
    if (!entry)
        throw std::runtime_error(std::string("cannot add to a zip archive (") + zip_strerror(_archive) + ")");
    // An entry of the same name is replaced. On success the archive takes over the entry source;
    // on failure it is still ours to free.
    zip_int64_t index = zip_file_add(_archive, name.c_str(), entry, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(entry);
        throw std::runtime_error(std::string("cannot add to a zip archive (") + zip_strerror(_archive) + ")");
    }
    // The fastest level: model text shrinks nearly as much as at the best one.
    zip_set_file_compression(_archive, static_cast<zip_uint64_t>(index), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             stored ? 0 : 1);
}

std::vector<char> ZipWriter::finish()
{
    // Entries are compressed and written here, so _contents must be intact until this returns. If
    // it fails the archive stays open, and the destructor discards it.
    if (zip_close(_archive) != 0)
        throw std::runtime_error(std::string("cannot write the zip archive (") + zip_strerror(_archive) + ")");
    // A successful close has freed the handle; clearing it keeps the destructor from discarding it
    // again.
    _archive = nullptr;
    _contents.clear();
    std::vector<char> bytes;
    if (zip_source_open(_source) != 0)
        throw std::runtime_error("cannot read back the zip archive");
    zip_source_seek(_source, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(_source);
    zip_source_seek(_source, 0, SEEK_SET);
    // A failed tell gives -1: the buffer stays empty, got is 0, and the comparison below turns the
    // mismatch into an exception.
    bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
    zip_int64_t got = bytes.empty() ? 0 : zip_source_read(_source, bytes.data(), bytes.size());
    zip_source_close(_source);
    if (got != size)
        throw std::runtime_error("cannot read back the zip archive");
    return bytes;
}

}  // namespace osg
