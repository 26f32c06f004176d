#pragma once

// Lexing shared by the OBJ and MTL readers: they read the same kind of text
// (statements of blank-separated tokens, '#' comments, backslash line
// continuation) and must agree on every byte of it.

#include "scenegraph/io/DecimalFloat.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/core/Types.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace osg::objtext {

using osg::isBlank;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A backslash at p that joins the next physical line to this one.
inline bool isContinuation(const char* p, const char* end)
{
    return *p == '\\' && ((p + 1 < end && p[1] == '\n') || (p + 2 < end && p[1] == '\r' && p[2] == '\n'));
}

// The end of the logical line that starts at p: the first '\n' not escaped
// by a trailing backslash, or end. Adds the escaped line breaks to joined.
inline const char* logicalLineEnd(const char* p, const char* end, UInt64& joined)
{
    for (;;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl)
            return end;
        const char* q = nl;
        if (q > p && q[-1] == '\r')
            --q;
        if (q > p && q[-1] == '\\') {
            ++joined;
            p = nl + 1;
            continue;
        }
        return nl;
    }
}

inline std::string_view trimmed(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && (isBlank(text[b]) || text[b] == '\n'))
        ++b;
    while (e > b && (isBlank(text[e - 1]) || text[e - 1] == '\n'))
        --e;
    return text.substr(b, e - b);
}

// Walks the tokens of one logical line.
class Cursor {
public:
    Cursor(const char* begin, const char* end) : _p(begin), _end(end) {}

    void skipBlanks()
    {
        while (_p < _end && (isBlank(*_p) || *_p == '\n' || isContinuation(_p, _end)))
            ++_p;
    }

    // True when only blanks or a comment are left.
    bool atEnd()
    {
        skipBlanks();
        return _p == _end || *_p == '#';
    }

    // The next blank-separated token; empty at the end of the line.
    std::string_view token()
    {
        skipBlanks();
        const char* start = _p;
        _p = tokenEnd(_p);
        return {start, static_cast<size_t>(_p - start)};
    }

    // Where the next token starts (after skipBlanks), for parsers that read
    // numbers in place; they hand back where the token ended.
    const char* position() const { return _p; }
    const char* end() const { return _end; }
    void moveTo(const char* p) { _p = p; }

    // The end of the token starting at p.
    const char* tokenEnd(const char* p) const
    {
        while (p < _end && !isBlank(*p) && *p != '\n' && !isContinuation(p, _end))
            ++p;
        return p;
    }

    // Everything left on the line without surrounding blanks: names and paths,
    // which may hold spaces and '#'.
    std::string_view rest()
    {
        std::string_view text(_p, static_cast<size_t>(_end - _p));
        _p = _end;
        return trimmed(text);
    }

private:
    const char* _p;
    const char* _end;
};

enum class NumberStatus { Ok, NotNumber, NotFinite };

// Parses the float token starting at b. A garbled exponent after the
// number ("3.1+e2", seen in exporters' output) is tolerated the way C's atof
// reads it; anything else after the digits makes the token no number.
//
// The number is read where it stands; cursor tells where the token ends
// (at a blank, the end of the line or a continuation), which the caller
// gets back in tokenEnd.
inline NumberStatus parseFloatAt(const char* b, const Cursor& cursor, float& out, const char*& tokenEnd)
{
    const char* e = cursor.end();
    const char* start = b;
    b = pastPlusSign(b, e);
    const char* ptr = quickDecimalFloat(b, e, out);
    std::errc ec = std::errc();
    if (!ptr) {
        auto result = std::from_chars(b, e, out);
        ptr = result.ptr;
        ec = result.ec;
    }
    tokenEnd = ptr;
    if (ptr < e && !isBlank(*ptr) && *ptr != '\n')
        tokenEnd = cursor.tokenEnd(ptr);
    if (ec == std::errc::invalid_argument || ptr == b) {
        tokenEnd = cursor.tokenEnd(start);
        return NumberStatus::NotNumber;
    }
    if (ec == std::errc::result_out_of_range) {
        // Too small underflows harmlessly to zero; too large is not a
        // coordinate (the finite check below refuses it). A double still
        // rounds the floats' subnormals as strtof does.
        double wide = 0.0;
        auto wideResult = std::from_chars(b, e, wide);
        out = wideResult.ec == std::errc() ? static_cast<float>(wide) : outOfRangeFloat(b, ptr);
    }
    for (const char* q = ptr; q < tokenEnd; ++q) {
        if (*q == '#')  // MSVC's "1.#QNAN", "1.#INF"
            return NumberStatus::NotFinite;
        if (!isDigit(*q) && *q != '+' && *q != '-' && *q != 'e' && *q != 'E' && *q != '.')
            return NumberStatus::NotNumber;
    }
    if (!std::isfinite(out))
        return NumberStatus::NotFinite;
    return NumberStatus::Ok;
}

// Parses a whole token as a float.
inline NumberStatus parseFloat(std::string_view token, float& out)
{
    Cursor cursor(token.data(), token.data() + token.size());
    const char* tokenEnd = nullptr;
    return parseFloatAt(token.data(), cursor, out, tokenEnd);
}

// Reads an optionally signed decimal integer at p, advancing p. Values too
// large for any index saturate, so they still fail the range check.
inline bool parseInteger(const char*& p, const char* end, Int64& out)
{
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || !isDigit(*p))
        return false;
    constexpr UInt64 saturation = UInt64(1) << 62;
    UInt64 value = 0;
    while (p < end && isDigit(*p)) {
        value = value < saturation / 10 ? value * 10 + static_cast<UInt64>(*p - '0') : saturation;
        ++p;
    }
    out = negative ? -static_cast<Int64>(value) : static_cast<Int64>(value);
    return true;
}

// A token as it may appear inside an error message: bounded, so that an
// absurd line cannot make an absurd message.
inline std::string quoted(std::string_view token)
{
    constexpr size_t limit = 40;
    std::string out = "\"";
    if (token.size() > limit) {
        out.append(token.substr(0, limit));
        out += "...";
    } else {
        out.append(token);
    }
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    out += '"';
    return out;
}

}  // namespace osg::objtext
