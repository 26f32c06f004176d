#include "scenegraph/io/gltf/GltfJsonText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace osg::gltf {

namespace {

// "-0" would read as the integer zero, without its sign.
template <class Real>
bool negativeZero(std::string& out, Real value)
{
    if (value != Real(0) || !std::signbit(value))
        return false;
    out += "-0.0";
    return true;
}

}  // namespace

void JsonText::open(char bracket)
{
    if (_depth == maxDepth)
        throw std::logic_error("JSON nested deeper than the writer allows");
    beforeValue();
    _out += bracket;
    ++_depth;
}

void JsonText::key(std::string_view name)
{
    string(name);
    _out += ':';
    _afterKey = true;
}

void JsonText::string(std::string_view text)
{
    beforeValue();
    _out += '"';
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        _out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': _out += "\\\""; break;
        case '\\': _out += "\\\\"; break;
        case '\b': _out += "\\b"; break;
        case '\f': _out += "\\f"; break;
        case '\n': _out += "\\n"; break;
        case '\r': _out += "\\r"; break;
        case '\t': _out += "\\t"; break;
        default: {
            static const char hex[] = "0123456789ABCDEF";
            char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            _out.append(escaped, sizeof escaped);
        }
        }
    }
    _out.append(text.data() + plain, text.size() - plain);
    _out += '"';
}

void JsonText::integer(std::int64_t value)
{
    beforeValue();
    char text[24];
    _out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void JsonText::unsignedInteger(std::uint64_t value)
{
    beforeValue();
    char text[24];
    _out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void JsonText::boolean(bool value)
{
    beforeValue();
    _out += value ? "true" : "false";
}

void JsonText::number(float value)
{
    // JSON has no infinities or NaN; the writer never hands them over, and
    // zero keeps the text valid if it did.
    if (!std::isfinite(value))
        value = 0.0f;
    beforeValue();
    if (negativeZero(_out, value))
        return;
    char text[48];
    // A whole number below 10^5 is its own shortest text (from there on,
    // round ones are shorter in exponent form) and reads back exactly.
    if (std::fabs(value) < 1e5f && value == std::trunc(value)) {
        _out.append(text, std::to_chars(text, text + sizeof text, static_cast<std::int32_t>(value)).ptr);
        return;
    }
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    // The reader takes a number as a double and rounds that to a float.
    // Trying every float found a single magnitude whose shortest text
    // rounds twice to a neighbour so; for it the double's text is written.
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x7fffffffu) == 0x15ae43fdu)
        end = std::to_chars(text, text + sizeof text, double(value)).ptr;
    _out.append(text, end);
}

void JsonText::exactNumber(double value)
{
    if (!std::isfinite(value))
        value = 0.0;
    beforeValue();
    if (negativeZero(_out, value))
        return;
    char text[48];
    _out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void JsonFile::flush()
{
    _file.write(_text);
    _written += _text.size();
    _text.clear();
}

void JsonFile::write(std::string_view more)
{
    flush();
    _file.write(more);
    _written += more.size();
}

}  // namespace osg::gltf
