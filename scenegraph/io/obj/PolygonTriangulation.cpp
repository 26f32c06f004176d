#include "scenegraph/io/obj/PolygonTriangulation.h"

#include <algorithm>
#include <cmath>

namespace osg {

namespace {

// Ear clipping costs up to the square of the corner count; beyond this a
// hostile file could keep a reader busy for hours with one face.
constexpr size_t maxEarClipCorners = 20000;

double cross(const glm::dvec2& a, const glm::dvec2& b) { return a.x * b.y - a.y * b.x; }

void fan(size_t n, std::vector<UInt32>& out)
{
    for (size_t i = 1; i + 1 < n; ++i) {
        out.push_back(0);
        out.push_back(static_cast<UInt32>(i));
        out.push_back(static_cast<UInt32>(i + 1));
    }
}

// Convex (and simple) when every turn goes the same way and each coordinate
// changes direction at most twice around the outline; the second test
// rejects stars, whose turns all agree.
bool isConvex(const std::vector<glm::dvec2>& q, double epsilon)
{
    size_t n = q.size();
    int xFlips = 0, yFlips = 0, xSign = 0, ySign = 0, xFirst = 0, yFirst = 0;
    auto count = [](double d, int& sign, int& first, int& flips) {
        int s = d > 0 ? 1 : d < 0 ? -1 : 0;
        if (s == 0)
            return;
        if (first == 0)
            first = s;
        else if (s != sign)
            ++flips;
        sign = s;
    };
    for (size_t i = 0; i < n; ++i) {
        glm::dvec2 e1 = q[(i + 1) % n] - q[i];
        glm::dvec2 e2 = q[(i + 2) % n] - q[(i + 1) % n];
        if (cross(e1, e2) < -epsilon)
            return false;
        count(e1.x, xSign, xFirst, xFlips);
        count(e1.y, ySign, yFirst, yFlips);
    }
    if (xSign != 0 && xSign != xFirst)
        ++xFlips;
    if (ySign != 0 && ySign != yFirst)
        ++yFlips;
    return xFlips <= 2 && yFlips <= 2;
}

}  // namespace

void PolygonTriangulator::triangulate(std::span<const glm::vec3> corners, std::vector<UInt32>& out)
{
    size_t n = corners.size();
    if (n < 3)
        return;
    if (n == 3) {
        out.insert(out.end(), {0u, 1u, 2u});
        return;
    }
    // Newell's normal, taken about the first corner so that models far from
    // the origin keep their precision.
    glm::dvec3 origin(corners[0]);
    glm::dvec3 normal(0.0);
    double extent = 0.0;
    for (size_t i = 0; i < n; ++i) {
        glm::dvec3 a = glm::dvec3(corners[i]) - origin;
        glm::dvec3 b = glm::dvec3(corners[(i + 1) % n]) - origin;
        normal.x += (a.y - b.y) * (a.z + b.z);
        normal.y += (a.z - b.z) * (a.x + b.x);
        normal.z += (a.x - b.x) * (a.y + b.y);
        extent = std::max({extent, std::abs(a.x), std::abs(a.y), std::abs(a.z)});
    }
    double length = glm::length(normal);
    double epsilon = 1e-12 * extent * extent;
    if (!(length > epsilon) || !std::isfinite(length)) {
        fan(n, out);  // no plane to speak of
        return;
    }
    normal /= length;
    // A right-handed basis (u, v, normal): the outline is counter-clockwise in it.
    glm::dvec3 axis = std::abs(normal.x) < std::abs(normal.y)
                          ? (std::abs(normal.x) < std::abs(normal.z) ? glm::dvec3(1, 0, 0) : glm::dvec3(0, 0, 1))
                          : (std::abs(normal.y) < std::abs(normal.z) ? glm::dvec3(0, 1, 0) : glm::dvec3(0, 0, 1));
    glm::dvec3 u = glm::normalize(glm::cross(normal, axis));
    glm::dvec3 v = glm::cross(normal, u);
    _points.resize(n);
    for (size_t i = 0; i < n; ++i) {
        glm::dvec3 p = glm::dvec3(corners[i]) - origin;
        _points[i] = {glm::dot(p, u), glm::dot(p, v)};
    }
    if (isConvex(_points, epsilon) || n > maxEarClipCorners) {
        fan(n, out);
        return;
    }
    earClip(n, epsilon, out);
}

void PolygonTriangulator::earClip(size_t n, double epsilon, std::vector<UInt32>& out)
{
    const auto& q = _points;
    _prev.resize(n);
    _next.resize(n);
    _nonConvex.assign(n, 0);
    _candidates.clear();
    for (size_t i = 0; i < n; ++i) {
        _prev[i] = static_cast<UInt32>((i + n - 1) % n);
        _next[i] = static_cast<UInt32>((i + 1) % n);
    }
    auto turn = [&](UInt32 a, UInt32 b, UInt32 c) { return cross(q[b] - q[a], q[c] - q[a]); };
    auto classify = [&](UInt32 i) { _nonConvex[i] = turn(_prev[i], i, _next[i]) <= epsilon; };
    for (UInt32 i = 0; i < n; ++i) {
        classify(i);
        if (_nonConvex[i])
            _candidates.push_back(i);
    }
    std::vector<UInt8> removed(n, 0);

    // Only corners that do not bulge outwards can lie inside an ear; the
    // list of them shrinks as clipping makes corners convex.
    auto isEar = [&](UInt32 i) {
        UInt32 a = _prev[i], c = _next[i];
        if (_nonConvex[i])
            return false;
        size_t kept = 0;
        bool blocked = false;
        for (size_t k = 0; k < _candidates.size(); ++k) {
            UInt32 r = _candidates[k];
            if (removed[r] || !_nonConvex[r])
                continue;
            _candidates[kept++] = r;
            if (blocked || r == a || r == i || r == c)
                continue;
            const glm::dvec2& p = q[r];
            // A corner repeated at the same place (a seam to a hole) does not block.
            if (p == q[a] || p == q[i] || p == q[c])
                continue;
            if (turn(a, i, r) >= -epsilon && turn(i, c, r) >= -epsilon && turn(c, a, r) >= -epsilon)
                blocked = true;
        }
        _candidates.resize(kept);
        return !blocked;
    };
    auto clip = [&](UInt32 i) {
        UInt32 a = _prev[i], c = _next[i];
        out.insert(out.end(), {a, i, c});
        _next[a] = c;
        _prev[c] = a;
        removed[i] = 1;
        for (UInt32 k : {a, c}) {
            bool was = _nonConvex[k];
            classify(k);
            if (_nonConvex[k] && !was)
                _candidates.push_back(k);
        }
        return c;
    };

    size_t remaining = n;
    UInt32 i = 0;
    size_t misses = 0;
    while (remaining > 3) {
        if (isEar(i)) {
            i = clip(i);
            misses = 0;
            --remaining;
            continue;
        }
        i = _next[i];
        if (++misses >= remaining) {
            // No ear anywhere: the outline crosses itself or is numerically
            // flat. Clipping on keeps the triangle count right.
            i = clip(i);
            misses = 0;
            --remaining;
        }
    }
    out.insert(out.end(), {_prev[i], i, _next[i]});
}

}  // namespace osg
