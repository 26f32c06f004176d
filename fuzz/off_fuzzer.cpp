// libFuzzer target for the OFF reader: ASCII and binary OFF from memory.
#include "ReaderFuzzCheck.h"
#include "scenegraph/io/off/OffFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkReader([&](osg::ReadProgress& progress) { return osg::readOffFromMemory(fuzzBytes(data, size), progress); });
    return 0;
}
