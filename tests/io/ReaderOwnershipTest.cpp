/*
 * Replaces the program's global new and delete with versions that count live blocks and can make
 * one chosen allocation fail. The test then reads a small model file over and over, letting one
 * more allocation succeed each time, until a read gets through without a failure. After each
 * attempt the live count has to be back where it was before, which shows that whatever the reader
 * had built was freed. The countdown belongs to one thread while the live count is shared by all
 * threads.
 */
#include "scenegraph/core/ContainerPool.h"
#include "scenegraph/io/FormatTable.h"
#include "TempFolder.h"

#include "ReadThrough.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>

// Every allocation of this program is counted, and one chosen allocation of
// the test's own thread fails, so each place a reader can run out of memory
// is reached in turn and what it had built can be counted back.
namespace {

// Constant-initialised, so it is ready for allocations that static initialisers make before main.
std::atomic<long> liveAllocations{0};
// Allocations the test thread may still make before one fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;

void* allocate(std::size_t size, std::size_t alignment)
{
    // The countdown is switched off before the throw, so just one allocation fails and the
    // unwinding that follows may allocate again. Starting from 2, two allocations succeed (2 to 1,
    // 1 to 0) and the third throws.
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    // malloc may answer a request for zero bytes with null, which would look like exhausted memory
    // below.
    if (size == 0)
        size = 1;
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 20 bytes at
    // alignment 64 become 64. The plain forms of new pass alignment 0 and so take malloc.
    void* block = alignment > alignof(std::max_align_t)
                      ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                      : std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    // Counted only once the block exists, so a failed request leaves the total alone. Relaxed
    // order is enough because no other data is published through the counter.
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// Nodes and cores are then counted and failed like everything else.
const bool containersOnTheHeap = osg::containerPool::bypass();

void release(void* block) noexcept
{
    // Deleting null is legal and must not lower the count.
    if (!block)
        return;
    liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    // free accepts blocks from malloc and from aligned_alloc alike, so one function serves all
    // forms of delete.
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
// This form reports failure by returning null, so the exception, injected or real, must not leave
// it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }

namespace {

struct OwnershipCase {
    const char* name;
    const char* fileName;
    std::string contents;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const OwnershipCase& row, std::ostream* out) { *out << row.name; }

const OwnershipCase ownershipCases[] = {
    {"ObjGroupsAndMaterials", "groups.obj",
     "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\no first\nusemtl red\nf 1 2 3\n"
     "o second\nusemtl blue\nf 2 4 3\nl 1 4\ng lone\np 1\n"},
    {"ObjPointCloud", "points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0 0.5 0.5 0.5\n"},
    {"PlyAsciiFacesAndLooseVertices", "mesh.ply",
     "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
     "property float z\nproperty float s\nproperty float t\nelement face 1\nproperty list uchar int vertex_indices\n"
     "end_header\n0 0 0 0 0\n1 0 0 1 0\n0 1 0 0 1\n5 5 5 0 0\n3 0 1 2\n"},
    {"StlTwoSolids", "two.stl",
     "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
     "endsolid a\nsolid b\nfacet normal 0 0 1\nouter loop\nvertex 0 0 1\nvertex 1 0 1\nvertex 0 1 1\nendloop\n"
     "endfacet\nendsolid b\n"},
    {"OffWithColours", "mesh.off", "COFF\n4 2 0\n0 0 0 255 0 0 255\n1 0 0 0 255 0 255\n0 1 0 0 0 255 255\n"
                                   "1 1 0 9 9 9 255\n3 0 1 2\n3 1 3 2\n"},
};

class ReaderOutOfMemory : public ::testing::TestWithParam<OwnershipCase> {};

}  // namespace

// Each round allows one allocation more than the last, so the failure moves forward through the
// read one allocation at a time.
TEST_P(ReaderOutOfMemory, EveryFailedAllocationFreesWhatTheReadHadBuilt)
{
    const OwnershipCase& row = GetParam();
    testsupport::TempFolder folder("reader-out-of-memory");
    folder.write(row.fileName, row.contents);
    folder.write("m.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n");
    const osg::FormatEntry* format = osg::findFormat(row.fileName);
    ASSERT_TRUE(format && format->read);
    ASSERT_TRUE(containersOnTheHeap) << "containers were pooled before the test could count them";

    // The first read fills whatever the program keeps for good (locales, caches).
    ASSERT_FALSE(testsupport::readThrough(format->read, folder / row.fileName).isNull());

    bool completed = false;
    long failures = 0;
    // The bound ends the loop if no read ever completes; the check after it then fails.
    for (long allowed = 0; !completed && allowed < 20000; ++allowed) {
        const long before = liveAllocations.load();
        allocationsBeforeFailure = allowed;
        try {
            osg::NodeRefPtr root = testsupport::readThrough(format->read, folder / row.fileName);
            // The counter is still at zero or above only if no failure was triggered. A read that
            // swallowed the bad_alloc and returned a scene leaves -1 and does not count as
            // completed. The root dies with this block, before the count is compared.
            completed = allocationsBeforeFailure >= 0;
        } catch (...) {
            ++failures;
        }
        // Switched off first, since the assertion may itself allocate.
        allocationsBeforeFailure = -1;
        ASSERT_EQ(liveAllocations.load(), before) << "after the read whose allocation " << allowed << " failed";
    }
    EXPECT_TRUE(completed) << "no read completed within the allocations tried";
    // Guards against a countdown that never fires, which would let the very first round complete.
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderOutOfMemory, ::testing::ValuesIn(ownershipCases),
                         [](const auto& info) { return std::string(info.param.name); });
