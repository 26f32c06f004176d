#include "scenegraph/io/mesh/Welder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace osg;

namespace {

// Corners drawn from a pool of distinct positions, so that most repeat;
// some pool entries are -0 twins of others, which must weld with them.
struct Corners {
    std::vector<glm::vec3> positions;
    std::vector<UInt32> tags;
};

Corners randomCorners(size_t count, size_t pool, UInt32 tagKinds, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<glm::vec3> distinct(pool);
    for (size_t i = 0; i < pool; ++i) {
        distinct[i] = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
        if (i % 7 == 0)
            distinct[i].y = 0.0f;
        if (i % 7 == 1 && i > 0)
            distinct[i] = glm::vec3(distinct[i - 1].x, -0.0f, distinct[i - 1].z);
    }
    Corners out;
    std::uniform_int_distribution<size_t> pick(0, pool - 1);
    std::uniform_int_distribution<UInt32> tag(0, tagKinds - 1);
    for (size_t i = 0; i < count; ++i) {
        out.positions.push_back(distinct[pick(random)]);
        out.tags.push_back(tag(random));
    }
    return out;
}

// The plainest weld there is: an ordered map, numbering keys by first use.
WeldedPositions referenceWeld(const Corners& corners, bool tagged)
{
    std::map<std::tuple<float, float, float, UInt32>, UInt32> seen;
    WeldedPositions out;
    for (size_t i = 0; i < corners.positions.size(); ++i) {
        glm::vec3 p = corners.positions[i];
        // -0 and 0 compare equal as floats, so the map holds them as one key.
        UInt32 tag = tagged ? corners.tags[i] : 0;
        auto [at, added] = seen.try_emplace({p.x, p.y, p.z, tag}, static_cast<UInt32>(out.positions.size()));
        if (added) {
            out.positions.push_back(p + glm::vec3(0.0f));
            if (tagged)
                out.tags.push_back(tag);
        }
        out.indices.push_back(at->second);
    }
    return out;
}

struct WeldCase {
    std::string name;
    size_t corners;
    size_t pool;  // distinct positions the corners are drawn from
    bool tagged;
    unsigned threads;
};

// A failing row is named, not dumped byte by byte.
void PrintTo(const WeldCase& c, std::ostream* out) { *out << c.name; }

class WeldAgainstReference : public ::testing::TestWithParam<WeldCase> {};

TEST_P(WeldAgainstReference, GivesTheSameVerticesInTheSameOrder)
{
    const WeldCase& c = GetParam();
    Corners corners = randomCorners(c.corners, c.pool, 3, static_cast<unsigned>(c.corners + c.pool));
    size_t releasedTo = 0;
    bool inOrder = true;
    WeldedPositions welded = weldPositions(corners.positions.size(), c.tagged, [&](size_t i, glm::vec3& p, UInt32& tag) {
        p = corners.positions[i];
        tag = corners.tags[i];
    }, [&](size_t end) {
        inOrder = inOrder && end > releasedTo;
        releasedTo = end;
    }, c.threads);
    WeldedPositions expected = referenceWeld(corners, c.tagged);

    EXPECT_EQ(welded.firstRefused, std::numeric_limits<size_t>::max());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(releasedTo, c.corners);
    ASSERT_EQ(welded.positions.size(), expected.positions.size());
    for (size_t k = 0; k < expected.positions.size(); ++k) {
        // Bit for bit: no -0 may survive beside its +0.
        ASSERT_EQ(std::bit_cast<glm::uvec3>(welded.positions[k]), std::bit_cast<glm::uvec3>(expected.positions[k]))
            << "vertex " << k;
    }
    EXPECT_EQ(welded.tags, expected.tags);
    EXPECT_EQ(welded.indices, expected.indices);
}

INSTANTIATE_TEST_SUITE_P(
    RandomCorners, WeldAgainstReference,
    ::testing::Values(WeldCase{"Small", 3000, 500, false, 4}, WeldCase{"SmallTagged", 3000, 500, true, 4},
                      WeldCase{"LargeFewDistinct", 400000, 2000, false, 8},
                      WeldCase{"LargeManyDistinct", 300000, 100000, false, 8},
                      // More corners than one window holds.
                      WeldCase{"LargeTaggedSeveralWindows", 1000000, 150000, true, 15},
                      WeldCase{"LargeOneThread", 200000, 50000, true, 1},
                      WeldCase{"LargeMostlyDistinct", 150000, 1000000, false, 6}),
    [](const ::testing::TestParamInfo<WeldCase>& info) { return info.param.name; });

struct RefusedCase {
    std::string name;
    size_t corners;
    std::vector<size_t> bad;       // corners that are not finite
    std::vector<size_t> declined{};  // corners the caller refuses
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class WeldRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WeldRefusal, TellsTheFirstCornerNotFiniteOrDeclined)
{
    const RefusedCase& c = GetParam();
    Corners corners = randomCorners(c.corners, c.corners / 5 + 1, 1, 7);
    for (size_t i : c.bad)
        corners.positions[i].y = (i % 2) ? NAN : INFINITY;
    WeldedPositions welded;
    if (c.declined.empty()) {
        welded = weldPositions(corners.positions.size(), false, [&](size_t i, glm::vec3& p, UInt32&) {
            p = corners.positions[i];
        }, [](size_t) {}, 8);
    } else {
        welded = weldPositions(corners.positions.size(), false, [&](size_t i, glm::vec3& p, UInt32&) {
            p = corners.positions[i];
            return std::find(c.declined.begin(), c.declined.end(), i) == c.declined.end();
        }, [](size_t) {}, 8);
    }
    std::vector<size_t> refused = c.bad;
    refused.insert(refused.end(), c.declined.begin(), c.declined.end());
    EXPECT_EQ(welded.firstRefused, *std::min_element(refused.begin(), refused.end()));
    EXPECT_TRUE(welded.indices.empty());
}

INSTANTIATE_TEST_SUITE_P(
    NonFinite, WeldRefusal,
    ::testing::Values(RefusedCase{"SmallFirstCorner", 1000, {0}}, RefusedCase{"SmallLastCorner", 1000, {999}},
                      RefusedCase{"LargeInLaterWindow", 2000000, {1900000, 1500000}},
                      RefusedCase{"LargeSeveralInOneWindow", 500000, {400000, 70000, 69999}},
                      RefusedCase{"DeclinedBeforeNonFinite", 1000, {700}, {300}},
                      RefusedCase{"NonFiniteBeforeDeclined", 1000, {300}, {700}},
                      RefusedCase{"LargeDeclinedOnly", 2000000, {}, {1999999, 1200000}},
                      RefusedCase{"LargeDeclinedAndNonFiniteInOneWindow", 500000, {90001}, {90000, 450000}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(IndexTripleWelder, NumbersTriplesByFirstUse)
{
    KeyWelder<IndexTriple> welder;
    std::vector<IndexTriple> triples = {{0, 1, 2}, {0, 1, 3}, {0, 1, 2}, {5, 0, 0}, {0, 1, 3}};
    std::vector<UInt32> ids;
    for (const IndexTriple& t : triples)
        ids.push_back(welder.add(t));
    EXPECT_EQ(ids, (std::vector<UInt32>{0, 1, 0, 2, 1}));
    EXPECT_EQ(welder.find({5, 0, 0}), 2u);
    EXPECT_EQ(welder.find({5, 0, 1}), KeyWelder<IndexTriple>::absent);
    welder.clear();
    EXPECT_EQ(welder.add({5, 0, 0}), 0u);
}

}  // namespace
