/*
 * Checks the helpers that turn strips, fans and polylines into plain lists of triangles and
 * segments, number for number against lists written by hand. Strips and polylines run as tables:
 * each row reaches a shared test body through GetParam(), and its name becomes part of the test's
 * name. The order of the numbers counts as much as the numbers, since it carries a triangle's
 * winding.
 */
#include "scenegraph/io/mesh/PrimitiveAssembly.h"

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace osg;

namespace {

constexpr UInt32 restart = 0xFFFFFFFF;  // in a case's corners: the strip begins again

struct StripCase {
    std::string name;
    std::vector<UInt32> corners;
    bool dropDegenerate;
    std::vector<UInt32> triangles;
};

void PrintTo(const StripCase& c, std::ostream* out) { *out << c.name; }

class StripTriangles : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTriangles, KeepTheStripsWindingAndTellEachTriangle)
{
    const StripCase& c = GetParam();
    TriangleStrip strip(c.dropDegenerate);
    std::vector<UInt32> out;
    // Counts the corners for which add() reported a triangle. JoinDropped feeds nine corners and
    // must hear true three times, so a dropped triangle may not be announced.
    size_t told = 0;
    for (UInt32 corner : c.corners) {
        if (corner == restart)
            strip.restart();
        else
            told += strip.add(corner, out) ? 1 : 0;
    }
    EXPECT_EQ(out, c.triangles);
    EXPECT_EQ(told * 3, out.size());
}

// Odd triangles, counting from 0, have their first two corners swapped. In JoinDropped the triples
// 2 3 3, 3 3 4, 3 4 4 and 4 4 5 yield nothing but still count, so 4 5 6 is triangle 6, which is
// even and keeps its order.
INSTANTIATE_TEST_SUITE_P(
    Strips, StripTriangles,
    ::testing::Values(
        StripCase{"TooShort", {4, 5}, false, {}},
        StripCase{"OneTriangle", {4, 5, 6}, false, {4, 5, 6}},
        // The second triangle turns the other way: 6 5 7, not 5 6 7.
        StripCase{"FourCornersAlternate", {4, 5, 6, 7}, false, {4, 5, 6, 6, 5, 7}},
        StripCase{"FiveCorners", {0, 1, 2, 3, 4}, false, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        StripCase{"DegenerateKept", {0, 1, 1, 2}, false, {0, 1, 1, 1, 1, 2}},
        // Two strips joined by repeating 3 and 4: only the real triangles remain,
        // and the second strip still alternates from where the join left it.
        StripCase{"JoinDropped", {0, 1, 2, 3, 3, 4, 4, 5, 6}, true, {0, 1, 2, 2, 1, 3, 4, 5, 6}},
        StripCase{"RestartBeginsAnew", {0, 1, 2, 3, restart, 7, 8, 9}, true, {0, 1, 2, 2, 1, 3, 7, 8, 9}},
        StripCase{"RestartBeforeTwoCorners", {0, 1, restart, 2, restart, 3, 4, 5}, true, {3, 4, 5}}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return info.param.name; });

TEST(StripWithoutRestarts, MatchesTheStripAssembledCornerByCorner)
{
    std::vector<UInt32> corners = {9, 3, 7, 1, 8, 2};
    std::vector<UInt32> whole, oneByOne;
    appendTriangleStrip(corners, whole);
    TriangleStrip strip;
    for (UInt32 c : corners)
        strip.add(c, oneByOne);
    EXPECT_EQ(whole, oneByOne);
    // The written list catches both ways being wrong alike. Its second triangle is 3 7 1 with the
    // first two corners swapped.
    EXPECT_EQ(whole, (std::vector<UInt32>{9, 3, 7, 7, 3, 1, 7, 1, 8, 8, 1, 2}));
}

TEST(Fan, TurnsAboutTheFirstCornerForNumbersAndPositions)
{
    std::vector<UInt32> numbers;
    appendFan<UInt32>(std::vector<UInt32>{5, 6, 7, 8}, numbers);
    EXPECT_EQ(numbers, (std::vector<UInt32>{5, 6, 7, 5, 7, 8}));

    std::vector<UInt32> counted;
    appendFanOfCount(5, counted);
    EXPECT_EQ(counted, (std::vector<UInt32>{0, 1, 2, 0, 2, 3, 0, 3, 4}));
    // Emptied so that the nine numbers of the larger fan cannot be taken for output of two
    // corners.
    counted.clear();
    appendFanOfCount(2, counted);
    EXPECT_TRUE(counted.empty());

    std::vector<glm::vec3> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, triangles;
    appendFan<glm::vec3>(square, triangles);
    EXPECT_EQ(triangles, (std::vector<glm::vec3>{square[0], square[1], square[2], square[0], square[2], square[3]}));
}

struct LineCase {
    std::string name;
    std::vector<UInt32> corners;
    bool loop;
    std::vector<UInt32> segments;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineStripSegments : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineStripSegments, JoinNeighboursAndCloseLoops)
{
    const LineCase& c = GetParam();
    std::vector<UInt32> out = {42, 43};  // what was there before stays
    appendLineStrip(c.corners, c.loop, out);
    std::vector<UInt32> expected = {42, 43};
    expected.insert(expected.end(), c.segments.begin(), c.segments.end());
    EXPECT_EQ(out, expected);
}

// Only three corners or more get a closing segment: 3 4 5 gains 5 3, while closing 3 4 would
// repeat its one segment backwards.
INSTANTIATE_TEST_SUITE_P(
    Polylines, LineStripSegments,
    ::testing::Values(LineCase{"OneCorner", {3}, true, {}}, LineCase{"TwoCornersLoopNotDoubled", {3, 4}, true, {3, 4}},
                      LineCase{"Strip", {3, 4, 5}, false, {3, 4, 4, 5}},
                      LineCase{"Loop", {3, 4, 5}, true, {3, 4, 4, 5, 5, 3}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

}  // namespace
