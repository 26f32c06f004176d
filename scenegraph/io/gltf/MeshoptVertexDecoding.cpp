#include "scenegraph/io/gltf/MeshoptVertexDecoding.h"

#include "scenegraph/core/Parallel.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace osg::gltf {

namespace {

// The stream: a header byte, blocks of elements, then a tail that ends
// with the element the first block's differences start from. In a block,
// each byte of the element has a header of two bits per group of 16
// elements, then the groups: nothing (all zero), 2 or 4 bits a value with
// the values that do not fit after them, or the bytes as they are.
constexpr unsigned char vertexHeader = 0xa0;
constexpr std::size_t blockBytes = 8192, blockMostElements = 256, groupSize = 16;
// The library reads this far into a group before it knows its size.
constexpr std::size_t groupReadLimit = 24;
constexpr std::size_t tailLeast = 32;

std::size_t blockElements(std::size_t stride)
{
    std::size_t elements = (blockBytes / stride) & ~(groupSize - 1);
    return std::min(elements, blockMostElements);
}

// The bytes of a group whose header bits are bits.
inline std::size_t groupLength(const unsigned char* group, unsigned bits)
{
    switch (bits) {
    case 0:
        return 0;
    case 1: {
        // Sixteen 2-bit values; each that is 3 has a byte after them.
        std::uint32_t w;
        std::memcpy(&w, group, sizeof w);
        return 4 + std::size_t(std::popcount(w & (w >> 1) & 0x55555555u));
    }
    case 2: {
        // Sixteen 4-bit values; each that is 15 has a byte after them.
        std::uint64_t w;
        std::memcpy(&w, group, sizeof w);
        std::uint64_t pairs = w & (w >> 1);
        return 8 + std::size_t(std::popcount(pairs & (pairs >> 2) & 0x1111111111111111u));
    }
    default:
        return groupSize;
    }
}

// Walks the blocks' headers, noting where every piece of pieceBlocks
// blocks starts; refuses what the library refuses. Counting the values
// that do not fit is most of it: where the processor counts bits in one
// instruction, that is used.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
int walk(const unsigned char* data, const unsigned char* end, std::size_t count, std::size_t stride,
         std::size_t pieceBlocks, std::vector<const unsigned char*>& starts)
{
    const std::size_t perBlock = blockElements(stride);
    std::size_t block = 0;
    for (std::size_t first = 0; first < count; first += perBlock, ++block) {
        if (block % pieceBlocks == 0)
            starts.push_back(data);
        std::size_t groups = (std::min(perBlock, count - first) + groupSize - 1) / groupSize;
        std::size_t headerSize = (groups + 3) / 4;
        for (std::size_t k = 0; k < stride; ++k) {
            if (std::size_t(end - data) < headerSize)
                return -2;
            const unsigned char* header = data;
            data += headerSize;
            for (std::size_t g = 0; g < groups; ++g) {
                if (std::size_t(end - data) < groupReadLimit)
                    return -2;
                data += groupLength(data, (header[g / 4] >> ((g % 4) * 2)) & 3);
            }
        }
    }
    starts.push_back(data);
    return std::size_t(end - data) == std::max(stride, tailLeast) ? 0 : -3;
}

// Adds add to each of count elements, byte by byte without carries, four
// bytes at a time: strides are whole words.
void addBytewise(unsigned char* elements, std::size_t count, std::size_t stride, const unsigned char* add)
{
    // Strides that divide a run of 64 bytes: runs of bytes, one loop of a
    // fixed length the compiler runs on vector registers.
    constexpr std::size_t run = 64;
    if (run % stride == 0) {
        unsigned char repeated[run];
        for (std::size_t k = 0; k < run; ++k)
            repeated[k] = add[k % stride];
        const std::size_t bytes = count * stride;
        std::size_t at = 0;
        for (; at + run <= bytes; at += run)
            for (std::size_t k = 0; k < run; ++k)
                elements[at + k] = static_cast<unsigned char>(elements[at + k] + repeated[k]);
        for (; at < bytes; ++at)
            elements[at] = static_cast<unsigned char>(elements[at] + repeated[at % run]);
        return;
    }
    constexpr std::uint32_t low = 0x7F7F7F7Fu, high = 0x80808080u;
    std::uint32_t words[64];
    const std::size_t perElement = stride / 4;
    std::memcpy(words, add, stride);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* element = elements + i * stride;
        for (std::size_t w = 0; w < perElement; ++w) {
            std::uint32_t x;
            std::memcpy(&x, element + w * 4, sizeof x);
            x = ((x & low) + (words[w] & low)) ^ ((x ^ words[w]) & high);
            std::memcpy(element + w * 4, &x, sizeof x);
        }
    }
}

}  // namespace

