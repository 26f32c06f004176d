#include "KeepUntilExit.h"

#include <utility>

namespace scenetool {

void keepUntilExit(osg::NodeRefPtr scene)
{
    static osg::NodeRefPtr* kept = nullptr;
    if (!kept)
        kept = new osg::NodeRefPtr();
    *kept = std::move(scene);
}

}  // namespace scenetool
