#pragma once

#include "scenegraph/core/Geometry.h"

#include <vector>

namespace osg {

// The vertices a geometry's whole primitives use, in their order. Writers
// of formats in which a vertex that nothing uses comes back as a point (or
// grows the bounding box) write these alone.
class UsedVertices {
public:
    explicit UsedVertices(const Geometry& geometry);

    // How many vertices are written.
    size_t count() const { return _all ? _total : _sources.size(); }
    // The written number of source vertex i, which must be used.
    UInt32 written(UInt32 i) const { return _all ? i : _written[i]; }
    // The source vertex of written vertex k.
    UInt32 source(size_t k) const { return _all ? static_cast<UInt32>(k) : _sources[k]; }

private:
    bool _all = true;
    size_t _total = 0;
    std::vector<UInt32> _written;
    std::vector<UInt32> _sources;
};

// Corners per primitive of the geometry's type.
size_t cornersPerPrimitive(const Geometry& geometry);

}  // namespace osg
