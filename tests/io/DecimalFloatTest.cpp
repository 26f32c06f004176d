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

TEST_P(QuickDecimalFloat, AnswersAsFromCharsOrLeavesItToIt)
{
    expectAsFromChars(GetParam().text, GetParam().answered);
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
            const char* begin = form.data();
            float quick = 0.0f;
            ++tried;
            if (const char* stop = osg::quickDecimalFloat(begin, begin + form.size(), quick)) {
                ++answered;
                float reference = 0.0f;
                auto result = std::from_chars(begin, begin + form.size(), reference);
                ASSERT_EQ(result.ec, std::errc()) << form;
                ASSERT_EQ(stop, result.ptr) << form;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(quick), std::bit_cast<std::uint32_t>(reference)) << form;
            }
        }
    }
    // Halfway cases: integers and short decimals near powers of two.
    std::uniform_int_distribution<std::uint64_t> near(0, 4096);
    for (int i = 0; i < 40000; ++i) {
        int power = 24 + i % 30;
        std::uint64_t n = (std::uint64_t(1) << power) + near(random) * (std::uint64_t(1) << (power - 24)) / 2;
        std::string form = std::to_string(n);
        if (i % 3 == 1)
            form.insert(form.size() - 3, ".");
        if (i % 3 == 2)
            form += "e-" + std::to_string(i % 20);
        const char* begin = form.data();
        float quick = 0.0f;
        if (const char* stop = osg::quickDecimalFloat(begin, begin + form.size(), quick)) {
            float reference = 0.0f;
            auto result = std::from_chars(begin, begin + form.size(), reference);
            ASSERT_EQ(stop, result.ptr) << form;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(quick), std::bit_cast<std::uint32_t>(reference)) << form;
        }
    }
    // Most numbers of the usual forms take the quick way.
    EXPECT_GT(answered, tried / 2);
}

}  // namespace
