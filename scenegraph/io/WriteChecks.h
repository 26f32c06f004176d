#pragma once

#include "scenegraph/core/FieldContainerPtr.h"
#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/io/FileFormatError.h"

#include <glm/glm.hpp>

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace osg {

// A vertex whose position is not a finite number cannot be written in any
// format our readers accept; the write fails naming it.
UnsupportedSceneError nonFinitePosition(std::string_view mesh, size_t vertex, std::string_view format);
// For writers that keep the node hierarchy, whose files hold finite
// coordinates that the node matrices may still carry to infinity: throws
// nonFinitePosition for the first vertex that is not finite in the world.
void refuseNonFiniteWorldPositions(const NodePtr& root, std::string_view format);

// Counts the attribute values of one mesh a writer had to replace because
// they were not finite numbers (from any formatting thread), and tells the
// user once the mesh is written.
class ReplacedValues {
public:
    // what is singular ("normal"); replacement says what was written ("zero").
    // Nothing is copied, for a writer makes three for each of a million
    // meshes: the name must outlive this, and the words be literals.
    ReplacedValues(const std::string& mesh, const char* what, const char* replacement)
        : _mesh(mesh), _what(what), _replacement(replacement)
    {
    }
    ReplacedValues(std::string&&, const char*, const char*) = delete;
    // One that has counted already, elsewhere.
    ReplacedValues(const std::string& mesh, const char* what, const char* replacement, size_t count)
        : _mesh(mesh), _what(what), _replacement(replacement), _count(count)
    {
    }

    // value if it is finite, otherwise fallback, counted.
    template <class Vector>
    Vector operator()(const Vector& value, const Vector& fallback)
    {
        if (isFinite(value))
            return value;
        _count.fetch_add(1, std::memory_order_relaxed);
        return fallback;
    }

    size_t count() const { return _count.load(std::memory_order_relaxed); }

    // Adds the warning, if any value was replaced.
    void report() const;

private:
    const std::string& _mesh;
    const char* _what;
    const char* _replacement;
    std::atomic<size_t> _count{0};
};

// "the mesh \"chair\"", or "a mesh" when it has no name.
std::string meshLabel(std::string_view name);

struct PlacedGeometry;
struct TextureImage;

// Names, once per material, each texture a format without room for it
// leaves out ("STL holds no textures: the texture of material \"wood\" was
// left out"); kept, when given, is the one texture the file does hold.
void warnAboutTexturesLeftOut(const std::vector<PlacedGeometry>& placed, const std::string& why,
                              const TextureImage* kept = nullptr);

}  // namespace osg
