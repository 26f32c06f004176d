/*
 * Flattens a node tree into one byte stream and builds an equal tree from it. The encoder numbers
 * the nodes parents first, collects each shared geometry and material once, then writes materials,
 * geometries and nodes, so an index refers to something already read. The decoder reads in the
 * same order, checks counts against the bytes left before allocating, and links the nodes only
 * after the last byte. Values travel as their raw memory, so both ends must agree on types, layout
 * and byte order, and each put function must match its get counterpart field by field.
 */
#include "scenegraph/io/assimp/SceneStream.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/FileFormatError.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

namespace osg {

namespace {

constexpr char magic[4] = {'O', 'S', 'G', 'S'};
// Stands in for an index when a geometry has no material, so it must never be a real position in
// the list.
constexpr UInt32 noMaterial = ~UInt32(0);
// Marks the root, and the decoder insists that node 0 and no other carries it.
constexpr UInt64 noParent = ~UInt64(0);

// Bits of one byte in each geometry record. knownAttributes is their sum, 1 + 2 + 4, so a new
// attribute must be added there too or the decoder refuses it.
enum : UInt8 { hasNormals = 1, hasColors = 2, hasTexCoords = 4, knownAttributes = 7 };
// The values 0 to 3 go into the stream, so changing their order changes the format.
enum class CoreKind : UInt8 { None, Group, Transform, Geometry };

// The least each record takes, so a count can be checked against the bytes left.
constexpr size_t minMaterialBytes = 4 + 16 + 3 * 12 + 4 * 4 + 1 + 3 * 4;
// Type, material index, attribute bits, vertex count and index count: 22 bytes for an empty
// geometry.
constexpr size_t minGeometryBytes = 1 + 4 + 1 + 8 + 8;
// Parent, name length and core kind: 13 bytes for a nameless node whose kind has no payload.
constexpr size_t minNodeBytes = 8 + 4 + 1;

// Serves one encode() call: the tables are filled as it runs and not cleared. The sink and the
// texture callback are held by reference and must outlive it.
class Encoder {
public:
    Encoder(SceneStreamSink& sink, const TextureRewrite& texture) : _sink(sink), _texture(texture) {}

    void encode(const NodePtr& root)
    {
        // Parents before children, children in their order; iterative because
        // depth is the file's to choose.
        std::vector<std::pair<const Node*, UInt64>> order;
        std::vector<std::pair<const Node*, UInt64>> pending{{root.getCPtr(), noParent}};
        while (!pending.empty()) {
            auto [node, parent] = pending.back();
            pending.pop_back();
            // A node's position in order is its index in the stream. Parents are placed before
            // their children are even pushed, so a parent's index is always the smaller one, as
            // the decoder requires.
            UInt64 index = order.size();
            order.emplace_back(node, parent);
            // Pushed last to first so that the first child is popped first. For a root with
            // children A and B, where A has a child C, the order is root, A, C, B.
            for (UInt32 i = node->getNChildren(); i-- > 0;) {
                NodePtr child = node->getChild(i);
                if (!child.isNull())
                    pending.emplace_back(child.getCPtr(), index);
            }
        }
        for (const auto& [node, parent] : order) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            // A geometry used by several nodes is listed once, and each node then refers to it by
            // index.
            if (!geometry.isNull() && !_geometryIndex.count(geometry.getCPtr())) {
                _geometryIndex.emplace(geometry.getCPtr(), UInt32(_geometries.size()));
                _geometries.push_back(geometry.getCPtr());
                const Material* material = geometry->getMaterial().getCPtr();
                // Materials are reached only through geometries, so looking at each geometry once
                // finds them all.
                if (material && !_materialIndex.count(material)) {
                    _materialIndex.emplace(material, UInt32(_materials.size()));
                    _materials.push_back(material);
                }
            }
        }

