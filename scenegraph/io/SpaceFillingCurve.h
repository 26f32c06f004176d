#pragma once

#include "scenegraph/core/Types.h"

#include <vector>

namespace osg {

// Positions along a Z-order curve through a grid of 1024 cells a side, for
// putting things near each other in space next to each other in memory.

// Ten bits of each coordinate, interleaved: near points get near keys.
UInt32 spreadBits(UInt32 v);

// Sorts values by their upper 30 bits (the curve position; the lower 32
// are the element's number) in two stable passes of 15 bits, each counted
// and scattered by all threads over their own part of the values.
void sortByCurve(std::vector<UInt64>& values, unsigned threads);

}  // namespace osg
