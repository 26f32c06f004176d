/*
 * Converts a scene graph into Assimp's aiScene and runs one of Assimp's exporters on it, steered
 * by an AssimpExportRules. Textures are settled first, since materials refer to images by the
 * names those got; AiSceneBuilder then makes the nodes, meshes and materials, and exportScene
 * hands them to the exporter. Output goes through an Assimp IOSystem, backed either by a
 * WriteTarget or by a descriptor already open. Both share a WriteState with their streams, and
 * exportScene reads it after the export to tell a system failure from an exporter's refusal or an
 * empty result.
 */
#include "scenegraph/io/assimp/AssimpWriter.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/NodeCore.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteChecks.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/io/assimp/AssimpReader.h"

#include <assimp/Exporter.hpp>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

// The first failure of any file the exporter wrote; exporters ignore the
// results of their writes, so the streams remember them instead.
struct WriteState {
    // Empty until the first failure. exportScene tests it before the exporter's own result, so a
    // full disk surfaces as a system error and not as a vague exporter failure.
    std::error_code error;
    // Set when the scene file itself is opened, companions not counted. An export that ends with
    // this still false is reported as having written nothing.
    bool mainOpened = false;
    void fail(int code)
    {
        // Later failures are usually consequences of the first, so they don't replace it. A code
        // of 0 becomes EIO because an error_code holding 0 tests as no error, and the failure
        // would vanish.
        if (!error)
            error = std::error_code(code ? code : EIO, std::generic_category());
    }
};

// Write-only stream over a stdio file that it owns and closes. Failures go into the shared
// WriteState, which must therefore outlive each stream.
class TargetStream : public Assimp::IOStream {
public:
    TargetStream(std::FILE* file, WriteState& state) : _file(file), _state(state) {}
    ~TargetStream() override { close(); }

    size_t Read(void*, size_t, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t size, size_t count) override
    {
        // An empty write is answered here because fwrite returns 0 when size is 0; with a count of
        // 5 the comparison below would record a failure that never happened.
        if (!_file || size == 0 || count == 0)
            return 0;
        // The result counts whole elements, not bytes: 12 floats written completely give 12, as
        // IOStream callers expect from fwrite's convention.
        size_t written = std::fwrite(buffer, size, count, _file);
        if (written != count)
            _state.fail(errno);
        return written;
    }
    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
        return _file && fseeko(_file, static_cast<off_t>(offset), whence) == 0 ? aiReturn_SUCCESS
                                                                              : aiReturn_FAILURE;
    }
    size_t Tell() const override { return _file ? static_cast<size_t>(ftello(_file)) : 0; }
    size_t FileSize() const override
    {
        if (!_file)
            return 0;
        // fstat sees only what has left stdio's buffer, so without this flush the last buffered
        // bytes would be missing from the size.
        std::fflush(_file);
        struct stat info{};
        return fstat(fileno(_file), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
    }
    void Flush() override
    {
        if (_file && std::fflush(_file) != 0)
            _state.fail(errno);
    }
    void close()
    {
        if (!_file)
            return;
        // Buffered data may fail to reach the disk only now, long after Write reported success.
        // ferror also catches an earlier error that this flush no longer shows.
        if (std::fflush(_file) != 0 || std::ferror(_file))
            _state.fail(errno);
        // fclose can fail as well, and it ends the FILE either way, so the pointer is cleared
        // whatever the result; a second close then does nothing.
        if (std::fclose(_file) != 0)
            _state.fail(errno);
        _file = nullptr;
    }

private:
    std::FILE* _file;
    WriteState& _state;
};

// Puts every file the exporter opens into the write target: the scene file
// under its temporary name, companions (a .mtl the exporter names after the
// scene file, buffers) beside it under theirs, so they all commit together.
class TargetIOSystem : public Assimp::IOSystem {
public:
    TargetIOSystem(WriteTarget& target, WriteState& state) : _target(target), _state(state) {}

