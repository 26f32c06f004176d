#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace osg {

// The eight bytes at p as a number when all are decimal digits (the first
// the most significant).
inline bool eightDigits(const char* p, std::uint64_t& value)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native != std::endian::little)
        v = __builtin_bswap64(v);
    // Each byte is a digit when its high half is 3 and adding 6 keeps it so.
    if (((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) !=
        0x3333333333333333ull)
        return false;
    // Pairs of digits, then fours, then all eight, each step one multiply.
    v = (v & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
    v = (v & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
    value = static_cast<std::uint32_t>((v & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32);
    return true;
}

namespace detail {

// mantissa times ten to exponent as the float from_chars makes of it, when
// one rounding of a double and one narrowing give exactly that (see
// quickDecimalFloat); false when they might not.
[[gnu::always_inline]] inline bool scaledDecimalFloat(std::uint64_t mantissa, int exponent, bool negative, float& value)
{
    if (mantissa == 0) {
        value = negative ? -0.0f : 0.0f;
        return true;
    }
    // Powers of ten from 10^-22 to 10^22, each the double nearest to it.
    static constexpr double powers[] = {1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14,
                                        1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,
                                        1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,
                                        1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
                                        1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22};
    if (mantissa > (std::uint64_t(1) << 53) || exponent < -22 || exponent > 22)
        return false;
    // The whole number is exact as a double, and so are the powers above
    // one; a power below one is off by half a unit in its last place at
    // most, and the product rounds once more: the product lies within two
    // units in the double's last place of the exact value (a division
    // would be exact to half a unit, at several times the cost).
    // As a signed number, which converts in one instruction.
    const double wide = static_cast<double>(static_cast<std::int64_t>(mantissa)) * powers[exponent + 22];
    // Within the normal floats the narrowing drops the low 29 bits of the
    // double's 52. Half of that is halfway between two floats: a product
    // that close to it may lie on the other side of it than the exact
    // value, and is left to from_chars. Anywhere else both round alike.
    constexpr std::uint64_t dropped = (std::uint64_t(1) << 29) - 1, half = std::uint64_t(1) << 28;
    const std::uint64_t rest = std::bit_cast<std::uint64_t>(wide) & dropped;
    if (!(wide >= FLT_MIN && wide < FLT_MAX) || (rest >= half - 4 && rest <= half + 4))
        return false;
    const float narrow = static_cast<float>(wide);
    if (!std::isfinite(narrow))
        return false;
    value = negative ? -narrow : narrow;
    return true;
}

// quickDecimalFloat digit by digit, for any length of text.
[[gnu::noinline]] inline const char* decimalFloatByDigits(const char* p, const char* end, float& value)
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
        ++p;
        // However many zeros follow the point, the count stays an int.
        for (; p < end && mantissa == 0 && *p == '0'; ++p, exponent -= exponent > -100000)
            anyDigit = true;
        // The digits of a fraction eight at a time while they fit; past the
        // zeros above, the first of them is significant.
        std::uint64_t eight;
        while (end - p >= 8 && significant <= 19 - 8 && eightDigits(p, eight)) {
            anyDigit = true;
            significant += 8;
            mantissa = mantissa * 100000000u + eight;
            p += 8;
            exponent = exponent > -100000 + 8 ? exponent - 8 : -100000;
        }
        for (; p < end && digit(*p); ++p, exponent -= exponent > -100000)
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
    return scaledDecimalFloat(mantissa, exponent, negative, value) ? p : nullptr;
}

// The eight bytes at p with each decimal digit turned into its value
// (other bytes into values above nine), the first byte lowest.
[[gnu::always_inline]] inline std::uint64_t digitValues(const char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native != std::endian::little)
        v = __builtin_bswap64(v);
    // Exactly the bytes '0' to '9' become 0 to 9.
    return v ^ 0x3030303030303030ull;
}

// How many of the eight values digitValues gave are digits from the first on.
[[gnu::always_inline]] inline unsigned leadingDigits(std::uint64_t values)
{
    // Each byte's top bit set where it is above nine; adding to its low
    // seven bits alone carries into no other byte.
    const std::uint64_t above = (((values & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | values) &
                                0x8080808080808080ull;
    return above ? static_cast<unsigned>(std::countr_zero(above)) / 8 : 8;
}

// The number the first n (0 to 8) of those values make, the first the most
// significant: moved up to the word's top, the bytes below become leading zeros.
[[gnu::always_inline]] inline std::uint64_t leadingNumber(std::uint64_t values, unsigned n)
{
    // In two halves, as one shift of 64 bits (for n = 0) is not defined.
    const unsigned half = 32 - 4 * n;
    std::uint64_t v = values << half << half;
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
    return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}

}  // namespace detail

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
// Numbers with room behind them are read in blocks of eight bytes, with
// few branches that depend on their lengths: mesh files mix numbers of
// every length, which the digit-by-digit way mispredicts.
[[gnu::always_inline]] inline const char* quickDecimalFloat(const char* p, const char* end, float& value)
{
    // A sign, at most seven digits, a point, at most fifteen digits, "e", a
    // sign and a block of the exponent's digits: the blocks read below lie
    // within 34 bytes.
    constexpr std::ptrdiff_t reach = 40;
    if (end - p < reach)
        return detail::decimalFloatByDigits(p, end, value);
    const char* const start = p;
    const bool negative = *p == '-';
    p += negative;
    const std::uint64_t integer = detail::digitValues(p);
    const unsigned integerDigits = detail::leadingDigits(integer);
    if (integerDigits == 8)
        return detail::decimalFloatByDigits(start, end, value);
    std::uint64_t mantissa = detail::leadingNumber(integer, integerDigits);
    p += integerDigits;
    int exponent = 0;
    if (*p == '.') {
        ++p;
        const std::uint64_t high = detail::digitValues(p), low = detail::digitValues(p + 8);
        const unsigned highDigits = detail::leadingDigits(high);
        const unsigned lowDigits = highDigits == 8 ? detail::leadingDigits(low) : 0;
        const unsigned fractionDigits = highDigits + lowDigits;
        // Up to nineteen digits in all fit the 64 bits; the first of them may be zeros.
        if (lowDigits == 8 || integerDigits + fractionDigits > 19 || integerDigits + fractionDigits == 0)
            return detail::decimalFloatByDigits(start, end, value);
        static constexpr std::uint64_t tens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
        mantissa = mantissa * tens[highDigits] + detail::leadingNumber(high, highDigits);
        mantissa = mantissa * tens[lowDigits] + detail::leadingNumber(low, lowDigits);
        p += fractionDigits;
        exponent = -static_cast<int>(fractionDigits);
    } else if (integerDigits == 0) {
        return detail::decimalFloatByDigits(start, end, value);
    }
    if ((*p | 0x20) == 'e') {
        const char* q = p + 1;
        const bool down = *q == '-';
        q += *q == '-' || *q == '+';
        const std::uint64_t written = detail::digitValues(q);
        const unsigned writtenDigits = detail::leadingDigits(written);
        if (writtenDigits == 0 || writtenDigits > 3)
            return detail::decimalFloatByDigits(start, end, value);
        const int power = static_cast<int>(detail::leadingNumber(written, writtenDigits));
        exponent += down ? -power : power;
        p = q + writtenDigits;
    }
    return detail::scaledDecimalFloat(mantissa, exponent, negative, value) ? p : nullptr;
}

// What a decimal number is as a float when std::from_chars finds it out of
// the float's range, which it does both for numbers too small and too
// large: zero of the number's sign below the smallest float (as strtof
// rounds it), infinity of its sign beyond the largest. [begin, end) is the
// number as from_chars took it: an optional '-', digits with an optional
// point, an optional exponent. Only numbers below one underflow, and only
// numbers of one or more overflow: the power of ten of the first
// significant digit tells which.
inline float outOfRangeFloat(const char* begin, const char* end)
{
    auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10; };
    const char* p = begin;
    const bool negative = p < end && *p == '-';
    p += negative;
    while (p < end && *p == '0')
        ++p;
    const char* integer = p;
    while (p < end && digit(*p))
        ++p;
    long long power = p > integer ? (p - integer) - 1 : -1;
    if (p < end && *p == '.') {
        ++p;
        const char* zeros = p;
        if (power < 0) {
            while (p < end && *p == '0')
                ++p;
            power = -(p - zeros) - 1;
        }
        while (p < end && digit(*p))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool down = p < end && *p == '-';
        p += p < end && (*p == '-' || *p == '+');
        long long exponent = 0;
        for (; p < end && digit(*p); ++p)
            if (exponent < 1'000'000'000'000'000)
                exponent = exponent * 10 + (*p - '0');
        power += down ? -exponent : exponent;
    }
    const float magnitude = power < 0 ? 0.0f : std::numeric_limits<float>::infinity();
    return negative ? -magnitude : magnitude;
}

}  // namespace osg
