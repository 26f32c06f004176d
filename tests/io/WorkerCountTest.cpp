#include "AffinityLimit.h"

#include "scenegraph/core/Parallel.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using testsupport::AffinityLimit;

int allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

// As taskset or a container would limit the process, not the machine's size.
// The count is asked for once; a program that changes its affinity asks
// again, and a child forked under a narrower affinity finds its own.
TEST(WorkerCount, FollowsTheCpusTheProcessMayRunOn)
{
    int available = allowedCpus();
    ASSERT_GT(available, 0);
    EXPECT_EQ(osg::refreshWorkerCount(), unsigned(available));
    EXPECT_EQ(osg::workerCount(), unsigned(available));
    std::vector<int> limits = {1};
    if (available >= 2)
        limits.push_back(2);
    if (available >= 4)
        limits.push_back(available - 1);
    for (int n : limits) {
        AffinityLimit limit(n);
        ASSERT_TRUE(limit.ok()) << n;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(osg::workerCount() == unsigned(n) ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child forked on " << n << " cores";
        EXPECT_EQ(osg::refreshWorkerCount(), unsigned(n));
        EXPECT_EQ(osg::workerCount(), unsigned(n));
    }
    EXPECT_EQ(osg::refreshWorkerCount(), unsigned(available));
    EXPECT_EQ(osg::workerCount(), unsigned(available));
}
