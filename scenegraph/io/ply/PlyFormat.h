#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <span>

namespace osg {

class ReadProgress;
class ReadSource;
class WriteTarget;

// ASCII and binary (either byte order) PLY: one geometry with the file's own
// vertices and indexing; faces triangulated, an "edge" element as lines, a
// file without faces as a point cloud. A "comment TextureFile" names the
// diffuse texture, looked for in the source's folder.
NodePtr readPly(ReadSource& source, ReadProgress& progress);
NodePtr readPlyFromMemory(std::span<const char> bytes, const std::filesystem::path& textureFolder,
                          ReadProgress& progress);

// Writes the whole scene, in world coordinates, as one binary little-endian
// PLY: positions, normals, RGBA bytes and texture coordinates where the scene
// has them, triangles as faces, lines as edges, points as bare vertices.
void writePly(const NodePtr& root, WriteTarget& target);

}  // namespace osg
