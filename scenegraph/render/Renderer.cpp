#include "scenegraph/render/Renderer.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/render/DrawItem.h"
#include "scenegraph/render/DrawOrder.h"
#include "scenegraph/render/FrameCache.h"
#include "scenegraph/render/Held.h"
#include "scenegraph/render/MeshBatches.h"
#include "scenegraph/render/PreparedOrders.h"
#include "scenegraph/render/Shaders.h"
#include "scenegraph/render/SplitDraw.h"

#include <epoxy/gl.h>
#include <glm/gtc/type_ptr.hpp>
#include <stb_image_resize.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <cmath>
#include <type_traits>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace osg {

namespace {

// Points are this many pixels wide at a display scale of 1, and never
// fewer than three framebuffer pixels.
constexpr float pointSizeAtScaleOne = 4.0f;
constexpr float minPointSize = 3.0f;

// 256 MB of RGBA texels: beyond what any texture worth showing needs.
constexpr Int64 maxTexturePixels = Int64(1) << 26;

struct Mesh {
    UInt64 revision = 0;
    GLuint vao = 0;
    GLuint buffers[5] = {0, 0, 0, 0, 0};
    GLsizei count = 0;
    GLenum mode = GL_TRIANGLES;
    bool indexed = false;
    bool hasNormals = false;
    bool hasColors = false;
    bool hasTexCoords = false;
    bool translucentColors = false;
    // Uploaded in the rasteriser's order rather than the stored one.
    bool ordered = false;

    void release()
    {
        if (vao)
            glDeleteVertexArrays(1, &vao);
        glDeleteBuffers(5, buffers);
        *this = Mesh();
    }
};

// Points the bound vertex array at the mesh's buffers: the one layout of
// the vertex array the mesh was uploaded with and of any other context's
// that shares its buffers.
void describeLayout(const Mesh& mesh)
{
    auto attribute = [](GLuint location, GLuint buffer, GLint components) {
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, 0, nullptr);
    };
    attribute(PositionAttribute, mesh.buffers[0], 3);
    if (mesh.hasNormals)
        attribute(NormalAttribute, mesh.buffers[1], 3);
    if (mesh.hasColors)
        attribute(ColorAttribute, mesh.buffers[2], 4);
    if (mesh.hasTexCoords)
        attribute(TexCoordAttribute, mesh.buffers[3], 2);
    if (mesh.indexed)
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.buffers[4]);
}

// Arrays of a large mesh are copied into the buffer the driver maps, in
// pieces on every core: one thread's copy of a mesh of millions of
// triangles cost as much as the rest of its upload.
constexpr size_t bytesToCopyInPieces = size_t(4) << 20;
constexpr size_t bytesPerPiece = size_t(1) << 20;

template <class T>
void bufferData(GLenum target, const std::vector<T>& values)
{
    const size_t bytes = values.size() * sizeof(T);
    if (bytes >= bytesToCopyInPieces) {
        glBufferData(target, static_cast<GLsizeiptr>(bytes), nullptr, GL_STATIC_DRAW);
        auto* mapped = static_cast<char*>(glMapBufferRange(target, 0, static_cast<GLsizeiptr>(bytes),
                                                           GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
        if (mapped) {
            const auto* source = reinterpret_cast<const char*>(values.data());
            const size_t pieces = (bytes + bytesPerPiece - 1) / bytesPerPiece;
            parallelFor(pieces, workerCount(), [&](size_t k) {
                size_t begin = k * bytesPerPiece;
                std::memcpy(mapped + begin, source + begin, std::min(bytesPerPiece, bytes - begin));
            });
            // False when the store was lost meanwhile: then it is sent again.
            if (glUnmapBuffer(target))
                return;
        }
    }
    glBufferData(target, static_cast<GLsizeiptr>(bytes), values.data(), GL_STATIC_DRAW);
}

// Whether every index is below vertices, on every core for a large mesh.
bool indicesBelow(const std::vector<UInt32>& indices, size_t vertices)
{
    constexpr size_t piece = size_t(1) << 18;
    const size_t pieces = (indices.size() + piece - 1) / piece;
    std::atomic<bool> inRange{true};
    parallelFor(pieces, pieces > 4 ? workerCount() : 1, [&](size_t k) {
        auto begin = indices.begin() + static_cast<std::ptrdiff_t>(k * piece);
        auto end = indices.begin() + static_cast<std::ptrdiff_t>(std::min(indices.size(), (k + 1) * piece));
        if (!std::all_of(begin, end, [vertices](UInt32 index) { return index < vertices; }))
            inRange = false;
    });
    return inRange;
}

// Corners first to first + count of the mesh, with its vertex array bound.
void drawCorners(const Mesh& mesh, size_t first, size_t count)
{
    if (mesh.indexed)
        glDrawElements(mesh.mode, static_cast<GLsizei>(count), GL_UNSIGNED_INT,
                       reinterpret_cast<const void*>(first * sizeof(GLuint)));
    else
        glDrawArrays(mesh.mode, static_cast<GLint>(first), static_cast<GLsizei>(count));
}

struct Texture {
    GLuint id = 0;
    std::string path;
    const UInt8* data = nullptr;
    size_t size = 0;
    bool translucent = false;

    bool matches(const TextureImage& image) const
    {
        return image.data.data() == data && image.data.size() == size && image.path == path;
    }
    void release()
    {
        if (id)
            glDeleteTextures(1, &id);
        id = 0;
    }
};

// Word by word, so that even a scene of many meshes is read in a fraction
// of what drawing it costs.
struct KeyHash {
    UInt64 value = 0x9e3779b97f4a7c15ull;

    void word(UInt64 w)
    {
        value ^= w + 0x9e3779b97f4a7c15ull + (value << 6) + (value >> 2);
        value *= 0xff51afd7ed558ccdull;
    }
    template <class T>
    void bytes(const T& object)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        UInt64 w[(sizeof(T) + 7) / 8] = {};
        std::memcpy(w, &object, sizeof(T));
        for (UInt64 x : w)
            word(x);
    }
};

}  // namespace

