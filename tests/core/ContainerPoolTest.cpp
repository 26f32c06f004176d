#include "scenegraph/core/ContainerPool.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace osg;

namespace {

// Under AddressSanitizer containers bypass the pool, so the sanitizer sees each.
bool poolInUse() { return containerPool::pools(sizeof(void*)); }

// A group with n placed children, each holding a node of its own.
NodePtr wideScene(int n)
{
    NodeRefPtr root(Node::create());
    root->setCore(Group::create());
    for (int i = 0; i < n; ++i) {
        NodePtr placed = Node::create();
        TransformPtr transform = Transform::create();
        transform->setMatrix(glm::mat4(float(i)));
        placed->setCore(transform);
        NodePtr leaf = Node::create();
        leaf->setCore(Group::create());
        placed->addChild(leaf);
        root->addChild(placed);
    }
    return root.release();
}

}  // namespace

TEST(ContainerPool, HandsOutAlignedDistinctStorageThatKeepsItsContents)
{
    if (!poolInUse())
        GTEST_SKIP() << "containers bypass the pool under AddressSanitizer";
    const std::size_t liveBefore = containerPool::liveObjects();
    struct Piece {
        unsigned char* bytes;
        std::size_t size;
        unsigned char fill;
    };
    std::vector<Piece> pieces;
    std::mt19937 random(7);
    // Enough of each size to fill several blocks, sizes mixed as a scene mixes them.
    for (int i = 0; i < 60000; ++i) {
        std::size_t size = 8 * (1 + random() % 32);
        ASSERT_TRUE(containerPool::pools(size));
        auto* bytes = static_cast<unsigned char*>(containerPool::allocate(size));
        // What a class of this size may need: 16 only when the size is a multiple of it.
        const std::size_t alignment = size % 16 == 0 ? 16 : 8;
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % alignment, 0u) << "size " << size;
        auto fill = static_cast<unsigned char>(i);
        std::memset(bytes, fill, size);
        pieces.push_back({bytes, size, fill});
    }
    EXPECT_EQ(containerPool::liveObjects(), liveBefore + pieces.size());
    // Free every other one, refill the holes, then check nothing overlapped.
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
        containerPool::deallocate(pieces[i].bytes, pieces[i].size);
        pieces[i].bytes = static_cast<unsigned char*>(containerPool::allocate(pieces[i].size));
        std::memset(pieces[i].bytes, pieces[i].fill, pieces[i].size);
    }
    for (const Piece& piece : pieces)
        ASSERT_TRUE(std::all_of(piece.bytes, piece.bytes + piece.size,
                                [&](unsigned char b) { return b == piece.fill; }))
            << "a piece of " << piece.size << " bytes was overwritten";
    std::shuffle(pieces.begin(), pieces.end(), random);
    for (const Piece& piece : pieces)
        containerPool::deallocate(piece.bytes, piece.size);
    EXPECT_EQ(containerPool::liveObjects(), liveBefore);
}

TEST(ContainerPool, AFreedSceneGivesItsBlocksBack)
{
    if (!poolInUse())
        GTEST_SKIP() << "containers bypass the pool under AddressSanitizer";
    const std::size_t liveBefore = containerPool::liveObjects();
    const std::size_t blocksBefore = containerPool::heldBlocks();
    const int n = 100000;
    NodePtr scene = wideScene(n);
    addRefCP(scene);
    // Two nodes, a transform and a group for each child, and the root with its group.
    EXPECT_EQ(containerPool::liveObjects(), liveBefore + 4 * std::size_t(n) + 2);
    EXPECT_GT(containerPool::heldBlocks(), blocksBefore + 20);
    subRefCP(scene);
    EXPECT_EQ(containerPool::liveObjects(), liveBefore);
    // At most one empty block is kept for each size the scene used.
    EXPECT_LE(containerPool::heldBlocks(), blocksBefore + 3);
}

TEST(ContainerPool, ScenesMadeAndFreedOnDifferentThreadsBalance)
{
    if (!poolInUse())
        GTEST_SKIP() << "containers bypass the pool under AddressSanitizer";
    const std::size_t liveBefore = containerPool::liveObjects();
    constexpr int threads = 6;
    std::vector<NodePtr> made(threads);
    std::vector<std::thread> workers;
    // Each thread makes a scene and frees the one its neighbour made, while
    // the neighbour may still be making its own.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&made, t] {
            for (int round = 0; round < 3; ++round) {
                NodePtr own = wideScene(5000);
                addRefCP(own);
                for (UInt32 i = 0; i < own->getNChildren(); ++i)
                    ASSERT_EQ(TransformPtr::dcast(own->getChild(i)->getCore())->getMatrix()[0][0], float(i));
                subRefCP(own);
            }
            made[std::size_t(t)] = wideScene(5000);
            addRefCP(made[std::size_t(t)]);
        });
    for (auto& worker : workers)
        worker.join();
    workers.clear();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&made, t] { subRefCP(made[std::size_t((t + 1) % threads)]); });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(containerPool::liveObjects(), liveBefore);
}
