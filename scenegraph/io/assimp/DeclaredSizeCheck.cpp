/*
 * Compares the counts a model file declares with the fewest bytes that many entries could take.
 * The path overload reads the start of the file, or all of it for ASE and text DirectX, and hands
 * the text and the true file size to the text overload. That runs the format checks in turn until
 * one gives a reason. A check returns an empty string for text it does not recognise or cannot
 * parse, so only a proven contradiction is reported. Products and sums saturate, so a huge count
 * cannot wrap round to a small one.
 */
#include "scenegraph/io/assimp/DeclaredSizeCheck.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

// Enough to hold any real OFF or PLY header.
constexpr size_t headLimit = 64 * 1024;

using Count = unsigned long long;

std::string describe(Count declared, const char* what, Count fileSize, const char* where = "the header")
{
    return std::string(where) + " declares " + std::to_string(declared) + " " + what + ", more than its " +
           std::to_string(fileSize) + " bytes can hold";
}

// Reads whitespace-separated words, skipping '#' comments, the way OFF files are written.
class Words {
public:
    // Keeps a reference, not a copy, so the text must outlive this object.
    explicit Words(const std::string& text) : _text(text) {}

    std::optional<std::string> next()
    {
        while (_pos < _text.size()) {
            // std::isspace is undefined for negative values, so bytes above 127 go through
            // unsigned char here and in the other character tests.
            unsigned char c = static_cast<unsigned char>(_text[_pos]);
            if (c == '#') {
                // Stops on the newline itself, which the outer loop then skips as white space.
                while (_pos < _text.size() && _text[_pos] != '\n')
                    ++_pos;
            } else if (std::isspace(c)) {
                ++_pos;
            } else {
                break;
            }
        }
        if (_pos >= _text.size())
            return std::nullopt;
        size_t start = _pos;
        // A '#' ends a word even without a space before it: "8#top" gives "8", and the next call
        // skips the comment.
        while (_pos < _text.size() && !std::isspace(static_cast<unsigned char>(_text[_pos])) &&
               _text[_pos] != '#')
            ++_pos;
        return _text.substr(start, _pos - start);
    }

    // A count too large for 64 bits is as impossible as any other, so it saturates.
    std::optional<Count> nextCount()
    {
        std::optional<std::string> word = next();
        // The first character must be a digit, so "-5" or a word such as "BINARY" gives no count.
        if (!word || word->empty() || !std::isdigit(static_cast<unsigned char>((*word)[0])))
            return std::nullopt;
        Count value = 0;
        auto [end, error] = std::from_chars(word->data(), word->data() + word->size(), value);
        if (error == std::errc::result_out_of_range)
            return std::numeric_limits<Count>::max();
        // The whole word must be consumed: "8.5" gives no count rather than 8.
        if (error != std::errc() || end != word->data() + word->size())
            return std::nullopt;
        return value;
    }

private:
    const std::string& _text;
    size_t _pos = 0;
};

// Multiplies, giving the largest Count where the product would overflow. Dividing first detects
// that without overflowing, and the test for a == 0 keeps the division defined.
Count times(Count a, Count b)
{
    if (a != 0 && b > std::numeric_limits<Count>::max() / a)
        return std::numeric_limits<Count>::max();
    return a * b;
}

// Adds with the same saturation. The largest Count minus a cannot go below zero, so the comparison
// itself never wraps.
Count plus(Count a, Count b)
{
    return b > std::numeric_limits<Count>::max() - a ? std::numeric_limits<Count>::max() : a + b;
}