        // The decoder needs this order: geometries name materials and nodes name geometries by
        // position in the lists before them.
        _sink.write(magic, sizeof magic);
        put<UInt32>(sceneStreamVersion);
        put<UInt32>(UInt32(_materials.size()));
        for (const Material* material : _materials)
            putMaterial(*material);
        put<UInt32>(UInt32(_geometries.size()));
        for (const Geometry* geometry : _geometries)
            putGeometry(*geometry);
        put<UInt64>(order.size());
        for (const auto& [node, parent] : order)
            putNode(*node, parent);
    }

private:
    template <class T>
    void put(const T& value)
    {
        // Writes the object's bytes as they are, so T must hold no pointers. Callers name the type
        // where the width matters, because the reader takes exactly sizeof(T) bytes.
        _sink.write(&value, sizeof value);
    }
    void putBytes(const void* data, size_t size)
    {
        // The length goes out in 32 bits. Cutting off a larger one would make the reader lose its
        // place in everything that follows.
        if (size > std::numeric_limits<UInt32>::max())
            throw std::length_error("a name or image is too large to pass to the Assimp worker");
        put<UInt32>(UInt32(size));
        _sink.write(data, size);
    }
    void putString(const std::string& text) { putBytes(text.data(), text.size()); }
    template <class T>
    void putArray(const std::vector<T>& items)
    {
        // Writes no length of its own; the caller has to send the count first.
        _sink.write(items.data(), items.size() * sizeof(T));
    }

    // The fixed parts add up to the 85 bytes of minMaterialBytes: 4 for the name's length, 16 + 36
    // for the colours, 16 for four floats, 1 for the flag and 12 for three texture lengths. A new
    // field must be added here, there and in getMaterial().
    void putMaterial(const Material& material)
    {
        putString(material.name);
        put(material.diffuse);
        put(material.ambient);
        put(material.specular);
        put(material.emissive);
        put(material.shininess);
        put(material.opacity);
        put(material.metallic);
        put(material.roughness);
        put<UInt8>(material.doubleSided ? 1 : 0);
        // A callback, when given, supplies the texture to send in place of the material's own; the
        // material is not changed.
        TextureImage texture = _texture ? _texture(material) : material.diffuseTexture;
        putString(texture.path);
        putBytes(texture.data.data(), texture.data.size());
        putString(texture.mimeType);
    }

    // One vertex count serves all the attribute arrays, so those sent must have exactly n entries.
    // Bad indices are found after the vertex data has gone to the sink, so a caller that catches
    // the error is left with an incomplete stream.
    void putGeometry(const Geometry& geometry)
    {
        put<UInt8>(UInt8(geometry.getType()));
        const Material* material = geometry.getMaterial().getCPtr();
        // The first pass in encode() has registered this material, so at() finds it.
        put<UInt32>(material ? _materialIndex.at(material) : noMaterial);
        const size_t n = geometry.getPositions().size();
        // An attribute of the wrong length is left out rather than sent out of step.
        UInt8 bits = (geometry.getNormals().size() == n ? hasNormals : 0) |
                     (geometry.getColors().size() == n ? hasColors : 0) |
                     (geometry.getTexCoords().size() == n ? hasTexCoords : 0);
        // With no vertices, empty arrays match n and would be flagged as present.
        if (n == 0)
            bits = 0;
        put<UInt8>(bits);
        put<UInt64>(n);
        putArray(geometry.getPositions());
        if (bits & hasNormals)
            putArray(geometry.getNormals());
        if (bits & hasColors)
            putArray(geometry.getColors());
        if (bits & hasTexCoords)
            putArray(geometry.getTexCoords());
        // A scene built in code may be wrong; the worker would refuse it less clearly.
        for (UInt32 index : geometry.getIndices())
            if (index >= n)
                throw UnsupportedSceneError("a mesh refers to vertex " + std::to_string(index) + " of " +
                                            std::to_string(n));
        put<UInt64>(geometry.getIndices().size());
        putArray(geometry.getIndices());
    }

