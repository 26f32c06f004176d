/*
 * Checks that a warning goes to the log of the innermost scope open on the calling thread, that a
 * log keeps a repeated text once, and that take empties it.
 */
#include "scenegraph/io/Warnings.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Warnings, GatheredInOrderOnceEachAndOnlyInsideAScope)
{
    // No scope is open yet, so this text must not turn up in the log below.
    osg::addWarning("outside any read");
    osg::WarningLog log;
    {
        osg::WarningScope scope(log);
        osg::addWarning("texture \"a.png\" is missing");
        osg::addWarning("normals were generated");
        osg::addWarning("texture \"a.png\" is missing");
        // A worker thread reaches the log through the pointer it is handed.
        osg::WarningLog* shared = osg::currentWarningLog();
        std::thread worker([shared] {
            osg::addWarning("lost: the worker has no scope");
            shared->add("from a worker");
        });
        // Joined before the log is taken, so the worker's entry is certain to be in it.
        worker.join();
    }
    osg::addWarning("after the scope");
    EXPECT_EQ(log.take(), (std::vector<std::string>{"texture \"a.png\" is missing", "normals were generated",
                                                    "from a worker"}));
    EXPECT_TRUE(log.take().empty());
}

TEST(Warnings, NestedScopesRestoreTheOuterLog)
{
    osg::WarningLog outer, inner;
    osg::WarningScope outerScope(outer);
    {
        osg::WarningScope innerScope(inner);
        osg::addWarning("inner");
    }
    // The inner scope has ended, so the outer log is current again.
    osg::addWarning("outer");
    EXPECT_EQ(inner.take(), std::vector<std::string>{"inner"});
    EXPECT_EQ(outer.take(), std::vector<std::string>{"outer"});
}

}  // namespace
