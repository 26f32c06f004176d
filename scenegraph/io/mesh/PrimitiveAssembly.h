#pragma once

#include "scenegraph/core/Types.h"

#include <span>
#include <vector>

namespace osg {

// Turns the corners of a triangle strip, one at a time, into triangles:
// each corner after the second closes one, every second turned the other
// way round so that all keep the strip's winding. Formats that join strips
// by repeating corners ask for the triangles with a repeated corner to be
// left out; the others keep every triangle the strip spans.
class TriangleStrip {
public:
    explicit TriangleStrip(bool dropDegenerate = false) : _dropDegenerate(dropDegenerate) {}

    // A new strip begins with the next corner.
    void restart() { _corners = 0; }

    // Appends the triangle the corner closes, if any; true when it did.
    bool add(UInt32 c, std::vector<UInt32>& out)
    {
        bool closes = _corners >= 2 && !(_dropDegenerate && (_a == _b || _b == c || _a == c));
        if (closes) {
            bool even = _corners % 2 == 0;
            out.insert(out.end(), {even ? _a : _b, even ? _b : _a, c});
        }
        _a = _b;
        _b = c;
        ++_corners;
        return closes;
    }

private:
    bool _dropDegenerate;
    UInt64 _corners = 0;
    UInt32 _a = 0, _b = 0;
};

// The triangles of a strip of corners without restarts.
inline void appendTriangleStrip(std::span<const UInt32> corners, std::vector<UInt32>& out)
{
    if (corners.size() < 3)
        return;
    out.reserve(out.size() + 3 * (corners.size() - 2));
    TriangleStrip strip;
    for (UInt32 c : corners)
        strip.add(c, out);
}

// A fan about the first corner: corners 0, i, i + 1 for every i. Works on
// corner numbers and on positions alike.
template <class Corner>
void appendFan(std::span<const Corner> corners, std::vector<Corner>& out)
{
    for (size_t i = 1; i + 1 < corners.size(); ++i)
        out.insert(out.end(), {corners[0], corners[i], corners[i + 1]});
}

// A fan over the corner numbers 0 to n - 1.
inline void appendFanOfCount(size_t n, std::vector<UInt32>& out)
{
    for (size_t i = 1; i + 1 < n; ++i)
        out.insert(out.end(), {0u, static_cast<UInt32>(i), static_cast<UInt32>(i + 1)});
}

// The segments of a polyline, closed back to its first corner when a loop
// of more than two corners.
inline void appendLineStrip(std::span<const UInt32> corners, bool loop, std::vector<UInt32>& out)
{
    const size_t n = corners.size();
    if (n < 2)
        return;
    out.reserve(out.size() + 2 * n);
    for (size_t i = 0; i + 1 < n; ++i)
        out.insert(out.end(), {corners[i], corners[i + 1]});
    if (loop && n > 2)
        out.insert(out.end(), {corners[n - 1], corners[0]});
}

}  // namespace osg
