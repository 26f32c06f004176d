#include "scenegraph/io/DecimalFloat.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// What the quick reader answers must be from_chars' answer: the same end and
// the same bits. answered says whether it is expected to answer at all.
void expectAsFromChars(const std::string& text, bool answered)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    float quick = 12345.0f;
    const char* stop = osg::quickDecimalFloat(begin, end, quick);
    EXPECT_EQ(stop != nullptr, answered) << '"' << text << '"';
    if (!stop)
        return;
    float reference = 0.0f;
    auto [referenceStop, error] = std::from_chars(begin, end, reference);
    ASSERT_EQ(error, std::errc()) << '"' << text << '"';
    EXPECT_EQ(stop - begin, referenceStop - begin) << '"' << text << '"';
    EXPECT_EQ(std::bit_cast<std::uint32_t>(quick), std::bit_cast<std::uint32_t>(reference)) << '"' << text << '"';
}

struct DecimalCase {
    const char* name;
    std::string text;
    bool answered;
};
void PrintTo(const DecimalCase& c, std::ostream* out) { *out << c.name; }

class QuickDecimalFloat : public ::testing::TestWithParam<DecimalCase> {};

// Text that follows a number, long enough for the reader to take it in
// blocks of bytes.
const std::string followingText = " 12345678 0.12345678 9e9\n-0.5 7 7 7 7 7 7 7 7 7 7 7 7 7 7\n";

// The number at the end of the text, where the reader may not look at a
// whole block of bytes past it, and followed by more.
void expectAsFromCharsWhereverItEnds(const std::string& number, bool answered)
{
    expectAsFromChars(number, answered);
    expectAsFromChars(number + followingText, answered);
}