struct Renderer::Impl {
    std::string error;
    ShaderProgram shaders;
    // Built when a scene first has a batch.
    ShaderProgram batchShaders;
    bool batching = true;
    MeshBatches batches;
    GLint maxTextureSize = 0;

    // The draw list is valid for this root at this scene change count. The
    // root is held so that no other scene can turn up at its address.
    Held<FieldContainer> listRoot;
    UInt64 listChangeCount = ~UInt64(0);
    std::vector<DrawItem> drawList;
    // What is drawn where by the list (its geometries and their places),
    // which only a rebuild changes: frames hash it once per list.
    UInt64 drawListHash = 0;
    std::vector<std::pair<float, const DrawItem*>> translucent;

    struct MeshEntry {
        Held<Geometry> geometry;
        Mesh mesh;
        bool used;
    };
    struct TextureEntry {
        Held<Material> material;
        Texture texture;
        bool used;
    };
    std::unordered_map<Geometry*, MeshEntry> meshes;
    std::unordered_map<Material*, TextureEntry> textures;
    // Orders handed in for the next frame's uploads.
    std::unordered_map<const Geometry*, PreparedOrder> prepared;

    size_t uploads = 0;
    size_t listBuilds = 0;
    double lastUploadMs = 0;
    size_t lastPrimitives = 0;
    bool orderMeshes = true;
    float pixelScale = 1.0f;
    bool keepFrames = false;
    bool lastFrameCopied = false;
    FrameCache frameCache;
    SplitDraw* split = nullptr;
    size_t splitFrom = 0;
    unsigned lastSplitParts = 0;
    double lastSplitSavedMs = 0;

    Impl();
    ~Impl();
    void rebuildDrawList(const NodePtr& root);
    void planBatches();
    void useProgram(const ShaderProgram& program, const glm::mat4& projection) const;
    UInt64 frameKey(const glm::mat4& view, const glm::mat4& projection, glm::ivec2 viewport) const;
    void drawFrame(const glm::mat4& view, const glm::mat4& projection, glm::ivec2 viewport);
    void pruneCaches();
    // The order for drawing geometry: the one handed in, if still current.
    DrawOrder preparedOrder(const Geometry& geometry);
    Mesh* meshFor(Geometry* geometry, bool blends);
    void upload(const Geometry& geometry, Mesh& mesh, bool blends);
    Texture* textureFor(Material* material);
    void decode(const TextureImage& image, Texture& texture);
    bool isTranslucent(const DrawItem& item, Mesh*& mesh, Material*& material, Texture*& texture);
    void setUniforms(const ShaderProgram& program, const DrawItem& item, const Mesh& mesh, const Material* material,
                     const Texture* texture, const glm::mat4& view) const;
    void draw(const DrawItem& item, Mesh& mesh, Material* material, Texture* texture,
              const glm::mat4& view);
    // Draws a large mesh alone in the frame in parts at once; false when
    // it is not drawn so (nothing of it then remains in the framebuffer).
    bool drawSplit(const DrawItem& item, Mesh& mesh, Material* material, Texture* texture, const glm::mat4& view,
                   const glm::mat4& projection, glm::ivec2 viewport);
    // The same for a batch that holds every mesh of the frame, with the
    // batched program in use and the frame's table written.
    bool drawBatchSplit(int batch, const glm::mat4& projection, glm::ivec2 viewport);
    // What a split draw of triangles tells the frame.
    bool noteSplit(unsigned parts, size_t triangles, double wallMs);
};

