#pragma once

#include <cstddef>
#include <functional>

namespace osg::gltf {

// Where the decoded bytes of elements [first, last) go: (last - first) *
// stride bytes, aligned to four, apart from every other piece's. Called on
// the thread that decodes them, before it does; calls for several pieces
// may come at once.
using PlaceElements = std::function<unsigned char*(std::size_t first, std::size_t last)>;
// Called with elements [first, last) and their bytes once they are final.
using FinishElements = std::function<void(std::size_t first, std::size_t last, unsigned char* bytes)>;

// Decodes a meshopt attribute stream (EXT_meshopt_compression's ATTRIBUTES
// mode) of count elements of stride bytes (a multiple of 4 up to 256, as
// the format has them) on up to threads threads, with the same bytes as
// meshoptimizer's meshopt_decodeVertexBuffer and a failure for every
// stream it refuses. Each byte of an element is stored as its difference
// from the element before, so the library decodes one block after the
// other; here one quick walk over the blocks' headers finds where each
// piece of them starts, the library decodes the pieces side by side as if
// each began from zeros, and what the piece before ended on is added once
// it is known. Each piece's bytes go where place puts them; finish, where
// given, is called for each piece, or for runs of its elements front to
// back, once their bytes are final, on one of the decoding threads.
// Returns 0, or the library's negative status (finish is then not called).
int decodeMeshoptVertices(std::size_t count, std::size_t stride, const unsigned char* data, std::size_t size,
                          unsigned threads, const PlaceElements& place, const FinishElements& finish = {});

// The same, every element's bytes at out in order.
int decodeMeshoptVertices(unsigned char* out, std::size_t count, std::size_t stride, const unsigned char* data,
                          std::size_t size, unsigned threads, const FinishElements& finish = {});

}  // namespace osg::gltf
