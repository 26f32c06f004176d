#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <cstddef>
#include <filesystem>

namespace osg {

class ReadProgress;
class ReadSource;
class WriteTarget;

// Reads glTF 2.0 as text (.gltf) or binary (.glb), told apart by the contents.
NodePtr readGltf(ReadSource& source, ReadProgress& progress);

// Reads a glTF file held in memory. External buffers and images are looked up
// in folder; with an empty folder no file is opened at all.
NodePtr readGltfFromMemory(const unsigned char* data, std::size_t size,
                           const std::filesystem::path& folder, ReadProgress& progress);

// Text glTF: the buffer goes to "<name>.bin" and images are copied beside it.
void writeGltf(const NodePtr& root, WriteTarget& target);
// Binary glTF: one file holding the buffer and the images.
void writeGlb(const NodePtr& root, WriteTarget& target);

}  // namespace osg