Renderer::Impl::Impl()
{
    // Asking a context without these entry points for them would abort the
    // program inside libepoxy; such a context shows the background only.
    if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 33) {
        int version = epoxy_gl_version();
        error = "drawing needs OpenGL 3.3, and the current context offers " +
                (epoxy_is_desktop_gl() ? "OpenGL " : std::string("OpenGL ES ")) + std::to_string(version / 10) +
                "." + std::to_string(version % 10);
        return;
    }
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    shaders.build(false, error);
    if (shaders.program)
        warmUp(shaders);
}

Renderer::Impl::~Impl()
{
    for (auto& [geometry, entry] : meshes)
        entry.mesh.release();
    for (auto& [material, entry] : textures)
        entry.texture.release();
    batches.release();
    shaders.release();
    batchShaders.release();
}

void Renderer::Impl::rebuildDrawList(const NodePtr& root)
{
    ++listBuilds;
    drawList = collectWithMatrix<DrawItem>(
        root, [](std::vector<DrawItem>& out, const NodePtr& node, const glm::mat4& toWorld) {
            if (GeometryPtr geometry = GeometryPtr::dcast(node->getCore()); !geometry.isNull())
                out.push_back({geometry.getCPtr(), toWorld, glm::vec3(0.0f)});
        });
    // Centres and the list's hash in pieces on every core, each piece
    // hashed on its own and the pieces' hashes in their order; a geometry
    // computes its bounds once when several threads ask together. Items of
    // geometries without bounds are dropped afterwards, in order.
    constexpr size_t itemsPerPiece = 16384;
    const size_t pieces = (drawList.size() + itemsPerPiece - 1) / itemsPerPiece;
    std::vector<UInt64> pieceHashes(pieces);
    std::vector<UInt8> drawn(drawList.size());
    std::atomic<bool> anyDropped{false};
    parallelFor(pieces, pieces > 1 ? workerCount() : 1, [&](size_t piece) {
        KeyHash hash;
        const Geometry* last = nullptr;
        BoxVolume bounds;
        const size_t end = std::min(drawList.size(), (piece + 1) * itemsPerPiece);
        for (size_t i = piece * itemsPerPiece; i < end; ++i) {
            DrawItem& item = drawList[i];
            if (item.geometry != last) {
                last = item.geometry;
                bounds = BoxVolume();
                item.geometry->adjustVolume(bounds);
            }
            drawn[i] = !bounds.isEmpty();
            if (!drawn[i]) {
                anyDropped = true;
                continue;
            }
            item.worldCenter = glm::vec3(item.toWorld * glm::vec4(bounds.getCenter(), 1.0f));
            hash.word(reinterpret_cast<UInt64>(item.geometry));
            hash.bytes(item.toWorld);
        }
        pieceHashes[piece] = hash.value;
    });
    if (anyDropped) {
        size_t kept = 0;
        for (size_t i = 0; i < drawList.size(); ++i)
            if (drawn[i])
                drawList[kept++] = drawList[i];
        drawList.resize(kept);
    }
    KeyHash hash;
    for (UInt64 pieceHash : pieceHashes)
        hash.word(pieceHash);
    drawListHash = hash.value;
    listRoot = Held<FieldContainer>(root.getBaseObject());
    listChangeCount = getSceneChangeCount();
    planBatches();
}