// OFF, COFF, NOFF, STOFF, 4OFF, nOFF and their combinations; the counts follow
// the keyword, on its line or the next. The smallest vertex is three one-digit
// numbers with separators ("0 0 0\n"), the smallest face a one-digit count and
// a newline.
std::string checkOff(const std::string& head, Count fileSize)
{
    Words words(head);
    std::optional<std::string> keyword = words.next();
    // The length test comes first because size() - 3 would wrap on a shorter word.
    if (!keyword || keyword->size() < 3 || keyword->compare(keyword->size() - 3, 3, "OFF") != 0)
        return {};
    // Also rejects ordinary words that happen to end in "OFF": only these letters may precede it.
    if (keyword->find_first_not_of("STCN4nOF") != std::string::npos)
        return {};
    // Prefixes that add numbers to a vertex leave this at 6, which stays a valid lower bound.
    Count perVertex = 6;
    // With 'n' the dimension stands before the counts and must be read first, or it would be taken
    // for the vertex count. Dimension 5 gives 10 bytes per vertex.
    if (keyword->find('n') != std::string::npos) {
        std::optional<Count> dimension = words.nextCount();
        if (!dimension)
            return {};
        // Dimension 0 would make every vertex free and let any vertex count pass, hence the floor
        // of 2.
        perVertex = std::max<Count>(2, times(2, *dimension));
    }
    std::optional<Count> vertices = words.nextCount();
    std::optional<Count> faces = words.nextCount();
    if (!vertices || !faces)
        return {};
    if (times(*vertices, perVertex) > fileSize)
        return describe(*vertices, "vertices", fileSize);
    if (times(*faces, 2) > fileSize)
        return describe(*faces, "faces", fileSize);
    // Each list may fit alone but not both: in 1000 bytes, 100 vertices need 600 and 400 faces
    // need 800, so both tests above pass and 1400 fails here.
    if (plus(times(*vertices, perVertex), times(*faces, 2)) > fileSize)
        return describe(plus(*vertices, *faces), "vertices and faces", fileSize);
    return {};
}

// A PLY header lists each element's count and properties. In ASCII every
// property takes at least one digit and a separator; in binary at least the
// size of its type (a list at least its count).
std::string checkPly(const std::string& head, Count fileSize)
{
    // The length is tested before head[3] is read, and the line break keeps longer words that
    // begin with "ply" out.
    if (head.compare(0, 3, "ply") != 0 || head.size() < 4 || (head[3] != '\n' && head[3] != '\r'))
        return {};
    size_t headerEnd = head.find("end_header");
    // Without the end marker the element list may be cut short, so nothing is judged.
    if (headerEnd == std::string::npos)
        return {};
    std::istringstream lines(head.substr(0, headerEnd));
    std::string line;
    // Holds until a format line says otherwise. The property sizes below depend on it, so they are
    // right only when the format line comes first.
    bool ascii = true;
    struct Element {
        std::string name;
        Count count = 0;
        Count minBytes = 0;
    };
    std::vector<Element> elements;
    // Type names not listed, which include the four-byte int and float, count as 4 bytes.
    auto typeSize = [](const std::string& type) -> Count {
        if (type == "char" || type == "uchar" || type == "int8" || type == "uint8")
            return 1;
        if (type == "short" || type == "ushort" || type == "int16" || type == "uint16")
            return 2;
        if (type == "double" || type == "float64")
            return 8;
        return 4;
    };
    while (std::getline(lines, line)) {
        // Extracting words with >> also drops the '\r' that CRLF files leave at the end of each
        // line.
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "format") {
            std::string format;
            words >> format;
            ascii = format == "ascii";
        } else if (keyword == "element") {
            Element element;
            std::string count;
            words >> element.name >> count;
            // A missing or non-numeric count gives up on the whole header, while a count too large
            // for 64 bits becomes the largest Count and fails the size test later.
            auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), element.count);
            if (error == std::errc::result_out_of_range)
                element.count = std::numeric_limits<Count>::max();
            else if (error != std::errc())
                return {};
            elements.push_back(element);
        } else if (keyword == "property" && !elements.empty()) {
            std::string type;
            words >> type;
            Count bytes = 2;
            if (!ascii) {
                // A list may be empty, so only its count is certain: "list uchar int" adds 1 byte.
                if (type == "list") {
                    std::string countType;
                    words >> countType;
                    bytes = typeSize(countType);
                } else {
                    bytes = typeSize(type);
                }
            }
            elements.back().minBytes = plus(elements.back().minBytes, bytes);
        }
    }
    Count total = 0;
    for (const Element& element : elements) {
        // An element without properties still costs one byte per entry, so its count is not left
        // unchecked. In binary, 1000 vertices of three floats need 12000 bytes.
        Count bytes = times(element.count, std::max<Count>(1, element.minBytes));
        if (bytes > fileSize)
            return describe(element.count, ("\"" + element.name + "\" elements").c_str(), fileSize);
        // Summed so that elements which fit one by one are still refused when they do not fit
        // together.
        total = plus(total, bytes);
    }
    if (total > fileSize)
        return "the header declares more elements than its " + std::to_string(fileSize) +
               " bytes can hold";
    return {};
}

