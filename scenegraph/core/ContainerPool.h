#pragma once

#include <cstddef>

namespace osg {

// Storage for the small containers a scene has by the million (nodes,
// groups, transforms). They are carved from large blocks, one block per
// size, instead of each being its own heap allocation: a scene of a million
// nodes is built and freed without the general allocator's bookkeeping, and
// nodes made one after another lie side by side for the walks over them.
// A block goes back to the system as soon as the last container in it is
// freed, so closing a large scene returns its memory. Thread-safe.
//
// Under AddressSanitizer every container is its own heap allocation, so
// that the sanitizers see each one (a leaked node is reported as a leak).
namespace containerPool {

// Whether containers of this size come from the pool at all.
bool pools(std::size_t size);
void* allocate(std::size_t size);
// size must be the one given to allocate.
void deallocate(void* object, std::size_t size) noexcept;

// From now on every container is its own heap allocation, so that a test
// replacing the global allocator counts (and can fail) each one. Takes
// effect only while the pool has handed nothing out; says whether it did.
// Not to be raced against allocations on other threads.
bool bypass();

// Containers of the pool alive now, and blocks it holds from the system:
// for tests that a freed scene gives its memory back.
std::size_t liveObjects();
std::size_t heldBlocks();

}  // namespace containerPool

}  // namespace osg