    bool Exists(const char* file) const override
    {
        std::error_code ignored;
        return fs::exists(file, ignored);
    }
    char getOsSeparator() const override { return '/'; }

    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        std::string how = mode ? mode : "";
        // Only pure read modes such as "rb" are turned away; a mode with '+' can also write and
        // goes on to create a file.
        if (how.find('r') != std::string::npos && how.find('+') == std::string::npos)
            return nullptr;  // an exporter reads nothing
        fs::path requested(file);
        fs::path path;
        // Comparing the bare file name as well accepts an exporter that rewrites the directory
        // part. With a final path of out/scene.obj, both that path and scene.obj lead to the main
        // temporary file, while out/scene.mtl becomes the companion scene.mtl.
        if (requested == _target.finalPath() || requested.filename() == _target.finalPath().filename()) {
            path = _target.mainPath();
            _state.mainOpened = true;
        } else {
            path = _target.companion(requested.filename().string());
        }
        std::FILE* stream = nullptr;
        try {
            // The descriptor object keeps ownership until fdopen succeeds; release then leaves the
            // FILE as sole owner, so that the descriptor isn't closed twice.
            FileDescriptor fd = createExclusively(path);
            stream = ::fdopen(fd.get(), "wb");
            if (stream)
                fd.release();
        } catch (const std::system_error& e) {
            // Turns the exception back into errno, so both ways of failing meet in the one check
            // below and no exception passes through the exporter's code.
            errno = e.code().value();
        }
        if (!stream) {
            _state.fail(errno);
            return nullptr;
        }
        return new TargetStream(stream, _state);
    }
    // Deleting the stream runs its close, which is where late write errors reach the WriteState.
    void Close(Assimp::IOStream* stream) override { delete stream; }

private:
    WriteTarget& _target;
    WriteState& _state;
};

// glm indexes by column and then row, while aiMatrix4x4 takes its values row by row, so the
// indices are swapped. A translation's x, stored in m[3][0], becomes the fourth argument, the end
// of the first row.
aiMatrix4x4 toAssimp(const glm::mat4& m)
{
    return aiMatrix4x4(m[0][0], m[1][0], m[2][0], m[3][0], m[0][1], m[1][1], m[2][1], m[3][1], m[0][2],
                       m[1][2], m[2][2], m[3][2], m[0][3], m[1][3], m[2][3], m[3][3]);
}

// Makes the new[] arrays that aiScene and aiNode release with delete[]. Only the pointers are
// copied when T is a pointer, and an empty vector yields a non-null array of length zero.
template <class T>
T* copyToArray(const std::vector<T>& items)
{
    T* out = new T[items.size()];
    std::copy(items.begin(), items.end(), out);
    return out;
}

// The name under which a material's texture image sits beside the output,
// or empty when it has none that could be carried.
using TextureNames = std::function<std::string(const Material&)>;

// Builds one aiScene, owning its meshes and materials until the finished scene takes them. Use a
// builder for one scene only: its index maps keep positions in lists that build empties at the
// end.
class AiSceneBuilder {
public:
    AiSceneBuilder(const AssimpExportRules& rules, const TextureNames& textureNames)
        : _rules(rules), _textureNames(textureNames)
    {
    }

