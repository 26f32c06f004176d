#include "scenegraph/io/threemf/MeshLists.h"
#include "scenegraph/io/Text.h"

#include "scenegraph/core/Parallel.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

namespace osg::threemf {

namespace {

// XML's white space, which has no form feed or vertical tab.
bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':'; }

const char* skipSpaces(const char* p, const char* end)
{
    while (p < end && isXmlSpace(*p))
        ++p;
    return p;
}

struct Attribute {
    std::string_view name, value;
};

constexpr size_t maxAttributes = 16;

// Reads the elements of [p, end): each <name a="v" .../> or <name ...></name>
// with only whitespace around, whose local name is `element`, handed to
// take with its attributes. False at anything else. Values hold no '<', '&'
// or '>', so a region read here cannot end a comment, a CDATA section or an
// attribute value around it: blanking it never changes what the parser sees
// outside it.
template <class Take>
bool readPlainElements(const char* p, const char* end, std::string_view element, const std::atomic<bool>& plain,
                       Take&& take)
{
    Attribute attributes[maxAttributes];
    for (;;) {
        if (!plain.load(std::memory_order_relaxed))
            return false;  // another piece of the list is not plain
        p = skipSpaces(p, end);
        if (p == end)
            return true;
        if (*p != '<' || ++p == end || !isNameStart(*p))
            return false;
        const char* nameStart = p;
        while (p < end && isNameChar(*p))
            ++p;
        std::string_view name(nameStart, static_cast<size_t>(p - nameStart));
        size_t colon = name.find(':');
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) != element)
            return false;
        size_t count = 0;
        bool closed = false;
        for (;;) {
            const char* before = p;
            p = skipSpaces(p, end);
            if (p == end)
                return false;
            if (*p == '/') {
                if (p + 1 == end || p[1] != '>')
                    return false;
                p += 2;
                closed = true;
                break;
            }
            if (*p == '>') {
                ++p;
                break;
            }
            if (p == before || !isNameStart(*p) || count == maxAttributes)
                return false;
            const char* attributeStart = p;
            while (p < end && isNameChar(*p))
                ++p;
            std::string_view attributeName(attributeStart, static_cast<size_t>(p - attributeStart));
            p = skipSpaces(p, end);
            if (p == end || *p != '=')
                return false;
            p = skipSpaces(p + 1, end);
            if (p == end || (*p != '"' && *p != '\''))
                return false;
            const char quote = *p++;
            const char* valueStart = p;
            while (p < end && *p != quote) {
                if (*p == '<' || *p == '&' || *p == '>' || *p == '\0')
                    return false;
                ++p;
            }
            if (p == end)
                return false;
            attributes[count++] = {attributeName, {valueStart, static_cast<size_t>(p - valueStart)}};
            ++p;
        }
        if (!closed) {
            p = skipSpaces(p, end);
            if (static_cast<size_t>(end - p) < name.size() + 3 || p[0] != '<' || p[1] != '/' ||
                std::string_view(p + 2, name.size()) != name)
                return false;
            p = skipSpaces(p + 2 + name.size(), end);
            if (p == end || *p != '>')
                return false;
            ++p;
        }
        if (!take(std::span<const Attribute>(attributes, count)))
            return false;
    }
}

// Attribute names are one to three letters: compared inline, as a library
// call per name would cost more than the rest of the element.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// The attributes named, each found once at most; false when one repeats.
template <size_t N>
bool pick(std::span<const Attribute> attributes, const std::string_view (&names)[N], const Attribute* (&found)[N])
{
    for (auto& f : found)
        f = nullptr;
    for (const Attribute& a : attributes)
        for (size_t k = 0; k < N; ++k)
            if (sameName(a.name, names[k])) {
                if (found[k])
                    return false;
                found[k] = &a;
                break;
            }
    return true;
}

