/*
 * Joins runs of small opaque meshes that follow each other in the draw list into shared vertex and
 * index buffers, so that a run takes one draw call instead of one per mesh. plan classifies each
 * item, gathers runs of equal key and fills their buffers, taking over those of the previous plan
 * where the meshes are unchanged. Placement and material values stay out of these buffers:
 * writeObjects puts them in a table with one row per batched item, which each vertex reaches
 * through its object number. So plan comes first, then writeObjects with the same items, then draw
 * or drawPart. The calls that touch buffers need a current OpenGL context.
 */
#include "scenegraph/render/MeshBatches.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/render/Held.h"

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace osg {

namespace {

// Meshes up to this many vertices are batched; larger ones keep their own
// buffers, where one call per mesh costs nothing worth saving.
constexpr size_t maxBatchedMeshVertices = size_t(1) << 16;
// A batch's buffers stay of a size the driver handles without trouble.
constexpr size_t maxBatchVertices = size_t(1) << 22;
// The table is written on every core in pieces of this many objects.
constexpr size_t objectsPerTableThread = 4096;
// A batch's arrays are filled on every core from this many vertices, in
// pieces of this many members.
constexpr size_t verticesToFillInPieces = size_t(1) << 16;
constexpr size_t membersPerPiece = 4096;

// The kind also decides what happens to the run being gathered: Aside leaves it open, so the
// meshes before and after can still share a batch, while Alone ends it, which keeps the opaque
// meshes in their stored order.
enum class Kind : UInt8 {
    Batched,  // drawn in a batch
    Aside,    // not drawn among the opaque meshes (blends, or is not drawn at all)
    Alone     // drawn by its own call, between the batches around it
};

// What one draw call has to have in common: the primitive mode and which optional attributes are
// present. Meshes that differ in any of these cannot share a batch.
struct Key {
    GLenum mode = GL_TRIANGLES;
    bool normals = false;
    bool colors = false;
    bool operator==(const Key&) const = default;
};

struct Classified {
    Kind kind = Kind::Alone;
    Key key;
    size_t count = 0;  // vertex references drawn
};

size_t cornersPerPrimitive(PrimitiveType type)
{
    return type == PrimitiveType::Triangles ? 3 : type == PrimitiveType::Lines ? 2 : 1;
}

GLenum modeOf(PrimitiveType type)
{
    return type == PrimitiveType::Triangles ? GL_TRIANGLES : type == PrimitiveType::Lines ? GL_LINES : GL_POINTS;
}

// The same decisions the renderer's own draw of a mesh makes: what it
// leaves out, what it blends, which attributes it uses.
Classified classify(const Geometry& geometry)
{
    Classified c;
    const auto& positions = geometry.getPositions();
    size_t per = cornersPerPrimitive(geometry.getType());
    // Rounds down to whole primitives: eight triangle corners count as six, and the last two are
    // left out. upload rounds the same way.
    c.count = geometry.getIndexCount() / per * per;
    const auto& indices = geometry.getIndices();
    // One index past the positions sets the whole mesh aside. In a batch, such an index would,
    // once shifted, reach into another member's vertices. Without indices the test passes.
    bool inRange = std::all_of(indices.begin(), indices.end(),
                               [n = positions.size()](UInt32 index) { return index < n; });
    if (c.count == 0 || c.count > static_cast<size_t>(INT_MAX) || !inRange) {
        c.kind = Kind::Aside;
        return c;
    }
    const Material* material = geometry.getMaterial().getCPtr();
    bool hasTexCoords = geometry.getTexCoords().size() == positions.size();
    if (material && material->isTransparent()) {
        c.kind = Kind::Aside;
        return c;
    }
    if (hasTexCoords && material && !material->diffuseTexture.isEmpty())
        return c;
    const auto& colors = geometry.getColors();
    // An attribute counts as present only when it has one value per position. upload depends on
    // this, since it places every attribute array at the same vertex offsets as the positions.
    c.key = {modeOf(geometry.getType()), geometry.getNormals().size() == positions.size(),
             colors.size() == positions.size()};
    if (c.key.colors &&
        std::any_of(colors.begin(), colors.end(), [](const glm::vec4& color) { return color.a < 0.999f; })) {
        c.kind = Kind::Aside;
        return c;
    }
    if (positions.size() > maxBatchedMeshVertices)
        return c;
    c.kind = Kind::Batched;
    return c;
}

// What of a mesh's material can change a plan without a new revision of
// the mesh (material fields are edited in place).
UInt8 materialState(const Geometry& geometry)
{
    const Material* material = geometry.getMaterial().getCPtr();
    if (!material)
        return 0;
    return static_cast<UInt8>(1 | (material->isTransparent() ? 2 : 0) | (material->diffuseTexture.isEmpty() ? 0 : 4));
}

// Fills a new buffer of bytes through write(void* target), straight into
// the driver's memory where it maps.
template <class Write>
void fillBuffer(GLenum target, size_t bytes, Write write)
{
    auto size = static_cast<GLsizeiptr>(bytes);
    glBufferData(target, size, nullptr, GL_STATIC_DRAW);
    // Mapping a range of zero length is an error in OpenGL, so an empty buffer ends here.
    if (bytes == 0)
        return;
    if (void* mapped = glMapBufferRange(target, 0, size, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT)) {
        write(mapped);
        // OpenGL returns false here when the buffer's contents were lost while it was mapped; the
        // data is then written again through ordinary memory below.
        if (glUnmapBuffer(target) == GL_TRUE)
            return;
    }
    std::vector<unsigned char> copy(bytes);
    write(copy.data());
    glBufferData(target, size, copy.data(), GL_STATIC_DRAW);
}

// Owns its OpenGL objects without a destructor that deletes them: whoever drops a batch calls
// release first, as plan does with the batches of the previous plan.
struct Batch {
    Key key;
    // Holding the meshes keeps their addresses from being reused, which lets sameMeshes compare
    // pointers.
    std::vector<Held<Geometry>> members;
    std::vector<UInt64> revisions;
    std::vector<size_t> items;  // into the planned items, one per member
    size_t vertices = 0;
    // The table row of the first member; member m has row firstObject + m.
    size_t firstObject = 0;
    GLuint vao = 0;
    GLuint buffers[5] = {0, 0, 0, 0, 0};
    GLsizei count = 0;

    // Compares only what the buffers were filled from. Items and firstObject may differ, because
    // object numbers in the buffers count from the batch's own start.
    bool sameMeshes(const Batch& other) const
    {
        if (!(key == other.key) || members.size() != other.members.size() || revisions != other.revisions)
            return false;
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i].object != other.members[i].object)
                return false;
        return true;
    }
    // Swapping leaves this batch's zero names in the other one, so releasing that one later
    // deletes nothing still in use.
    void takeBuffersOf(Batch& other)
    {
        std::swap(vao, other.vao);
        std::swap(buffers, other.buffers);
        std::swap(count, other.count);
    }
    void release()
    {
        if (vao)
            glDeleteVertexArrays(1, &vao);
        glDeleteBuffers(5, buffers);
        vao = 0;
        std::fill(std::begin(buffers), std::end(buffers), 0u);
        count = 0;
    }
    void upload();
};

