#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <glm/glm.hpp>

#include <atomic>
#include <functional>
#include <vector>

namespace osg {

class Geometry;

// A lighter copy of a scene, drawn while the user drags on a machine that
// cannot draw the whole scene at an interactive rate. It is built off the
// GUI thread from a snapshot taken on it: the snapshot holds the scene's
// geometries, and the builder only reads their arrays and writes plain
// arrays; nodes are made from them back on the GUI thread.
struct SceneSnapshot {
    struct Item {
        Geometry* geometry;  // held by the snapshot's owner until the build ends
        glm::mat4 toWorld;
    };
    std::vector<Item> items;
    size_t primitives = 0;
};

// The copy of one snapshot item: new arrays, or none when the item is
// light enough to be drawn as it is (then the copy shares its geometry).
struct SimplifiedItem {
    size_t item = 0;
    bool shared = true;
    std::vector<glm::vec3> positions, normals;
    std::vector<glm::vec4> colors;
    std::vector<glm::vec2> texCoords;
    std::vector<UInt32> indices;
};

struct SimplifiedScene {
    std::vector<SimplifiedItem> items;
    size_t primitives = 0;
    bool cancelled = false;
};

// Builds the copy of snapshot with about budget primitives in all. Checks
// cancel between pieces of work and then returns what it has, marked
// cancelled. Runs on any thread; calls nothing of the scene graph but
// reading the snapshot's arrays.
using InteractionCopyBuilder =
    std::function<SimplifiedScene(const SceneSnapshot& snapshot, size_t budget, const std::atomic<bool>& cancel)>;

// The library's builder: triangles through meshoptimizer's simplifier in
// spatial pieces at once (borders between pieces kept, so no cracks open
// where the simplifier can reach its target), points thinned evenly, lines
// kept.
SimplifiedScene simplifyScene(const SceneSnapshot& snapshot, size_t budget, const std::atomic<bool>& cancel);

// On the GUI thread: what the traversal of root draws, held.
SceneSnapshot snapshotOf(const NodePtr& root);
void holdSnapshot(const SceneSnapshot& snapshot);
void releaseSnapshot(const SceneSnapshot& snapshot);

// On the GUI thread: the copy as a scene (a group of transformed meshes),
// which nothing holds yet.
NodePtr makeCopyScene(const SceneSnapshot& snapshot, SimplifiedScene&& copy);

}  // namespace osg