    void putNode(const Node& node, UInt64 parent)
    {
        put<UInt64>(parent);
        putString(node.getName());
        NodeCorePtr core = node.getCore();
        GeometryPtr geometry = GeometryPtr::dcast(core);
        TransformPtr transform = TransformPtr::dcast(core);
        // The kind decides what follows it: a 4-byte index for Geometry, a 64-byte matrix for
        // Transform, nothing for None and Group.
        if (core.isNull()) {
            put(CoreKind::None);
        } else if (!geometry.isNull()) {
            put(CoreKind::Geometry);
            put<UInt32>(_geometryIndex.at(geometry.getCPtr()));
        } else if (!transform.isNull()) {
            put(CoreKind::Transform);
            put(transform->getMatrix());
        } else {
            // Starts as the identity, and a core that leaves it so is sent as a Group. What is
            // decoded is a plain Transform or Group, not the original kind of core.
            glm::mat4 matrix(1.0f);
            // Any other core that places its children is sent as its matrix.
            if (core->getLocalMatrix(matrix) && matrix != glm::mat4(1.0f)) {
                put(CoreKind::Transform);
                put(matrix);
            } else {
                put(CoreKind::Group);
            }
        }
    }

    SceneStreamSink& _sink;
    const TextureRewrite& _texture;
    // Positions in these two lists are the indices in the stream, and the maps below give the way
    // back from pointer to index. The plain pointers hold nothing, so the tree must stay alive and
    // unchanged during encode().
    std::vector<const Material*> _materials;
    std::vector<const Geometry*> _geometries;
    std::unordered_map<const Material*, UInt32> _materialIndex;
    std::unordered_map<const Geometry*, UInt32> _geometryIndex;
};

class VectorSink : public SceneStreamSink {
public:
    void write(const void* data, size_t size) override
    {
        const auto* bytes = static_cast<const UInt8*>(data);
        out.insert(out.end(), bytes, bytes + size);
    }
    std::vector<UInt8> out;
};

// Reads the stream once from front to back. It borrows the bytes, which must stay valid until
// decode() returns, and any fault in them ends in fail().
class Decoder {
public:
    explicit Decoder(std::span<const UInt8> bytes) : _bytes(bytes) {}