// Batches go to the GPU here, so their time counts as upload time.
void Renderer::Impl::planBatches()
{
    auto start = std::chrono::steady_clock::now();
    if (batching)
        batches.plan(drawList);
    if (!batches.isEmpty() && !batchShaders.program) {
        std::string batchError;
        batchShaders.build(true, batchError);
        if (!batchShaders.program) {
            // Every mesh can still be drawn by a call of its own.
            batching = false;
            batches.release();
        }
    }
    pruneCaches();
    lastUploadMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Renderer::Impl::pruneCaches()
{
    for (auto& [geometry, entry] : meshes)
        entry.used = false;
    for (auto& [material, entry] : textures)
        entry.used = false;
    for (size_t i = 0; i < drawList.size(); ++i) {
        const DrawItem& item = drawList[i];
        if (auto it = meshes.find(item.geometry); it != meshes.end())
            it->second.used = !batches.isBatched(i);
        if (auto it = textures.find(item.geometry->getMaterial().getCPtr()); it != textures.end())
            it->second.used = true;
    }
    for (auto it = meshes.begin(); it != meshes.end();) {
        if (it->second.used) {
            ++it;
            continue;
        }
        it->second.mesh.release();
        it = meshes.erase(it);
    }
    for (auto it = textures.begin(); it != textures.end();) {
        if (it->second.used) {
            ++it;
            continue;
        }
        it->second.texture.release();
        it = textures.erase(it);
    }
}

Mesh* Renderer::Impl::meshFor(Geometry* geometry, bool blends)
{
    auto it = meshes.find(geometry);
    if (it == meshes.end())
        it = meshes.emplace(geometry, MeshEntry{Held<Geometry>(geometry), Mesh(), true}).first;
    Mesh& mesh = it->second.mesh;
    // A mesh that came to blend (its material changed) goes back to the
    // order it is stored in.
    if (!mesh.vao || mesh.revision != geometry->getRevision() || (blends && mesh.ordered)) {
        auto start = std::chrono::steady_clock::now();
        upload(*geometry, mesh, blends);
        lastUploadMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    return mesh.count > 0 ? &mesh : nullptr;
}

void Renderer::Impl::upload(const Geometry& geometry, Mesh& mesh, bool blends)
{
    ++uploads;
    mesh.release();
    mesh.revision = geometry.getRevision();
    glGenVertexArrays(1, &mesh.vao);

    const auto& positions = geometry.getPositions();
    const auto& indices = geometry.getIndices();
    size_t perPrimitive = 1;
    switch (geometry.getType()) {
    case PrimitiveType::Triangles: mesh.mode = GL_TRIANGLES; perPrimitive = 3; break;
    case PrimitiveType::Lines: mesh.mode = GL_LINES; perPrimitive = 2; break;
    case PrimitiveType::Points: mesh.mode = GL_POINTS; break;
    }
    size_t count = geometry.getIndexCount() / perPrimitive * perPrimitive;
    // An index past the vertices would make the GPU read outside the buffers.
    bool inRange = indicesBelow(indices, positions.size());
    if (count == 0 || count > static_cast<size_t>(INT_MAX) || !inRange)
        return;

    // Attributes that do not match the positions one to one are left out.
    const auto& normals = geometry.getNormals();
    const auto& colors = geometry.getColors();
    const auto& texCoords = geometry.getTexCoords();
    mesh.hasNormals = normals.size() == positions.size();
    mesh.hasColors = colors.size() == positions.size();
    mesh.hasTexCoords = texCoords.size() == positions.size();
    mesh.translucentColors =
        mesh.hasColors && std::any_of(colors.begin(), colors.end(), [](const glm::vec4& c) { return c.a < 0.999f; });

    // Blended triangles show in the order they are drawn, so only opaque
    // ones are put in the rasteriser's order.
    DrawOrder order;
    if (orderMeshes && mesh.mode == GL_TRIANGLES && !blends && !mesh.translucentColors)
        order = preparedOrder(geometry);
    mesh.ordered = !order.isEmpty();

    glBindVertexArray(mesh.vao);
    glGenBuffers(5, mesh.buffers);
    // Straight from the scene's arrays, or through the new order straight
    // into the buffer the driver maps: either way one copy.
    auto attribute = [&](GLuint buffer, const auto& values) {
        using Value = typename std::decay_t<decltype(values)>::value_type;
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        if (!mesh.ordered) {
            bufferData(GL_ARRAY_BUFFER, values);
        } else {
            auto bytes = static_cast<GLsizeiptr>(order.sourceVertex.size() * sizeof(Value));
            glBufferData(GL_ARRAY_BUFFER, bytes, nullptr, GL_STATIC_DRAW);
            void* target = glMapBufferRange(GL_ARRAY_BUFFER, 0, bytes, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
            if (target) {
                reorderInto(static_cast<Value*>(target), values, order);
                glUnmapBuffer(GL_ARRAY_BUFFER);
            } else {
                std::vector<Value> copy(order.sourceVertex.size());
                reorderInto(copy.data(), values, order);
                glBufferData(GL_ARRAY_BUFFER, bytes, copy.data(), GL_STATIC_DRAW);
            }
        }
    };
    attribute(mesh.buffers[0], positions);
    if (mesh.hasNormals)
        attribute(mesh.buffers[1], normals);
    if (mesh.hasColors)
        attribute(mesh.buffers[2], colors);
    if (mesh.hasTexCoords)
        attribute(mesh.buffers[3], texCoords);
    const std::vector<UInt32>& drawnIndices = mesh.ordered ? order.indices : indices;
    if ((mesh.indexed = !drawnIndices.empty())) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.buffers[4]);
        bufferData(GL_ELEMENT_ARRAY_BUFFER, drawnIndices);
    }
    describeLayout(mesh);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    mesh.count = static_cast<GLsizei>(mesh.ordered ? order.indices.size() : count);
}

DrawOrder Renderer::Impl::preparedOrder(const Geometry& geometry)
{
    if (auto it = prepared.find(&geometry); it != prepared.end()) {
        DrawOrder order = std::move(it->second.order);
        bool current = it->second.revision == geometry.getRevision();
        prepared.erase(it);
        if (current)
            return order;
    }
    return orderForDrawing(geometry.getIndices(), geometry.getPositions());
}

Texture* Renderer::Impl::textureFor(Material* material)
{
    if (!material || material->diffuseTexture.isEmpty())
        return nullptr;
    auto it = textures.find(material);
    if (it == textures.end())
        it = textures.emplace(material, TextureEntry{Held<Material>(material), Texture(), true}).first;
    Texture& texture = it->second.texture;
    if (!texture.matches(material->diffuseTexture))
        decode(material->diffuseTexture, texture);
    return texture.id ? &texture : nullptr;
}

void Renderer::Impl::decode(const TextureImage& image, Texture& texture)
{
    texture.release();
    texture.path = image.path;
    texture.data = image.data.data();
    texture.size = image.data.size();
    texture.translucent = false;

    // Images that do not decode leave the material's colour alone. A model
    // names its texture files itself: only regular files are opened (a pipe
    // would block the viewer), and only images of a size that fits in memory.
    std::optional<RgbaImage> decoded = decodeTexture(image, static_cast<UInt64>(maxTexturePixels));
    if (!decoded)
        return;
    int width = decoded->width, height = decoded->height;
    const UInt8* pixels = decoded->pixels.data();
    std::vector<UInt8> scaled;
    const UInt8* texels = pixels;
    if (width > maxTextureSize || height > maxTextureSize) {
        double scale = static_cast<double>(maxTextureSize) / std::max(width, height);
        int w = std::max(1, static_cast<int>(width * scale));
        int h = std::max(1, static_cast<int>(height * scale));
        scaled.resize(static_cast<size_t>(w) * h * 4);
        stbir_resize_uint8(pixels, width, height, 0, scaled.data(), w, h, 0, 4);
        texels = scaled.data();
        width = w;
        height = h;
    }
    size_t texelCount = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < texelCount && !texture.translucent; ++i)
        texture.translucent = texels[i * 4 + 3] < 255;

    glGenTextures(1, &texture.id);
    glBindTexture(GL_TEXTURE_2D, texture.id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glBindTexture(GL_TEXTURE_2D, 0);
}

bool Renderer::Impl::isTranslucent(const DrawItem& item, Mesh*& mesh, Material*& material, Texture*& texture)
{
    const Geometry& geometry = *item.geometry;
    material = geometry.getMaterial().getCPtr();
    bool hasTexCoords = geometry.getTexCoords().size() == geometry.getPositions().size();
    texture = hasTexCoords ? textureFor(material) : nullptr;
    bool blends = (material && material->isTransparent()) || (texture && texture->translucent);
    mesh = meshFor(item.geometry, blends);
    if (!mesh) {
        texture = nullptr;
        return false;
    }
    return blends || mesh->translucentColors;
}

void Renderer::Impl::setUniforms(const ShaderProgram& program, const DrawItem& item, const Mesh& mesh,
                                 const Material* material, const Texture* texture, const glm::mat4& view) const
{
    static const glm::vec4 defaultDiffuse = osg::Material::defaultDiffuse();
    const auto& uniforms = program.uniforms;
    glm::mat4 modelView = view * item.toWorld;
    glUniformMatrix4fv(uniforms.modelView, 1, GL_FALSE, glm::value_ptr(modelView));
    glm::mat3 normals = normalMatrix(modelView);
    glUniformMatrix3fv(uniforms.normalMatrix, 1, GL_FALSE, glm::value_ptr(normals));
    glm::vec4 diffuse = material ? material->diffuse : defaultDiffuse;
    glUniform4fv(uniforms.diffuse, 1, glm::value_ptr(diffuse));
    glUniform1f(uniforms.opacity, material ? material->opacity : 1.0f);
    glm::vec3 emissive = material ? material->emissive : glm::vec3(0.0f);
    glm::vec3 specular = material ? material->specular : glm::vec3(0.0f);
    glUniform3fv(uniforms.emissive, 1, glm::value_ptr(emissive));
    glUniform3fv(uniforms.specular, 1, glm::value_ptr(specular));
    glUniform1f(uniforms.shininess, material ? phongExponent(material->shininess) : 0.0f);
    // Lines and points have no surface to light: they show their colour.
    glUniform1i(uniforms.lit, mesh.mode == GL_TRIANGLES);
    glUniform1i(uniforms.hasNormals, mesh.hasNormals);
    glUniform1i(uniforms.useVertexColor, mesh.hasColors);
    glUniform1i(uniforms.useTexture, texture != nullptr);
    if (texture)
        glBindTexture(GL_TEXTURE_2D, texture->id);
}

void Renderer::Impl::draw(const DrawItem& item, Mesh& mesh, Material* material, Texture* texture,
                          const glm::mat4& view)
{
    setUniforms(shaders, item, mesh, material, texture, view);
    glBindVertexArray(mesh.vao);
    lastPrimitives += static_cast<size_t>(mesh.count) / (mesh.mode == GL_TRIANGLES ? 3 : mesh.mode == GL_LINES ? 2 : 1);
    drawCorners(mesh, 0, static_cast<size_t>(mesh.count));
}

bool Renderer::Impl::drawSplit(const DrawItem& item, Mesh& mesh, Material* material, Texture* texture,
                               const glm::mat4& view, const glm::mat4& projection, glm::ivec2 viewport)
{
    const size_t triangles = static_cast<size_t>(mesh.count) / 3;
    // Alone in the frame, nothing drawn after it needs the depths of the
    // parts drawn elsewhere.
    if (!split || mesh.mode != GL_TRIANGLES || drawList.size() != 1 || !batches.isEmpty() ||
        triangles < splitFrom)
        return false;
    auto drawPart = [&](const ShaderProgram& program, size_t first, size_t count) {
        GLuint own = 0;
        if (&program != &shaders) {
            useProgram(program, projection);
            glGenVertexArrays(1, &own);
            glBindVertexArray(own);
            describeLayout(mesh);
        }
        setUniforms(program, item, mesh, material, texture, view);
        glBindVertexArray(own ? own : mesh.vao);
        drawCorners(mesh, first, count);
        if (own) {
            glBindVertexArray(0);
            glDeleteVertexArrays(1, &own);
            glBindTexture(GL_TEXTURE_2D, 0);
            glUseProgram(0);
        }
    };
    const auto most = static_cast<unsigned>(std::min<size_t>(64, 2 * triangles / splitFrom));
    auto start = std::chrono::steady_clock::now();
    unsigned parts = split->draw(static_cast<size_t>(mesh.count), 3, most, viewport, shaders, drawPart);
    return noteSplit(parts, triangles, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

bool Renderer::Impl::drawBatchSplit(int batch, const glm::mat4& projection, glm::ivec2 viewport)
{
    const size_t corners = batches.getCorners(batch);
    const size_t triangles = corners / 3;
    if (!split || !batches.drawsTriangles(batch) || batches.getBatchCount() != 1 ||
        batches.getBatchedMeshCount() != drawList.size() || triangles < splitFrom)
        return false;
    auto drawPart = [&](const ShaderProgram& program, size_t first, size_t count) {
        const bool other = &program != &batchShaders;
        if (other)
            useProgram(program, projection);
        batches.drawPart(batch, program, first, count, other);
        if (other)
            glUseProgram(0);
    };
    const auto most = static_cast<unsigned>(std::min<size_t>(64, 2 * triangles / splitFrom));
    auto start = std::chrono::steady_clock::now();
    unsigned parts = split->draw(corners, 3, most, viewport, batchShaders, drawPart, true);
    return noteSplit(parts, triangles, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

bool Renderer::Impl::noteSplit(unsigned parts, size_t triangles, double wallMs)
{
    if (parts == 0) {
        // Whatever was drawn goes: the whole is drawn in one go.
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        return false;
    }
    lastSplitParts = parts;
    lastSplitSavedMs = std::max(0.0, split->getLastPartsMs() - wallMs);
    lastPrimitives += triangles;
    return true;
}

Renderer::Renderer() : _impl(std::make_unique<Impl>()) {}

Renderer::~Renderer() = default;

bool Renderer::isUsable() const { return _impl->shaders.program != 0; }

const std::string& Renderer::getError() const { return _impl->error; }

size_t Renderer::getUploadCount() const { return _impl->uploads + _impl->batches.getUploadCount(); }

size_t Renderer::getDrawListBuildCount() const { return _impl->listBuilds; }

size_t Renderer::getResidentMeshCount() const
{
    return _impl->meshes.size() + _impl->batches.getBatchedMeshCount();
}

size_t Renderer::getBatchedMeshCount() const { return _impl->batches.getBatchedMeshCount(); }

size_t Renderer::getBatchCount() const { return _impl->batches.getBatchCount(); }

void Renderer::setBatching(bool batching)
{
    _impl->batching = batching;
    if (!batching)
        _impl->batches.release();
    // The next frame plans again.
    _impl->listChangeCount = ~UInt64(0);
}

size_t Renderer::getResidentTextureCount() const { return _impl->textures.size(); }

double Renderer::getLastUploadMs() const { return _impl->lastUploadMs; }

size_t Renderer::getLastFramePrimitives() const { return _impl->lastPrimitives; }

size_t Renderer::getOrderedMeshCount() const
{
    return static_cast<size_t>(std::count_if(_impl->meshes.begin(), _impl->meshes.end(),
                                             [](const auto& entry) { return entry.second.mesh.ordered; }));
}

void Renderer::setPixelScale(float scale) { _impl->pixelScale = scale > 0.0f ? scale : 1.0f; }

void Renderer::setOrderForDrawing(bool order) { _impl->orderMeshes = order; }

void Renderer::setKeepsFrames(bool keep)
{
    _impl->keepFrames = keep;
    if (!keep)
        _impl->frameCache.forget();
}

void Renderer::adoptDrawOrders(std::vector<PreparedOrder> orders)
{
    for (PreparedOrder& entry : orders) {
        const Geometry* geometry = entry.geometry.object;
        if (geometry)
            _impl->prepared.insert_or_assign(geometry, std::move(entry));
    }
}

void Renderer::setSplitDraw(SplitDraw* split, size_t fromTriangles)
{
    _impl->split = split;
    _impl->splitFrom = std::max<size_t>(1, fromTriangles);
}

unsigned Renderer::getLastSplitParts() const { return _impl->lastSplitParts; }

double Renderer::getLastSplitSavedMs() const { return _impl->lastSplitSavedMs; }

bool Renderer::lastFrameWasCopied() const { return _impl->lastFrameCopied; }

void Renderer::render(const NodePtr& root, const glm::mat4& view, const glm::mat4& projection,
                      glm::ivec2 viewport)
{
    Impl& d = *_impl;
    d.lastUploadMs = 0;
    d.lastPrimitives = 0;
    d.lastFrameCopied = false;
    d.lastSplitParts = 0;
    d.lastSplitSavedMs = 0;
    struct ForgetPrepared {
        Impl& d;
        ~ForgetPrepared() { d.prepared.clear(); }
    } forget{d};
    if (d.shaders.program) {
        if (root.getBaseObject() != d.listRoot.object || getSceneChangeCount() != d.listChangeCount)
            d.rebuildDrawList(root);
        else if (!d.batches.isEmpty() && !d.batches.isCurrent(d.drawList))
            d.planBatches();
    }
    if (!d.keepFrames || !d.shaders.program) {
        d.drawFrame(view, projection, viewport);
        return;
    }
    UInt64 key = d.frameKey(view, projection, viewport);
    if (d.frameCache.show(key, viewport)) {
        d.lastFrameCopied = true;
        return;
    }
    if (!d.frameCache.begin(viewport)) {
        d.drawFrame(view, projection, viewport);
        return;
    }
    d.drawFrame(view, projection, viewport);
    d.frameCache.end(key);
}

// Everything a frame's pixels follow from: the camera, the viewport, the
// settings, what is drawn where (the draw list, rebuilt after any edit of
// the scene; a geometry's edits count in its revision, and the renderer
// holds every geometry it has drawn, so no other can take its address)
// and what the materials say, which may be set without any edit noted.
UInt64 Renderer::Impl::frameKey(const glm::mat4& view, const glm::mat4& projection, glm::ivec2 viewport) const
{
    KeyHash hash;
    hash.bytes(view);
    hash.bytes(projection);
    hash.bytes(viewport);
    hash.bytes(pixelScale);
    hash.word(reinterpret_cast<UInt64>(listRoot.object));
    hash.word(UInt64(orderMeshes) | UInt64(batching) << 1);
    hash.word(drawListHash);
    hash.word(drawList.size());
    // A geometry placed many times in a row says the same each time.
    const Geometry* previous = nullptr;
    for (const DrawItem& item : drawList) {
        if (item.geometry == previous)
            continue;
        previous = item.geometry;
        hash.word(reinterpret_cast<UInt64>(item.geometry));
        hash.word(item.geometry->getRevision());
        const Material* material = item.geometry->getMaterial().getCPtr();
        hash.word(reinterpret_cast<UInt64>(material));
        if (!material)
            continue;
        hash.bytes(material->diffuse);
        hash.bytes(material->specular);
        hash.bytes(material->emissive);
        hash.bytes(material->shininess);
        hash.bytes(material->opacity);
        const TextureImage& texture = material->diffuseTexture;
        hash.word(reinterpret_cast<UInt64>(texture.data.data()));
        hash.word(texture.data.size());
        hash.word(std::hash<std::string>()(texture.path));
    }
    return hash.value;
}

void Renderer::Impl::drawFrame(const glm::mat4& view, const glm::mat4& projection, glm::ivec2 viewport)
{
    Impl& d = *this;
    glViewport(0, 0, viewport.x, viewport.y);
    glm::vec4 background = backgroundColor();
    glClearColor(background.r, background.g, background.b, background.a);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (!d.shaders.program)
        return;
    if (d.drawList.empty())
        return;
    useOpaqueState();
    if (!d.batches.isEmpty()) {
        d.batches.writeObjects(d.drawList, view);
        d.useProgram(d.batchShaders, projection);
        glUniform1i(d.batchShaders.uniforms.objects, 1);
    }
    d.useProgram(d.shaders, projection);

    // In the draw list's order, a batch standing at the place of its first
    // mesh; what blends waits for the opaque meshes.
    d.translucent.clear();
    const ShaderProgram* current = &d.shaders;
    for (size_t i = 0; i < d.drawList.size(); ++i) {
        const DrawItem& item = d.drawList[i];
        if (d.batches.isBatched(i)) {
            int batch = d.batches.batchAt(i);
            if (batch < 0)
                continue;
            if (current != &d.batchShaders)
                glUseProgram((current = &d.batchShaders)->program);
            if (!d.drawBatchSplit(batch, projection, viewport))
                d.lastPrimitives += d.batches.draw(batch, d.batchShaders);
            continue;
        }
        Mesh* mesh = nullptr;
        Material* material = nullptr;
        Texture* texture = nullptr;
        if (d.isTranslucent(item, mesh, material, texture)) {
            float depth = (view * glm::vec4(item.worldCenter, 1.0f)).z;
            d.translucent.emplace_back(depth, &item);
        } else if (mesh) {
            if (current != &d.shaders)
                glUseProgram((current = &d.shaders)->program);
            if (!d.drawSplit(item, *mesh, material, texture, view, projection, viewport))
                d.draw(item, *mesh, material, texture, view);
        }
    }
    if (current != &d.shaders)
        glUseProgram(d.shaders.program);

    if (!d.translucent.empty()) {
        // Farthest first (most negative view depth), each over what is behind it.
        std::stable_sort(d.translucent.begin(), d.translucent.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glDepthMask(GL_FALSE);
        for (const auto& [depth, item] : d.translucent) {
            Mesh* mesh = nullptr;
            Material* material = nullptr;
            Texture* texture = nullptr;
            d.isTranslucent(*item, mesh, material, texture);
            d.draw(*item, *mesh, material, texture, view);
        }
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
    }
    glBindVertexArray(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!d.batches.isEmpty()) {
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_BUFFER, 0);
        glActiveTexture(GL_TEXTURE0);
    }
    glUseProgram(0);
}

// The frame's uniforms, the same for every draw.
void Renderer::Impl::useProgram(const ShaderProgram& program, const glm::mat4& projection) const
{
    glUseProgram(program.program);
    glUniformMatrix4fv(program.uniforms.projection, 1, GL_FALSE, glm::value_ptr(projection));
    glUniform1f(program.uniforms.pointSize, std::max(minPointSize, std::round(pointSizeAtScaleOne * pixelScale)));
    glUniform1i(program.uniforms.texture, 0);
}

}  // namespace osg