bool readVertices(const char* p, const char* end, const std::atomic<bool>& plain, std::vector<glm::vec3>& out)
{
    static constexpr std::string_view names[] = {"x", "y", "z"};
    return readPlainElements(p, end, "vertex", plain, [&](std::span<const Attribute> attributes) {
        const Attribute* found[3];
        if (!pick(attributes, names, found))
            return false;
        glm::vec3 position;
        for (int k = 0; k < 3; ++k) {
            std::optional<float> value = found[k] ? parseNumber(found[k]->value) : std::nullopt;
            if (!value)
                return false;
            position[k] = *value;
        }
        out.push_back(position);
        return true;
    });
}

bool readTriangles(const char* p, const char* end, const std::atomic<bool>& plain,
                   std::vector<TriangleRecord>& out)
{
    static constexpr std::string_view names[] = {"v1", "v2", "v3", "pid", "p1", "p2", "p3"};
    return readPlainElements(p, end, "triangle", plain, [&](std::span<const Attribute> attributes) {
        const Attribute* found[7];
        if (!pick(attributes, names, found))
            return false;
        TriangleRecord triangle;
        UInt32* slots[7] = {&triangle.v[0], &triangle.v[1], &triangle.v[2], &triangle.pid,
                            &triangle.p[0], &triangle.p[1], &triangle.p[2]};
        for (int k = 0; k < 7; ++k) {
            if (!found[k]) {
                if (k < 3)
                    return false;
                continue;
            }
            std::optional<UInt32> value = parseIndex(found[k]->value);
            if (!value)
                return false;
            *slots[k] = *value;
            if (k >= 3)
                triangle.has = static_cast<UInt8>(triangle.has | (1u << (k - 3)));
        }
        out.push_back(triangle);
        return true;
    });
}

// A list's content split where elements begin, for threads to read apart.
std::vector<const char*> elementAlignedStarts(const char* begin, const char* end, size_t wanted)
{
    std::vector<const char*> starts{begin};
    const size_t size = static_cast<size_t>(end - begin);
    for (size_t k = 1; k < wanted; ++k) {
        const char* p = std::max(starts.back(), begin + size / wanted * k);
        for (;;) {
            p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
            if (!p || p + 1 >= end || p[1] != '/')
                break;
            ++p;
        }
        if (!p)
            break;
        if (p > starts.back())
            starts.push_back(p);
    }
    starts.push_back(end);
    return starts;
}

template <class Record, class Read>
bool readList(const char* begin, const char* end, std::vector<Record>& out, Read read)
{
    constexpr size_t minPiece = 1 << 20;
    const size_t wanted = std::min<size_t>(workerCount(), static_cast<size_t>(end - begin) / minPiece);
    std::atomic<bool> plain{true};
    if (wanted < 2)
        return read(begin, end, plain, out);
    std::vector<const char*> starts = elementAlignedStarts(begin, end, wanted);
    std::vector<std::vector<Record>> pieces(starts.size() - 1);
    parallelFor(pieces.size(), workerCount(), [&](size_t k) {
        if (!read(starts[k], starts[k + 1], plain, pieces[k]))
            plain = false;
    });
    if (!plain)
        return false;
    size_t total = 0;
    for (const auto& piece : pieces)
        total += piece.size();
    out.reserve(total);
    for (const auto& piece : pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return true;
}

// Where needle, a tag ending in "s>", first occurs at or after from. The
// usual search stops at every occurrence of the needle's first letter,
// which the elements inside a list repeat millions of times; the 's'
// before the '>' is a letter no <vertex> or <triangle> holds.
size_t findTag(std::string_view text, std::string_view needle, size_t from)
{
    const size_t anchor = needle.size() - 2;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + std::min(text.size(), from + anchor);
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, needle[anchor], static_cast<size_t>(end - p)));
        if (!p)
            break;
        const char* start = p - anchor;
        if (static_cast<size_t>(end - start) >= needle.size() && std::memcmp(start, needle.data(), needle.size()) == 0)
            return static_cast<size_t>(start - begin);
        ++p;
    }
    return std::string_view::npos;
}

