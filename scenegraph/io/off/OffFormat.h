#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <span>

namespace osg {

class ReadProgress;
class ReadSource;
class WriteTarget;

// Object File Format, ASCII or binary, with the ST (texture coordinates),
// C (colours) and N (normals) header prefixes: one geometry on the file's
// own vertices; polygons triangulated, two-corner faces as lines, vertices
// no face uses as points. Face colours become vertex colours on unshared
// corners when the vertices have none.
NodePtr readOff(ReadSource& source, ReadProgress& progress);
NodePtr readOffFromMemory(std::span<const char> bytes, ReadProgress& progress);

// Writes the whole scene, in world coordinates, as ASCII OFF with normals,
// colours and texture coordinates where the scene has them; triangles as
// faces, lines as two-corner faces, points as vertices no face uses.
void writeOff(const NodePtr& root, WriteTarget& target);

}  // namespace osg
