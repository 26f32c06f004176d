#pragma once

#include "scenegraph/core/BoxVolume.h"
#include "scenegraph/core/FieldContainer.h"
#include "scenegraph/core/PtrList.h"

#include <glm/glm.hpp>

#include <memory>
#include <string>

namespace osg {

// A place in the scene tree: one core and any number of children. A node
// holds its core and its children; its parent does not hold it twice.
class Node : public FieldContainer {
public:
    static constexpr BitVector VolumeFieldMask = BitVector(1) << 0;
    static constexpr BitVector TravMaskFieldMask = BitVector(1) << 1;
    static constexpr BitVector ParentFieldMask = BitVector(1) << 2;
    static constexpr BitVector CoreFieldMask = BitVector(1) << 3;
    static constexpr BitVector ChildrenFieldMask = BitVector(1) << 4;
    static constexpr BitVector NameFieldMask = BitVector(1) << 5;

    static NodePtr create();

    NodePtr getPtr() { return NodePtr::fromObject(this); }

    NodeCorePtr getCore() const;
    void setCore(const NodeCorePtr& core);

    NodePtr getParent() const;

    UInt32 getNChildren() const { return static_cast<UInt32>(_children.size()); }
    NodePtr getChild(UInt32 index) const;
    // Attaches child as the last child; a child that has a parent leaves it first.
    void addChild(const NodePtr& child);
    void insertChild(UInt32 index, const NodePtr& child);
    void subChild(const NodePtr& child);
    void subChild(UInt32 index);
    Int32 findChild(const NodePtr& child) const;

    const std::string& getName() const;
    void setName(std::string name);

    // Bounds of the subtree in the parent's frame (this node's own transform applied).
    const BoxVolume& getVolume() const;
    void invalidateVolume();

    // The transform from this node's children's frame to the world frame.
    glm::mat4 getToWorld() const;

    void changed(BitVector whichField, UInt32 origin) override;

    ~Node() override;

private:
    Node() { addKind(containerKindOf<Node>); }
    void detachFromParent();
    void leaveCore();
    void computeVolume() const;

    // Laid out small: a scene of a million nodes walks and frees them all.
    NodeCore* _core = nullptr;
    Node* _parent = nullptr;
    PtrList<Node> _children;
    // Most nodes have no name; those pay for no string.
    std::unique_ptr<std::string> _name;
    mutable BoxVolume _volume;
    // This node's place in its core's parent list, so leaving it costs no search.
    UInt32 _coreParentIndex = 0;
    mutable bool _volumeValid = false;
};

}  // namespace osg