    std::unique_ptr<aiScene> build(const NodePtr& root)
    {
        // Comes before any conversion, so a scene refused here leaves nothing half built.
        refuseNonFiniteWorldPositions(root, _rules.formatName);
        auto scene = std::make_unique<aiScene>();
        scene->mRootNode = new aiNode("root");
        if (_rules.bakeTransforms)
            buildFlat(root, *scene->mRootNode);
        else
            buildHierarchy(root, *scene->mRootNode);
        // Each converted mesh asks for a material, so the list is empty only when no mesh was
        // made; the scene still gets a material array with an entry.
        if (_materials.empty())
            _materials.push_back(defaultMaterial());
        // Has to wait until all meshes exist, since one late mesh with colours changes what the
        // earlier ones need, and it must run before the lists are cleared.
        if (_rules.sameAttributesEverywhere)
            unifyAttributes();
        scene->mNumMeshes = static_cast<unsigned>(_meshes.size());
        scene->mMeshes = _meshes.empty() ? nullptr : copyToArray(_meshes);
        scene->mNumMaterials = static_cast<unsigned>(_materials.size());
        scene->mMaterials = copyToArray(_materials);
        // The scene's destructor now deletes these objects. Left in the lists, they would be
        // deleted a second time by the builder's destructor.
        _meshes.clear();
        _materials.clear();
        // Not marked AI_SCENE_FLAGS_NON_VERBOSE_FORMAT although faces share
        // vertices: the steps exporters enforce (GenSmoothNormals for OBJ)
        // then refuse the scene, and they leave existing normals alone anyway.
        return scene;
    }

    ~AiSceneBuilder()
    {
        // Has work to do only when build threw part way, for instance on a mesh over the format's
        // vertex limit.
        for (aiMesh* mesh : _meshes)
            delete mesh;
        for (aiMaterial* material : _materials)
            delete material;
    }

private:
    void buildHierarchy(const NodePtr& root, aiNode& rootNode)
    {
        // Iterative, like the reader: depth is the input's to choose.
        std::vector<std::pair<const Node*, aiNode*>> pending{{root.getCPtr(), &rootNode}};
        while (!pending.empty()) {
            auto [node, target] = pending.back();
            pending.pop_back();
            // Runs before the node's children are created. If it throws, the nodes still pending
            // already hang from the root, so the scene's destructor frees them.
            fillNode(*node, *target);
            std::vector<aiNode*> children;
            for (UInt32 i = 0; i < node->getNChildren(); ++i) {
                NodePtr child = node->getChild(i);
                if (child.isNull())
                    continue;
                // The names of child nodes are carried over; the scene's own root goes into the
                // aiNode already named "root".
                auto* childNode = new aiNode(nameFor(child->getName()));
                childNode->mParent = target;
                children.push_back(childNode);
                pending.emplace_back(child.getCPtr(), childNode);
            }
            // Attached within the same step, so ownership passes to the parent before the next
            // node is converted.
            setChildren(*target, children);
        }
    }

