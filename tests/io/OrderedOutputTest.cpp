#include "scenegraph/io/OrderedOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::vector<size_t> written;
    std::string failure;
    size_t mostHeld = 0;  // pieces made and not yet written, at the worst
};

// Pieces whose making takes longer the lower their number, so that later
// ones are ready first; failMake or failWrite names the piece that fails.
Outcome run(size_t count, unsigned threads, size_t window, std::optional<size_t> failMake,
            std::optional<size_t> failWrite)
{
    Outcome outcome;
    std::atomic<size_t> held{0};
    std::atomic<size_t> most{0};
    try {
        osg::makeInOrder<std::string>(
            count, threads, window,
            [&](size_t i, std::string& piece) {
                volatile size_t spin = 0;
                for (size_t k = 0; k < (count - i) * 500; ++k)
                    spin = spin + k;
                if (failMake && i == *failMake)
                    throw std::runtime_error("make " + std::to_string(i));
                piece = std::to_string(i);
                size_t now = ++held;
                for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
            },
            [&](size_t i, const std::string& piece) {
                --held;
                if (failWrite && i == *failWrite)
                    throw std::runtime_error("write " + std::to_string(i));
                EXPECT_EQ(piece, std::to_string(i));
                outcome.written.push_back(i);
            });
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    }
    outcome.mostHeld = most.load();
    return outcome;
}

std::vector<size_t> upTo(size_t end)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < end; ++i)
        out.push_back(i);
    return out;
}

}  // namespace

// Pieces are written in their order however they finish, and a failure is
// the first in that order: everything before it written, nothing after.
TEST(OrderedOutput, WritesInOrderAndStopsAtTheFirstFailure)
{
    const struct {
        const char* name;
        unsigned threads;
        std::optional<size_t> failMake, failWrite;
        size_t writtenUpTo;
        std::string failure;
    } cases[] = {
        {"all, on many threads", 8, {}, {}, 200, ""},
        {"all, on one", 1, {}, {}, 200, ""},
        {"a piece that cannot be made", 8, 57, {}, 57, "make 57"},
        {"two that cannot: the first counts", 8, 57, 30, 30, "write 30"},
        {"a piece that cannot be written", 8, {}, 120, 120, "write 120"},
        {"the first piece", 8, 0, {}, 0, "make 0"},
        {"the last piece", 8, {}, 199, 199, "write 199"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(200, c.threads, 16, c.failMake, c.failWrite);
        EXPECT_EQ(outcome.written, upTo(c.writtenUpTo));
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_LE(outcome.mostHeld, 16u);
    }
}

TEST(OrderedOutput, NothingToWrite)
{
    Outcome outcome = run(0, 8, 16, {}, {});
    EXPECT_TRUE(outcome.written.empty());
    EXPECT_TRUE(outcome.failure.empty());
}