    NodePtr decode()
    {
        char head[4];
        take(head, sizeof head, "the header");
        if (std::memcmp(head, magic, sizeof magic) != 0)
            fail("it does not start with a scene stream's signature");
        UInt32 version = get<UInt32>("the version");
        // Only the exact version is accepted, so any change to the layout needs a new number.
        if (version != sceneStreamVersion)
            fail("its version is " + std::to_string(version) + ", not " + std::to_string(sceneStreamVersion));

        UInt32 materialCount = get<UInt32>("the material count");
        // Checked before reserve(), so a false count cannot ask for more memory than the stream's
        // length justifies: 850 bytes left allow at most 10 materials.
        checkCount(materialCount, minMaterialBytes, "materials");
        _materials.reserve(materialCount);
        for (UInt32 i = 0; i < materialCount; ++i)
            _materials.emplace_back(getMaterial());

        UInt32 geometryCount = get<UInt32>("the geometry count");
        checkCount(geometryCount, minGeometryBytes, "geometries");
        _geometries.reserve(geometryCount);
        for (UInt32 i = 0; i < geometryCount; ++i)
            _geometries.emplace_back(getGeometry(i));

        UInt64 nodeCount = get<UInt64>("the node count");
        if (nodeCount == 0)
            fail("it holds no root node");
        checkCount(nodeCount, minNodeBytes, "nodes");
        // Held by the list until they hang in the tree; attached from the
        // deepest parents up, so that no attachment walks a chain of ancestors.
        std::vector<NodeRefPtr> nodes;
        std::vector<UInt64> parents;
        nodes.reserve(nodeCount);
        parents.reserve(nodeCount);
        for (UInt64 i = 0; i < nodeCount; ++i) {
            UInt64 parent = get<UInt64>("a node's parent");
            // Node 0 must have no parent and each later node must name an earlier one. Node 3 may
            // name 0, 1 or 2, but not itself or 5. This rules out cycles and second roots, and the
            // linking below relies on it.
            if ((i == 0) != (parent == noParent) || (i > 0 && parent >= i))
                fail("node " + std::to_string(i) + " names parent " + std::to_string(parent));
            // Held from the start, so a failed read further on does not leave the node without an
            // owner.
            NodeRefPtr node(Node::create());
            node->setName(getString("a node's name"));
            node->setCore(getCore());
            nodes.push_back(std::move(node));
            parents.push_back(parent);
        }
        // Bytes left over mean that the two ends disagree about the layout, so they are refused
        // rather than ignored.
        if (_offset != _bytes.size())
            fail(std::to_string(_bytes.size() - _offset) + " bytes follow the last node");
        // Children of one parent in stream order: count, then place.
        std::vector<UInt64> firstChild(nodeCount + 1, 0);
        // Each count goes one place up, so that the running sum below turns it into a start. If
        // nodes 1, 2 and 3 have parents 0, 1 and 0, the counts are 0 2 1 0 0 and the sums 0 2 3 3
        // 3: node 0 owns slots 0 and 1, node 1 owns slot 2.
        for (UInt64 i = 1; i < nodeCount; ++i)
            ++firstChild[parents[i] + 1];
        for (UInt64 i = 0; i < nodeCount; ++i)
            firstChild[i + 1] += firstChild[i];
        std::vector<UInt64> children(nodeCount > 0 ? nodeCount - 1 : 0);
        // The next free slot of each parent, copied because firstChild is still needed for the
        // ranges.
        std::vector<UInt64> filled(firstChild.begin(), firstChild.end() - 1);
        // Going through the nodes in stream order keeps siblings in order. The example above gives
        // 1 3 2.
        for (UInt64 i = 1; i < nodeCount; ++i)
            children[filled[parents[i]]++] = i;
        // Children have higher indices than their parents, so counting down completes each subtree
        // before it is attached.
        for (UInt64 p = nodeCount; p-- > 0;)
            for (UInt64 k = firstChild[p]; k < firstChild[p + 1]; ++k)
                nodes[p]->addChild(nodes[children[k]].get());
        // A second hold on the root, which has no parent to keep it, so that it survives the
        // clearing of the list.
        NodeRefPtr root = nodes.front();
        nodes.clear();
        return root.release();
    }

private:
    // The offset is where reading has got to. A read that runs out reports the start of the field,
    // but a wrong value reports the byte after it: a bad signature is "at byte 4".
    [[noreturn]] void fail(const std::string& what) const
    {
        throw SceneStreamError(what + " (at byte " + std::to_string(_offset) + ")");
    }

    // Cannot wrap, because the offset moves only after the step has been checked against this
    // value.
    size_t left() const { return _bytes.size() - _offset; }

    void take(void* out, size_t size, const char* what)
    {
        // Compared with what is left, since adding size to the offset could overflow.
        if (size > left())
            fail(std::string("it ends inside ") + what);
        // An empty vector may give a null pointer, which memcpy does not allow even for zero
        // bytes.
        if (size)
            std::memcpy(out, _bytes.data() + _offset, size);
        _offset += size;
    }
    template <class T>
    T get(const char* what)
    {
        // Copied out rather than read in place, because fields in the stream are not aligned.
        T value;
        take(&value, sizeof value, what);
        return value;
    }
    void checkCount(UInt64 count, size_t minBytes, const char* what) const
    {
        // Dividing avoids the overflow that count * minBytes could have. With 100 bytes left, 7
        // nodes of 13 bytes pass and 8 fail.
        if (count > left() / minBytes)
            fail("it declares " + std::to_string(count) + " " + what + " in " + std::to_string(left()) +
                 " bytes");
    }
    std::string getString(const char* what)
    {
        UInt32 size = get<UInt32>(what);
        // Checked before the string is built, so a false length neither allocates nor reads past
        // the end.
        if (size > left())
            fail(std::string("the length of ") + what + " passes the end");
        std::string text(reinterpret_cast<const char*>(_bytes.data() + _offset), size);
        _offset += size;
        return text;
    }
    template <class T>
    void getArray(std::vector<T>& out, UInt64 count, const char* what)
    {
        // Tested before resize() for the same reason, and by division so that a huge count cannot
        // overflow: 120 bytes left allow ten vec3 values.
        if (count > left() / sizeof(T))
            fail(std::string("the ") + what + " pass the end");
        out.resize(count);
        take(out.data(), count * sizeof(T), what);
    }
    glm::vec3 getVec3(const char* what) { return get<glm::vec3>(what); }

