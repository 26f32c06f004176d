/*
 * Decodes the two compressed forms of glTF geometry, meshopt buffer views and Draco meshes, into
 * plain arrays. On both paths the sizes the data claims are first held against its compressed
 * bytes, so that an absurd count is refused before memory is taken for it. Meshopt views then go
 * to the library or to the threaded decoders, by mode, size and number of threads, and their
 * filter runs on the decoded elements. Draco streams have their header read here, are decoded by
 * the library and then copied out attribute by attribute. Failures are thrown as FileFormatError
 * with the caller's description of the place.
 */
#include "scenegraph/io/gltf/GltfDecompression.h"

#include "scenegraph/io/gltf/MeshoptTriangleDecoding.h"
#include "scenegraph/io/gltf/MeshoptVertexDecoding.h"

#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/UninitialisedResize.h"

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>

#include <meshoptimizer.h>

#include <algorithm>
#include <cstring>

namespace osg::gltf {

// Has to pass before a view is decoded: the code below casts, multiplies and picks decoders
// without testing again. The order counts too, as the stride is known not to be zero before
// anything is divided by it.
void checkMeshoptView(const MeshoptView& view, std::uint64_t byteLength, std::size_t size, const std::string& where)
{
    const std::uint64_t stride = view.byteStride, count = view.count;
    bool attributes = view.mode == "ATTRIBUTES", triangles = view.mode == "TRIANGLES",
         indices = view.mode == "INDICES";
    if (!attributes && !triangles && !indices)
        throw FileFormatError(where + " has the unknown meshopt mode \"" + view.mode + "\"");
    // Attributes need a multiple of 4 from 4 to 256, and both index modes need 2 or 4. A stride of
    // 12 is thus fine for attributes and refused for triangles.
    if (attributes ? stride == 0 || stride % 4 != 0 || stride > 256 : stride != 2 && stride != 4)
        throw FileFormatError(where + " has a meshopt stride of " + std::to_string(stride) +
                              " bytes, which its mode does not allow");
    if (triangles && count % 3 != 0)
        throw FileFormatError(where + " holds " + std::to_string(count) + " indices, not whole triangles");
    // Dividing avoids a product that could overflow. With 100 bytes and a stride of 12, up to 8
    // elements pass. From here on count times stride is known to fit in byteLength.
    if (count > byteLength / stride)
        throw FileFormatError(where + " decodes to " + std::to_string(count) + " elements of " +
                              std::to_string(stride) + " bytes, more than its " + std::to_string(byteLength) +
                              " bytes");
    // The fixed 4096 bytes leave room for very small streams, for which the ratio alone would be
    // too tight.
    if (byteLength > std::uint64_t(size) * meshoptMaxExpansion + 4096)
        throw FileFormatError(where + " claims " + std::to_string(byteLength) + " bytes from " +
                              std::to_string(size) + " compressed bytes, more than meshopt can hold");
    const std::string& filter = view.filter;
    // A filter needs attributes: OCTAHEDRAL with a stride of 4 or 8, QUATERNION with 8,
    // EXPONENTIAL with any stride allowed above. Unknown names end here, so applyFilter need not
    // report them.
    if (filter != "NONE" && (!attributes || (filter == "OCTAHEDRAL" && stride != 4 && stride != 8) ||
                             (filter == "QUATERNION" && stride != 8) ||
                             (filter != "OCTAHEDRAL" && filter != "QUATERNION" && filter != "EXPONENTIAL")))
        throw FileFormatError(where + " uses the meshopt filter \"" + filter + "\" with a stride of " +
                              std::to_string(stride) + " bytes, which it does not allow");
}

namespace {

// Streams of this many elements (indices of triangles, attributes) are
// decoded on several threads; the library decodes smaller ones sooner than
// threads start.
constexpr std::size_t parallelTriangleIndices = std::size_t(3) << 16;
// This counts vertices, 65536 of them, while the limit above counts indices, 196608 for 65536
// triangles.
constexpr std::size_t parallelAttributes = std::size_t(1) << 16;

// Works in place and on each element by itself, so a stream may be filtered in pieces with the
// same result as in one go. NONE matches no branch and leaves the elements as they are.
void applyFilter(const std::string& filter, unsigned char* elements, std::size_t count, std::size_t stride)
{
    if (filter == "OCTAHEDRAL")
        meshopt_decodeFilterOct(elements, count, stride);
    else if (filter == "QUATERNION")
        meshopt_decodeFilterQuat(elements, count, stride);
    else if (filter == "EXPONENTIAL")
        meshopt_decodeFilterExp(elements, count, stride);
}

// Decodes a checked view into out.
void decodeCheckedMeshoptView(const MeshoptView& view, const unsigned char* data, std::size_t size,
                              const std::string& where, unsigned char* out, unsigned threads)
{
    // The casts lose nothing that matters: the check has bounded both values by the view's byte
    // length.
    const std::size_t stride = std::size_t(view.byteStride), count = std::size_t(view.count);
    bool attributes = view.mode == "ATTRIBUTES", triangles = view.mode == "TRIANGLES";
    int status = 0;
    // An empty view calls no decoder and counts as decoded, whatever its bytes hold.
    if (count > 0) {
        // The threaded triangle decoder writes 32-bit words, so two-byte indices go to the library
        // however many there are. Index sequences have no threaded decoder here.
        if (attributes && count >= parallelAttributes && threads > 1)
            status = decodeMeshoptVertices(out, count, stride, data, size, threads);
        else if (attributes)
            status = meshopt_decodeVertexBuffer(out, count, stride, data, size);
        else if (triangles && stride == 4 && count >= parallelTriangleIndices && threads > 1)
            status = decodeMeshoptTriangles(reinterpret_cast<std::uint32_t*>(out), count, data, size, threads);
        else if (triangles)
            status = meshopt_decodeIndexBuffer(out, count, stride, data, size);
        else
            status = meshopt_decodeIndexSequence(out, count, stride, data, size);
    }
    if (status != 0)
        throw FileFormatError("the meshopt data of " + where + " cannot be decoded");
    // Reached after the status test, so a filter never runs over elements that failed to decode.
    // For index modes the check has made sure the filter is NONE.
    applyFilter(view.filter, out, count, stride);
}

}  // namespace

// Returns the view's bytes in 32-bit words, which gives them the alignment the index decoder
// needs. If largest is given, it receives the greatest index where the threaded triangle decoder
// ran and is left empty otherwise, so a caller has to be ready to find it out itself.
std::vector<std::uint32_t> decodeMeshoptView(const MeshoptView& view, std::uint64_t byteLength,
                                             const unsigned char* data, std::size_t size,
                                             const std::string& where, unsigned threads,
                                             std::optional<std::uint32_t>* largest)
{
    checkMeshoptView(view, byteLength, size, where);
    std::vector<std::uint32_t> words;
    // Rounded up to whole words: 10 bytes take 3 words, which is 12 bytes.
    const std::size_t wordCount = static_cast<std::size_t>((byteLength + 3) / 4), count = std::size_t(view.count);
    // Cleared before decoding, so no value from an earlier call survives a failure or a path that
    // does not work it out.
    if (largest)
        largest->reset();
    // The words are not zeroed first: the decoding writes every one the
    // elements fill, on the threads whose first touch makes their pages,
    // and only the bytes the view holds past its elements are zeroed.
    resizeLargeUninitialised(words, wordCount);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(words.data());
    const std::size_t filled = count * std::size_t(view.byteStride);
    // With 10 bytes holding 2 elements of 4, bytes 8 to 11 are cleared, including the two that
    // rounding added. The subtraction cannot wrap, because the check keeps the elements within
    // byteLength.
    std::memset(bytes + filled, 0, wordCount * sizeof(std::uint32_t) - filled);
    // The same choice as in decodeCheckedMeshoptView, made here as well because only this call
    // asks for the greatest index. No filter is skipped by returning early, since triangles cannot
    // have one.
    if (view.mode == "TRIANGLES" && view.byteStride == 4 && count >= parallelTriangleIndices && threads > 1) {
        std::uint32_t most = 0;
        if (decodeMeshoptTriangles(words.data(), count, data, size, threads, &most) != 0)
            throw FileFormatError("the meshopt data of " + where + " cannot be decoded");
        if (largest)
            *largest = most;
        return words;
    }
    decodeCheckedMeshoptView(view, data, size, where, bytes, threads);
    return words;
}

// Decodes into memory the caller names: place(first, last) returns where those elements go, and
// finish(first, last, bytes) gets them once they are decoded and filtered. The pieces may be any
// size, so neither callback should count on seeing the whole view at once.
void decodeMeshoptAttributes(const MeshoptView& view, std::uint64_t byteLength, const unsigned char* data,
                             std::size_t size, const std::string& where, unsigned threads,
                             const PlaceElements& place, const FinishElements& finish)
{
    checkMeshoptView(view, byteLength, size, where);
    const std::size_t stride = std::size_t(view.byteStride), count = std::size_t(view.count);
    // Index modes and empty views go through in one piece on one thread. Even with no elements,
    // place and finish are each called once, with the range 0 to 0.
    if (view.mode != "ATTRIBUTES" || count == 0) {
        unsigned char* out = place(0, count);
        decodeCheckedMeshoptView(view, data, size, where, out, 1);
        finish(0, count, out);
        return;
    }
    if (threads <= 1) {
        // The library decodes the whole stream; the filter and finish then
        // go over it a run at a time, each run while it is in the cache.
        unsigned char* out = place(0, count);
        if (meshopt_decodeVertexBuffer(out, count, stride, data, size) != 0)
            throw FileFormatError("the meshopt data of " + where + " cannot be decoded");
        // 2500 elements are handled as runs of 1024, 1024 and 452.
        constexpr std::size_t run = 1024;
        for (std::size_t first = 0; first < count; first += run) {
            const std::size_t last = std::min(count, first + run);
            // The filter comes first, because finish expects the final values.
            applyFilter(view.filter, out + first * stride, last - first, stride);
            finish(first, last, out + first * stride);
        }
        return;
    }
    // Here the decoder asks place for the memory of each piece, and the callback filters a piece
    // before passing it on, in the same order as above.
    int status = decodeMeshoptVertices(count, stride, data, size, threads, place,
                                       [&](std::size_t first, std::size_t last, unsigned char* bytes) {
                                           applyFilter(view.filter, bytes, last - first, stride);
                                           finish(first, last, bytes);
                                       });
    if (status != 0)
        throw FileFormatError("the meshopt data of " + where + " cannot be decoded");
}

namespace {

// Reads a Draco stream's header fields; false once the bytes run out or a
// field is malformed, which Draco's decoder then reports in its own words.
class DracoHeaderReader {
public:
    // The bytes are borrowed and must outlive the reader. The position never passes the size, so
    // the subtractions below cannot wrap.
    DracoHeaderReader(const unsigned char* data, std::size_t size) : _data(data), _size(size) {}

