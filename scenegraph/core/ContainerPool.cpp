#include "scenegraph/core/ContainerPool.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace osg::containerPool {

#if defined(__SANITIZE_ADDRESS__)

bool pools(std::size_t) { return false; }
bool bypass() { return true; }
void* allocate(std::size_t size) { return ::operator new(size); }
void deallocate(void* object, std::size_t) noexcept { ::operator delete(object); }
std::size_t liveObjects() { return 0; }
std::size_t heldBlocks() { return 0; }

#else

namespace {

// Sizes go up in steps of 8, so a node of 88 bytes takes 88. A size that is
// a multiple of 16 sits at offsets that are too, so a class aligned to 16
// (whose size is such a multiple) is aligned.
constexpr std::size_t Granule = 8;
constexpr std::size_t ClassCount = 32;
constexpr std::size_t LargestPooled = Granule * ClassCount;
// Aligned to its own size, so a container finds its block by its address.
constexpr std::size_t BlockSize = std::size_t(512) << 10;
constexpr std::size_t HeaderSize = 64;

struct SizeClass;

struct Block {
    SizeClass* owner;
    Block* previous;
    Block* next;
    void* freed;          // containers freed in this block, linked through their first bytes
    std::uint32_t live;   // containers in use
    std::uint32_t carved; // containers ever handed out from the untouched tail
    bool listed;          // on the owner's list of blocks with room
};
static_assert(sizeof(Block) <= HeaderSize);

struct SizeClass {
    std::mutex mutex;
    std::size_t objectSize = 0;
    std::uint32_t perBlock = 0;
    Block* withRoom = nullptr;  // blocks with room, the one to carve from first
    std::size_t live = 0;
    std::size_t blocks = 0;

    void link(Block* block)
    {
        block->previous = nullptr;
        block->next = withRoom;
        if (withRoom)
            withRoom->previous = block;
        withRoom = block;
        block->listed = true;
    }

    void unlink(Block* block)
    {
        if (block->previous)
            block->previous->next = block->next;
        else
            withRoom = block->next;
        if (block->next)
            block->next->previous = block->previous;
        block->listed = false;
    }

    Block* newBlock()
    {
        // Twice the size, then the unaligned ends are given back.
        void* mapped = mmap(nullptr, 2 * BlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        auto start = reinterpret_cast<std::uintptr_t>(mapped);
        std::uintptr_t aligned = (start + BlockSize - 1) & ~(BlockSize - 1);
        if (aligned > start)
            munmap(mapped, aligned - start);
        if (std::uintptr_t end = start + 2 * BlockSize; end > aligned + BlockSize)
            munmap(reinterpret_cast<void*>(aligned + BlockSize), end - aligned - BlockSize);
#ifdef MADV_POPULATE_WRITE
        // A size that has filled a block is making a large scene, which
        // fills the next one within moments: its pages are made in one call
        // rather than a fault each. The first block of a size is left to
        // fault in as it is used, as a small scene fills little of it (and a
        // kernel without the call faults every block in so).
        if (blocks > 0)
            madvise(reinterpret_cast<void*>(aligned), BlockSize, MADV_POPULATE_WRITE);
#endif
        auto* block = new (reinterpret_cast<void*>(aligned)) Block{this, nullptr, nullptr, nullptr, 0, 0, false};
        ++blocks;
        return block;
    }

    void freeBlock(Block* block)
    {
        munmap(block, BlockSize);
        --blocks;
    }
};

// Made once and never destroyed: containers held by static objects may be
// freed after every other static is gone.
SizeClass* sizeClasses()
{
    static SizeClass* classes = [] {
        auto* made = new SizeClass[ClassCount];
        for (std::size_t i = 0; i < ClassCount; ++i) {
            made[i].objectSize = (i + 1) * Granule;
            made[i].perBlock = std::uint32_t((BlockSize - HeaderSize) / made[i].objectSize);
        }
        return made;
    }();
    return classes;
}

SizeClass& classOf(std::size_t size) { return sizeClasses()[(size + Granule - 1) / Granule - 1]; }

std::atomic<bool> bypassed{false};
std::atomic<bool> used{false};

}  // namespace

bool pools(std::size_t size) { return size > 0 && size <= LargestPooled && !bypassed.load(std::memory_order_relaxed); }

bool bypass()
{
    if (used.load(std::memory_order_relaxed))
        return false;
    bypassed.store(true, std::memory_order_relaxed);
    return true;
}

void* allocate(std::size_t size)
{
    SizeClass& sizeClass = classOf(size);
    std::lock_guard lock(sizeClass.mutex);
    Block* block = sizeClass.withRoom;
    if (!block) {
        used.store(true, std::memory_order_relaxed);
        block = sizeClass.newBlock();
        sizeClass.link(block);
    }
    void* object;
    if (block->freed) {
        object = block->freed;
        block->freed = *static_cast<void**>(object);
    } else {
        object = reinterpret_cast<char*>(block) + HeaderSize + std::size_t(block->carved++) * sizeClass.objectSize;
    }
    ++block->live;
    ++sizeClass.live;
    if (!block->freed && block->carved == sizeClass.perBlock)
        sizeClass.unlink(block);
    return object;
}

void deallocate(void* object, std::size_t) noexcept
{
    auto* block = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(object) & ~(BlockSize - 1));
    SizeClass& sizeClass = *block->owner;
    std::lock_guard lock(sizeClass.mutex);
    *static_cast<void**>(object) = block->freed;
    block->freed = object;
    --block->live;
    --sizeClass.live;
    if (!block->listed)
        sizeClass.link(block);
    // An empty block is kept only while it is the last with room, so a scene
    // that grows and shrinks around one boundary does not map and unmap.
    if (block->live == 0 && (block->previous || block->next)) {
        sizeClass.unlink(block);
        sizeClass.freeBlock(block);
    }
}

namespace {

template <class Field>
std::size_t sumOverClasses(Field field)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < ClassCount; ++i) {
        std::lock_guard lock(sizeClasses()[i].mutex);
        total += sizeClasses()[i].*field;
    }
    return total;
}

}  // namespace

std::size_t liveObjects() { return sumOverClasses(&SizeClass::live); }
std::size_t heldBlocks() { return sumOverClasses(&SizeClass::blocks); }

#endif

}  // namespace osg::containerPool
