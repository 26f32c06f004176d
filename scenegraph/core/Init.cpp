/*
 * Keeps one process-wide flag that a successful osgInit sets and nothing clears.
 */
#include "scenegraph/core/Init.h"

#include <atomic>

namespace osg {

namespace {
std::atomic<bool> initialized{false};
}

bool osgInit(Int32, Char8**, UInt16 major, UInt16, UInt16, bool, bool, bool)
{
    // A mismatch leaves an earlier success standing.
    if (major != OSG_MAJOR_VERSION)
        return false;
    initialized.store(true);
    return true;
}

bool osgIsInitialized() { return initialized.load(); }

}  // namespace osg
