#pragma once

#include "scenegraph/core/RefPtr.h"

namespace scenetool {

// For a command that ends the process right after its last use of the
// scene: a scene of a million nodes, freed node by node, would cost a fair
// part of the command's time for nothing, when the system takes the memory
// back at once. Held where the leak checker still finds it, it is not
// reported as lost. A later call lets the scene kept before go.
void keepUntilExit(osg::NodeRefPtr scene);

}  // namespace scenetool