// Fills five buffers: positions, normals, colours, object numbers and indices. The normal and
// colour buffers get no storage when the key lacks them.
void Batch::upload()
{
    // Where each member's vertices and indices start, so that the arrays
    // are filled in pieces of members on every core: a batch of a million
    // placed copies is tens of megabytes that one thread would copy alone.
    const size_t n = members.size();
    // Running totals with one entry more than there are members, so entry m + 1 is where member m
    // ends. Members of 4, 3 and 5 vertices give 0, 4, 7, 12. Pieces can then be written in any
    // order without overlapping.
    std::vector<size_t> firstVertex(n + 1, 0), firstIndex(n + 1, 0);
    for (size_t m = 0; m < n; ++m) {
        const Geometry& geometry = *members[m].object;
        size_t per = cornersPerPrimitive(geometry.getType());
        firstVertex[m + 1] = firstVertex[m] + geometry.getPositions().size();
        firstIndex[m + 1] = firstIndex[m] + geometry.getIndexCount() / per * per;
    }
    const size_t indexCount = firstIndex[n];
    const size_t pieces = (n + membersPerPiece - 1) / membersPerPiece;
    const unsigned threads = vertices >= verticesToFillInPieces ? workerCount() : 1;
    auto eachPiece = [&](auto fillMembers) {
        parallelFor(pieces, threads, [&](size_t piece) {
            fillMembers(piece * membersPerPiece, std::min(n, (piece + 1) * membersPerPiece));
        });
    };
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(5, buffers);
    // Each member's array after the one before, in the members' order.
    auto attribute = [&](GLuint location, GLuint buffer, GLint components, auto array) {
        using Value = typename std::decay_t<decltype(array(*members.front().object))>::value_type;
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        fillBuffer(GL_ARRAY_BUFFER, vertices * sizeof(Value), [&](void* target) {
            eachPiece([&](size_t begin, size_t end) {
                for (size_t m = begin; m < end; ++m) {
                    const auto& values = array(*members[m].object);
                    std::memcpy(static_cast<Value*>(target) + firstVertex[m], values.data(),
                                values.size() * sizeof(Value));
                }
            });
        });
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, 0, nullptr);
    };
    attribute(PositionAttribute, buffers[0], 3, [](const Geometry& g) -> const auto& { return g.getPositions(); });
    if (key.normals)
        attribute(NormalAttribute, buffers[1], 3, [](const Geometry& g) -> const auto& { return g.getNormals(); });
    if (key.colors)
        attribute(ColorAttribute, buffers[2], 4, [](const Geometry& g) -> const auto& { return g.getColors(); });

    glBindBuffer(GL_ARRAY_BUFFER, buffers[3]);
    fillBuffer(GL_ARRAY_BUFFER, vertices * sizeof(UInt32), [&](void* target) {
        eachPiece([&](size_t begin, size_t end) {
            // Each vertex carries its member's number within the batch, not its row in the table.
            // A batch can thus keep its buffers when its rows move; drawPart passes firstObject
            // separately.
            for (size_t m = begin; m < end; ++m)
                std::fill(static_cast<UInt32*>(target) + firstVertex[m], static_cast<UInt32*>(target) + firstVertex[m + 1],
                          static_cast<UInt32>(m));
        });
    });
    glEnableVertexAttribArray(ObjectAttribute);
    glVertexAttribIPointer(ObjectAttribute, 1, GL_UNSIGNED_INT, 0, nullptr);

    // The index buffer's binding is recorded in the vertex array object, so it is made while vao
    // is bound, and vao is unbound before anything else can replace it.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[4]);
    fillBuffer(GL_ELEMENT_ARRAY_BUFFER, indexCount * sizeof(UInt32), [&](void* target) {
        eachPiece([&](size_t begin, size_t end) {
            for (size_t m = begin; m < end; ++m) {
                UInt32* out = static_cast<UInt32*>(target) + firstIndex[m];
                // Shifts a mesh's own vertex numbers to where its vertices lie in the batch. With
                // members of 4 and 3 vertices, index 2 of the second becomes 6. A mesh without
                // indices gets consecutive numbers.
                const auto base = static_cast<UInt32>(firstVertex[m]);
                const size_t count = firstIndex[m + 1] - firstIndex[m];
                const auto& indices = members[m].object->getIndices();
                if (indices.empty())
                    for (size_t i = 0; i < count; ++i)
                        out[i] = base + static_cast<UInt32>(i);
                else
                    for (size_t i = 0; i < count; ++i)
                        out[i] = base + indices[i];
            }
        });
    });
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    count = static_cast<GLsizei>(indexCount);
}

}  // namespace

