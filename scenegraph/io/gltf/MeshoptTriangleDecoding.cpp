#include "scenegraph/io/gltf/MeshoptTriangleDecoding.h"

#include "scenegraph/core/Parallel.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace osg::gltf {

namespace {

// The stream: a header byte, a code byte per triangle, then the bytes some
// codes take (an explicit pair of FIFO positions, indices as zigzag
// varints relative to the last one), then a 16-byte table of position
// pairs. Triangles refer back to a FIFO of 16 edges and one of 16 vertices.
constexpr unsigned char indexHeader = 0xe0;
constexpr std::size_t tableSize = 16;

// A value in the FIFOs of a piece after the first: a vertex index, or the
// number of the FIFO entry the piece started with (edges 0-31, entry * 2 +
// end, vertices 32-47) counted from symbolBase. Values held as 32 bits,
// as the library holds them, keep the loop as short as the library's; a
// stream whose own indices reach symbolBase is decoded by the library.
constexpr std::uint32_t symbolBase = 0xFFFFFF00u;
constexpr unsigned edgeSymbols = 32, symbols = 48;

inline std::uint32_t readVarint(const unsigned char*& data)
{
    unsigned char lead = *data++;
    if (lead < 128)
        return lead;
    // At most four more bytes, whatever they hold: a damaged stream stops too.
    std::uint32_t result = lead & 127;
    unsigned shift = 7;
    for (int i = 0; i < 4; ++i) {
        unsigned char group = *data++;
        result |= std::uint32_t(group & 127) << shift;
        shift += 7;
        if (group < 128)
            break;
    }
    return result;
}

inline std::uint32_t readIndex(const unsigned char*& data, std::uint32_t last)
{
    std::uint32_t v = readVarint(data);
    return last + ((v >> 1) ^ (0u - (v & 1)));
}

// The counters where a piece begins; its FIFOs' contents are what it
// inherits.
struct PieceStart {
    const unsigned char* data = nullptr;
    std::uint32_t next = 0, last = 0;
    unsigned edgeOffset = 0, vertexOffset = 0;
};

// What a code does to the counters, where that follows from the code
// alone, two counters to a word so that a code costs two additions: the
// last index (high half) and the next new one (low half; it stays below
// 2^32, a stream holding fewer triangles), and the vertex FIFO's position
// (high half) and the edge FIFO's (low half), of which only the lowest four
// bits count. The top bit marks a code that takes data (an explicit index,
// a pair of positions among the data); adding it up changes no bit that
// counts.
constexpr std::uint64_t takesData = std::uint64_t(1) << 63;

struct CodeEffects {
    std::uint64_t indices[256], offsets[256];
};

std::uint64_t pair(std::uint32_t high, std::uint32_t low) { return std::uint64_t(high) << 32 | low; }

void describeCodes(const unsigned char* table, int fecMax, CodeEffects& effects)
{
    for (unsigned c = 0; c < 256; ++c) {
        if (c < 0xf0) {
            int fec = int(c & 15);
            if (fec < fecMax) {
                effects.indices[c] = pair(0, fec == 0);
                effects.offsets[c] = pair(fec == 0, 2);
            } else {
                // 13 and 14 step the last index down and up; 15 reads it.
                effects.indices[c] = pair(fec == 15 ? 0 : std::uint32_t(fec - (fec ^ 3)), 0);
                effects.offsets[c] = pair(1, 2) | (fec == 15 ? takesData : 0);
            }
        } else if (c < 0xfe) {
            unsigned char aux = table[c & 15];
            int feb = aux >> 4, fec = aux & 15;
            std::uint32_t added = 1 + (feb == 0) + (fec == 0);
            effects.indices[c] = pair(0, added);
            effects.offsets[c] = pair(added, 3);
        } else {
            effects.indices[c] = 0;
            effects.offsets[c] = pair(0, 3) | takesData;
        }
    }
}

// A code that takes data, with what the codes since the one before it
// (or since its chunk's start) did to the counters, itself included.
struct DataCode {
    std::uint32_t next, last;
    unsigned char edgeOffset, vertexOffset;  // of which the lowest four bits count
    unsigned char code;
};

// A chunk of codes, summed up: its codes that take data, in order, and
// what the codes after the last of them did.
struct ChunkSummary {
    std::vector<DataCode> dataCodes;
    std::uint32_t next = 0, last = 0;
    unsigned edgeOffset = 0, vertexOffset = 0;
};

// Sums up the codes [first, last) without looking at their data: the part
// of the walk that needs no bytes but the codes, which chunks do side by
// side. Within a chunk neither counter of a pair reaches the other half.
// Every code's sums are noted, and the note kept where it takes data:
// codes taking data come in no order a branch could foresee.
void summarizeChunk(const unsigned char* code, std::size_t first, std::size_t last, const CodeEffects& effects,
                    ChunkSummary& summary)
{
    constexpr std::size_t block = 256;
    std::uint64_t noteIndices[block], noteOffsets[block];
    unsigned char noteCodes[block];
    std::uint64_t indices = 0, offsets = 0;  // as in CodeEffects, since the last code taking data
    for (std::size_t begin = first; begin < last; begin += block) {
        const std::size_t end = std::min(last, begin + block);
        std::size_t notes = 0;
        for (std::size_t t = begin; t < end; ++t) {
            unsigned char c = code[t];
            indices += effects.indices[c];
            std::uint64_t step = effects.offsets[c];
            offsets += step;
            noteIndices[notes] = indices;
            noteOffsets[notes] = offsets;
            noteCodes[notes] = c;
            const std::uint64_t takes = step >> 63, keep = takes - 1;
            notes += takes;
            indices &= keep;
            offsets &= keep;
        }
        for (std::size_t n = 0; n < notes; ++n)
            summary.dataCodes.push_back(DataCode{std::uint32_t(noteIndices[n]), std::uint32_t(noteIndices[n] >> 32),
                                                 static_cast<unsigned char>(noteOffsets[n] & 15),
                                                 static_cast<unsigned char>((noteOffsets[n] >> 32) & 15),
                                                 noteCodes[n]});
    }
    summary.next = std::uint32_t(indices);
    summary.last = std::uint32_t(indices >> 32);
    summary.edgeOffset = unsigned(offsets) & 15;
    summary.vertexOffset = unsigned(offsets >> 32) & 15;
}

// The counters and the data as the walk over the chunks carries them.
struct WalkState {
    const unsigned char* data;
    std::uint32_t next = 0, last = 0;
    unsigned edgeOffset = 0, vertexOffset = 0;
};

// Goes over one summed-up chunk's codes that take data, reading their
// bytes: the one part of the walk that runs on one thread, as where each
// code's bytes start depends on those before. Refuses what the library
// refuses: -2 where the data runs out.
int walkChunk(const ChunkSummary& summary, const unsigned char* safeEnd, WalkState& state)
{
    const unsigned char* data = state.data;
    std::uint32_t next = state.next, last = state.last;
    unsigned edgeOffset = state.edgeOffset, vertexOffset = state.vertexOffset;
    for (const DataCode& d : summary.dataCodes) {
        next += d.next;
        last += d.last;
        edgeOffset += d.edgeOffset;
        vertexOffset += d.vertexOffset;
        // Each triangle reads at most 16 bytes, which the table leaves
        // room for; data moves only here.
        if (data > safeEnd)
            return -2;
        unsigned char c = d.code;
        if (c < 0xf0) {
            last = readIndex(data, last);
        } else {
            unsigned char aux = *data++;
            int fea = c == 0xfe ? 0 : 15, feb = aux >> 4, fec = aux & 15;
            if (aux == 0)
                next = 0;
            next += (fea == 0) + (feb == 0) + (fec == 0);
            if (fea == 15)
                last = readIndex(data, last);
            if (feb == 15)
                last = readIndex(data, last);
            if (fec == 15)
                last = readIndex(data, last);
            vertexOffset += 1 + (feb == 0 || feb == 15) + (fec == 0 || fec == 15);
        }
    }
    state.data = data;
    state.next = next + summary.next;
    state.last = last + summary.last;
    state.edgeOffset = (edgeOffset + summary.edgeOffset) & 15;
    state.vertexOffset = (vertexOffset + summary.vertexOffset) & 15;
    return 0;
}

// An edge's two ends are kept in arrays apart: stored as a pair, they
// would be written as one wide value, which the next triangle's read of
// its second end, most often at once, has to wait on.
struct PieceFifos {
    std::uint32_t edgeFirst[16], edgeSecond[16];
    std::uint32_t vertices[16];
};

struct Piece {
    PieceFifos end;  // the FIFOs it leaves, in terms of those it inherited
    std::vector<std::pair<std::size_t, unsigned>> inheritedAt;  // output positions holding inherited values
    std::uint32_t largest = 0;  // of the values it wrote that it did not inherit
    bool reachesSymbols = false;  // an index it made itself may read as a symbol
};

// Decodes the triangles [first, last) from start. The first piece starts
// from the stream's empty FIFOs; the others from symbols. The codes'
// version is a constant of each loop. A piece may be decoded before the
// walk has checked its bytes: it stops where they would run out, and the
// walk then refuses the stream. Kept apart from its caller: inlined there,
// its loop took half as long again.
template <int fecMax, bool initial>
__attribute__((noinline)) void decodePiece(const unsigned char* code, const unsigned char* table, std::size_t first,
                                           std::size_t last, const PieceStart& start, std::uint32_t* out,
                                           Piece& piece)
{
    std::uint32_t (&edgeFirst)[16] = piece.end.edgeFirst;
    std::uint32_t (&edgeSecond)[16] = piece.end.edgeSecond;
    std::uint32_t (&vertices)[16] = piece.end.vertices;
    for (unsigned s = 0; s < 16; ++s) {
        edgeFirst[s] = initial ? ~0u : symbolBase + s * 2;
        edgeSecond[s] = initial ? ~0u : symbolBase + s * 2 + 1;
        vertices[s] = initial ? ~0u : symbolBase + edgeSymbols + s;
    }
    // The largest index written, and the largest made from the stream's
    // own data and counter, which a symbol must lie above.
    std::uint32_t largest = 0, made = 0;
    std::size_t edgeOffset = start.edgeOffset, vertexOffset = start.vertexOffset;
    std::uint32_t next = start.next, lastIndex = start.last;
    const unsigned char* data = start.data;
    auto pushEdge = [&](std::uint32_t a, std::uint32_t b) {
        edgeFirst[edgeOffset] = a;
        edgeSecond[edgeOffset] = b;
        edgeOffset = (edgeOffset + 1) & 15;
    };
    auto pushVertex = [&](std::uint32_t v, bool push) {
        vertices[vertexOffset] = v;
        vertexOffset = (vertexOffset + push) & 15;
    };
    auto finish = [&] {
        piece.largest = largest;
        piece.reachesSymbols = !initial && std::max(made, next) >= symbolBase;
    };
    for (std::size_t t = first; t < last; ++t) {
        unsigned char c = code[t];
        std::uint32_t a, b, v;
        if (c < 0xf0) {
            int fe = c >> 4, fec = c & 15;
            a = edgeFirst[(edgeOffset - 1 - std::size_t(fe)) & 15];
            b = edgeSecond[(edgeOffset - 1 - std::size_t(fe)) & 15];
            if (fec < fecMax) {
                std::uint32_t fromFifo = vertices[(vertexOffset - 1 - std::size_t(fec)) & 15];
                v = fec == 0 ? next : fromFifo;
                next += fec == 0;
                pushVertex(v, fec == 0);
            } else {
                if (fec == 15 && data > table)
                    return finish();
                lastIndex = fec != 15 ? lastIndex + std::uint32_t(fec - (fec ^ 3)) : readIndex(data, lastIndex);
                v = lastIndex;
                if constexpr (!initial)
                    made = std::max(made, lastIndex);
                pushVertex(v, true);
            }
            pushEdge(v, b);
            pushEdge(a, v);
        } else {
            int fea, feb, fec;
            if (c < 0xfe) {
                unsigned char aux = table[c & 15];
                fea = 0, feb = aux >> 4, fec = aux & 15;
                a = next++;
                std::uint32_t fromFifo = vertices[(vertexOffset - std::size_t(feb)) & 15];
                b = feb == 0 ? next : fromFifo;
                next += feb == 0;
                fromFifo = vertices[(vertexOffset - std::size_t(fec)) & 15];
                v = fec == 0 ? next : fromFifo;
                next += fec == 0;
                pushVertex(a, true);
                pushVertex(b, feb == 0);
                pushVertex(v, fec == 0);
            } else {
                if (data > table)
                    return finish();
                unsigned char aux = *data++;
                fea = c == 0xfe ? 0 : 15, feb = aux >> 4, fec = aux & 15;
                if (aux == 0) {
                    made = std::max(made, next);
                    next = 0;
                }
                a = fea == 0 ? next++ : 0;
                b = feb == 0 ? next++ : vertices[(vertexOffset - std::size_t(feb)) & 15];
                v = fec == 0 ? next++ : vertices[(vertexOffset - std::size_t(fec)) & 15];
                auto readMade = [&](std::uint32_t& corner) {
                    corner = lastIndex = readIndex(data, lastIndex);
                    made = std::max(made, lastIndex);
                };
                if (fea == 15)
                    readMade(a);
                if (feb == 15)
                    readMade(b);
                if (fec == 15)
                    readMade(v);
                pushVertex(a, true);
                pushVertex(b, feb == 0 || feb == 15);
                pushVertex(v, fec == 0 || fec == 15);
            }
            pushEdge(b, a);
            pushEdge(v, b);
            pushEdge(a, v);
        }
        std::uint32_t* triangle = out + t * 3;
        triangle[0] = a;
        triangle[1] = b;
        triangle[2] = v;
        const std::uint32_t most = std::max(a, std::max(b, v));
        // Rare past a piece's first triangles: most values are soon its own.
        if (!initial && most >= symbolBase) {
            const std::uint32_t corners[3] = {a, b, v};
            for (std::size_t k = 0; k < 3; ++k) {
                if (corners[k] >= symbolBase)
                    piece.inheritedAt.emplace_back(t * 3 + k, corners[k] - symbolBase);
                else
                    largest = std::max(largest, corners[k]);
            }
        } else {
            largest = std::max(largest, most);
        }
    }
    finish();
}

// A value of a piece after the first in the terms of the stream: what it
// inherited is what the piece before it left.
std::uint32_t resolve(std::uint32_t value, const std::array<std::uint32_t, symbols>& inheritedValues)
{
    return value >= symbolBase ? inheritedValues[value - symbolBase] : value;
}

}  // namespace

