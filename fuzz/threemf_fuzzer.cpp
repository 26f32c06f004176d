// libFuzzer target for the 3MF reader: whole packages from memory.
#include "ReaderFuzzCheck.h"
#include "scenegraph/io/threemf/ThreeMfFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkReader([&](osg::ReadProgress& progress) { return osg::readThreeMfFromMemory(fuzzBytes(data, size), progress); });
    return 0;
}
