// The marks of used vertices against a byte per vertex marked one index at
// a time: small lists on one thread, long shuffled ones in copies on every
// core, counts on and off a word's edge, indices past the end.
#include "scenegraph/core/UsedVertexMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace osg;

namespace {

struct MaskCase {
    const char* name;
    size_t vertices;
    size_t rounds;       // each used vertex appears this many times
    size_t unusedEvery;  // every n-th vertex is left out (0: none)
    bool pastTheEnd;     // indices at and past the vertex count mixed in
};
void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }

class UsedVertexMaskCases : public ::testing::TestWithParam<MaskCase> {};

TEST_P(UsedVertexMaskCases, MarksExactlyTheVerticesTheIndicesReferTo)
{
    const MaskCase& c = GetParam();
    std::mt19937 random(11);
    std::vector<UInt32> indices;
    for (size_t round = 0; round < c.rounds; ++round)
        for (size_t v = 0; v < c.vertices; ++v)
            if (c.unusedEvery == 0 || v % c.unusedEvery != c.unusedEvery - 1)
                indices.push_back(static_cast<UInt32>(v));
    if (c.pastTheEnd)
        for (UInt32 extra : {UInt32(c.vertices), UInt32(c.vertices + 64), UInt32(0xFFFFFFFFu)})
            indices.push_back(extra);
    std::shuffle(indices.begin(), indices.end(), random);

    std::vector<UInt8> expected(c.vertices, 0);
    for (UInt32 index : indices)
        if (index < c.vertices)
            expected[index] = 1;
    const bool expectAll = std::all_of(expected.begin(), expected.end(), [](UInt8 e) { return e != 0; });

    UsedVertexMask mask(indices, c.vertices);
    EXPECT_EQ(mask.allUsed(), expectAll);
    size_t wrong = 0, firstWrong = c.vertices;
    for (size_t v = 0; v < c.vertices; ++v)
        if (mask.isUsed(v) != (expected[v] != 0)) {
            ++wrong;
            firstWrong = std::min(firstWrong, v);
        }
    EXPECT_EQ(wrong, 0u) << "first wrong vertex: " << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, UsedVertexMaskCases,
    ::testing::Values(MaskCase{"noVertices", 0, 1, 0, true}, MaskCase{"oneVertex", 1, 3, 0, false},
                      MaskCase{"oneWordAllUsed", 64, 2, 0, false}, MaskCase{"offTheWordEdgeAllUsed", 65, 1, 0, true},
                      MaskCase{"offTheWordEdgeLastUnused", 127, 1, 127, false},
                      MaskCase{"smallWithGaps", 1000, 3, 7, true},
                      MaskCase{"longAllUsedOnEveryCore", 1500001, 3, 0, true},
                      MaskCase{"longWithGapsOnEveryCore", 1000003, 3, 101, false},
                      MaskCase{"longLastVertexUnused", 900000, 4, 900000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Triangles and lines of one vertex set: the threads' shares run across the
// end of the first list into the second.
TEST(UsedVertexMask, SeveralListsMarkWhatAnyOfThemUses)
{
    const size_t vertices = 1u << 20;
    std::vector<UInt32> evens, odds;
    for (UInt32 v = 0; v < vertices; v += 2)
        evens.insert(evens.end(), {v, v, v});
    for (UInt32 v = 1; v + 2 < vertices; v += 2)  // the last vertex is left out
        odds.insert(odds.end(), {v, v});
    UsedVertexMask both({evens, odds}, vertices);
    EXPECT_FALSE(both.allUsed());
    size_t used = 0;
    for (size_t v = 0; v < vertices; ++v)
        used += both.isUsed(v);
    EXPECT_EQ(used, vertices - 1);
    EXPECT_FALSE(both.isUsed(vertices - 1));
    odds.push_back(UInt32(vertices - 1));
    EXPECT_TRUE(UsedVertexMask({evens, odds}, vertices).allUsed());
    EXPECT_FALSE(UsedVertexMask({evens, {}}, vertices).allUsed());
}

TEST(UsedVertexMask, NoIndicesUseNoVertex)
{
    UsedVertexMask mask({}, 5);
    EXPECT_FALSE(mask.allUsed());
    for (size_t v = 0; v < 5; ++v)
        EXPECT_FALSE(mask.isUsed(v));
}

}  // namespace