    MaterialRefPtr getMaterial()
    {
        // Held at once, because any read below may throw.
        MaterialRefPtr material(Material::create());
        Material& m = *material.get();
        m.name = getString("a material's name");
        m.diffuse = get<glm::vec4>("a material's diffuse colour");
        m.ambient = getVec3("a material's ambient colour");
        m.specular = getVec3("a material's specular colour");
        m.emissive = getVec3("a material's emissive colour");
        m.shininess = get<float>("a material's shininess");
        m.opacity = get<float>("a material's opacity");
        m.metallic = get<float>("a material's metallic factor");
        m.roughness = get<float>("a material's roughness");
        UInt8 doubleSided = get<UInt8>("a material's sidedness");
        // Only 0 and 1 are ever written, so another value shows that the stream is damaged or out
        // of step.
        if (doubleSided > 1)
            fail("a material's sidedness is " + std::to_string(doubleSided));
        m.doubleSided = doubleSided != 0;
        m.diffuseTexture.path = getString("a texture path");
        UInt32 size = get<UInt32>("a texture's size");
        getArray(m.diffuseTexture.data, size, "texture bytes");
        m.diffuseTexture.mimeType = getString("a texture's type");
        return material;
    }

    // The index serves only the error messages. The materials must already be read, since the
    // material index is checked against them.
    RefPtr<GeometryPtr> getGeometry(UInt32 index)
    {
        const std::string which = "geometry " + std::to_string(index);
        UInt8 type = get<UInt8>("a geometry's type");
        // Tested before the cast to the enum. A primitive type placed after Points is refused
        // until this bound moves.
        if (type > UInt8(PrimitiveType::Points))
            fail(which + " has primitive type " + std::to_string(type));
        UInt32 material = get<UInt32>("a geometry's material");
        if (material != noMaterial && material >= _materials.size())
            fail(which + " names material " + std::to_string(material) + " of " +
                 std::to_string(_materials.size()));
        UInt8 bits = get<UInt8>("a geometry's attributes");
        // An unknown bit would mean an array this code cannot skip, and all that follows would be
        // misread.
        if (bits & ~knownAttributes)
            fail(which + " has unknown attributes");
        UInt64 n = get<UInt64>("a vertex count");
        RefPtr<GeometryPtr> geometry(Geometry::create());
        geometry->setType(PrimitiveType(type));
        getArray(geometry->editPositions(), n, "positions");
        if (bits & hasNormals)
            getArray(geometry->editNormals(), n, "normals");
        if (bits & hasColors)
            getArray(geometry->editColors(), n, "colours");
        if (bits & hasTexCoords)
            getArray(geometry->editTexCoords(), n, "texture coordinates");
        UInt64 indexCount = get<UInt64>("an index count");
        std::vector<UInt32>& indices = geometry->editIndices();
        getArray(indices, indexCount, "indices");
        // Each index must be below the vertex count, so code that uses the mesh can rely on it.
        // With no vertices, any index fails.
        for (UInt32 i : indices)
            if (i >= n)
                fail(which + " refers to vertex " + std::to_string(i) + " of " + std::to_string(n));
        if (material != noMaterial)
            geometry->setMaterial(_materials[material].get());
        return geometry;
    }

