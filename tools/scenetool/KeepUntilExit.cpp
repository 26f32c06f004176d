/*
 * Holds what it is given through heap objects that are never deleted, so no destructor frees the
 * contents at exit.
 */
#include "KeepUntilExit.h"

#include <utility>
#include <vector>

namespace scenetool {

void keepUntilExit(osg::NodeRefPtr scene)
{
    static osg::NodeRefPtr* kept = nullptr;
    if (!kept)
        kept = new osg::NodeRefPtr();
    *kept = std::move(scene);
}

void keepObjectUntilExit(std::shared_ptr<void> object)
{
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    kept->push_back(std::move(object));
}

}  // namespace scenetool
