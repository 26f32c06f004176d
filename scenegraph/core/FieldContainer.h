#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <atomic>
#include <cstddef>

namespace osg {

// Base of every object a handle can point at. Containers count the holds on
// them and delete themselves when the last hold goes; a new container starts
// with no hold, so whoever keeps it must take one (addRefCP or RefPtr).
class FieldContainer {
public:
    FieldContainer(const FieldContainer&) = delete;
    FieldContainer& operator=(const FieldContainer&) = delete;
    virtual ~FieldContainer() = default;

    // Containers live in the container pool (ContainerPool.h): a scene has
    // them by the million. The size freed is the most derived class's, as
    // the virtual destructor passes it.
    static void* operator new(std::size_t size);
    static void operator delete(void* object, std::size_t size) noexcept;

    // Called by endEditCP with the fields the edit touched.
    virtual void changed(BitVector whichField, UInt32 origin);

    Int32 getRefCount() const { return _refCount.load(std::memory_order_relaxed); }

    void addRef() { _refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one hold and deletes the container when none is left.
    void subRef();
    // Drops one hold without deleting: hands a container to a new holder.
    void subRefNoDelete() { _refCount.fetch_sub(1, std::memory_order_acq_rel); }

    // Whether this container is of every class whose bit is in kinds.
    bool hasKinds(UInt32 kinds) const { return (_kinds & kinds) == kinds; }

protected:
    FieldContainer() = default;
    // Each class with a containerKindOf bit adds it in its constructor.
    void addKind(UInt32 kind) { _kinds |= kind; }
    // Drops one hold and says whether it was the last, leaving the deletion to
    // the caller (a node frees a subtree from a list rather than recursing).
    bool dropHold() { return _refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1; }

private:
    std::atomic<Int32> _refCount{0};
    UInt32 _kinds = 0;
};

template <class ObjectT>
FCPtr<ObjectT> FCPtr<ObjectT>::dcast(const FieldContainerPtrBase& other)
{
    FieldContainer* base = other.getBaseObject();
    if (!base)
        return FCPtr();
    if constexpr (containerKindOf<ObjectT> != 0)
        return base->hasKinds(containerKindOf<ObjectT>) ? FCPtr::fromObject(static_cast<ObjectT*>(base)) : FCPtr();
    else
        return FCPtr::fromObject(dynamic_cast<ObjectT*>(base));
}

void addRefCP(const FieldContainerPtrBase& ptr);
void subRefCP(const FieldContainerPtrBase& ptr);

// Counts changes to the structure, transforms and geometry of any scene, so a
// renderer can keep its flattened draw list until something it shows moves.
UInt64 getSceneChangeCount();
void noteSceneChange();

// Edits need no preparation with one aspect; endEditCP tells the container
// what changed so derived state (bounding volumes, uploaded buffers) follows.
void beginEditCP(const FieldContainerPtrBase& ptr, BitVector whichField = AllFieldsMask,
                 UInt32 origin = 0);
void endEditCP(const FieldContainerPtrBase& ptr, BitVector whichField = AllFieldsMask,
               UInt32 origin = 0);

}  // namespace osg