struct MeshBatches::Impl {
    std::vector<Batch> batches;
    // Per planned item: the batch it is drawn in and the batch whose draw
    // stands at its place (-1 for none), and what the plan saw of it.
    std::vector<int> batchOf, startsAt;
    std::vector<UInt64> revisions;
    std::vector<UInt8> materialStates;
    // The item of each row of the table.
    std::vector<size_t> objectItems;
    size_t objects = 0;
    size_t batchedMeshes = 0;
    // Counts batches whose buffers were filled; neither plan nor release sets it back.
    size_t uploads = 0;
    // The objects' table: a buffer seen by the shaders as a texture.
    GLuint tableBuffer = 0, tableTexture = 0;
    // Used only when the table could not be written through mapped memory.
    std::vector<glm::vec4> table;
    // How many rows a buffer texture can hold, asked of the driver by the first plan; 0 means not
    // asked yet.
    size_t maxObjects = 0;

    void closeRun(Batch& run);
};

// A run of one mesh is drawn as it would be alone.
void MeshBatches::Impl::closeRun(Batch& run)
{
    // Also skips a run whose rows would not fit in the table. Its items keep -1 in batchOf and so
    // count as not batched. An empty run, as before the first mesh, is merely reset.
    if (run.members.size() >= 2 && objects + run.members.size() <= maxObjects) {
        int index = static_cast<int>(batches.size());
        for (size_t item : run.items)
            batchOf[item] = index;
        // Only the first item carries the draw. If items 3, 4 and 5 form batch 0, batchOf is 0 for
        // all three, while startsAt is 0 for item 3 and stays -1 for the others.
        startsAt[run.items.front()] = index;
        // Appended in the same order as the members, so that row firstObject + m belongs to member
        // m.
        objectItems.insert(objectItems.end(), run.items.begin(), run.items.end());
        run.firstObject = objects;
        objects += run.members.size();
        batchedMeshes += run.members.size();
        batches.push_back(std::move(run));
    }
    run = Batch();
}