    // One child of the root per geometry instance, its vertices in world coordinates.
    void buildFlat(const NodePtr& root, aiNode& rootNode)
    {
        // Held until the traversal is done: a mesh the format refuses throws half way.
        std::vector<std::unique_ptr<aiNode>> children;
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (geometry.isNull())
                return;
            // Bypasses the cache in meshFor on purpose: a geometry used by three nodes needs three
            // meshes, because each one's vertices are moved by a different matrix.
            aiMesh* mesh = convertGeometry(*geometry);
            if (!mesh)
                return;
            // Stored first, so the builder's destructor owns the mesh if a later step throws, and
            // the index taken below is size() - 1.
            _meshes.push_back(mesh);
            transformMesh(*mesh, toWorld);
            auto child = std::make_unique<aiNode>(nameFor(node->getName()));
            child->mParent = &rootNode;
            // The child's own matrix stays the identity, as the transform is already in the
            // vertices; setting it too would apply it twice.
            child->mNumMeshes = 1;
            child->mMeshes = new unsigned[1]{static_cast<unsigned>(_meshes.size() - 1)};
            children.push_back(std::move(child));
        });
        if (children.empty())
            return;
        rootNode.mChildren = new aiNode*[children.size()];
        rootNode.mNumChildren = static_cast<unsigned>(children.size());
        // Ownership moves to the root node here, once its array is ready to receive the pointers.
        for (size_t i = 0; i < children.size(); ++i)
            rootNode.mChildren[i] = children[i].release();
    }

    std::string nameFor(std::string name) const
    {
        // A name such as 5" pipe becomes 5' pipe, so that it can't end the quoted string early.
        if (_rules.noQuotesInNames)
            std::replace(name.begin(), name.end(), '"', '\'');
        return name;
    }

    static void setChildren(aiNode& node, const std::vector<aiNode*>& children)
    {
        if (children.empty())
            return;
        node.mNumChildren = static_cast<unsigned>(children.size());
        node.mChildren = copyToArray(children);
    }

    static void transformMesh(aiMesh& mesh, const glm::mat4& toWorld)
    {
        // The inverse transpose keeps normals perpendicular under uneven scaling. A scale of (2,
        // 1, 1) multiplies a normal by (0.5, 1, 1), where the plain matrix would tilt it the wrong
        // way.
        glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(toWorld)));
        for (unsigned i = 0; i < mesh.mNumVertices; ++i) {
            aiVector3D& v = mesh.mVertices[i];
            glm::vec3 p(toWorld * glm::vec4(v.x, v.y, v.z, 1.0f));
            v = aiVector3D(p.x, p.y, p.z);
            if (mesh.mNormals) {
                aiVector3D& n = mesh.mNormals[i];
                glm::vec3 q = normalMatrix * glm::vec3(n.x, n.y, n.z);
                float length = glm::length(q);
                // A zero normal stays zero instead of being divided by its length and turning into
                // NaN.
                if (length > 0.0f)
                    q /= length;
                n = aiVector3D(q.x, q.y, q.z);
            }
        }
        // A mirroring transform turns the faces inside out unless their order flips too.
        if (glm::determinant(glm::mat3(toWorld)) < 0.0f)
            for (unsigned f = 0; f < mesh.mNumFaces; ++f)
                if (mesh.mFaces[f].mNumIndices == 3)
                    std::swap(mesh.mFaces[f].mIndices[1], mesh.mFaces[f].mIndices[2]);
    }

    void fillNode(const Node& node, aiNode& target)
    {
        NodeCorePtr core = node.getCore();
        if (core.isNull())
            return;
        glm::mat4 matrix(1.0f);
        // When the core supplies no local matrix, the node keeps aiNode's default, the identity.
        if (core->getLocalMatrix(matrix))
            target.mTransformation = toAssimp(matrix);
        GeometryPtr geometry = GeometryPtr::dcast(core);
        if (geometry.isNull())
            return;
        // Negative means the geometry has nothing this format can carry. The node itself stays,
        // since its children may still have meshes.
        int mesh = meshFor(*geometry);
        if (mesh < 0)
            return;
        target.mNumMeshes = 1;
        target.mMeshes = new unsigned[1]{static_cast<unsigned>(mesh)};
    }

    int meshFor(const Geometry& geometry)
    {
        // Nodes that share a geometry share one mesh index, so instancing survives in the
        // hierarchy.
        auto known = _meshIndex.find(&geometry);
        if (known != _meshIndex.end())
            return known->second;
        int index = -1;
        if (aiMesh* mesh = convertGeometry(geometry)) {
            index = static_cast<int>(_meshes.size());
            _meshes.push_back(mesh);
        }
        // A refused geometry is remembered as -1 too, so later nodes that use it don't repeat the
        // conversion.
        _meshIndex[&geometry] = index;
        return index;
    }

    // Returns a mesh owned by the caller, or null when there is nothing to write: no positions, no
    // complete face, or a primitive the rules exclude. Exceeding a size limit throws instead,
    // since dropping the mesh would lose data unnoticed.
    aiMesh* convertGeometry(const Geometry& geometry)
    {
        const auto& positions = geometry.getPositions();
        if (positions.empty())
            return nullptr;
        if (_rules.trianglesOnly && geometry.getType() != PrimitiveType::Triangles)
            return nullptr;
        // The limit is inclusive: with 65535, a mesh of exactly that many vertices passes and one
        // of 65536 throws. It counts vertices, not faces or indices.
        if (_rules.maxVerticesPerMesh && positions.size() > _rules.maxVerticesPerMesh)
            throw UnsupportedSceneError(std::string(_rules.formatName) + " files hold at most " +
                                        std::to_string(_rules.maxVerticesPerMesh) +
                                        " vertices per mesh, and a mesh here has " +
                                        std::to_string(positions.size()));
        unsigned perFace = geometry.getType() == PrimitiveType::Triangles ? 3
                           : geometry.getType() == PrimitiveType::Lines   ? 2
                                                                           : 1;
        // Integer division drops an incomplete last face: 7 indices of a triangle mesh make 2
        // faces, and the seventh is never read.
        size_t faces = geometry.getIndexCount() / perFace;
        if (faces == 0)
            return nullptr;
        // Assimp's counters are unsigned int, so this check must precede the casts below, which
        // would otherwise wrap silently.
        if (positions.size() > UINT32_MAX || faces > UINT32_MAX)
            throw UnsupportedSceneError("a mesh has more vertices or faces than Assimp can count");
        // Held by a unique_ptr until the end, so an exception during the copying or in materialFor
        // frees the arrays made so far.
        auto mesh = std::make_unique<aiMesh>();
        mesh->mPrimitiveTypes = perFace == 3 ? aiPrimitiveType_TRIANGLE
                                : perFace == 2 ? aiPrimitiveType_LINE
                                               : aiPrimitiveType_POINT;
        const unsigned n = static_cast<unsigned>(positions.size());
        mesh->mNumVertices = n;
        mesh->mVertices = new aiVector3D[n];
        for (unsigned i = 0; i < n; ++i)
            mesh->mVertices[i] = aiVector3D(positions[i].x, positions[i].y, positions[i].z);
        // Normals, colours and texture coordinates are copied only when there is exactly one per
        // vertex. Eight positions with six normals give a mesh without normals, since Assimp reads
        // each array up to mNumVertices.
        if (geometry.getNormals().size() == n) {
            mesh->mNormals = new aiVector3D[n];
            for (unsigned i = 0; i < n; ++i) {
                const glm::vec3& v = geometry.getNormals()[i];
                mesh->mNormals[i] = aiVector3D(v.x, v.y, v.z);
            }
        }
        if (geometry.getColors().size() == n) {
            mesh->mColors[0] = new aiColor4D[n];
            for (unsigned i = 0; i < n; ++i) {
                const glm::vec4& c = geometry.getColors()[i];
                mesh->mColors[0][i] = aiColor4D(c.r, c.g, c.b, c.a);
            }
        }
        if (geometry.getTexCoords().size() == n) {
            mesh->mTextureCoords[0] = new aiVector3D[n];
            // Tells exporters that only x and y count; the third component set below is filler.
            mesh->mNumUVComponents[0] = 2;
            for (unsigned i = 0; i < n; ++i) {
                const glm::vec2& t = geometry.getTexCoords()[i];
                mesh->mTextureCoords[0][i] = aiVector3D(t.x, t.y, 0.0f);
            }
        }
        mesh->mNumFaces = static_cast<unsigned>(faces);
        mesh->mFaces = new aiFace[faces];
        for (size_t f = 0; f < faces; ++f) {
            aiFace& face = mesh->mFaces[f];
            face.mNumIndices = perFace;
            face.mIndices = new unsigned[perFace];
            for (unsigned k = 0; k < perFace; ++k) {
                // Faces lie one after another in the index list: for triangles, face 2 takes
                // entries 6, 7 and 8.
                face.mIndices[k] = geometry.getIndex(f * perFace + k);
            }
        }
        mesh->mMaterialIndex = materialFor(geometry.getMaterial());
        return mesh.release();
    }

    unsigned materialFor(const MaterialPtr& material)
    {
        // A null material is a valid key, so all geometries without a material share one default
        // entry.
        const Material* key = material.getCPtr();
        auto known = _materialIndex.find(key);
        if (known != _materialIndex.end())
            return known->second;
        // Taken before the push, so it equals the position the new material gets; convertMaterial
        // also uses it to name a nameless one.
        unsigned index = static_cast<unsigned>(_materials.size());
        _materials.push_back(key ? convertMaterial(*key, index) : defaultMaterial());
        _materialIndex[key] = index;
        return index;
    }

    static aiMaterial* defaultMaterial()
    {
        auto* material = new aiMaterial;
        // Assimp's own name for the material of a mesh that names none, so
        // that readers of the file can tell it from one the scene had.
        aiString name(AI_DEFAULT_MATERIAL_NAME);
        material->AddProperty(&name, AI_MATKEY_NAME);
        const glm::vec4 grey = Material::defaultDiffuse();
        aiColor4D diffuse(grey.r, grey.g, grey.b, grey.a);
        material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
        return material;
    }

    aiMaterial* convertMaterial(const Material& source, unsigned index)
    {
        auto material = std::make_unique<aiMaterial>();
        // The index keeps generated names apart: a nameless material stored fourth becomes
        // "material3".
        aiString name(nameFor(source.name.empty() ? "material" + std::to_string(index) : source.name));
        material->AddProperty(&name, AI_MATKEY_NAME);
        aiColor4D diffuse(source.diffuse.r, source.diffuse.g, source.diffuse.b, source.diffuse.a);
        material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
        // The same colour goes under a second key, for exporters that read the metallic-roughness
        // base colour instead of the classic diffuse.
        material->AddProperty(&diffuse, 1, AI_MATKEY_BASE_COLOR);
        aiColor3D ambient(source.ambient.r, source.ambient.g, source.ambient.b);
        material->AddProperty(&ambient, 1, AI_MATKEY_COLOR_AMBIENT);
        aiColor3D specular(source.specular.r, source.specular.g, source.specular.b);
        material->AddProperty(&specular, 1, AI_MATKEY_COLOR_SPECULAR);
        aiColor3D emissive(source.emissive.r, source.emissive.g, source.emissive.b);
        material->AddProperty(&emissive, 1, AI_MATKEY_COLOR_EMISSIVE);
        float shininess = source.shininess, opacity = source.opacity;
        material->AddProperty(&shininess, 1, AI_MATKEY_SHININESS);
        material->AddProperty(&opacity, 1, AI_MATKEY_OPACITY);
        float metallic = source.metallic, roughness = source.roughness;
        material->AddProperty(&metallic, 1, AI_MATKEY_METALLIC_FACTOR);
        material->AddProperty(&roughness, 1, AI_MATKEY_ROUGHNESS_FACTOR);
        int twoSided = source.doubleSided ? 1 : 0;
        material->AddProperty(&twoSided, 1, AI_MATKEY_TWOSIDED);
        if (!source.diffuseTexture.isEmpty()) {
            std::string file = _textureNames(source);
            // An empty name means the image couldn't be carried, so the material keeps its colours
            // and simply names no texture.
            if (!file.empty()) {
                aiString path(file);
                material->AddProperty(&path, AI_MATKEY_TEXTURE_DIFFUSE(0));
            }
        }
        return material.release();
    }

    // Some exporters write one vertex layout for the whole file from the
    // first mesh's attributes; give every mesh the attributes any mesh has.
    void unifyAttributes()
    {
        bool colors = false, texCoords = false, normals = false;
        // The first pass only collects which attributes occur anywhere; filling during it would
        // miss those that first appear in a later mesh.
        for (const aiMesh* mesh : _meshes) {
            colors |= mesh->mColors[0] != nullptr;
            texCoords |= mesh->mTextureCoords[0] != nullptr;
            normals |= mesh->mNormals != nullptr;
        }
        for (aiMesh* mesh : _meshes) {
            const unsigned n = mesh->mNumVertices;
            if (colors && !mesh->mColors[0]) {
                // White stands only if the lookup fails. Both functions that create materials set
                // a diffuse colour, so the vertices normally take that and the mesh keeps its look
                // in viewers that prefer vertex colours.
                aiColor4D fill(1.0f, 1.0f, 1.0f, 1.0f);
                _materials[mesh->mMaterialIndex]->Get(AI_MATKEY_COLOR_DIFFUSE, fill);
                mesh->mColors[0] = new aiColor4D[n];
                std::fill(mesh->mColors[0], mesh->mColors[0] + n, fill);
            }
            if (texCoords && !mesh->mTextureCoords[0]) {
                // aiVector3D's default constructor sets zeros, so the added texture coordinates
                // are all (0, 0), and the normals added below have length zero.
                mesh->mTextureCoords[0] = new aiVector3D[n];
                mesh->mNumUVComponents[0] = 2;
            }
            if (normals && !mesh->mNormals)
                mesh->mNormals = new aiVector3D[n];
        }
    }

    // Both references are borrowed, so the rules and the name function must outlive the builder.
    const AssimpExportRules& _rules;
    const TextureNames& _textureNames;
    std::vector<aiMesh*> _meshes;
    std::vector<aiMaterial*> _materials;
    // Holds the mesh index of each geometry already met, or -1 for one without a mesh. Only the
    // hierarchy path fills it.
    std::map<const Geometry*, int> _meshIndex;
    std::map<const Material*, unsigned> _materialIndex;
};

