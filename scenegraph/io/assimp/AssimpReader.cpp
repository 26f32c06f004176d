#include "scenegraph/io/assimp/AssimpReader.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/io/TexturePath.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/assimp/DeclaredSizeCheck.h"

#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <stb_image_write.h>

#include <algorithm>
#include <stdexcept>
#include <cctype>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

// Assimp reports 0..1 over reading and post-processing; the last tenth is
// left for building the graph and the graph operations.
class ProgressForwarder : public Assimp::ProgressHandler {
public:
    explicit ProgressForwarder(ReadProgress& progress) : _progress(progress) {}
    bool Update(float percentage) override
    {
        if (percentage >= 0.0f)
            _progress.report(static_cast<UInt32>(std::clamp(percentage, 0.0f, 1.0f) * 90.0f));
        return true;
    }

private:
    ReadProgress& _progress;
};

glm::mat4 toGlm(const aiMatrix4x4& m)
{
    // aiMatrix4x4 is row-major with the translation in the fourth column.
    return glm::mat4(m.a1, m.b1, m.c1, m.d1, m.a2, m.b2, m.c2, m.d2, m.a3, m.b3, m.c3, m.d3, m.a4, m.b4,
                     m.c4, m.d4);
}

// aiMatrix4x4::IsIdentity tolerates 1e-2, which would drop a deliberate small scale.
bool isExactIdentity(const aiMatrix4x4& m)
{
    const aiMatrix4x4 identity;
    for (unsigned row = 0; row < 4; ++row)
        for (unsigned column = 0; column < 4; ++column)
            if (m[row][column] != identity[row][column])
                return false;
    return true;
}

// Names in the graph are UTF-8. Older files write them in a legacy 8-bit
// encoding, which is taken as Latin-1 rather than passed on to writers of
// formats (glTF's JSON) that must not contain invalid UTF-8.
std::string utf8Name(const aiString& name)
{
    std::string text(name.C_Str());
    if (isValidUtf8(text))
        return text;
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

TextureImage embeddedImage(const aiTexture& texture)
{
    TextureImage image;
    if (!texture.pcData)
        return image;
    if (texture.mHeight == 0) {
        // Compressed: mWidth is the byte count of a file held in memory.
        const auto* bytes = reinterpret_cast<const UInt8*>(texture.pcData);
        image.data.assign(bytes, bytes + texture.mWidth);
        std::string hint = lowerCase(std::string(texture.achFormatHint, strnlen(texture.achFormatHint, HINTMAXTEXTURELEN)));
        image.mimeType = hint == "jpg" || hint == "jpeg" ? "image/jpeg" : hint.empty() ? "" : "image/" + hint;
        return image;
    }
    // Raw BGRA texels; a PNG of them keeps the texture a file like any other.
    if (texture.mWidth > 16384 || texture.mHeight > 16384)
        return image;
    size_t count = size_t(texture.mWidth) * texture.mHeight;
    std::vector<unsigned char> rgba(count * 4);
    for (size_t i = 0; i < count; ++i) {
        const aiTexel& t = texture.pcData[i];
        rgba[4 * i + 0] = t.r;
        rgba[4 * i + 1] = t.g;
        rgba[4 * i + 2] = t.b;
        rgba[4 * i + 3] = t.a;
    }
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<UInt8>*>(context);
            out->insert(out->end(), static_cast<UInt8*>(data), static_cast<UInt8*>(data) + size);
        },
        &image.data, static_cast<int>(texture.mWidth), static_cast<int>(texture.mHeight), 4, rgba.data(),
        static_cast<int>(texture.mWidth * 4));
    image.mimeType = image.data.empty() ? "" : "image/png";
    return image;
}

class SceneConverter {
public:
    SceneConverter(const aiScene& scene, fs::path modelFolder)
        : _scene(scene), _folder(std::move(modelFolder)), _materials(scene.mNumMaterials),
          _meshes(scene.mNumMeshes)
    {
    }