TEST_P(QuickDecimalFloat, AnswersAsFromCharsOrLeavesItToIt)
{
    expectAsFromCharsWhereverItEnds(GetParam().text, GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuickDecimalFloat,
    ::testing::Values(
        DecimalCase{"Integer", "42", true}, DecimalCase{"Negative", "-0.0025406638", true},
        DecimalCase{"NegativeZero", "-0", true}, DecimalCase{"ZeroWithHugeExponent", "0e999999999", true},
        DecimalCase{"LeadingZeros", "0000000000000000000000000017.5", true},
        DecimalCase{"NoIntegerPart", ".5", true}, DecimalCase{"NoFractionDigits", "5.", true},
        DecimalCase{"ExponentAfterPoint", "1.e5", true}, DecimalCase{"SignedExponent", "8.486617e-05", true},
        DecimalCase{"PlusExponent", "3E+7", true}, DecimalCase{"StopsAtSecondPoint", "1.2.3", true},
        DecimalCase{"StopsAtLetter", "0x1p3", true}, DecimalCase{"StopsAtSpace", "7.25 1", true},
        DecimalCase{"NineteenDigits", "1234567890123456789", false},  // above 2^53
        DecimalCase{"TwentyDigits", "0.12345678901234567890", false},
        DecimalCase{"ExponentWithoutDigits", "1e", false}, DecimalCase{"ExponentSignOnly", "1e-", false},
        DecimalCase{"BeyondDoublePowers", "1e23", false}, DecimalCase{"FarBelow", "1e-30", false},
        DecimalCase{"AboveFloats", "3.5e38", false}, DecimalCase{"BelowNormalFloats", "1e-39", false},
        DecimalCase{"TieAtTwoToThe24", "16777217", false}, DecimalCase{"TieAboveTwoToThe24", "16777219", false},
        DecimalCase{"JustAboveTie", "16777217.5", true}, DecimalCase{"Infinity", "inf", false},
        DecimalCase{"NotANumber", "nan", false}, DecimalCase{"SignOnly", "-", false},
        DecimalCase{"PointOnly", ".", false},
        // Fractions long enough to be read eight digits at a time.
        DecimalCase{"EightDigitBlocks", "-0.00012345678912345", true},
        DecimalCase{"BlocksUpToNineteenDigits", "0.1234567890123456789", false},
        DecimalCase{"BlockCutByLetter", "0.1234x5678", true}, DecimalCase{"BlockCutBySpace", "0.1234567 8", true},
        DecimalCase{"BlockBeforeExponent", "1.12345678e-3", true},
        DecimalCase{"BlockOfZerosAfterDigits", "3.000000000000001", true},
        DecimalCase{"BlockWithColonAfterNine", "0.12345678:9", true},
        DecimalCase{"ExactlyEightAfterThePoint", "0.12345678", true},
        DecimalCase{"FifteenAfterThePoint", "-0.123456789012345", true},
        DecimalCase{"SixteenAfterThePoint", "0.1234567890123456", true},
        DecimalCase{"SevenBeforeThePoint", "1234567.25", true},
        DecimalCase{"EightBeforeThePoint", "12345678.25", true},
        DecimalCase{"NineteenAcrossThePoint", "1234.567890123456789", false},
        DecimalCase{"ZerosThenBlockThenExponent", "-0.000225288e-05", true},
        DecimalCase{"SevenAndFifteenAcrossThePoint", "1234567.123456789012345", false},
        DecimalCase{"SevenAndTwelveAcrossThePoint", "-1234567.123456789012", false},
        DecimalCase{"FourAndFifteenAcrossThePoint", "1234.123456789012345", false},
        DecimalCase{"ThreeExponentDigits", "2.5e-005", true}, DecimalCase{"FourExponentDigits", "2.5e0005", true},
        DecimalCase{"ExponentBeforeBlockEnd", "-0.12345e+1x", true},
        DecimalCase{"StopsAtByteWithTopBitSet", "1.5\xB5", true}, DecimalCase{"StopsAtByteBelowDigits", "1.5/", true},
        DecimalCase{"IntegerThenExponentLetter", "7E3", true}, DecimalCase{"MinusPoint", "-.", false},
        DecimalCase{"PointThenExponent", ".e5", false},
        DecimalCase{"ManyZerosAfterThePoint", "0." + std::string(300000, '0') + "1", false},
        DecimalCase{"ManyZerosAfterThePointOnly", "-0." + std::string(300000, '0'), true},
        DecimalCase{"ManyLeadingZeros", std::string(300000, '0') + "2.5", true},
        DecimalCase{"LongExponent", "1e" + std::string(300000, '9'), false}, DecimalCase{"PlusSign", "+1", false}, DecimalCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<DecimalCase>& info) { return std::string(info.param.name); });

// Numbers beyond a float either way, which from_chars reports alike as out
// of range: each must come out as strtof rounds it, to the bit.
struct OutOfRangeCase {
    const char* name;
    std::string text;
};
void PrintTo(const OutOfRangeCase& c, std::ostream* out) { *out << c.name; }

class OutOfRangeFloat : public ::testing::TestWithParam<OutOfRangeCase> {};

TEST_P(OutOfRangeFloat, IsWhatStrtofRoundsItTo)
{
    const std::string& text = GetParam().text;
    float unused = 0.0f;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), unused);
    ASSERT_EQ(error, std::errc::result_out_of_range) << "a row within the float's range tells nothing";
    ASSERT_EQ(stop, text.data() + text.size());
    const float expected = std::strtof(text.c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(osg::outOfRangeFloat(text.data(), stop)), std::bit_cast<std::uint32_t>(expected))
        << text << " gives " << osg::outOfRangeFloat(text.data(), stop) << ", strtof " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutOfRangeFloat,
    ::testing::Values(
        OutOfRangeCase{"TinyExponent", "1e-50"}, OutOfRangeCase{"TinyNegative", "-1e-50"},
        OutOfRangeCase{"BelowHalfTheSmallestDenormal", "7e-46"}, OutOfRangeCase{"TinyFraction", "-0.7e-45"},
        OutOfRangeCase{"ManyZerosAfterThePoint", "0." + std::string(60, '0') + "1"},
        OutOfRangeCase{"ManyDigitsTimesATinyPower", "123456789012345678901234567890e-80"},
        OutOfRangeCase{"ExponentBeyondDoubles", "1e-4000"}, OutOfRangeCase{"ExponentBeyondLongs", "-1e-" + std::string(30, '9')},
        OutOfRangeCase{"HugeExponent", "1e39"}, OutOfRangeCase{"HugeNegative", "-3.4028236e38"},
        OutOfRangeCase{"HugeFraction", "0.5e40"}, OutOfRangeCase{"HugeInteger", "1" + std::string(45, '0')},
        OutOfRangeCase{"HugeIntegerTimesATinyPower", "1" + std::string(400, '0') + "e-350"},
        OutOfRangeCase{"ExponentFarBeyond", "2e" + std::string(30, '9')},
        OutOfRangeCase{"LeadingZerosBeforeAHugeOne", "-0000.00012e45"}),
    [](const ::testing::TestParamInfo<OutOfRangeCase>& info) { return std::string(info.param.name); });

