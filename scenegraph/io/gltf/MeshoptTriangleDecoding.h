#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace osg::gltf {

// Decodes a meshopt triangle stream (EXT_meshopt_compression's TRIANGLES
// mode) into indexCount 32-bit indices on up to threads threads, with the
// same result as meshoptimizer's meshopt_decodeIndexBuffer: the same
// indices for a sound stream, and a failure for every stream it refuses.
// The library decodes one triangle after the other, each from the state
// the ones before left; here the codes are summed up in chunks side by
// side, one thread then goes over the few codes that take data to find
// where each piece of the stream starts, the pieces are decoded side by
// side with the state they inherit left open, and what they took from it
// is filled in once the piece before is known. Where largest is given, the largest index decoded
// is left there, which spares a reader another pass to check them.
// Returns 0, or the library's negative status.
int decodeMeshoptTriangles(std::uint32_t* out, std::size_t indexCount, const unsigned char* data, std::size_t size,
                           unsigned threads, std::uint32_t* largest = nullptr);

// Where indices [first, last) go: called for the pieces front to back, on
// one thread, before any of a piece's indices are written, it returns the
// whole output, whose indices below last may then be written.
using PlaceIndices = std::function<std::uint32_t*(std::size_t first, std::size_t last)>;

// The same, the indices going where place says: so that the output is
// made ready piece by piece while the codes are summed up and the first
// pieces decoded. An exception place throws is thrown here.
int decodeMeshoptTriangles(std::size_t indexCount, const unsigned char* data, std::size_t size, unsigned threads,
                           const PlaceIndices& place, std::uint32_t* largest = nullptr);

}  // namespace osg::gltf
