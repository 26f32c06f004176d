/*
 * Reduces a scene to primitive and material counts, a textured flag and a world-space box, so that
 * two readings of a model can be compared. One path walks our scene graph, the other walks
 * Assimp's node tree, and both fill the same Summary. Geometry counts once for each node that
 * places it, while a material counts once however many meshes use it. Points are gathered in a set
 * and counted only after the walk. A Summary can also be written as one line of text and parsed
 * back from it.
 */
#include "CorpusSummary.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/image/ImageDecoding.h"

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

namespace corpus {

using namespace osg;

namespace {

// Drawing a point twice shows nothing more, so point lists count distinct positions.
using Position = std::tuple<float, float, float>;

// Assimp gives a mesh without a material one of its own under this name,
// and our reader of Assimp's formats carries it on; untextured, it stands
// for no material at all, on either side. Writers and readers that tell
// materials apart by name number the second and later of a name
// ("DefaultMaterial_2" in OBJ, "DefaultMaterial 1" from COLLADA).
bool standsForNone(const std::string& name, bool textured)
{
    const std::string stem = AI_DEFAULT_MATERIAL_NAME;
    if (textured || name.compare(0, stem.size(), stem) != 0)
        return false;
    std::string rest = name.substr(stem.size());
    // "DefaultMaterial" and "DefaultMaterial_2" match, "DefaultMaterial2" and "DefaultMaterial_x"
    // do not. The size check rejects a lone separator, because all_of is true for an empty range.
    return rest.empty() || (rest.size() > 1 && (rest[0] == '_' || rest[0] == ' ') &&
                            std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
}

}  // namespace

std::string Summary::text() const
{
    char out[512];
    // Six significant digits are kept, so a bound of 1234.567 comes back from parse as 1234.57;
    // compare parsed boxes with a tolerance.
    std::snprintf(out, sizeof out, "%zu triangles, %zu lines, %zu points, %zu materials, %s, box %.6g %.6g %.6g %.6g %.6g %.6g",
                  triangles, lines, points, materials, textured ? "textured" : "untextured", bounds.min.x,
                  bounds.min.y, bounds.min.z, bounds.max.x, bounds.max.y, bounds.max.z);
    return out;
}

std::optional<Summary> Summary::parse(const std::string& text)
{
    Summary s;
    char textured[16] = {};
    glm::vec3 lo, hi;
    // The wording must match text() exactly. The width 15 leaves room for the terminator in the
    // 16-byte buffer, and all 11 conversions must succeed: four counts, one word, six bounds.
    if (std::sscanf(text.c_str(), "%zu triangles, %zu lines, %zu points, %zu materials, %15[a-z], box %g %g %g %g %g %g",
                    &s.triangles, &s.lines, &s.points, &s.materials, textured, &lo.x, &lo.y, &lo.z, &hi.x, &hi.y,
                    &hi.z) != 11)
        return std::nullopt;
    s.textured = std::string(textured) == "textured";
    // A box written with its minimum above its maximum holds nothing, so bounds stays as
    // constructed instead of being extended by two corners that were never there.
    if (lo.x <= hi.x) {
        s.bounds.extendBy(lo);
        s.bounds.extendBy(hi);
    }
    return s;
}

Summary summarize(const NodePtr& root)
{
    Summary s;
    s.bounds = computeSceneStatistics(root).bounds;
    std::set<const Material*> materials;
    std::set<Position> points;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull())
            return;
        switch (geometry->getType()) {
        case PrimitiveType::Triangles: s.triangles += geometry->getPrimitiveCount(); break;
        case PrimitiveType::Lines: s.lines += geometry->getPrimitiveCount(); break;
        case PrimitiveType::Points:
            for (size_t i = 0; i < geometry->getIndexCount(); ++i) {
                // Points are compared in the world frame by exact value: one cloud placed at two
                // different spots counts twice, coinciding points once. Going through the indices
                // leaves out vertices that no index uses.
                glm::vec3 p(toWorld * glm::vec4(geometry->getPositions()[geometry->getIndex(i)], 1.0f));
                points.emplace(p.x, p.y, p.z);
            }
            break;
        }
        const Material* material = geometry->getMaterial().getCPtr();
        // Materials are told apart by address, so two equal but separate objects count as two. The
        // geometry has already been counted when this returns.
        if (!material || !materials.insert(material).second)
            return;
        // An image that cannot be probed leaves the material untextured, so under the default name
        // it then counts as none.
        bool textured = probeTexture(material->diffuseTexture).has_value();
        s.textured = s.textured || textured;
        s.materials += !standsForNone(material->name, textured);
    });
    s.points = points.size();
    return s;
}