MeshBatches::MeshBatches() : _impl(std::make_unique<Impl>()) {}

MeshBatches::~MeshBatches() { release(); }

// Works in three steps: gather runs into new batches, give each the buffers of an equal batch from
// before or upload it, and release whatever was not taken over.
void MeshBatches::plan(const std::vector<DrawItem>& items)
{
    Impl& d = *_impl;
    if (d.maxObjects == 0) {
        GLint texels = 0;
        glGetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &texels);
        d.maxObjects = static_cast<size_t>(std::max(texels, 0)) / texelsPerObject;
    }
    // The old batches are kept alive until the end, both for their buffers and because they hold
    // the meshes whose addresses are compared.
    std::vector<Batch> previous = std::move(d.batches);
    d.batches.clear();
    d.objects = d.batchedMeshes = 0;
    d.objectItems.clear();
    d.batchOf.assign(items.size(), -1);
    d.startsAt.assign(items.size(), -1);
    d.revisions.resize(items.size());
    d.materialStates.resize(items.size());

    Batch run;
    // A geometry placed many times in a row is looked at once.
    const Geometry* seen = nullptr;
    Classified c;
    UInt8 state = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const Geometry& geometry = *items[i].geometry;
        if (&geometry != seen) {
            seen = &geometry;
            c = classify(geometry);
            state = materialState(geometry);
        }
        d.revisions[i] = geometry.getRevision();
        d.materialStates[i] = state;
        if (c.kind == Kind::Aside)
            continue;
        size_t vertices = geometry.getPositions().size();
        // A run ends before a mesh that would exceed the vertex limit, not after it. Meshes of
        // 65536 vertices fit exactly 64 to a batch of 4194304, and the 65th starts the next.
        if (c.kind == Kind::Alone || !(c.key == run.key) || run.vertices + vertices > maxBatchVertices)
            d.closeRun(run);
        if (c.kind == Kind::Alone)
            continue;
        run.key = c.key;
        run.members.emplace_back(items[i].geometry);
        run.revisions.push_back(geometry.getRevision());
        run.items.push_back(i);
        run.vertices += vertices;
    }
    d.closeRun(run);

    // Finds the candidate by its first mesh, avoiding a comparison with every old batch. Batches
    // have at least two members, so front is valid. Where several old batches start with the same
    // mesh, only the first is found.
    std::unordered_map<const Geometry*, size_t> byFirstMesh;
    for (size_t b = 0; b < previous.size(); ++b)
        byFirstMesh.emplace(previous[b].members.front().object, b);
    for (Batch& batch : d.batches) {
        auto it = byFirstMesh.find(batch.members.front().object);
        // The vao test keeps two equal new batches from claiming the same buffers: once taken, the
        // old batch is left with 0, and the second one uploads its own.
        if (it != byFirstMesh.end() && batch.sameMeshes(previous[it->second]) && previous[it->second].vao) {
            batch.takeBuffersOf(previous[it->second]);
            continue;
        }
        batch.upload();
        ++d.uploads;
    }
    for (Batch& old : previous)
        old.release();
}

// Compares items by position, so it expects them in the planned order. A moved placement or a
// changed colour does not make the plan stale, since those values reach the shaders through the
// table.
bool MeshBatches::isCurrent(const std::vector<DrawItem>& items) const
{
    const Impl& d = *_impl;
    if (items.size() != d.revisions.size())
        return false;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].geometry->getRevision() != d.revisions[i] ||
            materialState(*items[i].geometry) != d.materialStates[i])
            return false;
    return true;
}

bool MeshBatches::isEmpty() const { return _impl->batches.empty(); }

