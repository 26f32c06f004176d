/*
 * Checks the JSON writer by reading its text back with nlohmann's parser or comparing it with
 * std::to_chars. A JsonText appends to a string that the caller owns, and its calls follow the
 * nesting: begin, a key before each value inside an object, end. The tests cover floats bit for
 * bit, the form of whole numbers, the escaping of strings and an array put together from pieces
 * written by separate writers.
 */
#include "scenegraph/io/gltf/GltfJsonText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

using osg::gltf::JsonText;

namespace {

float fromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Bits are compared instead of values because 0.0f == -0.0f holds, so a lost sign would go unseen.
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// Every float comes back as the same float when the text is read as a
// double and rounded, as the glTF reader does, including the few whose
// shortest text rounds twice to a neighbour.
TEST(GltfJsonText, FloatsReadBackAsTheSameFloat)
{
    const struct {
        const char* name;
        float value;
    } cases[] = {
        {"shortest text rounds twice", fromBits(0x15ae43fd)},
        {"its negative", fromBits(0x95ae43fd)},
        {"a tenth", 0.1f},
        {"a thousandth", 0.001f},
        {"one", 1.0f},
        {"negative zero", -0.0f},
        {"smallest subnormal", std::numeric_limits<float>::denorm_min()},
        {"smallest normal", std::numeric_limits<float>::min()},
        {"largest", std::numeric_limits<float>::max()},
        {"lowest", std::numeric_limits<float>::lowest()},
        {"a third", 1.0f / 3.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        JsonText w(text);
        w.beginArray();
        w.number(c.value);
        w.endArray();
        nlohmann::json parsed = nlohmann::json::parse(text);
        ASSERT_TRUE(parsed.is_array()) << text;
        // This is the double rounding in question: decimal text to the nearest double, then to the
        // nearest float.
        EXPECT_EQ(bitsOf(float(parsed[0].get<double>())), bitsOf(c.value)) << text;
    }
    // Nothing JSON cannot hold is ever written.
    std::string text;
    JsonText w(text);
    w.beginArray();
    w.number(std::numeric_limits<float>::infinity());
    w.exactNumber(std::numeric_limits<double>::quiet_NaN());
    w.endArray();
    EXPECT_EQ(text, "[0,0]");
}

// Whole numbers take a path of their own: their text must still be the
// shortest one, the same as for any other float.
TEST(GltfJsonText, WholeNumbersAreWrittenAsTheirShortestText)
{
    // The values lie around the points where the shortest form changes: 100000 becomes 1e+05,
    // which is one character shorter, while 10000 ties with 1e+04 and 120000 beats 1.2e+05, so
    // both stay plain.
    for (float value : {0.0f, 7.0f, -7.0f, 10000.0f, 99999.0f, -99999.0f, 100000.0f, 120000.0f, 16777216.0f,
                        0.5f, 99999.5f, 1e-3f}) {
        SCOPED_TRACE(value);
        std::string text;
        JsonText w(text);
        w.beginArray();
        w.number(value);
        w.endArray();
        char shortest[48];
        char* end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
        EXPECT_EQ(text, "[" + std::string(shortest, end) + "]");
    }
}

TEST(GltfJsonText, StringsComeBackAsTheyWere)
{
    const struct {
        const char* name;
        // A std::string and not a C string, because one case holds a zero byte in its middle.
        std::string text;
    } cases[] = {
        {"plain", "chair"},
        {"quotes and backslashes", "a \"b\" \\c\\"},
        {"line breaks and tabs", "one\ntwo\r\tthree"},
        {"other control characters", std::string("\x01\x1f\b\f", 4) + std::string(1, '\0') + "end"},
        {"UTF-8", "Stuhl \xc3\xa4\xe2\x82\xac"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        JsonText w(text);
        w.beginObject();
        // The same text serves as key and value, so both ways of writing a string are checked.
        w.key(c.text);
        w.string(c.text);
        w.endObject();
        EXPECT_TRUE(w.complete());
        nlohmann::json parsed = nlohmann::json::parse(text);
        ASSERT_EQ(parsed.size(), 1u) << text;
        EXPECT_EQ(parsed.begin().key(), c.text);
        EXPECT_EQ(parsed.begin().value().get<std::string>(), c.text);
    }
}

// An array made of pieces formatted apart reads as one array.
TEST(GltfJsonText, PiecesOfAnArrayJoinIntoOne)
{
    std::string head, first, second;
    JsonText w(head);
    w.beginObject();
    w.key("nodes");
    w.beginArray();
    // The flag says whether elements already precede the piece: the second starts with a comma,
    // the first doesn't. Without it the pieces would meet as }{ and not parse.
    JsonText a(first, false), b(second, true);
    for (JsonText* part : {&a, &b})
        for (int i = 0; i < 2; ++i) {
            part->beginObject();
            part->key("mesh");
            part->integer(part == &a ? i : 2 + i);
            part->key("children");
            part->beginArray();
            part->endArray();
            part->endObject();
        }
    w.endArray();
    w.key("scene");
    w.unsignedInteger(0);
    w.key("flag");
    w.boolean(true);
    w.endObject();
    EXPECT_TRUE(w.complete());
    // The head closes its array empty, so its first [ is where the pieces go in, between "nodes":[
    // and ],"scene":0.
    std::string whole = head.substr(0, head.find('[') + 1) + first + second + head.substr(head.find('[') + 1);
    nlohmann::json parsed = nlohmann::json::parse(whole);
    ASSERT_EQ(parsed["nodes"].size(), 4u) << whole;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(parsed["nodes"][i]["mesh"].get<int>(), i);
    EXPECT_EQ(parsed["scene"].get<int>(), 0);
    EXPECT_TRUE(parsed["flag"].get<bool>());
}
