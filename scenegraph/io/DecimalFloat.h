#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace osg {

// Reads a plain decimal number ("-12.5", "0.0025406638", "3e-4") at
// [begin, end) the way std::from_chars reads a float, to the bit, for the
// numbers of typical mesh files; nullptr for any other (too many digits,
// outside the float's normal range, a malformed exponent, "inf"), which
// the caller then gives to from_chars. Where it answers, it stops where
// from_chars would. The number is a whole double (at most 2^53) times a
// power of ten that a double holds exactly (up to 10^22), so one
// multiplication or division rounds it once, correctly; narrowing that to a
// float rounds once more, which only goes astray when the double lies
// exactly halfway between two floats, and that case is left to from_chars.
inline const char* quickDecimalFloat(const char* p, const char* end, float& value)
{
    auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10; };
    const bool negative = p < end && *p == '-';
    p += negative;
    std::uint64_t mantissa = 0;
    int significant = 0, exponent = 0;
    bool anyDigit = false;
    auto take = [&](char c) {
        anyDigit = true;
        if (mantissa == 0 && c == '0')
            return true;
        mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
        return ++significant <= 19;
    };
    for (; p < end && digit(*p); ++p)
        if (!take(*p))
            return nullptr;
    if (p < end && *p == '.') {
        // However many zeros follow the point, the count stays an int.
        for (++p; p < end && digit(*p); ++p, exponent -= exponent > -100000)
            if (!take(*p))
                return nullptr;
    }
    if (!anyDigit)
        return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        const bool down = q < end && *q == '-';
        q += q < end && (*q == '-' || *q == '+');
        if (q == end || !digit(*q))
            return nullptr;
        int written = 0;
        for (; q < end && digit(*q); ++q)
            if (written < 100000)
                written = written * 10 + (*q - '0');
        exponent += down ? -written : written;
        p = q;
    }
    if (mantissa == 0) {
        value = negative ? -0.0f : 0.0f;
        return p;
    }
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa > (std::uint64_t(1) << 53) || exponent < -22 || exponent > 22)
        return nullptr;
    double wide = static_cast<double>(mantissa);
    wide = exponent < 0 ? wide / powers[-exponent] : wide * powers[exponent];
    // Within the normal floats the narrowing drops the low 29 bits of the
    // double's 52; a remainder of exactly half of that is a tie.
    constexpr std::uint64_t dropped = (std::uint64_t(1) << 29) - 1, half = std::uint64_t(1) << 28;
    if (!(wide >= FLT_MIN && wide < FLT_MAX) || (std::bit_cast<std::uint64_t>(wide) & dropped) == half)
        return nullptr;
    const float narrow = static_cast<float>(wide);
    if (!std::isfinite(narrow))
        return nullptr;
    value = negative ? -narrow : narrow;
    return p;
}

}  // namespace osg
