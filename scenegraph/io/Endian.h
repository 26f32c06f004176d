#pragma once

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

namespace osg {

// Values of binary files read from and written to unaligned bytes in a given
// byte order, whatever the machine's own.
template <class T>
T loadBytes(const char* bytes, bool bigEndian)
{
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, bytes, sizeof(T));
    if (bigEndian != (std::endian::native == std::endian::big))
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
}

template <class T>
T loadLittle(const char* bytes)
{
    return loadBytes<T>(bytes, false);
}

template <class T>
void storeLittle(char* bytes, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    std::memcpy(bytes, raw, sizeof(T));
}

}  // namespace osg
