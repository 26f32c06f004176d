/*
 * Holds the mesh welders to plainer or separate ones that must give the same answer. Corners come
 * from seeded random numbers or from functions of their index and are handed over through
 * callbacks; the result is compared with that of an ordered map or of the hash weld. Vertices are
 * numbered by first use, so their order is checked along with their values, whatever the thread
 * count. A corner that is not finite, or that the callback declines, must be reported by the
 * smallest such index. Where the release callback is watched, its end has to keep rising.
 */
#include "scenegraph/io/mesh/Welder.h"

#include "scenegraph/io/mesh/HashWeld.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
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
    // Runs parallel to tags: entry i of both describes corner i.
    std::vector<glm::vec3> positions;
    std::vector<UInt32> tags;
};

// Both pool and tagKinds must be at least 1, because the bounds pool - 1 and tagKinds - 1 are
// unsigned and would wrap. The seed fixes the sequence, so a failing row can be run again with the
// same corners.
Corners randomCorners(size_t count, size_t pool, UInt32 tagKinds, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<glm::vec3> distinct(pool);
    for (size_t i = 0; i < pool; ++i) {
        distinct[i] = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
        // Entries pair up every seven: entry 7 gets y = +0, and entry 8 copies its x and z with y
        // = -0. The two compare equal but differ in one bit, so a weld going by raw bits would
        // make two vertices of them.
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
    // Holds for finite corners only: a NaN compares false with everything and would break the
    // map's ordering.
    std::map<std::tuple<float, float, float, UInt32>, UInt32> seen;
    WeldedPositions out;
    for (size_t i = 0; i < corners.positions.size(); ++i) {
        glm::vec3 p = corners.positions[i];
        // -0 and 0 compare equal as floats, so the map holds them as one key.
        UInt32 tag = tagged ? corners.tags[i] : 0;
        // The number offered is the count of vertices so far. It is stored only for a new key;
        // otherwise at points to the earlier entry, so keys A, B, A give indices 0, 1, 0.
        auto [at, added] = seen.try_emplace({p.x, p.y, p.z, tag}, static_cast<UInt32>(out.positions.size()));
        if (added) {
            // Adding +0 turns -0 into +0 and changes no other value. Without it the vertex would
            // keep the sign of whichever twin came first.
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
        // This callback writes plain locals, so the test relies on release calls coming one at a
        // time. An end that repeats or falls back clears inOrder for good.
        inOrder = inOrder && end > releasedTo;
        releasedTo = end;
    }, c.threads);
    WeldedPositions expected = referenceWeld(corners, c.tagged);

    // The largest size_t means that no corner was refused.
    EXPECT_EQ(welded.firstRefused, std::numeric_limits<size_t>::max());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(releasedTo, c.corners);
    ASSERT_EQ(welded.positions.size(), expected.positions.size());
    for (size_t k = 0; k < expected.positions.size(); ++k) {
        // Bit for bit: no -0 may survive beside its +0.
        ASSERT_EQ(std::bit_cast<glm::uvec3>(welded.positions[k]), std::bit_cast<glm::uvec3>(expected.positions[k]))
            << "vertex " << k;
    }
    // In untagged rows expected.tags is empty, so the weld must return no tags although the
    // callback filled one in.
    EXPECT_EQ(welded.tags, expected.tags);
    EXPECT_EQ(welded.indices, expected.indices);
}

// Corners divided by pool tells how often a position returns: about 200 times in LargeFewDistinct,
// while LargeMostlyDistinct draws 150000 corners from a pool of a million.
INSTANTIATE_TEST_SUITE_P(
    RandomCorners, WeldAgainstReference,
    ::testing::Values(WeldCase{"Small", 3000, 500, false, 4}, WeldCase{"SmallTagged", 3000, 500, true, 4},
                      WeldCase{"LargeFewDistinct", 400000, 2000, false, 8},
                      WeldCase{"LargeManyDistinct", 300000, 100000, false, 8},
                      // More corners than one window holds.
                      WeldCase{"LargeTaggedSeveralWindows", 1000000, 150000, true, 15},
                      WeldCase{"LargeOneThread", 200000, 50000, true, 1},
                      WeldCase{"LargeUntaggedOneThread", 200000, 50000, false, 1},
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
    // Odd corners get a NaN and even ones an infinity, so the rows meet both: 69999 is a NaN just
    // before the infinity at 70000.
    for (size_t i : c.bad)
        corners.positions[i].y = (i % 2) ? NAN : INFINITY;
    WeldedPositions welded;
    // The corner callback may return nothing or a bool, where false declines the corner. Rows that
    // decline nothing use the first form, so both are exercised.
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
    // The smallest index wins whatever the reason: 90001 not finite with 90000 and 450000 declined
    // must give 90000. A row needs at least one entry in its two lists, or there is no minimum to
    // read.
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

// Meshes made to meet the partitioned weld's edges, each welded by it and
// by the hash weld it replaced, which must agree corner for corner.
struct MeshCase {
    std::string name;
    size_t corners;
    // Must depend on the index alone, because both welds call it and have to see the same corners.
    // It may leave the tag unset, as the caller starts it at 0.
    std::function<void(size_t, glm::vec3&, UInt32&)> corner;
    bool tagged;
    unsigned threads;
};

void PrintTo(const MeshCase& c, std::ostream* out) { *out << c.name; }

// Integer noise that repeats nothing a test could line up with.
UInt32 mix(UInt64 x)
{
    // The shifts and the odd multiplier can each be undone, so different inputs stay different
    // until the cut to 32 bits.
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<UInt32>(x);
}

// The corners of a grid of quads (two triangles each), taken in a
// scattered order as a scanner's file lists them.
void gridCorner(size_t i, glm::vec3& p, UInt32& tag, size_t side, bool scattered)
{
    // Six corners make a quad. Scattering reaches each quad once as long as the prime 7919 does
    // not divide side * side; with side 300, quads 0 and 1 become 13 and 7932.
    size_t quads = side * side, q = i / 6;
    if (scattered)
        q = (q * 7919 + 13) % quads;
    static constexpr int dx[6] = {0, 1, 1, 0, 1, 0}, dy[6] = {0, 0, 1, 0, 1, 1};
    float x = float(q % side + dx[i % 6]), y = float(q / side + dy[i % 6]);
    // Computed from whole grid coordinates, so quads that share a vertex give it the same bits:
    // the 240000 corners of GridInOrder weld to 201 * 201 = 40401 vertices. Where x is 0, z is a
    // zero with the sign of cos(y), so negative zeros occur here too.
    p = glm::vec3(x * 0.125f, y * 0.125f, std::sin(x) * std::cos(y));
    // Runs of 97 quads share a tag; a position where different tags meet becomes one vertex for
    // each.
    tag = (q / 97) % 3;
}

class PartitionedWeldAgainstHashWeld : public ::testing::TestWithParam<MeshCase> {};

template <class Key>
void expectSameWeld(const MeshCase& c)
{
    auto keyAt = [&](size_t i, Key& key) {
        glm::vec3 p;
        UInt32 tag = 0;
        c.corner(i, p, tag);
        if constexpr (std::is_same_v<Key, PositionKey>)
            key = PositionKey::of(p, tag);
        else
            key = PointKey{p + glm::vec3(0.0f)};
        // Returning false refuses the corner, which is how a NaN or an infinity comes to set
        // firstRefused.
        return key.finite();
    };
    size_t releasedTo = 0;
    WeldedKeys<Key> ours = weldKeys<Key>(c.corners, keyAt, [&](size_t end) {
        EXPECT_GT(end, releasedTo);
        releasedTo = end;
    }, c.threads);
    WeldedKeys<Key> reference = hashWeldKeys<Key>(c.corners, keyAt, [](size_t) {}, c.threads);
    ASSERT_EQ(ours.firstRefused, reference.firstRefused);
    // Full release is asked for only when nothing was refused. Keys and indices must agree in
    // either case.
    if (ours.firstRefused == std::numeric_limits<size_t>::max()) {
        EXPECT_EQ(releasedTo, c.corners);
    }
    ASSERT_EQ(ours.keys.size(), reference.keys.size());
    for (size_t k = 0; k < ours.keys.size(); ++k) {
        // Compares bits, since float equality would let -0 pass for +0. The key's own equality is
        // checked as well, because the position alone says nothing of the tag.
        ASSERT_EQ(std::bit_cast<glm::uvec3>(ours.keys[k].position), std::bit_cast<glm::uvec3>(reference.keys[k].position))
            << "vertex " << k;
        ASSERT_TRUE(ours.keys[k] == reference.keys[k]) << "vertex " << k;
    }
    EXPECT_EQ(ours.indices, reference.indices);
}

TEST_P(PartitionedWeldAgainstHashWeld, GivesTheSameMesh)
{
    const MeshCase& c = GetParam();
    if (c.tagged)
        expectSameWeld<PositionKey>(c);
    else
        expectSameWeld<PointKey>(c);
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, PartitionedWeldAgainstHashWeld,
    ::testing::Values(
        MeshCase{"GridInOrder", 6 * 200 * 200, [](size_t i, glm::vec3& p, UInt32& t) { gridCorner(i, p, t, 200, false); },
                 false, 8},
        MeshCase{"GridScattered", 6 * 300 * 300,
                 [](size_t i, glm::vec3& p, UInt32& t) { gridCorner(i, p, t, 300, true); }, false, 15},
        MeshCase{"GridScatteredOneThread", 6 * 120 * 120,
                 [](size_t i, glm::vec3& p, UInt32& t) { gridCorner(i, p, t, 120, true); }, false, 1},
        // Facet colours keep corners of one position apart.
        MeshCase{"ColouredGrid", 6 * 250 * 250, [](size_t i, glm::vec3& p, UInt32& t) { gridCorner(i, p, t, 250, true); },
                 true, 7},
        // Every corner one point: one vertex, one partition holding all.
        MeshCase{"OnePoint", 300000, [](size_t, glm::vec3& p, UInt32&) { p = glm::vec3(1.5f, -2.0f, 0.0f); }, false, 8},
        // One point whose zeros come with either sign: still one vertex.
        MeshCase{"SignedZeros", 200000,
                 [](size_t i, glm::vec3& p, UInt32&) {
                     p = glm::vec3((i & 1) ? -0.0f : 0.0f, (i & 2) ? -0.0f : 0.0f, (i % 5 < 2) ? -0.0f : 0.0f);
                 },
                 false, 8},
        MeshCase{"SignedZerosTagged", 200000,
                 [](size_t i, glm::vec3& p, UInt32& t) {
                     // Three values of y and two tags leave six vertices, whatever the signs of
                     // the zeros.
                     p = glm::vec3((i & 1) ? -0.0f : 0.0f, float(i % 3), (i & 4) ? -0.0f : 0.0f);
                     t = (i / 4) % 2;
                 },
                 true, 8},
        // Nothing repeats: as many vertices as corners.
        MeshCase{"AllDistinct", 400000,
                 [](size_t i, glm::vec3& p, UInt32&) { p = glm::vec3(float(i), float(i % 977), 0.5f); }, false, 8},
        // Degenerate facets: corners repeated within a triangle.
        MeshCase{"DegenerateFacets", 3 * 100000,
                 [](size_t i, glm::vec3& p, UInt32&) {
                     size_t facet = i / 3;
                     // Every third facet puts all its corners on one point: facet 3 uses corner 0
                     // three times, facet 4 uses 0, 1 and 2. Four facets in a row share x and
                     // differ in z.
                     size_t corner = facet % 3 == 0 ? 0 : i % 3;
                     p = glm::vec3(float(mix(facet / 4) % 1000), float(corner), float(facet % 7));
                 },
                 false, 8},
        // Only a tag tells these corners apart.
        MeshCase{"SamePositionsManyTags", 250000,
                 [](size_t i, glm::vec3& p, UInt32& t) {
                     p = glm::vec3(float(i % 10), 0.0f, 1.0f);
                     // Ten positions with up to 5000 tags each can give 50000 vertices, so a weld
                     // that leaves out the tag ends with ten.
                     t = mix(i) % 5000;
                 },
                 true, 8},
        // Bit patterns near each other and far apart, repeats far apart.
        MeshCase{"NoisyBits", 500000,
                 [](size_t i, glm::vec3& p, UInt32&) {
                     // Corner i returns at i + 70001. The low 23 bits of r fill the fraction of a
                     // float in [1, 2), and z is one of the 256 smallest positive floats, which
                     // must not be taken for zero.
                     UInt32 r = mix(i % 70001);
                     p = glm::vec3(std::bit_cast<float>(0x3F800000u | (r & 0x7FFFFF)), float(r >> 28),
                                   std::bit_cast<float>(0x00000001u + (r & 0xFF)));
                 },
                 false, 15},
        // A corner that is not a finite number stops both at the same corner.
        MeshCase{"NotANumberLate", 400000,
                 [](size_t i, glm::vec3& p, UInt32& t) {
                     gridCorner(i, p, t, 300, true);
                     // Two bad corners, of which the earlier, 333333, has to be the one reported.
                     if (i == 333333 || i == 390000)
                         p.z = NAN;
                 },
                 false, 8},
        MeshCase{"InfinityFirstWindow", 300000,
                 [](size_t i, glm::vec3& p, UInt32& t) {
                     gridCorner(i, p, t, 300, true);
                     // The one refusal in this table that goes through PositionKey, as the row is
                     // tagged.
                     if (i == 70000)
                         p.x = -INFINITY;
                 },
                 true, 8},
        // Just over the size below which one table welds alone.
        MeshCase{"SmallestPartitioned", 65536,
                 [](size_t i, glm::vec3& p, UInt32& t) { gridCorner(i, p, t, 110, true); }, false, 3}),
    [](const ::testing::TestParamInfo<MeshCase>& info) { return info.param.name; });

TEST(IndexTripleWelder, NumbersTriplesByFirstUse)
{
    KeyWelder<IndexTriple> welder;
    std::vector<IndexTriple> triples = {{0, 1, 2}, {0, 1, 3}, {0, 1, 2}, {5, 0, 0}, {0, 1, 3}};
    std::vector<UInt32> ids;
    for (const IndexTriple& t : triples)
        ids.push_back(welder.add(t));
    EXPECT_EQ(ids, (std::vector<UInt32>{0, 1, 0, 2, 1}));
    EXPECT_EQ(welder.find({5, 0, 0}), 2u);
    // Differs from a known triple in its last number only, so all three must take part in the
    // lookup.
    EXPECT_EQ(welder.find({5, 0, 1}), KeyWelder<IndexTriple>::absent);
    // Clearing forgets the triples and restarts the numbering: {5, 0, 0} had number 2 and now gets
    // 0.
    welder.clear();
    EXPECT_EQ(welder.add({5, 0, 0}), 0u);
}

}  // namespace
