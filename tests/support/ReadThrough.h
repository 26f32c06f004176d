#pragma once

#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FormatTable.h"

#include <filesystem>

namespace osg {
class ReadProgress;
}

namespace testsupport {

// Reads a file through one reader's table entry, mapped as the scene file
// handler maps it, without the handler's checks and graph operations.
// Throws what the reader throws.
osg::NodeRefPtr readThrough(osg::ReadFunction read, const std::filesystem::path& file, osg::ReadProgress& progress);
osg::NodeRefPtr readThrough(osg::ReadFunction read, const std::filesystem::path& file);

}  // namespace testsupport