    NodePtr convert()
    {
        NodeRefPtr root(makeNode(*_scene.mRootNode));
        // Iterative: a hostile file's deep hierarchy must not exhaust the stack.
        std::vector<std::pair<const aiNode*, NodePtr>> pending{{_scene.mRootNode, root.get()}};
        while (!pending.empty()) {
            auto [source, node] = pending.back();
            pending.pop_back();
            addMeshes(*source, node);
            if (!source->mChildren)
                continue;
            for (unsigned i = 0; i < source->mNumChildren; ++i) {
                // Some importers leave null children when validation is off.
                const aiNode* child = source->mChildren[i];
                if (!child)
                    continue;
                NodeRefPtr childNode = makeNode(*child);
                node->addChild(childNode);
                pending.emplace_back(child, childNode.get());
            }
        }
        return root.release();
    }

private:
    static NodeRefPtr makeNode(const aiNode& source)
    {
        NodeRefPtr node(Node::create());
        if (isExactIdentity(source.mTransformation)) {
            node->setCore(GroupRefPtr(GroupBase::create()).get());
        } else {
            TransformRefPtr transform(Transform::create());
            transform->setMatrix(toGlm(source.mTransformation));
            node->setCore(transform.get());
        }
        node->setName(utf8Name(source.mName));
        return node;
    }

    void addMeshes(const aiNode& source, const NodePtr& node)
    {
        if (!source.mMeshes)
            return;
        for (unsigned i = 0; i < source.mNumMeshes; ++i) {
            unsigned index = source.mMeshes[i];
            if (index >= _scene.mNumMeshes || !_scene.mMeshes || !_scene.mMeshes[index])
                continue;
            if (_meshes[index].empty())
                _meshes[index] = convertMesh(*_scene.mMeshes[index]);
            for (const RefPtr<GeometryPtr>& geometry : _meshes[index]) {
                NodeRefPtr child(Node::create());
                child->setCore(geometry.get());
                child->setName(utf8Name(_scene.mMeshes[index]->mName));
                node->addChild(child);
            }
        }
    }

    std::vector<RefPtr<GeometryPtr>> convertMesh(const aiMesh& mesh)
    {
        std::vector<RefPtr<GeometryPtr>> out;
        if (!mesh.mVertices || mesh.mNumVertices == 0)
            return out;
        MaterialPtr material = materialFor(mesh.mMaterialIndex);

        // After SortByPType a mesh holds one primitive type, but a file that
        // fails triangulation may still hold polygons; those become fans.
        std::vector<UInt32> indices[3];
        const unsigned vertexCount = mesh.mNumVertices;
        auto checked = [&](unsigned index) {
            if (index >= vertexCount)
                throw FileFormatError("a face of mesh \"" + std::string(mesh.mName.C_Str()) +
                                      "\" refers to vertex " + std::to_string(index) + " of " +
                                      std::to_string(vertexCount));
            return static_cast<UInt32>(index);
        };
        for (unsigned f = 0; mesh.mFaces && f < mesh.mNumFaces; ++f) {
            const aiFace& face = mesh.mFaces[f];
            if (!face.mIndices || face.mNumIndices == 0)
                continue;
            if (face.mNumIndices == 1) {
                indices[2].push_back(checked(face.mIndices[0]));
            } else if (face.mNumIndices == 2) {
                indices[1].push_back(checked(face.mIndices[0]));
                indices[1].push_back(checked(face.mIndices[1]));
            } else {
                for (unsigned k = 2; k < face.mNumIndices; ++k) {
                    indices[0].push_back(checked(face.mIndices[0]));
                    indices[0].push_back(checked(face.mIndices[k - 1]));
                    indices[0].push_back(checked(face.mIndices[k]));
                }
            }
        }
        const PrimitiveType types[3] = {PrimitiveType::Triangles, PrimitiveType::Lines, PrimitiveType::Points};
        bool anyFaces = !indices[0].empty() || !indices[1].empty() || !indices[2].empty();
        for (int t = 0; t < 3; ++t) {
            // A mesh of vertices alone is a point cloud.
            bool pointCloud = t == 2 && !anyFaces;
            if (indices[t].empty() && !pointCloud)
                continue;
            RefPtr<GeometryPtr> geometry(Geometry::create());
            geometry->setType(types[t]);
            fillVertices(*geometry.get(), mesh);
            if (!pointCloud) {
                bool sequential = indices[t].size() == vertexCount;
                for (size_t i = 0; sequential && i < indices[t].size(); ++i)
                    sequential = indices[t][i] == i;
                if (!sequential)
                    geometry->editIndices() = std::move(indices[t]);
            }
            geometry->setMaterial(material);
            out.push_back(std::move(geometry));
        }
        return out;
    }