std::optional<Summary> summarizeWithAssimp(const std::filesystem::path& file, std::string& error)
{
    Assimp::Importer importer;
    // As our reader does: no pyramids for the nodes of a scene without meshes.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    // Triangulation turns a quad into two triangles, matching the face sizes counted below. The
    // importer owns the scene, so only plain values may leave this function.
    const aiScene* scene = importer.ReadFile(file.string(), aiProcess_Triangulate);
    if (!scene || !scene->mRootNode) {
        error = importer.GetErrorString();
        return std::nullopt;
    }
    Summary s;
    std::set<Position> points;
    std::set<unsigned> materials;
    // Each entry pairs a node with its complete local-to-world matrix, the parent's world matrix
    // times the node's own.
    std::vector<std::pair<const aiNode*, aiMatrix4x4>> pending{{scene->mRootNode, scene->mRootNode->mTransformation}};
    while (!pending.empty()) {
        // Copied, not referenced: pop_back destroys the entry and emplace_back may move the
        // storage.
        auto [node, toWorld] = pending.back();
        pending.pop_back();
        for (unsigned c = 0; c < node->mNumChildren; ++c)
            if (node->mChildren[c])
                pending.emplace_back(node->mChildren[c], toWorld * node->mChildren[c]->mTransformation);
        for (unsigned m = 0; m < node->mNumMeshes; ++m) {
            if (node->mMeshes[m] >= scene->mNumMeshes)
                continue;
            const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
            // Only materials of meshes reached through a node are collected, so unused ones in the
            // file do not count.
            materials.insert(mesh->mMaterialIndex);
            // A point cloud: vertices and no faces.
            if (mesh->mNumFaces == 0)
                for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
                    aiVector3D p = toWorld * mesh->mVertices[v];
                    s.bounds.extendBy(glm::vec3(p.x, p.y, p.z));
                    points.emplace(p.x, p.y, p.z);
                }
            for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
                const aiFace& face = mesh->mFaces[f];
                for (unsigned k = 0; k < face.mNumIndices; ++k) {
                    // An index past the last vertex adds nothing to the box or the points, though
                    // its face is still counted by size below.
                    if (face.mIndices[k] >= mesh->mNumVertices)
                        continue;
                    aiVector3D p = toWorld * mesh->mVertices[face.mIndices[k]];
                    s.bounds.extendBy(glm::vec3(p.x, p.y, p.z));
                    if (face.mNumIndices == 1)
                        points.emplace(p.x, p.y, p.z);
                }
                s.triangles += face.mNumIndices == 3;
                s.lines += face.mNumIndices == 2;
            }
        }
    }
    s.points = points.size();
    for (unsigned m : materials) {
        if (m >= scene->mNumMaterials)
            continue;
        const aiMaterial* material = scene->mMaterials[m];
        aiString name;
        // If the material has no name the string stays empty, which does not match the default
        // name, so the material counts.
        material->Get(AI_MATKEY_NAME, name);
        bool textured =
            material->GetTextureCount(aiTextureType_DIFFUSE) + material->GetTextureCount(aiTextureType_BASE_COLOR) > 0;
        s.textured = s.textured || textured;
        s.materials += !standsForNone(name.C_Str(), textured);
    }
    return s;
}

}  // namespace corpus
