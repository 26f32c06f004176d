#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace osg {

inline std::string lowerCase(std::string_view view)
{
    std::string text(view);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Space within a line; '\r' counts, so that CRLF text needs no special case.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
inline bool isSpace(char c) { return isBlank(c) || c == '\n'; }

// Where a number's text starts for std::from_chars, which takes no '+':
// past a leading '+', unless a '-' follows it, so that "+-1" stays no
// number rather than reading as -1.
inline const char* pastPlusSign(const char* p, const char* end)
{
    return p + (p < end && *p == '+' && !(p + 1 < end && p[1] == '-'));
}
inline std::string_view pastPlusSign(std::string_view text)
{
    return text.substr(static_cast<std::size_t>(pastPlusSign(text.data(), text.data() + text.size()) - text.data()));
}

// At most maxLength bytes of a file as a message may show them: control
// bytes (a NUL would end the message early) as \xNN.
inline std::string printableExcerpt(std::string_view text, std::size_t maxLength)
{
    std::string out;
    for (char c : text.substr(0, maxLength)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    return out;
}

// A piece of a file quoted inside a message: at most maxLength bytes of it,
// shown as printableExcerpt does, so that a hostile name cannot move the
// terminal's cursor or cut the message short. A cut never splits a UTF-8
// sequence, which would leave the message itself ill-formed.
inline std::string quotedExcerpt(std::string_view text, std::size_t maxLength = 60)
{
    std::size_t length = std::min(text.size(), maxLength);
    auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // A UTF-8 sequence is at most four bytes: back off at most three.
    for (int backed = 0; length < text.size() && length > 0 && backed < 3 && continues(length); ++backed)
        --length;
    return "\"" + printableExcerpt(text, length) + "\"";
}

// Well-formed UTF-8: no stray continuation bytes, no overlong two-byte
// forms, no sequence cut off at the end.
inline bool isValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size() || (length == 2 && c < 0xC2))
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// Text as XML character data or an attribute value.
inline std::string xmlEscaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // XML 1.0 cannot carry other control characters.
            out += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? ' ' : c;
        }
    }
    return out;
}

inline std::string trimmed(const std::string& text, const char* space = " \t\r\n")
{
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace osg
