// libFuzzer target for the STL reader: ASCII and binary STL from memory.
#include "ReaderFuzzCheck.h"
#include "scenegraph/io/stl/StlFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkReader([&](osg::ReadProgress& progress) { return osg::readStlFromMemory(fuzzBytes(data, size), progress); });
    return 0;
}
