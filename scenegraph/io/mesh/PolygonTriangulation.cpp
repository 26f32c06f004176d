#include "scenegraph/io/mesh/PolygonTriangulation.h"

#include "scenegraph/io/mesh/PrimitiveAssembly.h"

#include <algorithm>
#include <cmath>

namespace osg {

namespace {

// Ear clipping costs up to the square of the corner count; beyond this
// (far beyond any modelled face) a hostile file could keep a reader busy
// for a long time with faces that are fanned instead.
constexpr size_t maxEarClipCorners = 5000;

double cross(const glm::dvec2& a, const glm::dvec2& b) { return a.x * b.y - a.y * b.x; }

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
        appendFanOfCount(n, out);  // no plane to speak of
        return;
    }
    normal /= length;
    // A right-handed basis (u, v, normal): the outline is counter-clockwise in it.
    glm::dvec3 axis =
        std::abs(normal.x) < std::abs(normal.y)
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
        appendFanOfCount(n, out);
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
    _ear.assign(n, 0);
    _removed.assign(n, 0);
    _byX.clear();
    _late.clear();
    _ears.clear();
    for (size_t i = 0; i < n; ++i) {
        _prev[i] = static_cast<UInt32>((i + n - 1) % n);
        _next[i] = static_cast<UInt32>((i + 1) % n);
    }
    auto turn = [&](UInt32 a, UInt32 b, UInt32 c) { return cross(q[b] - q[a], q[c] - q[a]); };
    bool started = false;
    auto classify = [&](UInt32 i) {
        bool was = _nonConvex[i];
        _nonConvex[i] = turn(_prev[i], i, _next[i]) <= epsilon;
        if (_nonConvex[i] && !was) {
            if (started)
                _late.push_back(i);
            else
                _byX.emplace_back(q[i].x, i);
        }
    };
    // Only corners that do not bulge outwards can lie inside an ear. They
    // are looked up by x, so a small ear tests only its neighbourhood.
    auto blocks = [&](UInt32 r, UInt32 a, UInt32 i, UInt32 c, const glm::dvec2& low, const glm::dvec2& high) {
        if (_removed[r] || !_nonConvex[r] || r == a || r == i || r == c)
            return false;
        const glm::dvec2& p = q[r];
        if (p.y < low.y || p.y > high.y || p.x < low.x || p.x > high.x)
            return false;
        // A corner repeated at the same place (a seam to a hole) does not block.
        if (p == q[a] || p == q[i] || p == q[c])
            return false;
        return turn(a, i, r) >= -epsilon && turn(i, c, r) >= -epsilon && turn(c, a, r) >= -epsilon;
    };
    auto isEar = [&](UInt32 i) {
        UInt32 a = _prev[i], c = _next[i];
        if (_nonConvex[i])
            return false;
        glm::dvec2 low = glm::min(q[a], glm::min(q[i], q[c])) - glm::dvec2(epsilon);
        glm::dvec2 high = glm::max(q[a], glm::max(q[i], q[c])) + glm::dvec2(epsilon);
        auto it = std::lower_bound(_byX.begin(), _byX.end(), std::make_pair(low.x, UInt32(0)));
        for (; it != _byX.end() && it->first <= high.x; ++it)
            if (blocks(it->second, a, i, c, low, high))
                return false;
        for (UInt32 r : _late)
            if (blocks(r, a, i, c, low, high))
                return false;
        return true;
    };
    auto update = [&](UInt32 i) {
        _ear[i] = isEar(i);
        if (_ear[i])
            _ears.push_back(i);
    };
    for (UInt32 i = 0; i < n; ++i)
        classify(i);
    std::sort(_byX.begin(), _byX.end());
    started = true;
    for (UInt32 i = 0; i < n; ++i)
        update(i);

    // Clipping an ear changes only its two neighbours (in a simple polygon a
    // triangle holding any corner holds a non-convex one), so each clip costs
    // one pass over the non-convex corners.
    UInt32 last = 0;
    for (size_t remaining = n; remaining > 3; --remaining) {
        UInt32 i = last;
        while (!_ears.empty()) {
            UInt32 candidate = _ears.back();
            _ears.pop_back();
            if (!_removed[candidate] && _ear[candidate]) {
                i = candidate;
                break;
            }
        }
        // Without an ear (the outline crosses itself, or is numerically
        // flat) clipping goes on anyway, keeping the triangle count right.
        UInt32 a = _prev[i], c = _next[i];
        out.insert(out.end(), {a, i, c});
        _next[a] = c;
        _prev[c] = a;
        _removed[i] = 1;
        classify(a);
        classify(c);
        update(a);
        update(c);
        last = c;
    }
    out.insert(out.end(), {_prev[last], last, _next[last]});
}

}  // namespace osg
