#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <span>

namespace osg {

class ReadProgress;
class ReadSource;
class WriteTarget;

// 3D Manufacturing Format: the model part of the archive with its objects,
// components and build items under their transforms (a mesh object used
// twice is one geometry shown twice), base materials as materials, colour
// groups as vertex colours and texture groups as textures carried inside
// the scene; coordinates in millimetres. Vertices stay shared except where
// their triangles give them different colours or texture coordinates.
NodePtr readThreeMf(ReadSource& source, ReadProgress& progress);
NodePtr readThreeMfFromMemory(std::span<const char> bytes, ReadProgress& progress);

// Writes each triangle geometry once as a mesh object and each place it is
// shown as a build item with its transform; material colours as base
// materials, vertex colours as colour groups, PNG and JPEG textures with
// their coordinates as texture groups. Units are millimetres.
void writeThreeMf(const NodePtr& root, WriteTarget& target);

}  // namespace osg