    static void fillVertices(Geometry& geometry, const aiMesh& mesh)
    {
        const unsigned n = mesh.mNumVertices;
        auto& positions = geometry.editPositions();
        positions.resize(n);
        for (unsigned i = 0; i < n; ++i)
            positions[i] = {mesh.mVertices[i].x, mesh.mVertices[i].y, mesh.mVertices[i].z};
        if (mesh.mNormals) {
            auto& normals = geometry.editNormals();
            normals.resize(n);
            for (unsigned i = 0; i < n; ++i)
                normals[i] = {mesh.mNormals[i].x, mesh.mNormals[i].y, mesh.mNormals[i].z};
        }
        if (mesh.mColors[0]) {
            auto& colors = geometry.editColors();
            colors.resize(n);
            for (unsigned i = 0; i < n; ++i)
                colors[i] = {mesh.mColors[0][i].r, mesh.mColors[0][i].g, mesh.mColors[0][i].b, mesh.mColors[0][i].a};
        }
        if (mesh.mTextureCoords[0]) {
            auto& texCoords = geometry.editTexCoords();
            texCoords.resize(n);
            for (unsigned i = 0; i < n; ++i)
                texCoords[i] = {mesh.mTextureCoords[0][i].x, mesh.mTextureCoords[0][i].y};
        }
    }

    MaterialPtr materialFor(unsigned index)
    {
        if (index >= _scene.mNumMaterials || !_scene.mMaterials || !_scene.mMaterials[index])
            return MaterialPtr();
        if (_materials[index].isNull())
            _materials[index] = convertMaterial(*_scene.mMaterials[index]);
        return _materials[index].get();
    }

    MaterialRefPtr convertMaterial(const aiMaterial& source) const
    {
        MaterialRefPtr material(Material::create());
        aiString name;
        if (source.Get(AI_MATKEY_NAME, name) == AI_SUCCESS)
            material->name = utf8Name(name);
        aiColor4D color;
        if (source.Get(AI_MATKEY_COLOR_DIFFUSE, color) == AI_SUCCESS ||
            source.Get(AI_MATKEY_BASE_COLOR, color) == AI_SUCCESS)
            material->diffuse = {color.r, color.g, color.b, color.a};
        aiColor3D color3;
        if (source.Get(AI_MATKEY_COLOR_AMBIENT, color3) == AI_SUCCESS)
            material->ambient = {color3.r, color3.g, color3.b};
        if (source.Get(AI_MATKEY_COLOR_SPECULAR, color3) == AI_SUCCESS)
            material->specular = {color3.r, color3.g, color3.b};
        if (source.Get(AI_MATKEY_COLOR_EMISSIVE, color3) == AI_SUCCESS)
            material->emissive = {color3.r, color3.g, color3.b};
        float value = 0.0f;
        if (source.Get(AI_MATKEY_SHININESS, value) == AI_SUCCESS)
            material->shininess = std::clamp(value, 0.0f, 128.0f);
        if (source.Get(AI_MATKEY_OPACITY, value) == AI_SUCCESS)
            material->opacity = std::clamp(value, 0.0f, 1.0f);
        if (source.Get(AI_MATKEY_METALLIC_FACTOR, value) == AI_SUCCESS)
            material->metallic = std::clamp(value, 0.0f, 1.0f);
        if (source.Get(AI_MATKEY_ROUGHNESS_FACTOR, value) == AI_SUCCESS)
            material->roughness = std::clamp(value, 0.0f, 1.0f);
        int twoSided = 0;
        if (source.Get(AI_MATKEY_TWOSIDED, twoSided) == AI_SUCCESS)
            material->doubleSided = twoSided != 0;

        aiString texture;
        if (source.GetTexture(aiTextureType_DIFFUSE, 0, &texture) == AI_SUCCESS ||
            source.GetTexture(aiTextureType_BASE_COLOR, 0, &texture) == AI_SUCCESS)
            material->diffuseTexture = textureImage(texture.C_Str());
        return material;
    }

