/*
 * Finds which vertices the whole primitives refer to and numbers them without gaps, keeping maps
 * in both directions. When every vertex is used the maps stay empty and _all stays true, so
 * numbers pass through unchanged.
 */
#include "scenegraph/io/UsedVertices.h"

#include <limits>

namespace osg {

size_t cornersPerPrimitive(const Geometry& geometry)
{
    switch (geometry.getType()) {
    case PrimitiveType::Triangles: return 3;
    case PrimitiveType::Lines: return 2;
    case PrimitiveType::Points: return 1;
    }
    return 1;
}

UsedVertices::UsedVertices(const Geometry& geometry) : _total(geometry.getPositions().size())
{
    // Rounds down to whole primitives: 8 indices of triangles give 8 / 3 * 3 = 6 corners.
    size_t corners = geometry.getIndexCount() / cornersPerPrimitive(geometry) * cornersPerPrimitive(geometry);
    // Without indices the primitives take the vertices in turn.
    if (geometry.getIndices().empty() && corners == _total)
        return;
    constexpr UInt32 unused = std::numeric_limits<UInt32>::max();
    std::vector<UInt32> written(_total, unused);
    std::vector<UInt32> sources;
    for (size_t c = 0; c < corners; ++c) {
        UInt32 index = geometry.getIndex(c);
        // Indices past the last vertex are ignored, and the mark makes a shared vertex count once.
        if (index < _total && written[index] == unused) {
            written[index] = 0;
            sources.push_back(index);
        }
    }
    if (sources.size() == _total)
        return;
    // Written in their source order, so that untouched files keep their order.
    sources.clear();
    // The marks become numbers: with vertices 0, 1 and 3 of four used, _written is 0, 1, unused, 2
    // and _sources is 0, 1, 3.
    for (UInt32 i = 0; i < _total; ++i)
        if (written[i] != unused) {
            written[i] = static_cast<UInt32>(sources.size());
            sources.push_back(i);
        }
    _all = false;
    _written = std::move(written);
    _sources = std::move(sources);
}

}  // namespace osg
