#pragma once

#include "scenegraph/core/Types.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace osg {

// Which vertices a list of indices refers to, one bit per vertex. A scan's
// indices jump all over its vertices: a bit each keeps the marks in a
// core's own cache where a byte each would not, and each thread marks its
// own copy, so no cache line moves between cores while marking.
class UsedVertexMask {
public:
    UsedVertexMask(std::span<const UInt32> indices, std::size_t vertexCount) : UsedVertexMask({indices}, vertexCount) {}
    // The vertices that any of the lists refers to.
    UsedVertexMask(std::initializer_list<std::span<const UInt32>> lists, std::size_t vertexCount);

    // Indices at or past vertexCount mark nothing.
    bool isUsed(std::size_t vertex) const { return _all || ((_words[vertex >> 6] >> (vertex & 63)) & 1u); }
    bool allUsed() const { return _all; }

private:
    std::vector<std::uint64_t> _words;  // empty once every vertex is known to be used
    bool _all = false;
};

}  // namespace osg
