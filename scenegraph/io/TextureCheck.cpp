#include "scenegraph/io/TextureCheck.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/io/Warnings.h"

#include <filesystem>
#include <set>
#include <unordered_set>
#include <string>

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
    std::unordered_set<const Material*> materials;
    std::set<std::string> paths;
    std::set<const UInt8*> embedded;
    for (const Geometry* geometry : geometries) {
        if (geometry->getMaterial().isNull())
            continue;
        const Material& material = *geometry->getMaterial();
        if (!materials.insert(&material).second)
            continue;
        const TextureImage& texture = material.diffuseTexture;
        if (texture.isEmbedded()) {
            if (embedded.insert(texture.data.data()).second && !probeImage(texture.data))
                addWarning("the embedded texture " + ofMaterial(material) +
                           " is not an image that can be read, so it is not shown");
            continue;
        }
        if (texture.path.empty() || !paths.insert(texture.path).second)
            continue;
        std::error_code error;
        if (!std::filesystem::is_regular_file(texture.path, error))
            addWarning("texture \"" + texture.path + "\" " + ofMaterial(material) + " is missing");
        else if (!probeImageFile(texture.path))
            addWarning("texture \"" + texture.path + "\" " + ofMaterial(material) +
                       " is not an image that can be read, so it is not shown");
    }
}

}  // namespace osg
