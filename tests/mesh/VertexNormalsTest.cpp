#include "scenegraph/io/mesh/VertexNormals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace osg;

namespace {

// Normals as a newcomer would write them: one scatter over the triangles.
std::vector<glm::vec3> referenceNormals(const std::vector<glm::vec3>& positions, const std::vector<UInt32>& indices)
{
    std::vector<glm::vec3> sums(positions.size(), glm::vec3(0.0f));
    for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        UInt32 a = indices[i], b = indices[i + 1], c = indices[i + 2];
        if (a >= positions.size() || b >= positions.size() || c >= positions.size())
            continue;
        glm::vec3 n = glm::cross(positions[b] - positions[a], positions[c] - positions[a]);
        if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
            continue;
        sums[a] += n;
        sums[b] += n;
        sums[c] += n;
    }
    for (glm::vec3& s : sums)
        s = glm::length(s) > 0.0f ? s / glm::length(s) : glm::vec3(0, 0, 1);
    return sums;
}

struct NormalsCase {
    std::string name;
    size_t vertices;
    size_t triangles;
    unsigned threads;
    bool hostile;  // indices out of range, repeated corners, a NaN position, a trailing partial triangle
    // Corners near the triangle's place in the list, as in a welded or grid
    // mesh, with one corner in farCorners far away; or anywhere.
    bool local = false;
    size_t farCorners = 0;
    // Local for the first localTriangles only, anywhere after them: a scan
    // welded by first use, whose later triangles come back to old vertices.
    size_t localTriangles = 0;
};

void PrintTo(const NormalsCase& c, std::ostream* out) { *out << c.name; }

class NormalsAgainstReference : public ::testing::TestWithParam<NormalsCase> {};

TEST_P(NormalsAgainstReference, SameToTheBit)
{
    const NormalsCase& c = GetParam();
    std::mt19937 random(static_cast<unsigned>(c.vertices * 31 + c.triangles));
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    std::vector<glm::vec3> positions(c.vertices);
    for (glm::vec3& p : positions)
        p = glm::vec3(coordinate(random), coordinate(random), coordinate(random));
    std::uniform_int_distribution<UInt32> vertex(0, static_cast<UInt32>(c.vertices - 1));
    std::vector<UInt32> indices(c.triangles * 3);
    std::uniform_int_distribution<UInt32> near(0, 40);
    for (size_t i = 0; i < indices.size(); ++i) {
        size_t around = i / 3 * c.vertices / c.triangles;
        const bool local = c.local && (c.localTriangles == 0 || i / 3 < c.localTriangles);
        indices[i] = local ? static_cast<UInt32>(std::min(c.vertices - 1, around + near(random))) : vertex(random);
        if (c.farCorners && i % c.farCorners == c.farCorners - 1)
            indices[i] = vertex(random);
    }
    if (c.hostile) {
        positions[3].x = NAN;
        indices[1] = static_cast<UInt32>(c.vertices);  // one past the end
        indices[5] = ~UInt32(0);
        indices[7] = indices[6] = indices[8];        // a triangle of one corner thrice
        indices.push_back(0);                        // a partial triangle at the end
    }
    std::vector<glm::vec3> expected = referenceNormals(positions, indices);
    std::vector<glm::vec3> normals = vertexNormals(positions, indices, c.threads);
    ASSERT_EQ(normals.size(), expected.size());
    for (size_t v = 0; v < expected.size(); ++v)
        ASSERT_EQ(std::bit_cast<glm::uvec3>(normals[v]), std::bit_cast<glm::uvec3>(expected[v])) << "vertex " << v;
}

INSTANTIATE_TEST_SUITE_P(
    RandomMeshes, NormalsAgainstReference,
    ::testing::Values(NormalsCase{"Small", 100, 150, 8, false}, NormalsCase{"SmallHostile", 100, 150, 8, true},
                      NormalsCase{"LargeParallel", 150000, 300000, 8, false},
                      NormalsCase{"LargeParallelHostile", 150000, 300000, 15, true},
                      NormalsCase{"LargeManyUnusedVertices", 900000, 70000, 8, false},
                      NormalsCase{"LargeOneThread", 150000, 300000, 1, true},
                      NormalsCase{"LargeLocal", 150000, 300000, 8, false, true},
                      NormalsCase{"LargeLocalHostile", 150000, 300000, 15, true, true},
                      NormalsCase{"LargeLocalSomeFarCorners", 150000, 300000, 8, true, true, 100003},
                      NormalsCase{"LargeLocalManyFarCorners", 150000, 300000, 8, false, true, 97},
                      NormalsCase{"LargeLocalFewVertices", 2000, 300000, 8, false, true},
                      NormalsCase{"LargeLocalOnlyAtTheStart", 150000, 300000, 8, true, true, 0, 70000},
                      // Few threads for many triangles: chunks cut shorter than a thread's share.
                      NormalsCase{"LargeFewThreadsLongShares", 150000, 2200000, 2, true}),
    [](const ::testing::TestParamInfo<NormalsCase>& info) { return info.param.name; });

}  // namespace
