#pragma once

#include "scenegraph/core/BoxVolume.h"
#include "scenegraph/core/FieldContainerPtr.h"

#include <cstddef>

namespace osg {

// What a scene holds. Meshes, vertices and primitives count each geometry
// once however many nodes share it, as scene files store them; the bounding
// box covers every instance in world coordinates, vertex by vertex.
struct SceneStatistics {
    std::size_t nodes = 0;
    std::size_t meshes = 0;
    std::size_t vertices = 0;
    std::size_t triangles = 0;
    std::size_t lines = 0;
    std::size_t points = 0;
    std::size_t materials = 0;
    std::size_t textures = 0;
    BoxVolume bounds;
};

SceneStatistics computeSceneStatistics(const NodePtr& root);

}  // namespace osg