// Writes the scene file to a descriptor it was handed (the worker process
// creates no files); the exporter may open nothing else.
class DescriptorIOSystem : public Assimp::IOSystem {
public:
    // Only the last path component is kept, matching the comparison in Open, so the directory an
    // exporter puts before the name doesn't matter.
    DescriptorIOSystem(int fd, std::string fileName, WriteState& state)
        : _fd(fd), _fileName(fs::path(fileName).filename().string()), _state(state)
    {
    }

    bool Exists(const char*) const override { return false; }
    char getOsSeparator() const override { return '/'; }

    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        std::string how = mode ? mode : "";
        // The scene file can be opened once, for writing and under its own name. Other requests
        // get null with no error recorded, so whether the export survives a refused companion
        // depends on the exporter.
        if (_state.mainOpened || how.find('w') == std::string::npos ||
            fs::path(file).filename().string() != _fileName)
            return nullptr;
        // The stream closes its descriptor when it ends, so it gets a duplicate and the caller's
        // stays open. The 3 keeps the copy clear of standard input, output and error.
        int copy = ::fcntl(_fd, F_DUPFD_CLOEXEC, 3);
        std::FILE* stream = copy < 0 ? nullptr : ::fdopen(copy, "wb");
        if (!stream) {
            // Recorded before the duplicate is closed, because close may overwrite errno.
            _state.fail(errno);
            if (copy >= 0)
                ::close(copy);
            return nullptr;
        }
        _state.mainOpened = true;
        return new TargetStream(stream, _state);
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

private:
    int _fd;
    std::string _fileName;
    WriteState& _state;
};

