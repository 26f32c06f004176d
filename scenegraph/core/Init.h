#pragma once

#include "scenegraph/core/Types.h"

namespace osg {

inline constexpr UInt16 OSG_MAJOR_VERSION = 1;
inline constexpr UInt16 OSG_MINOR_VERSION = 8;
inline constexpr UInt16 OSG_RELEASE_VERSION = 1;

// Prepares the library. Safe to call any number of times; the version and
// build flags describe what the caller was compiled against and are accepted
// as long as the major version matches.
bool osgInit(Int32 argc, Char8** argv, UInt16 major = OSG_MAJOR_VERSION,
             UInt16 minor = OSG_MINOR_VERSION, UInt16 release = OSG_RELEASE_VERSION,
             bool debug = false, bool dll = true, bool mt = true);

bool osgIsInitialized();

}  // namespace osg
