#include "scenegraph/io/gltf/GltfJsonText.h"

#include <charconv>
#include <cmath>
#include <cstring>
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

void JsonText::beforeValue()
{
    if (_afterKey) {
        _afterKey = false;
        return;
    }
    if (!_levels.empty()) {
        if (_levels.back())
            _out += ',';
        _levels.back() = true;
    }
}

void JsonText::beginObject()
{
    beforeValue();
    _out += '{';
    _levels.push_back(false);
}

void JsonText::endObject()
{
    _out += '}';
    _levels.pop_back();
}

void JsonText::beginArray()
{
    beforeValue();
    _out += '[';
    _levels.push_back(false);
}

void JsonText::endArray()
{
    _out += ']';
    _levels.pop_back();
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
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    // The reader takes a number as a double and rounds that to a float: for
    // a very few floats the shortest text rounds twice to a neighbour, and
    // the double's own text is written instead.
    double read = 0.0;
    std::from_chars(text, end, read);
    float back = float(read);
    if (std::memcmp(&back, &value, sizeof value) != 0)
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
