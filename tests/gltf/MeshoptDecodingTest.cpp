// The meshopt streams of large meshes are decoded on several threads by
// our own code; meshoptimizer's decoders, one thread each, are the
// reference: the same output for every stream they accept, a failure for
// every stream they refuse, damaged ones included.
#include "scenegraph/io/gltf/MeshoptTriangleDecoding.h"
#include "scenegraph/io/gltf/MeshoptVertexDecoding.h"

#include <gtest/gtest.h>

#include <meshoptimizer.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace osg::gltf;

namespace {

// Enough triangles and elements for many pieces on eight threads.
constexpr unsigned threads = 8;

std::vector<std::uint32_t> gridTriangles(std::uint32_t side, bool scattered)
{
    std::vector<std::uint32_t> quads(std::size_t(side) * side);
    std::iota(quads.begin(), quads.end(), 0u);
    if (scattered)
        std::shuffle(quads.begin(), quads.end(), std::mt19937(7));
    std::vector<std::uint32_t> out;
    for (std::uint32_t q : quads) {
        std::uint32_t x = q % side, y = q / side, i = y * (side + 1) + x;
        out.insert(out.end(), {i, i + 1, i + side + 2, i, i + side + 2, i + side + 1});
    }
    return out;
}

// Grids one after the other, each numbered from 0 again: the stream
// restarts its counter at each.
std::vector<std::uint32_t> restartingGrids()
{
    std::vector<std::uint32_t> out;
    for (int g = 0; g < 40; ++g) {
        std::vector<std::uint32_t> grid = gridTriangles(40, false);
        out.insert(out.end(), grid.begin(), grid.end());
    }
    return out;
}

// Indices far apart and near the top of 32 bits: explicit indices of five bytes.
std::vector<std::uint32_t> farIndices()
{
    std::mt19937 random(11);
    std::vector<std::uint32_t> out(3 * 70000);
    for (std::uint32_t& i : out)
        i = 0xF0000000u + random() % 0x0FFFFFFFu;
    return out;
}

// Rows of a grid whose every other triangle has a corner among the last
// 256 indices of 32 bits: values no vertex array reaches, which the
// decoding threads also use for what a piece inherits.
std::vector<std::uint32_t> indicesAtTheTop()
{
    std::vector<std::uint32_t> out = gridTriangles(200, false);
    for (std::size_t t = 0; t < out.size(); t += 6)
        out[t + 1] = 0xFFFFFF00u + std::uint32_t(t / 6 % 256);
    return out;
}

std::vector<unsigned char> encodeTriangles(const std::vector<std::uint32_t>& indices, int version)
{
    std::uint32_t most = *std::max_element(indices.begin(), indices.end());
    std::vector<unsigned char> out(meshopt_encodeIndexBufferBound(indices.size(), std::size_t(most) + 1));
    meshopt_encodeIndexVersion(version);
    out.resize(meshopt_encodeIndexBuffer(out.data(), out.size(), indices.data(), indices.size()));
    meshopt_encodeIndexVersion(1);  // the writer's
    return out;
}

// Ours and the library's verdict and output on one stream agree, with the
// output given and with the output placed piece by piece, front to back,
// as the pieces are decoded, and the largest index ours reports is the
// largest of the library's.
void expectTrianglesAsTheLibrary(const std::vector<unsigned char>& stream, std::size_t indexCount,
                                 const std::string& what)
{
    std::vector<std::uint32_t> ours(indexCount, 0), theirs(indexCount, 0), prepared(indexCount, 0);
    std::uint32_t largest = 0, preparedLargest = 0;
    int ourStatus = decodeMeshoptTriangles(ours.data(), indexCount, stream.data(), stream.size(), threads, &largest);
    std::size_t placedUpTo = 0;  // the pieces are placed front to back, each after the one before
    int preparedStatus = decodeMeshoptTriangles(
        indexCount, stream.data(), stream.size(), threads,
        [&](std::size_t first, std::size_t last) {
            EXPECT_EQ(first, placedUpTo) << what;
            EXPECT_LE(first, last);
            EXPECT_LE(last, indexCount);
            placedUpTo = last;
            return prepared.data();
        },
        &preparedLargest);
    int theirStatus = meshopt_decodeIndexBuffer(theirs.data(), indexCount, 4, stream.data(), stream.size());
    ASSERT_EQ(ourStatus == 0, theirStatus == 0) << what << ": ours " << ourStatus << ", the library's " << theirStatus;
    ASSERT_EQ(preparedStatus, ourStatus) << what;
    if (theirStatus == 0) {
        auto differs = std::mismatch(ours.begin(), ours.end(), theirs.begin());
        EXPECT_TRUE(differs.first == ours.end())
            << what << ": index " << (differs.first - ours.begin()) << " is " << *differs.first << ", not "
            << *differs.second;
        EXPECT_TRUE(prepared == theirs) << what << ": the output made piece by piece";
        EXPECT_EQ(placedUpTo, indexCount) << what << ": every piece placed";
        std::uint32_t theirLargest = theirs.empty() ? 0 : *std::max_element(theirs.begin(), theirs.end());
        EXPECT_EQ(largest, theirLargest) << what;
        EXPECT_EQ(preparedLargest, theirLargest) << what;
    }
}

struct TriangleCase {
    const char* name;
    std::function<std::vector<std::uint32_t>()> indices;
    int version;
};
void PrintTo(const TriangleCase& c, std::ostream* out) { *out << c.name; }

class MeshoptTriangles : public ::testing::TestWithParam<TriangleCase> {};

TEST_P(MeshoptTriangles, DecodeAsTheLibraryDoes)
{
    std::vector<std::uint32_t> indices = GetParam().indices();
    std::vector<unsigned char> stream = encodeTriangles(indices, GetParam().version);
    expectTrianglesAsTheLibrary(stream, indices.size(), GetParam().name);
    std::vector<std::uint32_t> decoded(indices.size());
    ASSERT_EQ(decodeMeshoptTriangles(decoded.data(), decoded.size(), stream.data(), stream.size(), threads), 0);
    // The library keeps each triangle's winding but may turn its corners.
    for (std::size_t t = 0; t < indices.size(); t += 3) {
        std::uint32_t a = decoded[t], b = decoded[t + 1], c = decoded[t + 2];
        bool same = (a == indices[t] && b == indices[t + 1] && c == indices[t + 2]) ||
                    (b == indices[t] && c == indices[t + 1] && a == indices[t + 2]) ||
                    (c == indices[t] && a == indices[t + 1] && b == indices[t + 2]);
        ASSERT_TRUE(same) << GetParam().name << ": triangle " << t / 3;
    }
}

const TriangleCase triangleCases[] = {
    {"rows", [] { return gridTriangles(300, false); }, 1},
    {"scattered", [] { return gridTriangles(300, true); }, 1},
    {"rows_first_version", [] { return gridTriangles(300, false); }, 0},
    {"scattered_first_version", [] { return gridTriangles(300, true); }, 0},
    {"restarting", restartingGrids, 1},
    {"far_apart", farIndices, 1},
    {"at_the_top", indicesAtTheTop, 1},
    {"at_the_top_first_version", indicesAtTheTop, 0},
    {"one_piece", [] { return gridTriangles(20, true); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Streams, MeshoptTriangles, ::testing::ValuesIn(triangleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Damaged streams: cut short, or a byte changed where it matters (header,
// codes, explicit data, the table at the end).
struct Damage {
    const char* name;
    std::function<void(std::vector<unsigned char>&, std::size_t triangles)> apply;
};

TEST(MeshoptTriangles, RefuseDamagedStreamsAsTheLibraryDoes)
{
    for (bool scattered : {false, true}) {
        std::vector<std::uint32_t> indices = gridTriangles(200, scattered);
        const std::size_t triangles = indices.size() / 3;
        const std::vector<unsigned char> sound = encodeTriangles(indices, 1);
        const Damage damages[] = {
            {"one byte short", [](auto& s, std::size_t) { s.pop_back(); }},
            {"one byte long", [](auto& s, std::size_t) { s.push_back(0); }},
            {"cut inside the table", [](auto& s, std::size_t) { s.resize(s.size() - 8); }},
            {"cut in half", [](auto& s, std::size_t) { s.resize(s.size() / 2); }},
            {"only the codes", [](auto& s, std::size_t t) { s.resize(1 + t + 16); }},
            {"shorter than its codes", [](auto& s, std::size_t t) { s.resize(t); }},
            {"unknown header", [](auto& s, std::size_t) { s[0] = 0xE5; }},
            {"sequence header", [](auto& s, std::size_t) { s[0] = 0xD1; }},
            {"code taking an index", [](auto& s, std::size_t t) { s[1 + t / 2] = 0x0F; }},
            {"code taking a pair", [](auto& s, std::size_t t) { s[1 + t / 3] = 0xFF; }},
            {"codes taking pairs", [](auto& s, std::size_t t) {
                 for (std::size_t i = 0; i < t; i += 97)
                     s[1 + i] = 0xFE;
             }},
            {"code of the table", [](auto& s, std::size_t t) { s[1 + t / 4] = 0xF3; }},
            {"continued varint", [](auto& s, std::size_t t) { s[std::min(s.size() - 17, 1 + t + 5)] = 0x80; }},
            {"table of explicit pairs", [](auto& s, std::size_t) { std::fill(s.end() - 16, s.end(), 0xFF); }},
            // The data runs out inside the last pieces, which may be
            // decoded before the walk reaches them.
            {"data cut before the table", [](auto& s, std::size_t t) {
                 std::size_t data = s.size() - 16 - (1 + t);
                 s.erase(s.end() - 16 - std::ptrdiff_t(data / 3), s.end() - 16);
             }},
            // The data runs out in the first piece, while later ones are
            // still being summed up.
            {"early codes taking pairs", [](auto& s, std::size_t t) {
                 std::fill(s.begin() + 1, s.begin() + 1 + std::ptrdiff_t(t / 8), 0xFF);
             }},
            {"every code taking a pair", [](auto& s, std::size_t t) { std::fill(s.begin() + 1, s.begin() + 1 + std::ptrdiff_t(t), 0xFF); }},
            {"late codes taking indices", [](auto& s, std::size_t t) {
                 for (std::size_t i = t / 2; i < t; ++i)
                     s[1 + i] = 0x0F;
             }},
            // Accepted: three new vertices, then triangles of the one edge
            // and vertices met so far, and in the last piece a corner from
            // a FIFO entry never filled, which the library gives as the
            // largest index there is; that piece inherits it.
            {"a late corner from an empty FIFO entry", [](auto& s, std::size_t t) {
                 s.assign(1 + t + 16, 0);
                 s[0] = 0xE1;
                 s[1] = 0xF0;
                 std::fill(s.begin() + 2, s.begin() + std::ptrdiff_t(t), 0x01);
                 s[t] = 0x0A;
             }},
        };
        for (const Damage& damage : damages) {
            std::vector<unsigned char> stream = sound;
            damage.apply(stream, triangles);
            expectTrianglesAsTheLibrary(stream, indices.size(),
                                        std::string(scattered ? "scattered, " : "rows, ") + damage.name);
        }
        // A count the stream was not written for.
        expectTrianglesAsTheLibrary(sound, indices.size() - 3, "a triangle fewer");
        expectTrianglesAsTheLibrary(sound, indices.size() + 3, "a triangle more");
        expectTrianglesAsTheLibrary(sound, indices.size() / 6 * 3, "half the triangles");
        expectTrianglesAsTheLibrary(sound, (sound.size() - 17) * 3, "as many triangles as the stream has bytes");
    }
}

// An output that cannot be made fails the decode with its own exception,
// and no thread is left waiting for it.
TEST(MeshoptTriangles, PassOnAFailureToMakeTheOutput)
{
    std::vector<std::uint32_t> indices = gridTriangles(200, true);
    std::vector<unsigned char> stream = encodeTriangles(indices, 1);
    EXPECT_THROW(decodeMeshoptTriangles(indices.size(), stream.data(), stream.size(), threads,
                                        [](std::size_t, std::size_t) -> std::uint32_t* { throw std::bad_alloc(); }),
                 std::bad_alloc);
}

// --- attributes ----------------------------------------------------------------

// count elements of stride bytes in the shape of an attribute.
std::vector<unsigned char> attributeBytes(const std::string& shape, std::size_t count, std::size_t stride)
{
    std::vector<unsigned char> out(count * stride);
    std::mt19937 random(3);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < stride; ++k) {
            unsigned char& b = out[i * stride + k];
            if (shape == "smooth")  // quantized coordinates of a grid: small steps
                b = static_cast<unsigned char>(k % 2 == 0 ? (i * (k + 1)) & 0xFF : ((i * (k + 1)) >> 8) & 0xFF);
            else if (shape == "noise")
                b = static_cast<unsigned char>(random());
            else if (shape == "constant")
                b = static_cast<unsigned char>(k * 37);
            else  // "mixed": mostly small steps, now and then a jump
                b = static_cast<unsigned char>(i % 13 == 0 ? random() : i * k / 7 + (random() % 3));
        }
    return out;
}

std::vector<unsigned char> encodeAttributes(const std::vector<unsigned char>& bytes, std::size_t count,
                                            std::size_t stride)
{
    std::vector<unsigned char> out(meshopt_encodeVertexBufferBound(count, stride));
    out.resize(meshopt_encodeVertexBuffer(out.data(), out.size(), bytes.data(), count, stride));
    return out;
}

// Ours and the library's verdict and output agree, and every element is
// handed to finish once, already final.
void expectAttributesAsTheLibrary(const std::vector<unsigned char>& stream, std::size_t count, std::size_t stride,
                                  const std::string& what)
{
    std::vector<unsigned char> ours(count * stride, 0), theirs(count * stride, 0);
    int theirStatus = meshopt_decodeVertexBuffer(theirs.data(), count, stride, stream.data(), stream.size());
    std::vector<unsigned char> finished(count, 0), finalWhenFinished(count, 0);
    std::mutex calls;
    bool placedInOrder = true;
    int ourStatus = decodeMeshoptVertices(ours.data(), count, stride, stream.data(), stream.size(), threads,
                                          [&](std::size_t first, std::size_t last, unsigned char* bytes) {
                                              std::lock_guard lock(calls);
                                              placedInOrder = placedInOrder && bytes == ours.data() + first * stride;
                                              for (std::size_t i = first; i < last; ++i) {
                                                  ++finished[i];
                                                  finalWhenFinished[i] = std::equal(
                                                      ours.begin() + std::ptrdiff_t(i * stride),
                                                      ours.begin() + std::ptrdiff_t((i + 1) * stride),
                                                      theirs.begin() + std::ptrdiff_t(i * stride));
                                              }
                                          });
    ASSERT_EQ(ourStatus == 0, theirStatus == 0) << what << ": ours " << ourStatus << ", the library's " << theirStatus;
    if (theirStatus != 0)
        return;
    auto differs = std::mismatch(ours.begin(), ours.end(), theirs.begin());
    EXPECT_TRUE(differs.first == ours.end()) << what << ": byte " << (differs.first - ours.begin()) << " differs";
    EXPECT_EQ(std::count(finished.begin(), finished.end(), 1), std::ptrdiff_t(count)) << what;
    EXPECT_EQ(std::count(finalWhenFinished.begin(), finalWhenFinished.end(), 1), std::ptrdiff_t(count)) << what;
    EXPECT_TRUE(placedInOrder) << what;
}

struct AttributeCase {
    const char* name;
    const char* shape;
    std::size_t count, stride;
};
void PrintTo(const AttributeCase& c, std::ostream* out) { *out << c.name; }

class MeshoptAttributes : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(MeshoptAttributes, DecodeAsTheLibraryDoes)
{
    const AttributeCase& c = GetParam();
    std::vector<unsigned char> bytes = attributeBytes(c.shape, c.count, c.stride);
    std::vector<unsigned char> stream = encodeAttributes(bytes, c.count, c.stride);
    expectAttributesAsTheLibrary(stream, c.count, c.stride, c.name);
    std::vector<unsigned char> decoded(bytes.size());
    ASSERT_EQ(decodeMeshoptVertices(decoded.data(), c.count, c.stride, stream.data(), stream.size(), threads), 0);
    EXPECT_TRUE(decoded == bytes) << c.name;
}

const AttributeCase attributeCases[] = {
    {"positions", "smooth", 200003, 8},
    {"noise", "noise", 150001, 12},
    {"constant", "constant", 100000, 4},
    {"mixed", "mixed", 120017, 16},
    {"wide_mixed", "mixed", 90001, 20},
    {"widest_elements", "mixed", 20011, 256},
    {"one_block", "smooth", 100, 8},
    {"none", "smooth", 0, 4},
};

INSTANTIATE_TEST_SUITE_P(Streams, MeshoptAttributes, ::testing::ValuesIn(attributeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MeshoptAttributes, RefuseDamagedStreamsAsTheLibraryDoes)
{
    const std::size_t count = 100003, stride = 8;
    const std::vector<unsigned char> sound = encodeAttributes(attributeBytes("mixed", count, stride), count, stride);
    using Stream = std::vector<unsigned char>;
    const struct {
        const char* name;
        std::function<void(Stream&)> apply;
    } damages[] = {
        {"one byte short", [](Stream& s) { s.pop_back(); }},
        {"one byte long", [](Stream& s) { s.push_back(0); }},
        {"cut in half", [](Stream& s) { s.resize(s.size() / 2); }},
        {"cut to its header", [](Stream& s) { s.resize(1); }},
        {"unknown version", [](Stream& s) { s[0] = 0xA1; }},
        {"not an attribute stream", [](Stream& s) { s[0] = 0xE1; }},
        {"raw groups claimed", [](Stream& s) { s[1] = 0xFF; }},
        {"groups claimed empty", [](Stream& s) { s[1] = 0x00; }},
        {"a group's values changed", [](Stream& s) { s[s.size() / 2] ^= 0x5A; }},
        {"every escape taken", [](Stream& s) { std::fill(s.begin() + 100, s.begin() + 400, 0xFF); }},
        {"the first element changed", [](Stream& s) { s[s.size() - 3] ^= 0x77; }},
    };
    for (const auto& damage : damages) {
        Stream stream = sound;
        damage.apply(stream);
        expectAttributesAsTheLibrary(stream, count, stride, damage.name);
    }
    expectAttributesAsTheLibrary(sound, count - 1, stride, "an element fewer");
    expectAttributesAsTheLibrary(sound, count + 1, stride, "an element more");
    expectAttributesAsTheLibrary(sound, count, stride * 2, "elements twice as wide");
    expectAttributesAsTheLibrary(sound, count, stride / 2, "elements half as wide");
    expectAttributesAsTheLibrary(sound, count, stride + 4, "elements a word wider");
    expectAttributesAsTheLibrary(sound, count / 2, stride, "half the elements");
    expectAttributesAsTheLibrary(sound, count * 10, stride, "ten times the elements");
}

}  // namespace
