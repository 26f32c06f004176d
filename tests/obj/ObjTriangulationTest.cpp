#include "ObjTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>

using namespace osg;
using namespace objtest;

namespace {

struct Outline {
    const char* name;
    std::vector<glm::vec2> corners;
};

// A failing row is named, not dumped byte by byte.
void PrintTo(const Outline& c, std::ostream* out) { *out << c.name; }

std::vector<glm::vec2> star(int points, float inner)
{
    std::vector<glm::vec2> out;
    for (int i = 0; i < 2 * points; ++i) {
        float angle = 3.14159265f * static_cast<float>(i) / static_cast<float>(points);
        float radius = i % 2 ? inner : 1.0f;
        out.emplace_back(radius * std::cos(angle), radius * std::sin(angle));
    }
    return out;
}

std::vector<glm::vec2> comb(int teeth)
{
    std::vector<glm::vec2> out{{0, 0}};
    for (int i = 0; i < teeth; ++i) {
        float x = static_cast<float>(i) * 2.0f;
        out.insert(out.end(), {{x + 1, 0}, {x + 1, 3}, {x + 2, 3}, {x + 2, 0}});
    }
    float right = static_cast<float>(teeth) * 2.0f + 1.0f;
    out.insert(out.end(), {{right, 0}, {right, -1}, {0, -1}});
    return out;
}

// A band winding three times around the centre: ears only at its ends.
std::vector<glm::vec2> spiral(int steps)
{
    std::vector<glm::vec2> out;
    auto at = [](float t, float radius) { return glm::vec2(radius * std::cos(t), radius * std::sin(t)); };
    for (int i = 0; i < steps; ++i) {
        float t = 18.85f * static_cast<float>(i) / static_cast<float>(steps);
        out.push_back(at(t, 1.0f + 0.5f * t));
    }
    for (int i = steps; i-- > 0;) {
        float t = 18.85f * static_cast<float>(i) / static_cast<float>(steps);
        out.push_back(at(t, 1.6f + 0.5f * t));
    }
    return out;
}

const Outline outlines[] = {
    {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
    {"L", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}},
    {"U", {{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}}},
    {"chevron", {{0, 0}, {2, 1}, {0, 2}, {1, 1}}},
    {"collinear corners on a concave outline", {{0, 0}, {1, 0}, {2, 0}, {2, 2}, {1, 1}, {0, 2}}},
    {"star", star(5, 0.4f)},
    {"sharp star", star(12, 0.1f)},
    {"comb", comb(6)},
    {"comb of many teeth", comb(150)},
    {"spiral band", spiral(300)},
    {"spiral-like hook", {{0, 0}, {4, 0}, {4, 4}, {1, 4}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {3, 1}, {0, 1}}},
};

// Positive for counter-clockwise outlines.
float signedArea(const std::vector<glm::vec2>& q)
{
    double twice = 0.0;
    for (size_t i = 0; i < q.size(); ++i) {
        const glm::vec2 &a = q[i], &b = q[(i + 1) % q.size()];
        twice += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    return static_cast<float>(twice / 2.0);
}

// Places the outline in a tilted plane far from the origin, starting at
// corner `start` and wound either way, and reads it back as one OBJ face.
struct Placement {
    size_t start;
    bool reversed;
};

std::string faceText(const std::vector<glm::vec2>& q, Placement placement, const glm::mat4& frame)
{
    std::string text;
    size_t n = q.size();
    for (size_t k = 0; k < n; ++k) {
        size_t i = placement.reversed ? (placement.start + n - k) % n : (placement.start + k) % n;
        glm::vec3 p(frame * glm::vec4(q[i], 0.0f, 1.0f));
        text += "v " + std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + "\n";
    }
    text += "f";
    for (size_t k = 1; k <= n; ++k)
        text += " " + std::to_string(k);
    return text + "\n";
}

class Triangulation : public ::testing::TestWithParam<Outline> {};

// A correct triangulation covers the polygon exactly: its triangles' areas
// add up to the polygon's, where any triangle outside the outline (a fan
// across a notch) would add more. All of them face the way the polygon does.
TEST_P(Triangulation, CoversConcaveFacesExactly)
{
    const Outline& outline = GetParam();
    glm::mat4 frame = glm::translate(glm::mat4(1.0f), glm::vec3(100.0f, -50.0f, 7.0f)) *
                      glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
    glm::vec3 planeNormal = glm::normalize(glm::vec3(frame * glm::vec4(0, 0, 1, 0)));
    float expected = std::abs(signedArea(outline.corners));
    float facing = signedArea(outline.corners) > 0 ? 1.0f : -1.0f;
    size_t n = outline.corners.size();
    for (size_t start = 0; start < n; start += std::max<size_t>(1, n / 16)) {
        for (bool reversed : {false, true}) {
            SCOPED_TRACE("starting at corner " + std::to_string(start) + (reversed ? ", clockwise" : ""));
            NodeRefPtr root = readText(faceText(outline.corners, {start, reversed}, frame));
            auto triangles = worldTriangles(root);
            ASSERT_EQ(triangles.size(), n - 2);
            double area = 0.0;
            for (const auto& t : triangles) {
                glm::vec3 normal = glm::cross(t[1] - t[0], t[2] - t[0]);
                area += glm::length(normal) / 2.0;
                // Corners in a row give slivers whose facing is rounding noise.
                if (glm::length(normal) / 2.0f > 1e-5f * expected) {
                    EXPECT_GT(glm::dot(normal, planeNormal) * facing * (reversed ? -1.0f : 1.0f), 0.0f)
                        << "a triangle is wound against its polygon";
                }
            }
            EXPECT_NEAR(area, expected, 1e-3 * expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Obj, Triangulation, ::testing::ValuesIn(outlines), [](const auto& info) { return caseName(info.param.name); });

// Faces that have no proper outline still give one triangle per corner
// beyond the second, so counts stay those of the file.
TEST(ObjTriangulation, DegenerateAndSelfCrossingFacesKeepTheirTriangleCount)
{
    const struct {
        const char* name;
        const char* text;
        size_t triangles;
    } cases[] = {
        {"collinear", "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nv 4 0 0\nf 1 2 3 4 5\n", 3},
        {"one point", "v 1 1 1\nf 1 1 1 1\n", 2},
        {"bow tie", "v 0 0 0\nv 1 1 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 4\n", 2},
        {"repeated square", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4 1 2 3 4 1 2 3 4\n", 10},
    };
    for (const auto& c : cases) {
        Summary summary = summarize(readText(c.text));
        EXPECT_EQ(summary.triangles, c.triangles) << c.name;
    }
}

}  // namespace