int decodeMeshoptTriangles(std::size_t indexCount, const unsigned char* data, std::size_t size, unsigned threads,
                           const PlaceIndices& place, std::uint32_t* largest)
{
    const std::size_t triangles = indexCount / 3;
    if (indexCount % 3 != 0 || size < 1 + triangles + tableSize)
        return -2;
    if ((data[0] & 0xf0) != indexHeader)
        return -1;
    int version = data[0] & 0x0f;
    if (version > 1)
        return -1;
    const int fecMax = version >= 1 ? 13 : 15;
    const unsigned char* code = data + 1;
    const unsigned char* safeEnd = data + size - tableSize;
    // Pieces of at least this many triangles, a few per thread.
    constexpr std::size_t minPiece = 16384;
    std::size_t pieceCount = std::clamp<std::size_t>(triangles / minPiece, 1, std::size_t(std::max(threads, 1u)) * 2);
    std::size_t pieceTriangles = std::max<std::size_t>(1, (triangles + pieceCount - 1) / pieceCount);
    pieceCount = (triangles + pieceTriangles - 1) / pieceTriangles;
    // Where each piece starts is found in two steps: its codes are summed
    // up, all chunks side by side, then one thread goes over the codes
    // that take data, chunk after chunk, which are few: the one part that
    // runs on one thread. Each piece is decoded as soon as its start is
    // known and its part of the output is made. The output is made piece
    // after piece by a task of its own that starts with the sums: the
    // zeros a new array is given are written while the codes are summed
    // and walked, instead of after, on one thread while every piece waits
    // for them. summarized[k] is 1 once chunk k is summed up; known counts
    // the starts found, and is past the last piece once the walk has
    // ended; made counts the pieces whose output is made, and is past the
    // last once making it failed. Tasks wait only for tasks before them,
    // so that on one thread they run in turn.
    CodeEffects effects;
    describeCodes(safeEnd, fecMax, effects);
    std::vector<ChunkSummary> summaries(pieceCount);
    std::unique_ptr<std::atomic<int>[]> summarized(new std::atomic<int>[pieceCount]);
    for (std::size_t k = 0; k < pieceCount; ++k)
        summarized[k].store(0, std::memory_order_relaxed);
    std::vector<PieceStart> starts(pieceCount);
    std::vector<Piece> pieces(pieceCount);
    std::vector<std::uint32_t*> outputs(pieceCount, nullptr);  // as each piece's place gave it
    std::atomic<std::size_t> known{0}, made{0};
    std::exception_ptr placeFailure;
    int status = 0;
    auto waitFor = [](auto& value, auto least) {
        for (auto seen = value.load(std::memory_order_acquire); seen < least;
             seen = value.load(std::memory_order_acquire))
            value.wait(seen, std::memory_order_acquire);
    };
    auto walkFailed = [&] { return known.load(std::memory_order_acquire) > pieceCount && status != 0; };
    const std::size_t makeTask = 0, firstSumTask = 1, walkTask = firstSumTask + pieceCount;
    parallelFor(walkTask + 1 + pieceCount, threads, [&](std::size_t task) {
        if (task == makeTask) {
            try {
                for (std::size_t p = 0; p < pieceCount && !walkFailed(); ++p) {
                    std::size_t first = p * pieceTriangles, last = std::min(triangles, first + pieceTriangles);
                    outputs[p] = place(first * 3, last * 3);
                    made.store(p + 1, std::memory_order_release);
                    made.notify_all();
                }
            } catch (...) {
                placeFailure = std::current_exception();
            }
            // Pieces still waiting give up: the walk or the making failed.
            if (made.load(std::memory_order_relaxed) < pieceCount) {
                made.store(pieceCount + 1, std::memory_order_release);
                made.notify_all();
            }
            return;
        }
        if (task < walkTask) {
            std::size_t k = task - firstSumTask, first = k * pieceTriangles;
            summarizeChunk(code, first, std::min(triangles, first + pieceTriangles), effects, summaries[k]);
            summarized[k].store(1, std::memory_order_release);
            summarized[k].notify_all();
            return;
        }
        if (task == walkTask) {
            WalkState state{code + triangles};
            for (std::size_t k = 0; k < pieceCount && status == 0; ++k) {
                waitFor(summarized[k], 1);
                starts[k] = PieceStart{state.data, state.next, state.last, state.edgeOffset, state.vertexOffset};
                known.store(k + 1, std::memory_order_release);
                known.notify_all();
                status = walkChunk(summaries[k], safeEnd, state);
                std::vector<DataCode>().swap(summaries[k].dataCodes);
            }
            // Every data byte is used, up to the table; data never moves
            // back, so no triangle started past it either.
            if (status == 0 && state.data != safeEnd)
                status = -3;
            known.store(pieceCount + 1, std::memory_order_release);
            known.notify_all();
            return;
        }
        std::size_t p = task - walkTask - 1;
        waitFor(known, p + 1);
        if (walkFailed())
            return;
        waitFor(made, p + 1);
        if (made.load(std::memory_order_acquire) > pieceCount)
            return;
        std::size_t first = p * pieceTriangles, last = std::min(triangles, first + pieceTriangles);
        std::uint32_t* out = outputs[p];
        if (version >= 1)
            (p == 0 ? decodePiece<13, true> : decodePiece<13, false>)(code, safeEnd, first, last, starts[p], out,
                                                                      pieces[p]);
        else
            (p == 0 ? decodePiece<15, true> : decodePiece<15, false>)(code, safeEnd, first, last, starts[p], out,
                                                                      pieces[p]);
    });
    if (placeFailure)
        std::rethrow_exception(placeFailure);
    if (status != 0)
        return status;
    if (std::any_of(pieces.begin(), pieces.end(), [](const Piece& piece) { return piece.reachesSymbols; })) {
        // Indices this high index no array one could hold; such a stream
        // is decoded as the library decodes it, to the same result.
        std::uint32_t* out = outputs.back();
        if (int failure = meshopt_decodeIndexBuffer(out, indexCount, sizeof *out, data, size); failure != 0)
            return failure;
        if (largest)
            *largest = *std::max_element(out, out + indexCount);
        return 0;
    }
    // What each piece inherited, from the first on; the first inherited
    // nothing, and what it leaves are indices, ~0 among them.
    std::vector<std::array<std::uint32_t, symbols>> inheritedValues(pieces.size());
    for (std::size_t p = 1; p < pieces.size(); ++p) {
        const PieceFifos& before = pieces[p - 1].end;
        auto inherit = [&](std::uint32_t value) {
            return p == 1 ? value : resolve(value, inheritedValues[p - 1]);
        };
        for (unsigned s = 0; s < 16; ++s) {
            inheritedValues[p][s * 2] = inherit(before.edgeFirst[s]);
            inheritedValues[p][s * 2 + 1] = inherit(before.edgeSecond[s]);
            inheritedValues[p][edgeSymbols + s] = inherit(before.vertices[s]);
        }
    }
    parallelFor(pieces.size(), threads, [&](std::size_t p) {
        std::uint32_t most = pieces[p].largest;
        for (const auto& [at, symbol] : pieces[p].inheritedAt) {
            outputs[p][at] = inheritedValues[p][symbol];
            most = std::max(most, outputs[p][at]);
        }
        pieces[p].largest = most;
    });
    if (largest) {
        *largest = 0;
        for (const Piece& piece : pieces)
            *largest = std::max(*largest, piece.largest);
    }
    return 0;
}

int decodeMeshoptTriangles(std::uint32_t* out, std::size_t indexCount, const unsigned char* data, std::size_t size,
                           unsigned threads, std::uint32_t* largest)
{
    return decodeMeshoptTriangles(
        indexCount, data, size, threads, [out](std::size_t, std::size_t) { return out; }, largest);
}

}  // namespace osg::gltf
