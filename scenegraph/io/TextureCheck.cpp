/*
 * Reduces the geometries to their distinct materials, then tests each one's diffuse texture and
 * reports the unusable ones through addWarning. Repeats are dropped twice, by material pointer
 * first and then by file path or by the address of the embedded bytes, so materials sharing a
 * texture cause one probe. The warnings are kept only if the calling thread has an active log.
 */
#include "scenegraph/io/TextureCheck.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/io/Warnings.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace osg {

namespace {

std::string ofMaterial(const Material& material)
{
    return material.name.empty() ? std::string("of a material without a name")
                                 : "of material \"" + material.name + "\"";
}

}  // namespace

void warnAboutUnusableTextures(std::span<Geometry* const> geometries)
{
    // Each material once, in the order the geometries name them (the order
    // of the warnings), without a hash set of a hundred thousand entries.
    std::vector<std::pair<const Material*, size_t>> named;
    named.reserve(geometries.size());
    for (const Geometry* geometry : geometries)
        if (!geometry->getMaterial().isNull())
            named.emplace_back(geometry->getMaterial().getCPtr(), named.size());
    // Sorting by pointer and then by position puts the earliest mention of a material first in its
    // run, and std::unique keeps that one: A, B, A may become (A,0), (A,2), (B,1) and then (A,0),
    // (B,1).
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                named.end());
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::set<std::string> paths;
    std::set<const UInt8*> embedded;
    for (const auto& entry : named) {
        const Material& material = *entry.first;
        const TextureImage& texture = material.diffuseTexture;
        if (texture.isEmbedded()) {
            // The address is recorded before the probe, so bytes that fail are not probed again
            // for the next material.
            if (embedded.insert(texture.data.data()).second && !probeImage(texture.data))
                addWarning("the embedded texture " + ofMaterial(material) +
                           " is not an image that can be read, so it is not shown");
            continue;
        }
        if (texture.path.empty() || !paths.insert(texture.path).second)
            continue;
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code error;
        if (!std::filesystem::is_regular_file(texture.path, error))
            addWarning("texture \"" + texture.path + "\" " + ofMaterial(material) + " is missing");
        else if (!probeImageFile(texture.path))
            addWarning("texture \"" + texture.path + "\" " + ofMaterial(material) +
                       " is not an image that can be read, so it is not shown");
    }
}

}  // namespace osg
