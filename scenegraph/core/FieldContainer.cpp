/*
 * Routes container memory through the pool or the global heap, deletes a container when its last
 * hold is dropped, and passes finished edits to its virtual changed.
 */
#include "scenegraph/core/FieldContainer.h"

#include "scenegraph/core/ContainerPool.h"

namespace osg {

namespace {
std::atomic<UInt64> sceneChangeCount{0};
}

UInt64 getSceneChangeCount() { return sceneChangeCount.load(std::memory_order_acquire); }

void noteSceneChange() { sceneChangeCount.fetch_add(1, std::memory_order_acq_rel); }

void* FieldContainer::operator new(std::size_t size)
{
    return containerPool::pools(size) ? containerPool::allocate(size) : ::operator new(size);
}

void FieldContainer::operator delete(void* object, std::size_t size) noexcept
{
    // The answer must be the same as in operator new, or memory would return to the wrong
    // allocator; bypass therefore works only before the pool's first allocation.
    if (containerPool::pools(size))
        containerPool::deallocate(object, size);
    else
        ::operator delete(object, size);
}

void FieldContainer::changed(BitVector, UInt32) {}

void FieldContainer::subRef()
{
    // True for a count of 1 or less, so a new container without holds is deleted too.
    if (dropHold())
        delete this;
}

void addRefCP(const FieldContainerPtrBase& ptr)
{
    if (FieldContainer* object = ptr.getBaseObject())
        object->addRef();
}

void subRefCP(const FieldContainerPtrBase& ptr)
{
    if (FieldContainer* object = ptr.getBaseObject())
        object->subRef();
}

void beginEditCP(const FieldContainerPtrBase&, BitVector, UInt32) {}

void endEditCP(const FieldContainerPtrBase& ptr, BitVector whichField, UInt32 origin)
{
    if (FieldContainer* object = ptr.getBaseObject())
        object->changed(whichField, origin);
}

}  // namespace osg