// Where the quick reader answers for form, from_chars' answer: the same end
// and the same bits. answered counts the forms it answered.
::testing::AssertionResult answersAsFromChars(const std::string& form, size_t& answered)
{
    const char* begin = form.data();
    float quick = 0.0f;
    const char* stop = osg::quickDecimalFloat(begin, begin + form.size(), quick);
    if (!stop)
        return ::testing::AssertionSuccess();
    ++answered;
    float reference = 0.0f;
    auto result = std::from_chars(begin, begin + form.size(), reference);
    if (result.ec != std::errc() || stop != result.ptr ||
        std::bit_cast<std::uint32_t>(quick) != std::bit_cast<std::uint32_t>(reference))
        return ::testing::AssertionFailure() << form << " reads as " << quick << " to offset " << (stop - begin)
                                             << ", from_chars " << reference << " to offset " << (result.ptr - begin);
    return ::testing::AssertionSuccess();
}

// Numbers as exporters write them (shortest, fixed and scientific forms of
// random floats) and random digit strings around the float ties.
TEST(QuickDecimalFloat, AgreesWithFromCharsOnManyNumbers)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    size_t answered = 0, tried = 0;
    char text[64];
    for (int i = 0; i < 60000; ++i) {
        float f = std::bit_cast<float>(bits(random));
        if (!std::isfinite(f))
            continue;
        auto printed = std::to_chars(text, text + sizeof text, f);
        std::string forms[] = {std::string(text, printed.ptr), "", ""};
        std::snprintf(text, sizeof text, "%.9g", double(f));
        forms[1] = text;
        std::snprintf(text, sizeof text, "%.6f", double(f) * 1e-30);
        forms[2] = text;
        for (const std::string& form : forms) {
            tried += 2;
            ASSERT_TRUE(answersAsFromChars(form, answered));
            ASSERT_TRUE(answersAsFromChars(form + followingText, answered));
        }
    }
    // Halfway cases: integers and short decimals near powers of two.
    std::uniform_int_distribution<std::uint64_t> near(0, 4096);
    size_t halfwayAnswered = 0;
    for (int i = 0; i < 40000; ++i) {
        int power = 24 + i % 30;
        std::uint64_t n = (std::uint64_t(1) << power) + near(random) * (std::uint64_t(1) << (power - 24)) / 2;
        std::string form = std::to_string(n);
        if (i % 3 == 1)
            form.insert(form.size() - 3, ".");
        if (i % 3 == 2)
            form += "e-" + std::to_string(i % 20);
        ASSERT_TRUE(answersAsFromChars(form, halfwayAnswered));
        ASSERT_TRUE(answersAsFromChars(form + followingText, halfwayAnswered));
    }
    // Most numbers of the usual forms take the quick way.
    EXPECT_GT(answered, tried / 2);
}

// Significant digits (the first before the point) times ten to exponent,
// written without an exponent.
std::string withoutExponent(const std::string& digits, int exponent)
{
    if (exponent < 0)
        return "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    if (static_cast<size_t>(exponent) + 1 >= digits.size())
        return digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
    return digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
}

// Decimals of 14 to 17 digits within a hair of the point halfway between
// two floats, where a product off by a unit in the double's last place
// would round to the wrong one of them: floats from 2^-20 to 2^20, so that
// the whole number of the digits is scaled by powers of ten from 10^-22
// up, with and without an exponent.
TEST(QuickDecimalFloat, AgreesWithFromCharsBesideTheMidpointsBetweenFloats)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> bits(std::bit_cast<std::uint32_t>(0x1p-20f),
                                                      std::bit_cast<std::uint32_t>(0x1p20f));
    std::uniform_int_distribution<int> count(14, 17);
    char text[64];
    size_t answered = 0;
    for (int i = 0; i < 200000; ++i) {
        const float f = std::bit_cast<float>(bits(random));
        const double midpoint = (double(f) + double(std::nextafter(f, 2.0f * f))) / 2.0;
        std::snprintf(text, sizeof text, "%.*e", count(random) - 1, midpoint);
        std::string form = text;
        if (i % 2 == 1) {
            const size_t e = form.find('e');
            std::string digits = form.substr(0, e);
            digits.erase(1, 1);  // the point
            form = withoutExponent(digits, std::stoi(form.substr(e + 1)));
        }
        ASSERT_TRUE(answersAsFromChars(form, answered));
        ASSERT_TRUE(answersAsFromChars(form + followingText, answered));
    }
    EXPECT_GT(answered, size_t(40000)) << "too few rows took the quick way to tell anything";
}

}  // namespace