    // The returned core has no owner yet unless it is a geometry, so decode() passes it straight
    // to setCore().
    NodeCorePtr getCore()
    {
        CoreKind kind = get<CoreKind>("a node's core");
        // The byte may hold any value; one without a case leaves the switch and reaches the fail()
        // below.
        switch (kind) {
        case CoreKind::None:
            return NodeCorePtr();
        case CoreKind::Group:
            return GroupBase::create();
        case CoreKind::Transform: {
            // Read before the core exists: nothing would hold it if the read failed.
            glm::mat4 matrix = get<glm::mat4>("a matrix");
            TransformPtr transform = Transform::create();
            transform->setMatrix(matrix);
            return transform;
        }
        case CoreKind::Geometry: {
            UInt32 index = get<UInt32>("a geometry index");
            if (index >= _geometries.size())
                fail("a node names geometry " + std::to_string(index) + " of " +
                     std::to_string(_geometries.size()));
            // Nodes that name the same index get the same geometry, which restores the sharing of
            // the original tree.
            return _geometries[index].get();
        }
        }
        fail("a node has core kind " + std::to_string(UInt8(kind)));
    }

    std::span<const UInt8> _bytes;
    size_t _offset = 0;
    // These lists hold the materials and geometries while the tree is being built, and indices in
    // the stream are positions in them.
    std::vector<MaterialRefPtr> _materials;
    std::vector<RefPtr<GeometryPtr>> _geometries;
};

}  // namespace

// Collects small writes into blocks of up to 1 MiB. encodeSceneStream() does not flush, so the
// last bytes may still be in the buffer when it returns.
void DescriptorSink::write(const void* data, size_t size)
{
    constexpr size_t bufferBytes = size_t(1) << 20;
    const auto* bytes = static_cast<const UInt8*>(data);
    if (_buffer.size() + size <= bufferBytes) {
        _buffer.insert(_buffer.end(), bytes, bytes + size);
        return;
    }
    // The buffered bytes must go out before the new ones to keep the stream in order. With 1000000
    // bytes held, a write of 100000 passes the limit of 1048576, so the old block is sent and the
    // new bytes start the next.
    flush();
    // A piece as large as the buffer gains nothing from a copy and goes out directly.
    if (size >= bufferBytes)
        writeAll(bytes, size);
    else
        _buffer.assign(bytes, bytes + size);
}

void DescriptorSink::flush()
{
    writeAll(_buffer.data(), _buffer.size());
    _buffer.clear();
}

void DescriptorSink::writeAll(const UInt8* data, size_t size)
{
    while (size > 0) {
        // The call may take fewer bytes than offered, so the loop goes on with the rest. Each
        // request is capped at 1 GiB.
        ssize_t done = ::write(_fd, data, std::min<size_t>(size, size_t(1) << 30));
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (done < 0 && errno == EINTR)
            continue;
        // A result of zero sets no errno, so it is reported as EIO instead of looping for ever.
        if (done <= 0)
            throw std::system_error(done < 0 ? errno : EIO, std::generic_category());
        data += done;
        size -= size_t(done);
        // Counts the bytes the descriptor has accepted, not those still in the buffer.
        _written += UInt64(done);
    }
}

void encodeSceneStream(const NodePtr& root, SceneStreamSink& sink, const TextureRewrite& texture)
{
    Encoder(sink, texture).encode(root);
}

std::vector<UInt8> encodeSceneStream(const NodePtr& root)
{
    VectorSink sink;
    encodeSceneStream(root, sink);
    // The vector is a member of the local sink, so without the move it would be copied.
    return std::move(sink.out);
}

// Names, arrays and textures are copied out, so the bytes may be discarded afterwards. The decoder
// has given up its own hold on the root, so the caller has to take one.
NodePtr decodeSceneStream(std::span<const UInt8> bytes) { return Decoder(bytes).decode(); }

}  // namespace osg
