/*
 * Keeps the highest percent reported: a thread that loses the exchange retries against the newer
 * value, and only one that raised it may call back.
 */
#include "scenegraph/io/ReadProgress.h"

#include <algorithm>

namespace osg {

void ReadProgress::report(UInt32 percent)
{
    percent = std::min<UInt32>(percent, 100);
    UInt32 previous = _percent.load(std::memory_order_relaxed);
    while (percent > previous && !_percent.compare_exchange_weak(previous, percent)) {
    }
    if (percent > previous && _callFromReader && _callback)
        _callback(percent);
}

}  // namespace osg