    // Widens the byte to 32 bits, so the callers can shift and compare it freely. At the end of
    // the data out keeps its old value.
    bool byte(std::uint32_t& out)
    {
        if (_at >= _size)
            return false;
        out = _data[_at++];
        return true;
    }

    // Reads up to four bytes, lowest first: 0x34 0x12 gives 0x1234. If too few are left, nothing
    // is consumed.
    bool little(std::uint32_t& out, int bytes)
    {
        if (_size - _at < std::size_t(bytes))
            return false;
        out = 0;
        for (int i = 0; i < bytes; ++i)
            out |= std::uint32_t(_data[_at + std::size_t(i)]) << (8 * i);
        _at += std::size_t(bytes);
        return true;
    }

    // LEB128, at most five bytes for 32 bits.
    bool varint(std::uint64_t& out)
    {
        out = 0;
        // Each byte brings seven bits, lowest first, and its top bit says that another follows:
        // 0xAC 0x02 is 44 + 2 * 128 = 300. Five bytes can carry 35 bits, which is why the result
        // is 64 bits wide. A fifth byte that still announces another is malformed.
        for (int shift = 0; shift < 35; shift += 7) {
            std::uint32_t b = 0;
            if (!byte(b))
                return false;
            out |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    }

    // Compares with what is left instead of adding to the position, so a huge length cannot
    // overflow.
    bool skip(std::uint64_t bytes)
    {
        if (bytes > _size - _at)
            return false;
        _at += std::size_t(bytes);
        return true;
    }

private:
    const unsigned char* _data;
    std::size_t _size, _at = 0;
};

// Metadata nested deeper than this is no model's: Draco's own decoder walks
// it by recursion.
constexpr int maxDracoMetadataDepth = 32;

// Skips one metadata element and everything nested in it, without
// recursion; false where the bytes run out. Every step consumes bytes, so a
// lying count ends with them.
bool skipDracoMetadataElement(DracoHeaderReader& in, const std::string& where)
{
    // Passes over an element's own entries and leaves in subs how many elements are nested
    // directly in it. Those follow in the stream, each after its name.
    auto body = [&](std::uint64_t& subs) {
        std::uint64_t entries = 0;
        if (!in.varint(entries))
            return false;
        for (std::uint64_t e = 0; e < entries; ++e) {
            std::uint32_t keySize = 0, valueSize = 0;
            if (!in.byte(keySize) || !in.skip(keySize) || !in.byte(valueSize) || !in.skip(valueSize))
                return false;
        }
        return in.varint(subs);
    };
    std::uint64_t subs = 0;
    if (!body(subs))
        return false;
    std::vector<std::uint64_t> remaining{subs};  // sub-elements still to read at each open level
    // An element with two nested ones, the first of which holds one more, goes from {2} to {1, 1}
    // and {1, 0, 0}. The zeros are then popped, and {1} leads on to the second.
    while (!remaining.empty()) {
        if (remaining.back() == 0) {
            remaining.pop_back();
            continue;
        }
        // Counted off before it is read, because the push below may move the vector's contents.
        --remaining.back();
        std::uint32_t keySize = 0;
        if (!in.byte(keySize) || !in.skip(keySize) || !body(subs))
            return false;
        // An element with nothing nested in it may still stand at the limit. This throws instead
        // of returning false, because false leaves the stream to Draco's decoder, which would
        // recurse into it.
        if (subs > 0 && remaining.size() >= std::size_t(maxDracoMetadataDepth))
            throw FileFormatError("the Draco metadata of " + where + " is nested more than " +
                                  std::to_string(maxDracoMetadataDepth) + " levels deep");
        remaining.push_back(subs);
    }
    return true;
}

// Skips the metadata before the geometry: each attribute's, then the file's.
bool skipDracoMetadata(DracoHeaderReader& in, const std::string& where)
{
    std::uint64_t attributes = 0;
    if (!in.varint(attributes))
        return false;
    // Each attribute's metadata follows the attribute's id, which is read just to get past it.
    for (std::uint64_t a = 0; a < attributes; ++a) {
        std::uint64_t id = 0;
        if (!in.varint(id) || !skipDracoMetadataElement(in, where))
            return false;
    }
    return skipDracoMetadataElement(in, where);
}

}  // namespace

// Throws only for a count that the stream's size cannot bear out. A header that cannot be read
// returns quietly, since decodeDraco runs the real decoder next and that reports the error.
void checkDracoCounts(const unsigned char* data, std::size_t size, const std::string& where)
{
    DracoHeaderReader in(data, size);
    std::uint32_t major = 0, minor = 0, type = 0, method = 0, flags = 0;
    // The fixed part is 11 bytes: five of magic, one each for major, minor, type and method, and
    // two of flags. The size is tested first because memcmp reads five bytes.
    if (size < 11 || std::memcmp(data, "DRACO", 5) != 0 || !in.skip(5) || !in.byte(major) || !in.byte(minor) ||
        !in.byte(type) || !in.byte(method) || !in.little(flags, 2))
        return;
    // This flag says that metadata stands between the header and the counts, so it has to be
    // skipped to find them.
    if ((flags & 0x8000) && !skipDracoMetadata(in, where))
        return;
    // Counts are 32-bit words before version 2.0; edgebreaker's are
    // varints from 2.0, the sequential coder's from 2.2.
    bool words = major < 2, sequentialWords = major < 2 || (major == 2 && minor < 2);
    std::vector<std::pair<std::uint64_t, const char*>> counts;
    // Reads one count in either form and keeps it with the word the error message uses. It returns
    // false when the bytes end, but the counts read until then are still checked below.
    auto count = [&](const char* what, bool word) {
        std::uint64_t value = 0;
        std::uint32_t fixed = 0;
        bool read = word ? in.little(fixed, 4) : in.varint(value);
        if (word)
            value = fixed;
        if (read)
            counts.emplace_back(value, what);
        return read;
    };
    // Type 0 is a point cloud and type 1 a mesh, with method 0 for sequential coding and 1 for
    // edgebreaker. Any other pair records no counts and is left to the decoder.
    if (type == 0) {
        count("points", true);
    } else if (type == 1 && method == 0) {
        // The sequential coder stores the triangles ahead of the points.
        if (count("triangles", sequentialWords))
            count("points", sequentialWords);
    } else if (type == 1 && method == 1) {
        // The traversal type and, further on, the number of attribute data sets are single bytes,
        // read only to reach the counts behind them.
        std::uint32_t traversal = 0, attributeData = 0;
        bool read = in.byte(traversal);
        // Before 2.2 the number of vertices added at seams comes first.
        if (read && (major < 2 || (major == 2 && minor < 2)))
            read = count("new vertices", words);
        // The fields have to be read in stream order, and the chain stops at the first that fails,
        // so no later count is taken from the wrong place.
        if (read && count("vertices", words) && count("triangles", words) && in.byte(attributeData) &&
            count("symbols", words))
            count("split symbols", words);
    }
    // As with meshopt, the fixed 4096 is there for very small streams.
    std::uint64_t most = std::uint64_t(size) * dracoMaxPerByte + 4096;
    for (const auto& [value, what] : counts)
        if (value > most)
            throw FileFormatError("the Draco data of " + where + " claims " + std::to_string(value) + " " + what +
                                  " in " + std::to_string(size) + " bytes, more than Draco can hold");
}

namespace {

// Copies an attribute of packed floats, as Draco's decoder leaves positions,
// normals and texture coordinates, value by value where points share
// values and at once where they do not; false for any other layout, which
// is then converted value by value.
bool copyFloats(const draco::PointAttribute& attribute, std::size_t points, float* out)
{
    // The caller has limited the components to 1 to 4, so bytes is 4 to 16 and may be divided by.
    std::size_t components = std::size_t(attribute.num_components()), bytes = components * sizeof(float);
    const draco::DataBuffer* buffer = attribute.buffer();
    // Packed means that the stride is exactly one value: 12 bytes for three components.
    // Interleaved or integer data fails here and is converted instead.
    if (attribute.data_type() != draco::DT_FLOAT32 || attribute.byte_stride() != std::int64_t(bytes) ||
        attribute.byte_offset() < 0 || !buffer)
        return false;
    std::size_t values = attribute.size(), offset = std::size_t(attribute.byte_offset());
    // The offset is tested first so that the subtraction cannot wrap, and the division avoids a
    // product that could overflow.
    if (offset > std::size_t(buffer->data_size()) || values > (std::size_t(buffer->data_size()) - offset) / bytes)
        return false;
    const unsigned char* first = buffer->data() + offset;
    // With an identity mapping point i uses value i, so a single copy does, provided there is a
    // value for each point.
    if (attribute.is_mapping_identity()) {
        if (values < points)
            return false;
        std::memcpy(out, first, points * bytes);
        return true;
    }
    for (draco::PointIndex p(0); p < std::uint32_t(points); ++p) {
        std::uint32_t value = attribute.mapped_index(p).value();
        // A false from here leaves out partly filled. That does no harm, as the caller then
        // converts all the points again from the start of the array.
        if (value >= values)
            return false;
        std::memcpy(out + std::size_t(p.value()) * components, first + std::size_t(value) * bytes, bytes);
    }
    return true;
}

}  // namespace

DracoMesh decodeDraco(const unsigned char* data, std::size_t size, const DracoPrimitive& primitive,
                      const std::vector<std::string>& wanted, const std::string& where)
{
    // This must come before the decoder, which allocates by the counts the stream states.
    checkDracoCounts(data, size, where);
    draco::DecoderBuffer buffer;
    // The buffer refers to the caller's bytes without copying them, so they have to stay in place
    // until decoding is done.
    buffer.Init(reinterpret_cast<const char*>(data), size);
    draco::Decoder decoder;
    auto decoded = decoder.DecodeMeshFromBuffer(&buffer);
    if (!decoded.ok())
        throw FileFormatError("the Draco data of " + where + " cannot be decoded (" +
                              decoded.status().error_msg_string() + ")");
    std::unique_ptr<draco::Mesh> mesh = std::move(decoded).value();
    DracoMesh out;
    out.vertexCount = mesh->num_points();
    // A face is three 32-bit point indices, held one after the other.
    static_assert(sizeof(draco::Mesh::Face) == 3 * sizeof(std::uint32_t));
    // Arrays filled whole below (or the read fails) are not zeroed first.
    resizeLargeUninitialised(out.indices, std::size_t(mesh->num_faces()) * 3);
    // Without faces there is no first face to take the address of, hence the test.
    if (mesh->num_faces() > 0)
        std::memcpy(out.indices.data(), &mesh->face(draco::FaceIndex(0)), out.indices.size() * sizeof(std::uint32_t));
    // Semantics the caller did not ask for are passed over before the lookup, so one that is
    // missing from the stream is no error.
    for (const auto& [semantic, id] : primitive.attributes) {
        if (std::find(wanted.begin(), wanted.end(), semantic) == wanted.end())
            continue;
        // The id is the unique id stored in the stream, not the attribute's position in the mesh.
        const draco::PointAttribute* attribute = mesh->GetAttributeByUniqueId(std::uint32_t(id));
        if (!attribute)
            throw FileFormatError("the Draco data of " + where + " has no attribute " + std::to_string(id) +
                                  " for its " + semantic);
        int components = attribute->num_components();
        // Keeps the sizes below sensible and also spares copyFloats a division by zero.
        if (components < 1 || components > 4)
            throw FileFormatError("the Draco attribute " + std::to_string(id) + " of " + where + " has " +
                                  std::to_string(components) + " components");
        DracoAttribute result;
        result.semantic = semantic;
        result.components = components;
        // 100 vertices with three components make 300 floats, laid out vertex by vertex.
        resizeLargeUninitialised(result.values, out.vertexCount * std::size_t(components));
        float* target = result.values.data();
        // The slower way begins at the first point with target still at the start, so it
        // overwrites whatever copyFloats left there. It steps target by one vertex each time
        // round.
        if (!copyFloats(*attribute, out.vertexCount, target))
            for (draco::PointIndex p(0); p < mesh->num_points(); ++p, target += components)
                if (!attribute->ConvertValue<float>(attribute->mapped_index(p), std::int8_t(components), target))
                    throw FileFormatError("the Draco attribute " + std::to_string(id) + " of " + where +
                                          " cannot be read as numbers");
        out.attributes.push_back(std::move(result));
    }
    return out;
}

}  // namespace osg::gltf
