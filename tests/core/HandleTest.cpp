/*
 * Checks the handles to scene objects: a default one is null, copies share the object without
 * counting, member access reaches the current aspect's storage, and dcast gives null for the wrong
 * type.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"

#include <gtest/gtest.h>

using namespace osg;

TEST(Handle, DefaultIsNullWithInvalidParentPosition)
{
    NodePtr node;
    EXPECT_TRUE(node == NullFC);
    EXPECT_TRUE(node.isNull());
    EXPECT_EQ(node.getParentFieldPos(), InvalidParentEPos);
    EXPECT_EQ(node.getBaseCPtr(), nullptr);
}

TEST(Handle, CopyingAddsNoReferenceAndComparesStorageOnly)
{
    NodeRefPtr held(Node::create());
    NodePtr copy = held;
    NodePtr another = copy;
    // Only held counts; the two plain handles add nothing.
    EXPECT_EQ(held->getRefCount(), 1);
    EXPECT_TRUE(copy == held.get());
    EXPECT_FALSE(copy == NullFC);
    EXPECT_EQ(another.operator->(), held.get().getCPtr());
}

TEST(Handle, MemberAccessGoesThroughStoragePlusAspectOffset)
{
    NodeRefPtr held(Node::create());
    NodePtr node = held;
    // Aspect n starts n container sizes after the base, so aspect 0 is the base itself.
    auto* expected = reinterpret_cast<FieldContainer*>(
        node.getBaseCPtr() + node.getContainerSize() * getAspect());
    EXPECT_EQ(static_cast<FieldContainer*>(node.getCPtr()), expected);
}

TEST(Handle, DowncastChecksTheContainerType)
{
    NodeRefPtr node(Node::create());
    node->setCore(GroupBase::create());
    NodeCorePtr core = node->getCore();
    EXPECT_FALSE(GroupPtr::dcast(core).isNull());
    EXPECT_TRUE(GeometryPtr::dcast(core).isNull());
    // A null handle casts to null rather than failing.
    EXPECT_TRUE(GroupPtr::dcast(NullFC).isNull());
}
