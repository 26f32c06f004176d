#include "scenegraph/core/UsedVertexMask.h"

#include "scenegraph/core/Parallel.h"

#include <algorithm>
#include <atomic>

namespace osg {

namespace {

// Fewer indices than this per thread do not pay for one.
constexpr std::size_t indicesPerThread = std::size_t(1) << 18;
// The threads' own copies together stay within this.
constexpr std::size_t copyBudgetBytes = std::size_t(64) << 20;
// Small enough that a mesh of a few million vertices is merged on every core.
constexpr std::size_t wordsPerMergeBlock = std::size_t(1) << 10;
// The indices are taken in stretches of this many by whichever copy's
// thread is free, so that a thread that starts late or is held up by the
// machine's other work does less of them instead of keeping the rest waiting.
constexpr std::size_t indicesPerStretch = std::size_t(1) << 16;

}  // namespace

UsedVertexMask::UsedVertexMask(std::initializer_list<std::span<const UInt32>> lists, std::size_t vertexCount)
{
    const std::size_t words = (vertexCount + 63) / 64;
    if (words == 0) {
        _all = true;
        return;
    }
    std::size_t total = 0;
    for (std::span<const UInt32> list : lists)
        total += list.size();
    const std::size_t byCount = std::max<std::size_t>(1, total / indicesPerThread);
    const std::size_t byMemory = std::max<std::size_t>(1, copyBudgetBytes / (words * sizeof(std::uint64_t)));
    const std::size_t pieces = std::min<std::size_t>({workerCount(), byCount, byMemory});

    std::vector<std::vector<std::uint64_t>> copies(pieces);
    std::atomic<std::size_t> nextStretch{0};
    const std::size_t stretches = (total + indicesPerStretch - 1) / indicesPerStretch;
    parallelFor(pieces, static_cast<unsigned>(pieces), [&](std::size_t piece) {
        std::vector<std::uint64_t> marks(words, 0);
        for (std::size_t s = nextStretch.fetch_add(1, std::memory_order_relaxed); s < stretches;
             s = nextStretch.fetch_add(1, std::memory_order_relaxed)) {
            // This stretch of the lists laid end to end.
            const std::size_t begin = s * indicesPerStretch, end = std::min(total, begin + indicesPerStretch);
            std::size_t offset = 0;
            for (std::span<const UInt32> list : lists) {
                const std::size_t from = std::max(begin, offset), to = std::min(end, offset + list.size());
                for (std::size_t i = from; i < to; ++i)
                    if (UInt32 v = list[i - offset]; v < vertexCount)
                        marks[v >> 6] |= std::uint64_t(1) << (v & 63);
                offset += list.size();
            }
        }
        copies[piece] = std::move(marks);
    });
    _words = std::move(copies[0]);
    const std::uint64_t lastWord = vertexCount % 64 ? (std::uint64_t(1) << (vertexCount % 64)) - 1 : ~std::uint64_t(0);
    const std::size_t blocks = (words + wordsPerMergeBlock - 1) / wordsPerMergeBlock;
    std::vector<UInt8> blockFull(blocks, 0);
    parallelFor(blocks, pieces > 1 ? workerCount() : 1, [&](std::size_t b) {
        const std::size_t begin = b * wordsPerMergeBlock, end = std::min(words, begin + wordsPerMergeBlock);
        bool full = true;
        for (std::size_t w = begin; w < end; ++w) {
            std::uint64_t word = _words[w];
            for (std::size_t c = 1; c < pieces; ++c)
                word |= copies[c][w];
            _words[w] = word;
            full = full && word == (w + 1 == words ? lastWord : ~std::uint64_t(0));
        }
        blockFull[b] = full;
    });
    if (std::all_of(blockFull.begin(), blockFull.end(), [](UInt8 f) { return f != 0; })) {
        _all = true;
        std::vector<std::uint64_t>().swap(_words);
    }
}

}  // namespace osg