// Builds the aiScene and runs the exporter; stream opens go to io. For an
// exporter that opens its file itself, written tells whether it did.
void exportScene(const NodePtr& root, const AssimpExportRules& rules, const TextureNames& textureNames,
                 std::unique_ptr<Assimp::IOSystem> io, const fs::path& exportPath, WriteState& state,
                 const std::function<bool()>& written)
{
    // The builder is a temporary that is gone after this statement; the scene owns everything by
    // then and is freed even if the export throws.
    std::unique_ptr<aiScene> scene = AiSceneBuilder(rules, textureNames).build(root);
    // Checked before the exporter runs, so a scene with, say, only lines sent to a triangles-only
    // format gets a clear message.
    if (scene->mNumMeshes == 0)
        throw UnsupportedSceneError(std::string("the scene holds no geometry that ") + rules.formatName +
                                    " files can carry");
    Assimp::Exporter exporter;
    exporter.SetIOHandler(io.release());  // the exporter deletes it
    aiReturn result = exporter.Export(scene.get(), rules.exporterId, exportPath.string());
    // Comes first because an exporter may report success after a failed write, or fail because of
    // one; either way the system's error is the real cause.
    if (state.error)
        throw std::system_error(state.error);
    // An exporter that opens its own file never passes through Open, so the flag must come from
    // looking at the file.
    if (written)
        state.mainOpened = written();
    if (result != aiReturn_SUCCESS)
        throw UnsupportedSceneError("the " + std::string(rules.formatName) + " exporter failed (" +
                                    assimpReasonInUsersWords(exporter.GetErrorString()) + ")");
    if (!state.mainOpened)
        throw UnsupportedSceneError("the " + std::string(rules.formatName) + " exporter wrote nothing");
}

}  // namespace

