#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace osg {

class ReadProgress;
class ReadSource;

struct ObjReadOptions {
    // Threads to parse with; 0 means one per core.
    unsigned threads = 0;
    // Bytes of text per parsing task; 0 chooses from the file size. Tests
    // set it small to make every statement kind cross task boundaries.
    std::size_t chunkBytes = 0;
};

// Reads Wavefront OBJ text and the MTL files it names, looked up in the
// source's folder. The root holds one node per group or object, with one
// geometry per material and primitive type (triangles, lines, points).
// Vertices keep the file's own sharing: each distinct position/texture/normal
// index triple becomes one vertex. Throws FileFormatError naming the line of
// the first defect, or std::system_error when a file cannot be read.
NodePtr readObj(ReadSource& source, ReadProgress& progress);
NodePtr readObj(ReadSource& source, ReadProgress& progress, const ObjReadOptions& options);

// The same on OBJ text in memory; material files and textures are looked up
// in folder.
NodePtr readObjText(std::string_view text, const std::filesystem::path& folder, ReadProgress& progress,
                    const ObjReadOptions& options = {});

}  // namespace osg
