#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace osg {

class ReadProgress;
class ReadSource;
class WriteTarget;

// Reads the source's bytes and returns the root, which nothing holds yet.
// Throws FileFormatError (the reason in a user's words) or std::system_error.
// The same function reads a file the handler opened and bytes in memory.
using ReadFunction = NodePtr (*)(ReadSource& source, ReadProgress& progress);

// Writes the scene into target's files. Throws UnsupportedSceneError,
// FileFormatError or std::system_error; target.commit() is the handler's.
using WriteFunction = void (*)(const NodePtr& root, WriteTarget& target);

struct FormatEntry {
    std::string_view extension;  // lower case, without the dot
    std::string_view description;
    ReadFunction read;    // null when the format is not read
    WriteFunction write;  // null when the format is not written
    // False when the writer keeps no vertex normals (STL stores facet
    // normals only), so a conversion need not generate them on reading.
    bool writesVertexNormals = true;
    // True when the writer follows currentMeshCompression().
    bool compressesMeshes = false;
};

// The one table from file name extension to reader and writer.
std::span<const FormatEntry> formatTable();

// The entry for a file name's extension, compared without regard to case; null if none.
const FormatEntry* findFormat(const std::filesystem::path& fileName);

// ".ext" in lower case, or empty.
std::string lowerCaseExtension(const std::filesystem::path& fileName);

}  // namespace osg
