#pragma once

#include "scenegraph/core/BoxVolume.h"
#include "scenegraph/core/FieldContainer.h"
#include "scenegraph/core/PtrList.h"

#include <glm/glm.hpp>


namespace osg {

// What a node is: a group, a transform, a piece of geometry. A core may be
// shared by several nodes; it tells them when its bounds change.
class NodeCore : public FieldContainer {
public:
    // The nodes using this core, in no set order (not held: they hold the core).
    const PtrList<Node>& getParents() const { return _parents; }

    // Adds the bounds of what the core itself draws, in its own frame.
    virtual void adjustVolume(BoxVolume& volume) const;
    // The transform the core puts between its node's frame and its children's.
    virtual bool getLocalMatrix(glm::mat4& matrix) const;

    void changed(BitVector whichField, UInt32 origin) override;

protected:
    NodeCore() { addKind(containerKindOf<NodeCore>); }
    // Marks every node using this core as needing new bounds.
    void invalidateParentVolumes();

private:
    friend class Node;
    PtrList<Node> _parents;
};

}  // namespace osg
