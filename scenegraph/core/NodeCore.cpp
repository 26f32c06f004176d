/*
 * By default a core adds no bounds and no transform, and any field change invalidates its nodes'
 * volumes.
 */
#include "scenegraph/core/NodeCore.h"

#include "scenegraph/core/Node.h"

namespace osg {

void NodeCore::adjustVolume(BoxVolume&) const {}

// On false, matrix keeps the caller's value.
bool NodeCore::getLocalMatrix(glm::mat4&) const { return false; }

void NodeCore::changed(BitVector, UInt32) { invalidateParentVolumes(); }

void NodeCore::invalidateParentVolumes()
{
    noteSceneChange();
    for (Node* parent : _parents)
        parent->invalidateVolume();
}

}  // namespace osg
