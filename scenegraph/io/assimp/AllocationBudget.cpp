/*
 * Replaces the global operator new and delete so that allocations on a thread can be held to a
 * byte limit. Each form of new goes through allocate() or allocateAligned(), which first charge
 * the thread's current budget, if there is one, and then take the memory from the C heap. A
 * refused charge and a failed allocation both come back as null, which the throwing forms turn
 * into bad_alloc. Constructing a budget makes it current for its thread, and destroying it puts
 * the previous one back.
 */
#include "scenegraph/io/assimp/AllocationBudget.h"

#include <cstdlib>
#include <new>

namespace osg {

namespace {

// Constant-initialised, so reading it costs nothing before any budget exists.
thread_local AllocationBudget* currentBudget = nullptr;

bool allowed(std::size_t bytes)
{
    AllocationBudget* budget = currentBudget;
    return !budget || budget->charge(bytes);
}

void* allocate(std::size_t bytes)
{
    if (!allowed(bytes))
        return nullptr;
    // malloc(0) may return null, which would read as failure here, so an empty request takes one
    // byte but is charged as zero.
    return std::malloc(bytes ? bytes : 1);
}

void* allocateAligned(std::size_t bytes, std::align_val_t alignment)
{
    if (!allowed(bytes))
        return nullptr;
    // posix_memalign wants a power of two that is a multiple of the pointer size; with 8-byte
    // pointers an alignment of 4 becomes 8.
    std::size_t align = static_cast<std::size_t>(alignment);
    if (align < sizeof(void*))
        align = sizeof(void*);
    void* memory = nullptr;
    return ::posix_memalign(&memory, align, bytes ? bytes : 1) == 0 ? memory : nullptr;
}

}  // namespace

AllocationBudget::AllocationBudget(std::size_t limitBytes) : _limit(limitBytes), _previous(currentBudget)
{
    currentBudget = this;
}

// Budgets on one thread must end in the reverse order of their creation, or a dead one could
// become current again.
AllocationBudget::~AllocationBudget() { currentBudget = _previous; }

bool AllocationBudget::charge(std::size_t bytes)
{
    // _used never passes _limit, so the subtraction cannot wrap, whereas _used + bytes could. With
    // a limit of 100 and 90 used, 20 is refused and leaves _used at 90, so a later 10 still fits.
    if (bytes > _limit - _used) {
        _exceeded = true;
        return false;
    }
    _used += bytes;
    return true;
}

}  // namespace osg

// The replaceable global allocation functions, so that the budget also sees
// what Assimp's code allocates. Outside a budget they behave as the standard
// ones: malloc-based, bad_alloc on failure.
void* operator new(std::size_t bytes)
{
    if (void* p = osg::allocate(bytes))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return osg::allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return osg::allocate(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment)
{
    if (void* p = osg::allocateAligned(bytes, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return ::operator new(bytes, alignment); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return osg::allocateAligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return osg::allocateAligned(bytes, alignment);
}

// Memory from posix_memalign is also released with free(), so the aligned forms need nothing
// special. Freeing gives nothing back to the budget, which counts bytes requested, not bytes in
// use.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
