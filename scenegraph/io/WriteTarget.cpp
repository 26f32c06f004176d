/*
 * Writes a scene file and its companions under temporary names beside the target and moves them to
 * their final names in commit. The constructor locks the folder and makes the scene file the first
 * entry of _files; companion and addImage append the rest. A companion's final name is settled by
 * place, early through settleCompanion when its name is needed during the write, otherwise in
 * commit. If commit is not reached or fails before the last rename, the destructor removes the
 * temporaries and the old scene file stays as it was.
 */
#include "scenegraph/io/WriteTarget.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/image/ImageSignature.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/TemporaryCleanup.h"
#include "scenegraph/io/TexturePath.h"
#include "scenegraph/io/Warnings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <functional>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace osg {

namespace fs = std::filesystem;

namespace {

// Textures beyond this size are not images a scene would reference.
constexpr std::uintmax_t maxImageFileSize = std::uintmax_t(1) << 30;

// A name safe to place beside the output: no folders, no leading dots.
std::string sanitizedName(std::string name)
{
    // Separators go first and leading dots after, so "../a:b.png" becomes ".._a_b.png" and then
    // "_a_b.png". The cast keeps bytes of 0x80 and above, which UTF-8 names contain, from looking
    // like control characters.
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    while (!name.empty() && (name.front() == '.' || name.front() == ' '))
        name.erase(name.begin());
    return name.empty() ? std::string("texture") : name;
}

// Must directly follow the failed call, before another one changes errno. A zero errno is turned
// into EIO, so the exception never carries a code that means success.
[[noreturn]] void throwErrno() { throw std::system_error(errno ? errno : EIO, std::generic_category()); }

std::string randomSuffix()
{
    unsigned char bytes[10];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until the
    // array is full.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            throwErrno();
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    for (unsigned char b : bytes)
        out += digits[b & 31];
    // The first ten digits used the low five bits of each byte. Five more come from the upper bits
    // of each pair, three from one byte and two from the next, which makes 15 characters.
    for (size_t i = 0; i + 1 < sizeof bytes; i += 2)
        out += digits[((bytes[i] >> 5) | (bytes[i + 1] >> 5 << 3)) & 31];
    return out;
}

// The process's umask without changing it (umask() itself would, for a
// moment, for every thread).
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The value is octal text, so "Umask: 0022" gives 022; where the line cannot be read, that
    // common value is assumed.
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    return 022;
}

// A new file gets the mode the umask allows; a replaced one keeps its own,
// and its owner when we may give it one.
void takeOverAttributes(int fd, const fs::path& final, mode_t mask)
{
    struct stat old {};
    // lstat does not follow a symbolic link, so a link at the final name is treated like a new
    // file.
    if (::lstat(final.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // The owner is set before the mode, because changing the owner can clear the set-user-ID
        // and set-group-ID bits that fchmod then restores. Without root rights the file stays with
        // the user who writes it.
        if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
            throwErrno();
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            throwErrno();
        return;
    }
    // With a mask of 022 this gives 0644.
    if (::fchmod(fd, 0666 & ~mask) != 0)
        throwErrno();
}

}  // namespace