// ASE declares each list's length ("*MESH_NUMVERTEX 8") before the list; the
// shortest entry ("*MESH_VERTEX 0 0 0 0") takes well over eight bytes.
std::string checkAse(const std::string& text, Count fileSize)
{
    const std::string_view marker = "*MESH_NUM";
    // Each list is judged alone; the counts are not added up.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        size_t nameEnd = text.find_first_of(" \t", at);
        if (nameEnd == std::string::npos)
            break;
        size_t digits = text.find_first_not_of(" \t", nameEnd);
        // A marker with no number after its name is passed over, and the search goes on behind it.
        if (digits == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[digits])))
            continue;
        Count count = 0;
        // The range runs to the end of the text because from_chars stops at the first character
        // that is not a digit.
        auto [end, error] = std::from_chars(text.data() + digits, text.data() + text.size(), count);
        (void)end;
        // A million entries need 8000000 bytes, so a 5000-byte file is refused. On overflow
        // from_chars leaves count at 0, which is why the message then uses the largest Count. The
        // substr drops the asterisk from the name.
        if (error == std::errc::result_out_of_range || times(count, 8) > fileSize)
            return describe(error == std::errc() ? count : std::numeric_limits<Count>::max(),
                            ("entries for " + text.substr(at + 1, nameEnd - at - 1)).c_str(), fileSize,
                            "the file");
    }
    return {};
}

// Text DirectX files give each array's length before it: a Mesh its vertex
// count, then after the vertices its face count; normals, texture
// coordinates, vertex colours and material lists likewise.
std::string checkXText(const std::string& text, Count fileSize)
{
    // Numbers are separated by ';', ',' and white space; comments run to the line's end.
    size_t pos = 0;
    // Moves pos to the next character that is neither separator nor comment, or to the end of the
    // text. number() and the main loop share pos.
    auto skipSeparators = [&] {
        while (pos < text.size()) {
            char c = text[pos];
            if (c == '#' || (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/')) {
                while (pos < text.size() && text[pos] != '\n')
                    ++pos;
            } else if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
                ++pos;
            } else {
                return;
            }
        }
    };
    // Reads one number and moves pos past it. Nothing comes back only when no number stands there,
    // and that ends the skipping loop below. Numbers that are not plain counts, such as "-0.5",
    // come back as 0 because only their presence matters.
    auto number = [&]() -> std::optional<Count> {
        skipSeparators();
        size_t start = pos;
        while (pos < text.size() && (std::isdigit(static_cast<unsigned char>(text[pos])) || text[pos] == '-' ||
                                     text[pos] == '+' || text[pos] == '.' || text[pos] == 'e' || text[pos] == 'E'))
            ++pos;
        if (start == pos)
            return std::nullopt;
        Count value = 0;
        auto [end, error] = std::from_chars(text.data() + start, text.data() + pos, value);
        if (error == std::errc::result_out_of_range)
            return std::numeric_limits<Count>::max();
        return error == std::errc() && end == text.data() + pos ? std::optional<Count>(value) : std::optional<Count>(0);
    };
    struct Template {
        std::string_view name;
        Count firstBytes;   // shortest entry of the first array
        Count firstWidth;   // numbers per entry to skip before the second count, 0: no second count
        Count secondBytes;  // shortest entry of the second array
    };
    const Template templates[] = {
        {"Mesh", 6, 3, 2},       {"MeshNormals", 6, 3, 2}, {"MeshTextureCoords", 4, 0, 0},
        {"MeshVertexColors", 8, 0, 0}, {"MeshMaterialList", 1, 0, 0},
    };
    // The search resumes just behind the last match, not at pos, so blocks nested inside a Mesh,
    // such as MeshNormals, are found too.
    for (size_t at = text.find("Mesh"); at != std::string::npos; at = text.find("Mesh", at + 1)) {
        // Rejects a match in the middle of a longer name, such as "FrameMesh".
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
            continue;
        // Takes the whole identifier, so "MeshNormals" is not mistaken for "Mesh".
        size_t wordEnd = at;
        while (wordEnd < text.size() && (std::isalnum(static_cast<unsigned char>(text[wordEnd])) || text[wordEnd] == '_'))
            ++wordEnd;
        std::string_view word(text.data() + at, wordEnd - at);
        const Template* found = nullptr;
        for (const Template& t : templates)
            if (t.name == word)
                found = &t;
        // An instance name may stand between the type and its brace, as in "Mesh body {". A ';' or
        // '}' met first means the word does not open a block.
        size_t brace = text.find_first_of("{;}", wordEnd);
        if (!found || brace == std::string::npos || text[brace] != '{')
            continue;
        pos = brace + 1;
        skipSeparators();
        if (pos < text.size() && text[pos] == '<') {  // a template's GUID
            size_t close = text.find('>', pos);
            if (close == std::string::npos)
                continue;
            pos = close + 1;
        }
        std::optional<Count> first = number();
        // A template's member list has a type name here instead of a number, so it is passed over.
        if (!first)
            continue;
        // Must come before the skipping loop, whose length depends on this count.
        if (times(*first, found->firstBytes) > fileSize)
            return describe(*first, ("entries in a " + std::string(word)).c_str(), fileSize, "the file");
        if (found->firstWidth == 0)
            continue;
        // Steps over the first array: 8 vertices of 3 numbers mean 24 calls, after which the face
        // count is next. The bound is tested before number() runs, so the face count is not
        // consumed, and the loop ends early where the numbers do.
        for (Count skipped = 0; skipped < times(*first, found->firstWidth) && number(); ++skipped) {
        }
        std::optional<Count> second = number();
        if (second && times(*second, found->secondBytes) > fileSize)
            return describe(*second, ("faces in a " + std::string(word)).c_str(), fileSize, "the file");
    }
    return {};
}

