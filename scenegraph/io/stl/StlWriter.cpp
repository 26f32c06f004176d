/*
 * Flattens a node tree into placed geometries, keeps those made of triangles and writes them as
 * one binary STL file in world space. Refusals by primitive type or facet total come first, before
 * the output is opened, since the header carries that total ahead of the records. Each geometry's
 * vertices are then transformed once, and its records are formatted in parallel into a buffer that
 * is written out and reused batch by batch.
 */
#include "scenegraph/io/stl/StlFormat.h"

#include "scenegraph/io/Endian.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/PlacedGeometry.h"
#include "scenegraph/io/UsedVertices.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/WriteChecks.h"
#include "scenegraph/io/WriteTarget.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace osg {

namespace {

constexpr size_t facetSize = 50;
constexpr size_t facetsPerBlock = 1 << 14;

// Packs a colour into 15 bits, red highest, with the top bit marking it as present. Channels are
// clamped and rounded to 0..31, so (1, 0.5, 0) gives 31, 16 and 0, which is 0xFE00.
UInt16 visCamColor(const glm::vec4& color)
{
    auto five = [](float channel) { return static_cast<UInt16>(std::clamp(channel, 0.0f, 1.0f) * 31.0f + 0.5f); };
    return static_cast<UInt16>(0x8000 | five(color.r) << 10 | five(color.g) << 5 | five(color.b));
}


}  // namespace

void writeStl(const NodePtr& root, WriteTarget& target)
{
    std::vector<PlacedGeometry> placed = placeGeometries(root);
    // Counted before the erase below removes them. A geometry with too few indices for one
    // primitive is not reported as lost.
    auto others = std::count_if(placed.begin(), placed.end(), [](const PlacedGeometry& p) {
        return p.geometry->getType() != PrimitiveType::Triangles &&
               p.geometry->getIndexCount() >= cornersPerPrimitive(*p.geometry);
    });
    std::erase_if(placed, [](const PlacedGeometry& p) {
        return p.geometry->getType() != PrimitiveType::Triangles || p.geometry->getIndexCount() < 3;
    });
    // 64 bits wide, so the sum can exceed the 32-bit limit it is checked against.
    UInt64 facets = 0;
    bool colored = false;
    for (const PlacedGeometry& p : placed) {
        facets += p.geometry->getIndexCount() / 3;
        colored = colored || !p.geometry->getColors().empty() || !Material::isDefaultDiffuse(p.baseColor());
    }
    // An empty scene is an STL file of no facets; lines and points alone
    // would be lost whole.
    if (facets == 0 && others > 0)
        throw UnsupportedSceneError("STL holds only triangles, and the scene has none");
    if (others > 0)
        addWarning("the scene's lines and points were left out: STL holds only triangles");
    warnAboutTexturesLeftOut(placed, "STL holds no textures");
    if (facets > std::numeric_limits<UInt32>::max())
        throw UnsupportedSceneError("the scene has " + std::to_string(facets) +
                                    " triangles, more than binary STL can count");

    OutputFile out(target.mainPath());
    // A header beginning with "solid" would make some readers take the file for ASCII.
    char header[84] = "Binary STL";
    if (colored)
        std::memcpy(header + 20, "VisCAM colours", 14);
    storeLittle<UInt32>(header + 80, static_cast<UInt32>(facets));
    out.write(header, sizeof header);

    // Records are formatted on every core, a block per task, and written in order.
    const unsigned threads = workerCount();
    const size_t facetsPerBatch = facetsPerBlock * threads;
    std::vector<char> blocks(facetsPerBatch * facetSize);
    std::vector<glm::vec3> world;
    for (const PlacedGeometry& p : placed) {
        const Geometry& geometry = *p.geometry;
        const auto& positions = geometry.getPositions();
        const auto& colors = geometry.getColors();
        bool ownColors = colors.size() == positions.size();
        // Colour is decided for the whole scene: once one geometry is coloured, the others get
        // their base colour instead of a zero attribute.
        UInt16 baseAttribute = colored ? visCamColor(p.baseColor()) : 0;
        world.resize(positions.size());
        for (size_t i = 0; i < positions.size(); ++i)
            world[i] = glm::vec3(p.toWorld * glm::vec4(positions[i], 1.0f));

        auto formatFacet = [&](size_t triangle, char* record) {
            size_t i = triangle * 3;
            UInt32 a = geometry.getIndex(i), b = geometry.getIndex(i + 1), c = geometry.getIndex(i + 2);
            // Checked per facet, so a bad position that no triangle uses does not stop the export.
            for (UInt32 v : {a, b, c})
                if (!isFinite(world[v]))
                    throw nonFinitePosition(p.name, v, "STL");
            glm::vec3 normal = glm::cross(world[b] - world[a], world[c] - world[a]);
            float length = glm::length(normal);
            // A facet without area, or one whose cross product overflows, gets a zero normal
            // instead of NaN.
            normal = length > 0.0f && std::isfinite(length) ? normal / length : glm::vec3(0.0f);
            const glm::vec3* vectors[4] = {&normal, &world[a], &world[b], &world[c]};
            for (int v = 0; v < 4; ++v)
                for (int k = 0; k < 3; ++k)
                    storeLittle<float>(record + v * 12 + k * 4, (*vectors[v])[k]);
            UInt16 attribute = baseAttribute;
            if (colored && ownColors)
                attribute = visCamColor((colors[a] + colors[b] + colors[c]) / 3.0f);
            storeLittle<UInt16>(record + 48, attribute);
        };

        // Drops leftover indices with the same division that made the header's count, so both
        // agree.
        size_t triangles = geometry.getIndexCount() / 3;
        for (size_t first = 0; first < triangles; first += facetsPerBatch) {
            size_t batch = std::min(triangles - first, facetsPerBatch);
            // Rounds up: 20000 facets make two blocks, the second holding 3616. Each task fills
            // only its own range of the buffer.
            size_t blockCount = (batch + facetsPerBlock - 1) / facetsPerBlock;
            parallelFor(blockCount, threads, [&](size_t block) {
                size_t begin = block * facetsPerBlock, end = std::min(batch, begin + facetsPerBlock);
                for (size_t t = begin; t < end; ++t)
                    formatFacet(first + t, blocks.data() + t * facetSize);
            });
            out.write(blocks.data(), batch * facetSize);
        }
    }
    out.close();
}

}  // namespace osg