bool MeshBatches::isBatched(size_t item) const
{
    return item < _impl->batchOf.size() && _impl->batchOf[item] >= 0;
}

int MeshBatches::batchAt(size_t item) const { return item < _impl->startsAt.size() ? _impl->startsAt[item] : -1; }

// Must run again whenever the view, a placement or a material value changes. items must be the
// planned list, because objectItems holds positions in it.
void MeshBatches::writeObjects(const std::vector<DrawItem>& items, const glm::mat4& view)
{
    Impl& d = *_impl;
    static const glm::vec4 defaultDiffuse = Material::defaultDiffuse();
    // Captured by reference and set before each use, so the same function fills either the mapped
    // buffer or the fallback array.
    glm::vec4* rows = nullptr;
    // The same values, computed the same way, as the uniforms of a mesh's
    // own draw.
    auto writeRows = [&](size_t chunk) {
        // Rows are split into ranges that do not overlap: 10000 objects make three chunks, 0 to
        // 4096, 4096 to 8192 and 8192 to 10000.
        size_t begin = chunk * objectsPerTableThread, end = std::min(d.objects, begin + objectsPerTableThread);
        glm::vec4* row = rows + begin * texelsPerObject;
        for (size_t object = begin; object < end; ++object, row += texelsPerObject) {
            const DrawItem& placed = items[d.objectItems[object]];
            glm::mat4 modelView = view * placed.toWorld;
            glm::mat3 normals = normalMatrix(modelView);
            const Material* material = placed.geometry->getMaterial().getCPtr();
            for (int c = 0; c < 4; ++c)
                row[c] = modelView[c];
            // A column has three components and a texel four, so each is padded with a zero.
            for (int c = 0; c < 3; ++c)
                row[4 + c] = glm::vec4(normals[c], 0.0f);
            row[7] = material ? material->diffuse : defaultDiffuse;
            row[8] = glm::vec4(material ? material->emissive : glm::vec3(0.0f), material ? material->opacity : 1.0f);
            row[9] = glm::vec4(material ? material->specular : glm::vec3(0.0f),
                               material ? phongExponent(material->shininess) : 0.0f);
        }
    };
    size_t chunks = (d.objects + objectsPerTableThread - 1) / objectsPerTableThread;

    if (!d.tableBuffer) {
        glGenBuffers(1, &d.tableBuffer);
        glGenTextures(1, &d.tableTexture);
        glBindBuffer(GL_TEXTURE_BUFFER, d.tableBuffer);
        glBindTexture(GL_TEXTURE_BUFFER, d.tableTexture);
        glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, d.tableBuffer);
    }
    // Straight into the driver's memory where it maps: a table of a million
    // objects is 160 MB, not worth holding twice or copying.
    glBindBuffer(GL_TEXTURE_BUFFER, d.tableBuffer);
    auto bytes = static_cast<GLsizeiptr>(d.objects * texelsPerObject * sizeof(glm::vec4));
    // Asking for new storage on each call lets the driver go on using the old contents for draws
    // still pending instead of waiting for them.
    glBufferData(GL_TEXTURE_BUFFER, bytes, nullptr, GL_STREAM_DRAW);
    void* mapped = bytes > 0 ? glMapBufferRange(GL_TEXTURE_BUFFER, 0, bytes,
                                                GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT)
                             : nullptr;
    if (mapped) {
        rows = static_cast<glm::vec4*>(mapped);
        parallelFor(chunks, workerCount(), writeRows);
        mapped = glUnmapBuffer(GL_TEXTURE_BUFFER) == GL_TRUE ? mapped : nullptr;
    }
    // Reached when mapping failed, when unmapping reported lost contents, or when there are no
    // objects; in the last case there are no chunks to run.
    if (!mapped) {
        d.table.resize(d.objects * texelsPerObject);
        rows = d.table.data();
        parallelFor(chunks, workerCount(), writeRows);
        glBufferData(GL_TEXTURE_BUFFER, bytes, d.table.data(), GL_STREAM_DRAW);
    }
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
    // The table stays bound to unit 1 for the draws that follow, and unit 0 is made active again
    // for code that expects it.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_BUFFER, d.tableTexture);
    glActiveTexture(GL_TEXTURE0);
}

