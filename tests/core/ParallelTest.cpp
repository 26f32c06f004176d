#include "scenegraph/core/Parallel.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using osg::parallelFor;

namespace {

struct LoopCase {
    std::string name;
    size_t outer, inner;  // inner 0: a single loop of outer indices
    unsigned threads;
    int repeats;          // loops run one after the other
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class ParallelLoop : public ::testing::TestWithParam<LoopCase> {};

// Every index runs once, whether loops follow one another, run inside
// other loops (which must not wait for threads the outer loop holds) or ask
// for more threads than there are indices.
TEST_P(ParallelLoop, RunsEveryIndexOnce)
{
    const LoopCase& c = GetParam();
    for (int r = 0; r < c.repeats; ++r) {
        size_t inner = std::max<size_t>(c.inner, 1);
        std::vector<std::atomic<int>> runs(c.outer * inner);
        parallelFor(c.outer, c.threads, [&](size_t i) {
            if (c.inner == 0) {
                runs[i].fetch_add(1);
                return;
            }
            parallelFor(c.inner, c.threads, [&](size_t k) { runs[i * c.inner + k].fetch_add(1); });
        });
        for (size_t i = 0; i < runs.size(); ++i)
            ASSERT_EQ(runs[i].load(), 1) << "index " << i << " of loop " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ParallelLoop,
    ::testing::Values(LoopCase{"Empty", 0, 0, 8, 1}, LoopCase{"OneThread", 1000, 0, 1, 1},
                      LoopCase{"MoreThreadsThanIndices", 3, 0, 64, 1},
                      LoopCase{"ManyShortLoops", 40, 0, 15, 3000},
                      LoopCase{"LoopsInsideLoops", 16, 500, 15, 20},
                      LoopCase{"WideLoopsInsideLoops", 64, 64, 64, 5}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// Work made beside a loop runs once, whatever the loop's size and threads,
// and a failure in it comes back to the caller as a task's does.
TEST(ParallelLoopBeside, MakesOnceBesideEveryIndex)
{
    struct Case {
        size_t count;
        unsigned threads;
    };
    for (Case c : {Case{0, 8}, Case{1, 1}, Case{1000, 1}, Case{1000, 15}, Case{3, 64}}) {
        std::atomic<int> made{0};
        std::vector<std::atomic<int>> runs(c.count);
        osg::parallelForBeside(
            c.count, c.threads, [&] { made.fetch_add(1); }, [&](size_t i) { runs[i].fetch_add(1); });
        EXPECT_EQ(made.load(), 1) << c.count << " indices on " << c.threads << " threads";
        for (size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(runs[i].load(), 1) << "index " << i << " of " << c.count << " on " << c.threads << " threads";
    }
    EXPECT_THROW(osg::parallelForBeside(
                     100, 15, [] { throw std::runtime_error("made beside"); }, [](size_t) {}),
                 std::runtime_error);
}

// Parts put at the front of room made beforehand come out as their plain
// concatenation whatever that room was: none, short of them, exactly theirs,
// or more (left over from a bound), with stale values in it; each part is
// freed.
TEST(ParallelPlacing, GivesThePartsInOrderWhateverRoomWasMade)
{
    struct Case {
        const char* name;
        std::vector<size_t> partSizes;
        size_t room;
    };
    const std::vector<Case> cases = {
        {"no room", {5, 0, 7}, 0},
        {"short room", {1000, 3, 0, 2500}, 1200},
        {"exact room", {4, 4, 4}, 12},
        {"room to spare", {10, 0, 20}, 100},
        {"no parts", {}, 9},
        {"only empty parts", {0, 0}, 5},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::uint32_t>> parts;
        std::vector<std::uint32_t> expected;
        std::uint32_t value = 1;
        for (size_t size : c.partSizes) {
            parts.emplace_back();
            for (size_t k = 0; k < size; ++k, ++value) {
                parts.back().push_back(value);
                expected.push_back(value);
            }
        }
        std::vector<std::uint32_t> out(c.room, 0xdeadbeefu);
        osg::placeInParallel(out, parts);
        EXPECT_EQ(out, expected) << c.name;
        for (const std::vector<std::uint32_t>& part : parts)
            EXPECT_TRUE(part.empty()) << c.name;
    }
}

// The first failure comes back to the caller, and by then no thread is
// inside the loop any more (its state lies on the caller's stack).
TEST(ParallelLoopFailure, IsRethrownOnceAllThreadsHaveLeft)
{
    for (int r = 0; r < 200; ++r) {
        std::atomic<int> inside{0};
        EXPECT_THROW(parallelFor(1000, 15, [&](size_t i) {
                         inside.fetch_add(1);
                         if (i == 10)
                             throw std::runtime_error("index 10");
                         inside.fetch_sub(1);
                     }),
                     std::runtime_error);
        // The thrower alone stays counted: every other task had finished.
        EXPECT_EQ(inside.load(), 1);
    }
}

// A loop's threads count as busy only while they are inside it: once a loop
// is over, even one left by an exception, whether nested or not, every core
// is idle again for the arrays made next.
TEST(ParallelLoopIdleThreads, AreAllGivenBackWhenLoopsEnd)
{
    const unsigned all = osg::workerCount();
    EXPECT_EQ(osg::idleThreads(), all);
    std::atomic<unsigned> most{0};
    parallelFor(64, 15, [&](size_t) {
        parallelFor(8, 4, [&](size_t) {
            unsigned idle = osg::idleThreads();
            unsigned seen = most.load();
            while (idle > seen && !most.compare_exchange_weak(seen, idle)) {
            }
        });
    });
    EXPECT_GE(most.load(), 1u);
    EXPECT_LE(most.load(), all);
    EXPECT_EQ(osg::idleThreads(), all);
    EXPECT_THROW(parallelFor(100, 15, [&](size_t i) {
                     parallelFor(10, 4, [&](size_t k) {
                         if (i == 50 && k == 5)
                             throw std::runtime_error("inner");
                     });
                 }),
                 std::runtime_error);
    EXPECT_EQ(osg::idleThreads(), all);
}

// A child forked beside waiting threads has none of them: its loops still
// run, on the child's one thread.
TEST(ParallelLoopFork, RunsInAChildForkedBesideWaitingThreads)
{
    std::atomic<size_t> sum{0};
    parallelFor(100, 15, [&](size_t i) { sum.fetch_add(i); });  // the threads are up
    ASSERT_EQ(sum.load(), 4950u);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<size_t> childSum{0};
        parallelFor(100000, 15, [&](size_t i) {
            childSum.fetch_add(i);
            parallelFor(4, 4, [](size_t) {});
        });
        ::_exit(childSum.load() == size_t(100000) * 99999 / 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
