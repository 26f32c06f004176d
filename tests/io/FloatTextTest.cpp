/*
 * Holds the quick float writer to the exact bytes std::to_chars gives for the same value. A helper
 * for each writer returns its output as a string, and the tests compare those strings, so NaN and
 * the sign of zero are checked too. The values come from a named list, a sweep of whole numbers
 * and random bit patterns.
 */
#include "scenegraph/io/FloatText.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

// The quick text must be to_chars' text, byte for byte: files written
// before and after it are the same.
std::string quick(float value)
{
    // 32 bytes leave room to spare: a long one such as -1.1754944e-38 takes 14. The string is
    // built from start and end pointers, so no terminator is needed.
    char text[32];
    return std::string(text, osg::writeShortestFloat(text, value));
}

std::string reference(float value)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

struct FloatCase {
    const char* name;
    float value;
};
void PrintTo(const FloatCase& c, std::ostream* out) { *out << c.name; }

class ShortestFloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(ShortestFloatText, IsToCharsText) { EXPECT_EQ(quick(GetParam().value), reference(GetParam().value)); }

// Around 1e5 the shorter notation changes: 99999 stays plain, 100000 becomes 1e+05, and 123457
// stays plain because 1.23457e+05 is longer.
INSTANTIATE_TEST_SUITE_P(
    Values, ShortestFloatText,
    ::testing::Values(FloatCase{"zero", 0.0f}, FloatCase{"negativeZero", -0.0f}, FloatCase{"one", 1.0f},
                      FloatCase{"minusOne", -1.0f}, FloatCase{"largestWholeBelowBound", 99999.0f},
                      FloatCase{"bound", 1e5f}, FloatCase{"minusBound", -1e5f},
                      FloatCase{"justBelowBound", std::nextafter(1e5f, 0.0f)},
                      FloatCase{"roundAboveBound", 2e5f}, FloatCase{"wholeAboveBound", 123457.0f},
                      FloatCase{"largest", std::numeric_limits<float>::max()},
                      FloatCase{"smallestNormal", std::numeric_limits<float>::min()},
                      FloatCase{"subnormal", std::numeric_limits<float>::denorm_min()},
                      FloatCase{"justAboveOne", std::nextafter(1.0f, 2.0f)},
                      FloatCase{"justBelowMinusOne", std::nextafter(-1.0f, -2.0f)}, FloatCase{"half", 0.5f},
                      FloatCase{"tenth", 0.1f}, FloatCase{"infinity", std::numeric_limits<float>::infinity()},
                      FloatCase{"minusInfinity", -std::numeric_limits<float>::infinity()},
                      FloatCase{"notANumber", std::numeric_limits<float>::quiet_NaN()}),
    [](const auto& info) { return std::string(info.param.name); });

// Every whole number the quick path takes, and the floats on each side of it.
TEST(ShortestFloatTextRange, EveryWholeNumberAndItsNeighbours)
{
    // A float holds whole numbers exactly up to 2^24, so the cast below loses nothing. The sweep
    // runs one past 100000 on both sides to cross the bound.
    for (std::int32_t i = -100001; i <= 100001; ++i) {
        const float whole = static_cast<float>(i);
        for (float value : {whole, std::nextafter(whole, -1e6f), std::nextafter(whole, 1e6f)})
            ASSERT_EQ(quick(value), reference(value)) << "bits " << std::bit_cast<std::uint32_t>(value);
    }
}

TEST(ShortestFloatTextRange, RandomBitPatterns)
{
    // The fixed seed repeats the same patterns on each run, so a failure can be reproduced. NaNs,
    // infinities and subnormals can turn up among them.
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        ASSERT_EQ(quick(value), reference(value)) << "bits " << std::bit_cast<std::uint32_t>(value);
    }
}

}  // namespace
