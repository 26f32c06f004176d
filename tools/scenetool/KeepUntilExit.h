#pragma once

#include "scenegraph/core/RefPtr.h"

#include <memory>

namespace scenetool {

// For a command that ends the process right after its last use of the
// scene: a scene of a million nodes, freed node by node, would cost a fair
// part of the command's time for nothing, when the system takes the memory
// back at once. Held where the leak checker still finds it, it is not
// reported as lost. A later call lets the scene kept before go.
void keepUntilExit(osg::NodeRefPtr scene);

// The same for what else such a command would free only to end: a drawing
// context and what it holds on the GPU (hundreds of megabytes for a scene
// of many placed copies, given back in pieces).
void keepObjectUntilExit(std::shared_ptr<void> object);
template <class T>
void keepUntilExit(std::unique_ptr<T> object)
{
    keepObjectUntilExit(std::shared_ptr<T>(std::move(object)));
}

}  // namespace scenetool
