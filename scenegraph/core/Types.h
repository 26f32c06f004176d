#pragma once

#include <cstdint>

namespace osg {

using Int8 = std::int8_t;
using UInt8 = std::uint8_t;
using Int16 = std::int16_t;
using UInt16 = std::uint16_t;
using Int32 = std::int32_t;
using UInt32 = std::uint32_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using Real32 = float;
using Real64 = double;
using Char8 = char;

// Change masks name the fields an edit touched; 64 bits leave room for every field a container has.
using BitVector = UInt64;
inline constexpr BitVector AllFieldsMask = ~BitVector(0);

}  // namespace osg
