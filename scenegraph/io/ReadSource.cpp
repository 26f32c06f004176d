/*
 * Hands a reader its bytes, from the caller's memory or from a mapping made on the first request,
 * until release() ends both for good.
 */
#include "scenegraph/io/ReadSource.h"

namespace osg {

ReadSource::ReadSource(std::string_view bytes, std::filesystem::path folder, std::string name)
    : _bytes(bytes.data(), bytes.size()), _folder(std::move(folder)), _name(std::move(name))
{
}

// Members are initialised in declaration order, _name before _path, so the name is copied before
// path is moved from.
ReadSource::ReadSource(FileDescriptor file, std::filesystem::path path)
    : _file(std::move(file)), _name(path.string()), _path(std::move(path))
{
    _folder = _path.parent_path();
    if (_folder.empty())
        _folder = ".";
}

ReadSource::~ReadSource() = default;

std::span<const char> ReadSource::bytes()
{
    if (_released)
        return {};
    if (!_mapped && _file) {
        _mapped = std::make_unique<MappedFile>(_file.get());
        // The mapping keeps the file; the descriptor is not needed again.
        _file.reset();
        std::string_view text = _mapped->text();
        _bytes = {text.data(), text.size()};
    }
    return _bytes;
}

void ReadSource::release()
{
    _released = true;
    // Dropped before the unmapping, so _bytes does not point into pages that are gone.
    _bytes = {};
    if (_mapped)
        _mapped->release();
    _file.reset();
}

}  // namespace osg
