/*
 * Opens a file, wraps the descriptor in a ReadSource and hands it to one reader function; the
 * shorter overload supplies its own ReadProgress.
 */
#include "ReadThrough.h"

#include "scenegraph/io/FileDescriptor.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/ReadSource.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace testsupport {

osg::NodeRefPtr readThrough(osg::ReadFunction read, const std::filesystem::path& file, osg::ReadProgress& progress)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    osg::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), file.string());
    osg::ReadSource source(std::move(fd), file);
    return osg::NodeRefPtr(read(source, progress));
}

osg::NodeRefPtr readThrough(osg::ReadFunction read, const std::filesystem::path& file)
{
    osg::ReadProgress progress(nullptr, false);
    return readThrough(read, file, progress);
}

}  // namespace testsupport
