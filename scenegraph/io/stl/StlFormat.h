#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <span>

namespace osg {

class ReadProgress;
class ReadSource;
class WriteTarget;

// Binary and ASCII STL, told apart by their contents: binary files often
// begin with "solid" too. Each solid becomes one geometry node under the
// returned root, with its vertices welded where positions match exactly;
// normals are left to the graph operations. Binary colour extensions
// (VisCAM/SolidView and Materialise "COLOR=") become vertex colours.
NodePtr readStl(ReadSource& source, ReadProgress& progress);
NodePtr readStlFromMemory(std::span<const char> bytes, ReadProgress& progress);

// Writes every triangle of the scene into one binary STL, in world
// coordinates, with facet normals and VisCAM colours when the scene is coloured.
void writeStl(const NodePtr& root, WriteTarget& target);

}  // namespace osg
