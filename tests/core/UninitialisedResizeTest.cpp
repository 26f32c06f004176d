#include "CaseName.h"

#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Types.h"
#include "scenegraph/core/UninitialisedResize.h"

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace {

struct ResizeCase {
    const char* name;
    size_t held;      // elements the vector holds before
    size_t reserved;  // its room before (at least held)
    size_t wanted;
    bool large;       // through resizeLargeUninitialised
};

void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.name; }

class UninitialisedResize : public ::testing::TestWithParam<ResizeCase> {};

// The vector ends up as long as asked, keeps what it held (and, shrunk, only
// that), and what threads write into the new elements reads back as written:
// both of the geometry's kinds of element, as its arrays use them.
TEST_P(UninitialisedResize, GrowsToWhatItsCallerFills)
{
    const ResizeCase& c = GetParam();
    std::vector<osg::UInt32> indices;
    std::vector<glm::vec3> positions;
    indices.reserve(c.reserved);
    positions.reserve(c.reserved);
    for (size_t i = 0; i < c.held; ++i) {
        indices.push_back(osg::UInt32(i * 7 + 1));
        positions.emplace_back(float(i), -float(i), 0.5f);
    }
    if (c.large) {
        osg::resizeLargeUninitialised(indices, c.wanted);
        osg::resizeLargeUninitialised(positions, c.wanted);
    } else {
        osg::resizeUninitialised(indices, c.wanted);
        osg::resizeUninitialised(positions, c.wanted);
    }
    ASSERT_EQ(indices.size(), c.wanted);
    ASSERT_EQ(positions.size(), c.wanted);
    const size_t kept = std::min(c.held, c.wanted);
    const size_t pieces = 16;
    osg::parallelFor(pieces, osg::workerCount(), [&](size_t piece) {
        for (size_t i = std::max(kept, c.wanted * piece / pieces); i < c.wanted * (piece + 1) / pieces; ++i) {
            indices[i] = osg::UInt32(i * 3);
            positions[i] = glm::vec3(float(i), 2.0f, float(i % 5));
        }
    });
    for (size_t i = 0; i < c.wanted; ++i) {
        const bool old = i < kept;
        ASSERT_EQ(indices[i], old ? osg::UInt32(i * 7 + 1) : osg::UInt32(i * 3)) << i;
        ASSERT_EQ(positions[i], old ? glm::vec3(float(i), -float(i), 0.5f) : glm::vec3(float(i), 2.0f, float(i % 5)))
            << i;
    }
    // It stays an ordinary vector: it grows and copies as one.
    indices.push_back(99);
    EXPECT_EQ(indices.back(), 99u);
    std::vector<osg::UInt32> copy = indices;
    EXPECT_EQ(copy, indices);
}

INSTANTIATE_TEST_SUITE_P(Cases, UninitialisedResize,
                         ::testing::Values(ResizeCase{"empty to a few", 0, 0, 5, false},
                                           ResizeCase{"keeps what it held when it moves", 3, 3, 1000, false},
                                           ResizeCase{"within its room", 10, 100, 50, false},
                                           ResizeCase{"shrinks to what it held", 100, 100, 10, false},
                                           ResizeCase{"same size", 8, 8, 8, false},
                                           ResizeCase{"to nothing", 8, 8, 0, false},
                                           ResizeCase{"large from empty, on huge pages", 0, 0, 3u << 20, true},
                                           ResizeCase{"large keeps what it held", 1000, 1000, 3u << 20, true}),
                         [](const auto& info) { return testsupport::caseName(info.param.name); });

}  // namespace