std::unordered_map<const Material*, std::string> placeTextureImages(const NodePtr& root, WriteTarget& target)
{
    std::unordered_map<const Material*, std::string> names;
    // Many materials often share one image: it is placed once.
    // (an empty name: tried and refused, not tried again).
    std::map<std::string, std::optional<std::string>> byPath;
    std::map<std::vector<UInt8>, std::optional<std::string>> byBytes;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        const Material* material = geometry.isNull() ? nullptr : geometry->getMaterial().getCPtr();
        if (!material || material->diffuseTexture.isEmpty() || names.count(material))
            return;
        const TextureImage& texture = material->diffuseTexture;
        // Embedded images are compared by their bytes and files by their path, so two materials
        // with equal embedded data share one output image. The reference stays valid because a
        // std::map doesn't move its entries.
        std::optional<std::string>& placed = texture.isEmbedded() ? byBytes[texture.data] : byPath[texture.path];
        if (!placed) {
            // Only a file that decodes as an image goes beside the output.
            std::string stem = target.finalPath().stem().string() + "_" +
                               (material->name.empty() ? std::string("texture") : material->name);
            // The first material to use an image decides its file name: scene.obj and a material
            // called wood give the stem scene_wood, and later users of the image refer to that
            // same file.
            placed = target.addImage(texture, stem);
        }
        names[material] = *placed;
    });
    return names;
}