size_t MeshBatches::draw(int index, const ShaderProgram& program) const
{
    const Batch& batch = _impl->batches[static_cast<size_t>(index)];
    drawPart(index, program, 0, static_cast<size_t>(batch.count), false);
    // Turns corners into primitives for the result: 300 corners are 100 triangles, 150 lines or
    // 300 points.
    size_t per = batch.key.mode == GL_TRIANGLES ? 3 : batch.key.mode == GL_LINES ? 2 : 1;
    return static_cast<size_t>(batch.count) / per;
}

size_t MeshBatches::getCorners(int batch) const
{
    return static_cast<size_t>(_impl->batches[static_cast<size_t>(batch)].count);
}

bool MeshBatches::drawsTriangles(int batch) const
{
    return _impl->batches[static_cast<size_t>(batch)].key.mode == GL_TRIANGLES;
}

// first and count are in corners, so a part of a triangle batch should start and end on multiples
// of three. The uniforms go to the program in use, which must therefore be the one passed in.
void MeshBatches::drawPart(int index, const ShaderProgram& program, size_t first, size_t count,
                           bool otherContext) const
{
    const Batch& batch = _impl->batches[static_cast<size_t>(index)];
    const auto& u = program.uniforms;
    glUniform1i(u.firstObject, static_cast<GLint>(batch.firstObject));
    glUniform1i(u.lit, batch.key.mode == GL_TRIANGLES);
    glUniform1i(u.hasNormals, batch.key.normals);
    glUniform1i(u.useVertexColor, batch.key.colors);
    glUniform1i(u.useTexture, 0);
    GLuint own = 0;
    // Contexts can share buffers and textures, but not vertex array objects or binding state.
    // Another context therefore binds the table itself and describes the same buffers in a
    // temporary vertex array.
    if (otherContext) {
        glUniform1i(u.objects, 1);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_BUFFER, _impl->tableTexture);
        glActiveTexture(GL_TEXTURE0);
        glGenVertexArrays(1, &own);
        glBindVertexArray(own);
        auto attribute = [](GLuint location, GLuint buffer, GLint components) {
            glBindBuffer(GL_ARRAY_BUFFER, buffer);
            glEnableVertexAttribArray(location);
            glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, 0, nullptr);
        };
        attribute(PositionAttribute, batch.buffers[0], 3);
        if (batch.key.normals)
            attribute(NormalAttribute, batch.buffers[1], 3);
        if (batch.key.colors)
            attribute(ColorAttribute, batch.buffers[2], 4);
        glBindBuffer(GL_ARRAY_BUFFER, batch.buffers[3]);
        glEnableVertexAttribArray(ObjectAttribute);
        glVertexAttribIPointer(ObjectAttribute, 1, GL_UNSIGNED_INT, 0, nullptr);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, batch.buffers[4]);
    } else {
        glBindVertexArray(batch.vao);
    }
    // With an index buffer bound, the last argument is a byte offset into it: starting at corner
    // 300 gives 1200, at four bytes an index.
    glDrawElements(batch.key.mode, static_cast<GLsizei>(count), GL_UNSIGNED_INT,
                   reinterpret_cast<const void*>(first * sizeof(GLuint)));
    if (own) {
        glBindVertexArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        // The temporary vertex array goes, but the buffers it referred to belong to the batch and
        // stay.
        glDeleteVertexArrays(1, &own);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_BUFFER, 0);
        glActiveTexture(GL_TEXTURE0);
    }
}

size_t MeshBatches::getBatchedMeshCount() const { return _impl->batchedMeshes; }

size_t MeshBatches::getBatchCount() const { return _impl->batches.size(); }

size_t MeshBatches::getUploadCount() const { return _impl->uploads; }

// Clears the plan along with the buffers, so isBatched and batchAt answer as for unplanned items
// until the next plan. It can be called repeatedly, as the destructor does after an earlier
// release.
void MeshBatches::release()
{
    Impl& d = *_impl;
    for (Batch& batch : d.batches)
        batch.release();
    d.batches.clear();
    d.batchOf.clear();
    d.startsAt.clear();
    d.revisions.clear();
    d.materialStates.clear();
    d.objectItems.clear();
    d.objects = d.batchedMeshes = 0;
    if (d.tableTexture)
        glDeleteTextures(1, &d.tableTexture);
    if (d.tableBuffer)
        glDeleteBuffers(1, &d.tableBuffer);
    d.tableTexture = d.tableBuffer = 0;
    d.table = {};
}

}  // namespace osg
