/*
 * Checks a limit on the bytes a thread may allocate while an AllocationBudget object is in scope.
 * Each test creates a budget, allocates below and above it, and expects std::bad_alloc, or null
 * from the nothrow form, past the limit.
 */
#include "scenegraph/io/assimp/AllocationBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>
#include <vector>

using namespace osg;

TEST(AllocationBudget, RefusesWhatPassesTheLimitAndOnlyThen)
{
    AllocationBudget budget(1 << 20);
    auto small = std::make_unique<char[]>(1000);
    EXPECT_FALSE(budget.exceeded());
    EXPECT_THROW(std::vector<char>(size_t(2) << 20), std::bad_alloc);
    EXPECT_TRUE(budget.exceeded());
    EXPECT_EQ(::operator new(size_t(4) << 20, std::nothrow), nullptr);
    // What is left of the budget is still there for honest requests.
    auto more = std::make_unique<char[]>(4096);
    EXPECT_NE(more.get(), nullptr);
}

TEST(AllocationBudget, CountsBytesAskedForNotHeld)
{
    // Nine blocks of 10,000 use up 90,000 although each is freed at once; 20,000 more would make
    // 110,000, over the limit.
    AllocationBudget budget(100000);
    for (int i = 0; i < 9; ++i)
        std::make_unique<char[]>(10000).reset();
    EXPECT_FALSE(budget.exceeded());
    EXPECT_THROW(std::make_unique<char[]>(20000), std::bad_alloc);
}

TEST(AllocationBudget, EndsWithItsScopeAndStaysOnItsThread)
{
    {
        AllocationBudget budget(1000);
        std::vector<char> otherThread;
        std::thread([&] { otherThread.resize(1 << 20); }).join();
        EXPECT_EQ(otherThread.size(), size_t(1) << 20);
        otherThread = {};
    }
    std::vector<char> afterwards(size_t(8) << 20);
    EXPECT_EQ(afterwards.size(), size_t(8) << 20);
}

TEST(AllocationBudget, AlignedAllocationsAreCountedToo)
{
    struct alignas(64) Wide {
        char bytes[64];
    };
    AllocationBudget budget(1 << 16);
    auto fits = std::make_unique<Wide[]>(10);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fits.get()) % 64, 0u);
    // 10 elements take 640 bytes of the 65,536; 10,000 would need 640,000.
    EXPECT_THROW(std::make_unique<Wide[]>(10000), std::bad_alloc);
}
