// libFuzzer target for the glTF reader: text and binary glTF from memory,
// plain and compressed (seeds in seeds/gltf: meshopt, Draco, quantized),
// with no external files reachable.
#include "ReaderFuzzCheck.h"
#include "scenegraph/io/gltf/GltfFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkReader([&](osg::ReadProgress& progress) { return osg::readGltfFromMemory(data, size, {}, progress); },
                {.mayReturnNothing = true, .mayRunOutOfMemory = true});
    return 0;
}
