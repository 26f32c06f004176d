// libFuzzer target for the PLY reader: ASCII and binary PLY from memory, with no texture folder.
#include "ReaderFuzzCheck.h"
#include "scenegraph/io/ply/PlyFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkReader([&](osg::ReadProgress& progress) { return osg::readPlyFromMemory(fuzzBytes(data, size), {}, progress); });
    return 0;
}