    TextureImage textureImage(const std::string& reference) const
    {
        TextureImage image;
        if (reference.empty())
            return image;
        // "*N" names the scene's Nth texture; FBX and ZAE files name theirs by file name.
        if (const aiTexture* embedded = _scene.GetEmbeddedTexture(reference.c_str())) {
            image = embeddedImage(*embedded);
            if (image.isEmbedded())
                return image;
        }
        fs::path found = resolveTexturePath(reference, _folder);
        image.path = found.empty() ? reference : found.string();
        return image;
    }

    const aiScene& _scene;
    fs::path _folder;
    std::vector<MaterialRefPtr> _materials;
    std::vector<std::vector<RefPtr<GeometryPtr>>> _meshes;
};

}  // namespace

static std::string unsupportedFeatureNamed(const std::string& reason)
{
    // Assimp's refusals of sound files, with what they use in words that
    // follow "it uses".
    static const std::pair<const char*, const char*> refusals[] = {
        {"impossible to properly load a model from an MDL sequence file",
         "Half-Life's MDL sequence-group format, which holds only the animations of a model kept in another "
         "file, and which this reader does not support"},
    };
    for (const auto& [assimpSays, feature] : refusals)
        if (reason.find(assimpSays) != std::string::npos)
            return feature;
    return {};
}

std::string assimpReasonInUsersWords(const std::string& assimpError)
{
    std::string reason = trimmed(assimpError);
    // Importers prefix their messages with their name ("OBJ: ", "PLY-Export: ").
    size_t colon = reason.find(": ");
    if (colon != std::string::npos && colon <= 16) {
        std::string prefix = reason.substr(0, colon);
        bool looksLikeName = std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '_' || c == ' ';
        });
        if (looksLikeName && prefix.find("  ") == std::string::npos)
            reason.erase(0, colon + 2);
    }
    if (reason.rfind("No suitable reader found", 0) == 0)
        return "no importer recognises its contents";
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n'))
        reason.pop_back();
    if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
        !std::isupper(static_cast<unsigned char>(reason[1])))
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason.empty() ? std::string("no reason was given") : reason;
}

NodePtr readWithAssimpInProcess(const fs::path& file, ReadProgress& progress)
{
    std::string impossible = findImpossibleDeclaredSize(file);
    if (!impossible.empty())
        throw FileFormatError(impossible);

    // One importer per read: importers share nothing, so reads may run in
    // parallel (the DefaultLogger would not be safe, so none is created).
    Assimp::Importer importer;
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
    // For a file without meshes Assimp makes a pyramid per node to show its
    // skeleton. In motion capture the skeleton is all the file holds and is
    // worth drawing; anywhere else (an empty COLLADA scene) it would be
    // geometry the file never had.
    std::string extension = lowerCase(file.extension().string());
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, extension != ".bvh" && extension != ".csm");
    importer.SetProgressHandler(new ProgressForwarder(progress));  // the importer deletes it
    // No JoinIdenticalVertices or GenSmoothNormals: both grow badly on large
    // meshes; the default graph operations make normals in linear time. No
    // ValidateDataStructure: it rejects every point cloud; the converter
    // checks what it relies on itself. Textures mapped by projection
    // (LightWave's spherical, cylindrical and planar modes) or with a UV
    // transform get coordinates with it applied: the scene graph has neither.
    const aiScene* scene = importer.ReadFile(file.string(), aiProcess_Triangulate | aiProcess_SortByPType |
                                                                aiProcess_GenUVCoords | aiProcess_TransformUVCoords);
    if (!scene) {
        std::string reason = assimpReasonInUsersWords(importer.GetErrorString());
        if (std::string unsupported = unsupportedFeatureNamed(reason); !unsupported.empty())
            throw UnsupportedFeatureError(unsupported);
        throw FileFormatError(reason);
    }
    if (!scene->mRootNode)
        throw FileFormatError("it holds no scene");
    return SceneConverter(*scene, file.parent_path()).convert();
}

NodePtr readWithAssimp(ReadSource& source, ReadProgress& progress)
{
    if (source.path().empty())
        throw std::invalid_argument("Assimp reads files only, not bytes in memory");
    return readWithAssimp(source.path(), progress);
}

}  // namespace osg
