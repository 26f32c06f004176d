#include "scenegraph/io/WriteChecks.h"

#include "scenegraph/io/Warnings.h"

namespace osg {

std::string meshLabel(std::string_view name)
{
    return name.empty() ? std::string("a mesh") : "the mesh \"" + std::string(name) + "\"";
}

UnsupportedSceneError nonFinitePosition(std::string_view mesh, size_t vertex, std::string_view format)
{
    return UnsupportedSceneError("vertex " + std::to_string(vertex + 1) + " of " + meshLabel(mesh) +
                                 " has a coordinate that is not a finite number, which " + std::string(format) +
                                 " cannot carry");
}

void ReplacedValues::report() const
{
    size_t count = _count.load();
    if (count == 0)
        return;
    addWarning(meshLabel(_mesh) + " has " + std::to_string(count) + " " + _what + (count == 1 ? " that is not a finite number" : "s that are not finite numbers") +
               ", written as " + _replacement);
}

}  // namespace osg
