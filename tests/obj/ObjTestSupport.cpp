/*
 * Turns scenes into plain values that the OBJ tests can compare. geometriesOf walks the graph and
 * pairs each geometry with its world matrix; summarize and worldTriangles build on that list, one
 * for counts and bounds, the other for the triangles themselves. readText supplies scenes from OBJ
 * text held in memory, and describe puts a summary into words.
 */
#include "ObjTestSupport.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/ReadProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace objtest {

namespace fs = std::filesystem;
using namespace osg;

// A geometry shared by several nodes is listed once for each of them, with that node's matrix. The
// entries hold bare geometry pointers, so the scene must outlive the list.
std::vector<PlacedGeometry> geometriesOf(const NodePtr& root)
{
    std::vector<PlacedGeometry> out;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull())
            out.push_back({node, geometry.getCPtr(), toWorld});
    });
    return out;
}

// Bounds are compared exactly, without a tolerance.
bool Summary::operator==(const Summary& other) const
{
    return triangles == other.triangles && lines == other.lines && points == other.points &&
           vertices == other.vertices && geometries == other.geometries && bounds.min == other.bounds.min &&
           bounds.max == other.bounds.max;
}

Summary summarize(const NodePtr& root)
{
    Summary summary;
    for (const PlacedGeometry& placed : geometriesOf(root)) {
        const Geometry& g = *placed.geometry;
        ++summary.geometries;
        summary.vertices += g.getPositions().size();
        size_t primitives = g.getPrimitiveCount();
        switch (g.getType()) {
        case PrimitiveType::Triangles: summary.triangles += primitives; break;
        case PrimitiveType::Lines: summary.lines += primitives; break;
        case PrimitiveType::Points: summary.points += primitives; break;
        }
        // Transforms each position instead of the corners of a local box, which keeps the bounds
        // tight under a turn. Positions that no index uses count too.
        for (const glm::vec3& p : g.getPositions())
            summary.bounds.extendBy(glm::vec3(placed.toWorld * glm::vec4(p, 1.0f)));
    }
    return summary;
}

std::string describe(const Summary& s)
{
    std::ostringstream out;
    out << s.triangles << " triangles, " << s.lines << " lines, " << s.points << " points, " << s.vertices
        << " vertices in " << s.geometries << " geometries";
    // A scene without positions has empty bounds, which are left out of the text.
    if (!s.bounds.isEmpty())
        out << ", bounds (" << s.bounds.min.x << " " << s.bounds.min.y << " " << s.bounds.min.z << ") to ("
            << s.bounds.max.x << " " << s.bounds.max.y << " " << s.bounds.max.z << ")";
    return out.str();
}

NodeRefPtr readText(std::string_view text, const ObjReadOptions& options, const fs::path& folder)
{
    ReadProgress progress(nullptr, false);
    return NodeRefPtr(readObjText(text, folder, progress, options));
}

std::vector<std::array<glm::vec3, 3>> worldTriangles(const NodePtr& root)
{
    std::vector<std::array<glm::vec3, 3>> out;
    for (const PlacedGeometry& placed : geometriesOf(root)) {
        const Geometry& g = *placed.geometry;
        if (g.getType() != PrimitiveType::Triangles)
            continue;
        // Writing i + 2 on the left avoids the wrap-around of an unsigned count - 2 when there are
        // no indices, and skips an incomplete triangle at the end: 7 indices give 2 triangles.
        // Corners keep their order, so the winding can be checked.
        for (size_t i = 0; i + 2 < g.getIndexCount(); i += 3) {
            std::array<glm::vec3, 3> t;
            for (size_t k = 0; k < 3; ++k)
                t[k] = glm::vec3(placed.toWorld * glm::vec4(g.getPositions()[g.getIndex(i + k)], 1.0f));
            out.push_back(t);
        }
    }
    return out;
}

std::string readBytes(const fs::path& file) { return testsupport::readFileBytes(file); }

}  // namespace objtest