// Reads every <list> ... </list> written without spaces in its tags, with
// or without a prefix, that holds only plain elements, and blanks it. A
// start tag whose list is not plain is passed over, and the search goes on
// right after it: what it took for its content may hold the real list.
// Reading a list stops at the first thing that is not plain (another list's
// start tag is such a thing), and one end tag found serves every start tag
// before it, so no text is read more than a few times whatever the file.
template <class Record, class Read>
void scanLists(std::string& text, std::string_view list, std::unordered_map<size_t, std::vector<Record>>& out,
               Read read)
{
    const std::string needle = std::string(list) + ">";
    const std::string_view view(text);
    std::string lastClose;
    size_t lastCloseAt = std::string_view::npos;
    size_t at = 0;
    while ((at = findTag(view, needle, at)) != std::string_view::npos) {
        const size_t nameEnd = at + list.size();
        size_t start = at;
        if (start > 0 && view[start - 1] == ':') {
            size_t q = start - 1;
            while (q > 0 && isNameChar(view[q - 1]) && view[q - 1] != ':')
                --q;
            start = q < start - 1 && isNameStart(view[q]) ? q : std::string_view::npos;
        }
        if (start == std::string_view::npos || start == 0 || view[start - 1] != '<') {
            at = nameEnd;
            continue;
        }
        const std::string close = "</" + std::string(view.substr(start, nameEnd - start)) + ">";
        if (close != lastClose || lastCloseAt == std::string_view::npos || lastCloseAt <= nameEnd) {
            lastClose = close;
            lastCloseAt = findTag(view, close, nameEnd + 1);
        }
        if (lastCloseAt == std::string_view::npos) {
            at = nameEnd;
            continue;
        }
        char* contentBegin = text.data() + nameEnd + 1;
        char* contentEnd = text.data() + lastCloseAt;
        std::vector<Record> records;
        if (!readList(contentBegin, contentEnd, records, read)) {
            at = nameEnd;
            continue;
        }
        std::memset(contentBegin, ' ', static_cast<size_t>(contentEnd - contentBegin));
        out[start] = std::move(records);
        at = lastCloseAt + close.size();
        lastCloseAt = std::string_view::npos;
    }
}

// Only text the XML parser takes in place, as UTF-8, keeps the offsets the
// lists are found by.
bool parsedInPlace(std::string_view text)
{
    if (text.size() >= 2 && (static_cast<unsigned char>(text[0]) >= 0xFE || text[0] == '\0' || text[1] == '\0'))
        return false;
    if (!text.starts_with("<?xml") && !text.starts_with("\xEF\xBB\xBF<?xml"))
        return true;
    std::string_view declaration = text.substr(0, text.find("?>"));
    size_t encoding = declaration.find("encoding");
    if (encoding == std::string_view::npos)
        return true;
    std::string_view rest = declaration.substr(encoding + 8);
    size_t quote = rest.find_first_of("\"'");
    if (quote == std::string_view::npos)
        return false;
    std::string_view name = rest.substr(quote + 1, 5);
    return name.size() == 5 && (name[0] == 'u' || name[0] == 'U') && (name[1] == 't' || name[1] == 'T') &&
           (name[2] == 'f' || name[2] == 'F') && name[3] == '-' && name[4] == '8' &&
           rest.size() > quote + 6 && rest[quote + 6] == rest[quote];
}


}  // namespace

std::optional<float> parseNumber(std::string_view text)
{
    while (!text.empty() && isXmlSpace(text.front()))
        text.remove_prefix(1);
    text = pastPlusSign(text);
    while (!text.empty() && isXmlSpace(text.back()))
        text.remove_suffix(1);
    float value = 0;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || stop != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<UInt32> parseIndex(std::string_view text)
{
    UInt32 value = 0;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || stop != text.data() + text.size())
        return std::nullopt;
    return value;
}

ScannedMeshLists scanMeshLists(std::string& text)
{
    ScannedMeshLists lists;
    if (!parsedInPlace(text))
        return lists;
    scanLists(text, "vertices", lists.vertices, readVertices);
    scanLists(text, "triangles", lists.triangles, readTriangles);
    return lists;
}

}  // namespace osg::threemf