void writeWithAssimpInProcess(const NodePtr& root, WriteTarget& target, const AssimpExportRules& rules)
{
    if (root.isNull())
        throw UnsupportedSceneError("there is no scene to write");
    // Must precede the export, since the materials are written with the names chosen here.
    auto placed = placeTextureImages(root, target);
    TextureNames names = [&](const Material& material) {
        auto found = placed.find(&material);
        return found == placed.end() ? std::string() : found->second;
    };
    WriteState state;
    // Exporters that go through the IO system get the final path, so names they derive from it,
    // such as a material file's, come out right; TargetIOSystem redirects the actual writing.
    fs::path exportPath = rules.writesPathItself ? target.mainPath() : target.finalPath();
    std::function<bool()> written;
    // Such an exporter opens the name itself: it must find the file we made.
    if (rules.writesPathItself)
        createExclusively(target.mainPath());
    if (rules.writesPathItself)
        written = [&] {
            std::error_code error;
            // The file exists from the start, so only a size above zero shows that the exporter
            // wrote to it. On failure file_size returns a huge value, hence the check of error as
            // well.
            return fs::file_size(target.mainPath(), error) > 0 && !error;
        };
    exportScene(root, rules, names, std::make_unique<TargetIOSystem>(target, state), exportPath, state, written);
}

void exportWithAssimp(const NodePtr& root, const AssimpExportRules& rules, int fd, const std::string& fileName)
{
    if (root.isNull())
        throw UnsupportedSceneError("there is no scene to write");
    // The textures were placed by the caller; their paths are the names to write.
    TextureNames names = [](const Material& material) { return material.diffuseTexture.path; };
    WriteState state;
    // The empty function leaves mainOpened to DescriptorIOSystem, so success requires the exporter
    // to have opened the scene file through it.
    exportScene(root, rules, names, std::make_unique<DescriptorIOSystem>(fd, fileName, state), fileName, state, {});
}

}  // namespace osg