int decodeMeshoptVertices(std::size_t count, std::size_t stride, const unsigned char* data, std::size_t size,
                          unsigned threads, const PlaceElements& place, const FinishElements& finish)
{
    if (stride == 0 || stride % 4 != 0 || stride > 256 || size < 1 + stride)
        return -2;
    if ((data[0] & 0xf0) != vertexHeader)
        return -1;
    if ((data[0] & 0x0f) > 0)
        return -1;
    const std::size_t perBlock = blockElements(stride), blocks = (count + perBlock - 1) / perBlock;
    // Pieces of at least this many blocks, a few per thread.
    constexpr std::size_t minPieceBlocks = 64;
    std::size_t pieceCount = std::clamp<std::size_t>(blocks / minPieceBlocks, 1, std::size_t(std::max(threads, 1u)) * 2);
    std::size_t pieceBlocks = std::max<std::size_t>(1, (blocks + pieceCount - 1) / pieceCount);
    std::vector<const unsigned char*> starts;
    const unsigned char* end = data + size;
    if (int status = walk(data + 1, end, count, stride, pieceBlocks, starts); status != 0)
        return status;
    const std::size_t pieces = starts.size() - 1, pieceElements = pieceBlocks * perBlock;
    const std::size_t tail = std::max(stride, tailLeast);
    auto elementsOf = [&](std::size_t p) {
        std::size_t first = p * pieceElements;
        return std::make_pair(first, std::min(count, first + pieceElements));
    };
    // Each piece is placed by the thread that decodes it, as it starts.
    std::vector<unsigned char*> placed(pieces);
    std::vector<int> failures(pieces, 0);
    parallelFor(pieces, threads, [&](std::size_t p) {
        // A stream of the piece's blocks alone; its tail starts it from the
        // stream's first element or from zeros.
        std::vector<unsigned char> piece(1 + std::size_t(starts[p + 1] - starts[p]) + tail, 0);
        piece[0] = data[0];
        std::memcpy(piece.data() + 1, starts[p], std::size_t(starts[p + 1] - starts[p]));
        if (p == 0)
            std::memcpy(piece.data() + piece.size() - stride, end - stride, stride);
        auto [first, last] = elementsOf(p);
        placed[p] = place(first, last);
        failures[p] = meshopt_decodeVertexBuffer(placed[p], last - first, stride, piece.data(), piece.size());
    });
    for (int failure : failures)
        if (failure != 0)
            return failure;
    // Where each piece starts from: the last element of the piece before,
    // once that is final.
    std::vector<unsigned char> from(pieces * stride, 0);
    for (std::size_t p = 1; p < pieces; ++p) {
        auto [first, last] = elementsOf(p - 1);
        const unsigned char* previous = placed[p - 1] + (last - first - 1) * stride;
        for (std::size_t k = 0; k < stride; ++k)
            from[p * stride + k] = static_cast<unsigned char>(previous[k] + from[(p - 1) * stride + k]);
    }
    parallelFor(pieces, threads, [&](std::size_t p) {
        auto [first, last] = elementsOf(p);
        if (p == 0) {
            if (finish)
                finish(first, last, placed[p]);
            return;
        }
        // A few elements at a time, each finished while its bytes are
        // still in the cache the addition brought them to.
        constexpr std::size_t chunk = 512;
        for (std::size_t at = first; at < last; at += chunk) {
            std::size_t end = std::min(last, at + chunk);
            unsigned char* bytes = placed[p] + (at - first) * stride;
            addBytewise(bytes, end - at, stride, from.data() + p * stride);
            if (finish)
                finish(at, end, bytes);
        }
    });
    return 0;
}

int decodeMeshoptVertices(unsigned char* out, std::size_t count, std::size_t stride, const unsigned char* data,
                          std::size_t size, unsigned threads, const FinishElements& finish)
{
    return decodeMeshoptVertices(
        count, stride, data, size, threads, [&](std::size_t first, std::size_t) { return out + first * stride; },
        finish);
}

}  // namespace osg::gltf