// Finds the keyword anywhere in what it is given; callers pass only the first 1024 bytes, so a
// later mention does not count.
bool isAse(const std::string& head) { return head.find("*3DSMAX_ASCIIEXPORT") != std::string::npos; }
bool isXText(const std::string& head) { return head.compare(0, 4, "xof ") == 0 && head.compare(8, 4, "txt ") == 0; }

}  // namespace

// The OFF and PLY checks recognise their own formats and run on any text. The other two scan all
// of it, so they run only once the format is known.
std::string findImpossibleDeclaredSize(const std::string& text, unsigned long long fileSize)
{
    std::string reason = checkOff(text, fileSize);
    if (reason.empty())
        reason = checkPly(text, fileSize);
    if (reason.empty() && isAse(text.substr(0, 1024)))
        reason = checkAse(text, fileSize);
    if (reason.empty() && isXText(text))
        reason = checkXText(text, fileSize);
    return reason;
}

std::string findImpossibleDeclaredSize(const fs::path& file)
{
    std::error_code error;
    Count fileSize = fs::file_size(file, error);
    // A file whose size cannot be read gives no reason, the same answer as a plausible one.
    if (error)
        return {};
    std::ifstream in(file, std::ios::binary);
    std::string head(static_cast<size_t>(std::min<Count>(fileSize, headLimit)), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Trims the buffer to what was really read, which is nothing when the file did not open, so no
    // padding zeros are parsed.
    head.resize(static_cast<size_t>(in.gcount()));
    // These declare counts throughout the file, not in a header: read it all
    // (their importers hold all of it in memory anyway).
    if ((isAse(head.substr(0, 1024)) || isXText(head)) && fileSize > head.size()) {
        // The stream already stands behind the head, so this read continues where the first one
        // stopped.
        std::string rest(static_cast<size_t>(fileSize - head.size()), '\0');
        in.read(rest.data(), static_cast<std::streamsize>(rest.size()));
        rest.resize(static_cast<size_t>(in.gcount()));
        head += rest;
    }
    // The OFF keyword is optional: a file named .off may start with its counts.
    std::string extension = file.extension().string();
    size_t first = head.find_first_not_of(" \t\r\n");
    // Adds the keyword so that checkOff accepts the text: "8 6 12" is then read as 8 vertices and
    // 6 faces. fileSize stays that of the real file.
    if ((extension == ".off" || extension == ".OFF") && first != std::string::npos &&
        std::isdigit(static_cast<unsigned char>(head[first])))
        head.insert(0, "OFF\n");
    return findImpossibleDeclaredSize(head, fileSize);
}

}  // namespace osg
