/*
 * Turns the references a glTF file holds into text usable as file names and back, decides which
 * may be opened, and unpacks data URIs. The functions share no state. Order matters for a file
 * reference: decode it first, then pass the decoded text to isContainedReference, since an escaped
 * "%2E%2E/" shows its ".." only after decoding.
 */
#include "scenegraph/io/gltf/GltfPaths.h"

#include <filesystem>

namespace osg {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decodedUri(const std::string& uri)
{
    std::string out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        int high = 0, low = 0;
        // Both digits must lie inside the string, so a cut or malformed escape such as "%4" or
        // "%zz" is copied literally. "%20" gives 2 * 16 + 0 = 32, a space.
        if (uri[i] == '%' && i + 2 < uri.size() &&
            (high = hexValue(uri[i + 1])) >= 0 && (low = hexValue(uri[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

std::string encodedUri(const std::string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: the byte 0xC3 becomes
    // "%C3".
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isContainedReference(const std::string& reference)
{
    if (reference.empty() || reference.find('\0') != std::string::npos)
        return false;
    std::string path = reference;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.front() == '/')
        return false;
    // "C:..." or "scheme:..." would be resolved against something other than the folder.
    size_t colon = path.find(':');
    // Without a slash, find gives npos, which exceeds any colon's position: "C:x" is refused,
    // "a/b:c" passes.
    if (colon != std::string::npos && path.find('/') > colon)
        return false;
    // Folding is done on the text alone and moves any climb to the front: "a/../../b" becomes
    // "../b", so checking the first component is enough.
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    if (normal.empty() || normal.is_absolute())
        return false;
    auto first = normal.begin();
    return first != normal.end() && *first != "..";
}

std::string asUtf8(const std::string& text)
{
    if (isValidUtf8(text))
        return text;
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    return out;
}

}  // namespace osg

namespace osg {

bool decodeDataUri(const std::string& uri, std::vector<unsigned char>& bytes, std::string& mimeType)
{
    if (uri.compare(0, 5, "data:") != 0)
        return false;
    size_t comma = uri.find(',');
    if (comma == std::string::npos)
        return false;
    std::string header = uri.substr(5, comma - 5);
    constexpr const char marker[] = ";base64";
    // sizeof counts the terminating null, hence the - 1.
    if (header.size() < sizeof marker - 1 || header.compare(header.size() - (sizeof marker - 1), std::string::npos, marker) != 0)
        return false;
    mimeType = header.substr(0, header.size() - (sizeof marker - 1));
    bytes.clear();
    bytes.reserve((uri.size() - comma) / 4 * 3);
    unsigned value = 0;
    int bits = 0;
    for (size_t i = comma + 1; i < uri.size(); ++i) {
        char c = uri[i];
        int digit = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
        if (c == '=')
            break;
        if (digit < 0)
            return false;
        // Old bits are never cleared: they shift out at the top, and the cast below keeps eight.
        // "TW" is 19 and 22, so value is 1238, and 1238 >> 4 gives 77, "M".
        value = (value << 6) | unsigned(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>(value >> bits));
        }
    }
    return true;
}

}  // namespace osg