WriteTarget::WriteTarget(fs::path finalPath) : _finalPath(std::move(finalPath))
{
    // A bare file name has no folder part that could be opened, so "a.obj" becomes "./a.obj".
    if (_finalPath.parent_path().empty())
        _finalPath = fs::path(".") / _finalPath;
    _folderLock = FileDescriptor(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!_folderLock)
        throwErrno();
    // Waits until any other write holding the lock on this folder is done. Names chosen later rely
    // on this, since two writes could otherwise settle on the same free one.
    while (::flock(_folderLock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throwErrno();
    // The scene file has to be entry 0: the loops over companions start at 1, and commit renames
    // entry 0 last.
    _files.push_back(reserve(_finalPath));
}

WriteTarget::~WriteTarget()
{
    if (_committed)
        return;
    // Some temporaries may be gone already, reused or moved, and unlink failing on those does no
    // harm.
    for (const File& file : _files)
        ::unlink(file.temp.c_str());
}

// Only picks names and creates no file. The longest temporary name is 1 + 200 + 5 + 15 = 221
// bytes. The cleanup entry gets an absolute path where one can be formed, so it does not depend on
// the working folder.
WriteTarget::File WriteTarget::reserve(const fs::path& final) const
{
    // Room for the suffix within the 255 bytes a name may have.
    std::string base = final.filename().string().substr(0, 200);
    fs::path temp = final.parent_path() / ("." + base + ".tmp-" + randomSuffix());
    std::error_code error;
    fs::path absolute = fs::absolute(temp, error);
    return {temp, final, std::make_shared<TemporaryCleanup>(error ? temp.string() : absolute.string())};
}

std::string WriteTarget::companionName(const std::string& fileName) { return sanitizedName(fileName); }

// The caller writes its data to the returned temporary path, and that same path identifies the
// companion in settleCompanion.
fs::path WriteTarget::companion(const std::string& fileName)
{
    fs::path final = folder() / sanitizedName(fileName);
    _files.push_back(reserve(final));
    return _files.back().temp;
}

// Looks only at the names of this write, which are not in the folder yet and which chooseName
// could not find on disk. The asking entry is skipped, or it would collide with its own name.
bool WriteTarget::isTaken(const std::string& name, const File* asking) const
{
    for (const File& file : _files)
        if (&file != asking && file.final.filename() == name)
            return true;
    return false;
}

// Tries wood.png, wood_1.png, wood_2.png and so on until a name is free, or until a regular file
// there already holds the same bytes and can be reused. Existing files with other contents are
// never chosen.
WriteTarget::Choice WriteTarget::chooseName(const std::string& wanted, const File* asking,
                                            const std::function<bool(const fs::path&)>& sameBytes) const
{
    std::string stem = fs::path(wanted).stem().string(), extension = fs::path(wanted).extension().string();
    std::string name = wanted;
    for (unsigned n = 1;; name = stem + "_" + std::to_string(n++) + extension) {
        if (isTaken(name, asking))
            continue;
        struct stat existing {};
        // A dangling link still occupies its name, which lstat notices and stat would not. An
        // error other than ENOENT must throw, since going on to the next number could repeat it
        // without end.
        if (::lstat((folder() / name).c_str(), &existing) != 0) {
            if (errno == ENOENT)
                return {name, false};
            throwErrno();
        }
        if (S_ISREG(existing.st_mode) && sameBytes(folder() / name))
            return {name, true};
    }
}

namespace {

// Whether two open regular files hold the same bytes.
bool sameContents(int a, int b)
{
    struct stat sa {}, sb {};
    // Different sizes settle the question without reading.
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (off_t at = 0; at < sa.st_size;) {
        ssize_t n = ::pread(a, x.data(), x.size(), at);
        // Any failed or short read counts as different, which costs a duplicate file at worst and
        // never reuses a wrong one.
        if (n <= 0 || ::pread(b, y.data(), static_cast<size_t>(n), at) != n ||
            std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

FileDescriptor openRegular(const fs::path& path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a symbolic
    // link. The type is checked on the open descriptor, so it belongs to the very file that is
    // read afterwards.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (fd && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)))
        fd.reset();
    return fd;
}

}  // namespace

namespace {

void moveToFreeName(const fs::path& from, const fs::path& to)
{
    // A plain rename would silently replace a file that took the name after chooseName had looked.
    int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
        // A file system without the flag: a hard link is just as exclusive.
        result = ::link(from.c_str(), to.c_str());
        // The data now has both names, so dropping the temporary one completes the move.
        if (result == 0)
            ::unlink(from.c_str());
    }
    if (result == 0)
        return;
    if (errno == EEXIST)
        throw std::runtime_error("\"" + to.filename().string() +
                                 "\" appeared beside it during the write and is left alone");
    throwErrno();
}

}  // namespace

// Settles the final name of a companion, once. Its temporary file must be completely written by
// then, because its contents are compared with those of files in the folder. The entry has to be
// an element of _files, since isTaken recognizes it by address.
void WriteTarget::place(File& file)
{
    if (file.settled)
        return;
    Choice choice = chooseName(file.final.filename().string(), &file, [&](const fs::path& existing) {
        FileDescriptor ours = openRegular(file.temp), theirs = openRegular(existing);
        return ours && theirs && sameContents(ours.get(), theirs.get());
    });
    file.final = folder() / choice.name;
    file.settled = true;
    if (choice.reuse) {
        // The file in the folder stands in for ours, and commit neither flushes nor moves a reused
        // entry.
        file.reused = true;
        ::unlink(file.temp.c_str());
    }
}

std::string WriteTarget::settleCompanion(const fs::path& temp)
{
    // Starts past the scene file, whose name is fixed.
    for (size_t i = 1; i < _files.size(); ++i)
        if (_files[i].temp == temp) {
            place(_files[i]);
            return _files[i].final.filename().string();
        }
    throw std::logic_error("settleCompanion: not a companion of this write");
}

// Returns the bytes only if they are an image that can be read; every refusal gives an empty
// vector.
std::vector<unsigned char> WriteTarget::loadImageBytes(const TextureImage& texture,
                                                       const std::vector<fs::path>& extraRoots)
{
    std::vector<unsigned char> bytes;
    if (texture.isEmbedded()) {
        if (!probeImage(texture.data))
            return {};
        bytes.assign(texture.data.begin(), texture.data.end());
    } else if (!texture.path.empty()) {
        // A name the model gave that was never found is not looked for here:
        // relative to the working folder it could find anything.
        if (!fs::path(texture.path).is_absolute())
            return {};
        if (!mayCarryTexture(texture.path, texture.modelFolder, extraRoots)) {
            addWarning("texture \"" + texture.path + "\" lies outside the model's folder \"" + texture.modelFolder +
                       "\", so it was left out of the written file");
            return {};
        }
        // Opened without blocking and then checked on the descriptor, so a pipe, a device, an
        // empty file or one above the size limit is turned down before memory is reserved for it.
        FileDescriptor fd(::open(texture.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
            static_cast<std::uintmax_t>(status.st_size) > maxImageFileSize)
            return {};
        bytes.resize(static_cast<size_t>(status.st_size));
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file became shorter after its size was taken, so the incomplete image
            // is dropped.
            if (n <= 0)
                return {};
            done += static_cast<size_t>(n);
        }
        if (!probeImage(bytes))
            return {};
    }
    return bytes;
}

std::string WriteTarget::addImage(const TextureImage& texture, const std::string& preferredStem)
{
    // However many materials use an image, it is written once.
    std::string key;
    if (texture.isEmbedded()) {
        std::string_view bytes(reinterpret_cast<const char*>(texture.data.data()), texture.data.size());
        key = "data:" + std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string_view>{}(bytes));
    } else {
        key = "path:" + texture.path;
    }
    auto known = _written.find(key);
    if (known != _written.end())
        return known->second;
    // Entered while still empty, so an image that cannot be carried is remembered too: later
    // materials get the empty name back without another attempt or warning.
    std::string& result = _written[key];
    std::vector<unsigned char> bytes = carriedImageBytes(texture);
    if (bytes.empty())
        return {};
    std::string name;
    // A file keeps its own name and extension, while embedded bytes have none and take the
    // extension from their contents.
    if (!texture.isEmbedded())
        name = sanitizedName(fs::path(texture.path).filename().string());
    else
        name = sanitizedName(preferredStem) + "." + std::string(imageExtensionOf(bytes));
    File image = reserve(folder() / name);
    // The image is not in _files yet, so there is no asking entry to skip and every name of this
    // write counts as taken.
    Choice choice = chooseName(name, nullptr, [&](const fs::path& existing) {
        FileDescriptor theirs = openRegular(existing);
        struct stat status {};
        if (!theirs || ::fstat(theirs.get(), &status) != 0 || static_cast<size_t>(status.st_size) != bytes.size())
            return false;
        std::vector<unsigned char> present(bytes.size());
        return ::pread(theirs.get(), present.data(), present.size(), 0) == static_cast<ssize_t>(present.size()) &&
               present == bytes;
    });
    image.final = folder() / choice.name;
    // Marks the entry so that place leaves it alone in commit; the name returned here may already
    // stand in the scene file.
    image.settled = true;
    image.reused = choice.reuse;
    // Listed before anything is written, so that the destructor removes a partial file if the
    // writing throws.
    _files.push_back(image);
    if (!choice.reuse) {
        OutputFile out(image.temp);
        out.write(bytes.data(), bytes.size());
        out.close();
    }
    result = choice.name;
    return choice.name;
}

void WriteTarget::commit()
{
    // Names that settleCompanion or addImage fixed stay as they are; the others are chosen now,
    // before any file moves.
    for (size_t i = 1; i < _files.size(); ++i)
        place(_files[i]);
    // The files are flushed side by side, so that the file system can take
    // them to disk in one commit of its journal rather than one each. The
    // first failure in the files' order is the one reported.
    const mode_t mask = currentUmask();
    // Each task writes only its own element, so no lock is needed, and exceptions are carried back
    // to this thread.
    std::vector<std::exception_ptr> failures(_files.size());
    parallelFor(_files.size(), static_cast<unsigned>(_files.size()), [&](size_t i) {
        const File& file = _files[i];
        if (file.reused)
            return;
        try {
            FileDescriptor fd(::open(file.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd)
                throwErrno();
            struct stat status {};
            if (::fstat(fd.get(), &status) != 0)
                throwErrno();
            if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
                throw std::runtime_error("a temporary file of this write was replaced by someone else's");
            // Set before the flush, so that mode and owner reach the disk along with the data.
            takeOverAttributes(fd.get(), file.final, mask);
            if (::fsync(fd.get()) != 0)
                throwErrno();
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    // The scene file goes last, so it never names a companion that is missing.
    // Companions take only names that are free; the folder lock keeps other
    // writes away, and this keeps anyone else's file that appeared meanwhile.
    std::vector<fs::path> placed;
    try {
        // Counts down and stops before 0: with three files it moves entries 2 and 1.
        for (size_t i = _files.size(); i-- > 1;) {
            if (_files[i].reused)
                continue;
            moveToFreeName(_files[i].temp, _files[i].final);
            placed.push_back(_files[i].final);
        }
        // Replaces an existing scene file in one step, so a reader finds either the old file or
        // the new one.
        if (::rename(_files[0].temp.c_str(), _files[0].final.c_str()) != 0)
            throwErrno();
    } catch (...) {
        // Only names that were free were taken: giving them back restores the folder.
        for (const fs::path& path : placed)
            ::unlink(path.c_str());
        // Temporaries that were not moved yet are left to the destructor, as _committed is still
        // false.
        throw;
    }
    // Set before the folder is flushed: if that fails the caller gets an exception, yet the new
    // files are already in place and stay there.
    _committed = true;
    // The renames themselves are on disk only once the folder is.
    if (::fsync(_folderLock.get()) != 0)
        throwErrno();
}

}  // namespace osg
