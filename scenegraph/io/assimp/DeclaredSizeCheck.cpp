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

std::string describe(Count declared, const char* what, Count fileSize)
{
    return "the header declares " + std::to_string(declared) + " " + what + ", more than its " +
           std::to_string(fileSize) + " bytes can hold";
}

// Reads whitespace-separated words, skipping '#' comments, the way OFF files are written.
class Words {
public:
    explicit Words(const std::string& text) : _text(text) {}

    std::optional<std::string> next()
    {
        while (_pos < _text.size()) {
            unsigned char c = static_cast<unsigned char>(_text[_pos]);
            if (c == '#') {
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
        while (_pos < _text.size() && !std::isspace(static_cast<unsigned char>(_text[_pos])) &&
               _text[_pos] != '#')
            ++_pos;
        return _text.substr(start, _pos - start);
    }

    // A count too large for 64 bits is as impossible as any other, so it saturates.
    std::optional<Count> nextCount()
    {
        std::optional<std::string> word = next();
        if (!word || word->empty() || !std::isdigit(static_cast<unsigned char>((*word)[0])))
            return std::nullopt;
        Count value = 0;
        auto [end, error] = std::from_chars(word->data(), word->data() + word->size(), value);
        if (error == std::errc::result_out_of_range)
            return std::numeric_limits<Count>::max();
        if (error != std::errc() || end != word->data() + word->size())
            return std::nullopt;
        return value;
    }

private:
    const std::string& _text;
    size_t _pos = 0;
};

Count times(Count a, Count b)
{
    if (a != 0 && b > std::numeric_limits<Count>::max() / a)
        return std::numeric_limits<Count>::max();
    return a * b;
}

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
    if (!keyword || keyword->size() < 3 || keyword->compare(keyword->size() - 3, 3, "OFF") != 0)
        return {};
    if (keyword->find_first_not_of("STCN4nOF") != std::string::npos)
        return {};
    Count perVertex = 6;
    if (keyword->find('n') != std::string::npos) {
        std::optional<Count> dimension = words.nextCount();
        if (!dimension)
            return {};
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
    if (plus(times(*vertices, perVertex), times(*faces, 2)) > fileSize)
        return describe(plus(*vertices, *faces), "vertices and faces", fileSize);
    return {};
}

// A PLY header lists each element's count and properties. In ASCII every
// property takes at least one digit and a separator; in binary at least the
// size of its type (a list at least its count).
std::string checkPly(const std::string& head, Count fileSize)
{
    if (head.compare(0, 3, "ply") != 0 || head.size() < 4 || (head[3] != '\n' && head[3] != '\r'))
        return {};
    size_t headerEnd = head.find("end_header");
    if (headerEnd == std::string::npos)
        return {};
    std::istringstream lines(head.substr(0, headerEnd));
    std::string line;
    bool ascii = true;
    struct Element {
        std::string name;
        Count count = 0;
        Count minBytes = 0;
    };
    std::vector<Element> elements;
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
        Count bytes = times(element.count, std::max<Count>(1, element.minBytes));
        if (bytes > fileSize)
            return describe(element.count, ("\"" + element.name + "\" elements").c_str(), fileSize);
        total = plus(total, bytes);
    }
    if (total > fileSize)
        return "the header declares more elements than its " + std::to_string(fileSize) +
               " bytes can hold";
    return {};
}

}  // namespace

std::string findImpossibleDeclaredSize(const std::string& head, unsigned long long fileSize)
{
    std::string reason = checkOff(head, fileSize);
    if (reason.empty())
        reason = checkPly(head, fileSize);
    return reason;
}

std::string findImpossibleDeclaredSize(const fs::path& file)
{
    std::error_code error;
    Count fileSize = fs::file_size(file, error);
    if (error)
        return {};
    std::ifstream in(file, std::ios::binary);
    std::string head(static_cast<size_t>(std::min<Count>(fileSize, headLimit)), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    // The OFF keyword is optional: a file named .off may start with its counts.
    std::string extension = file.extension().string();
    size_t first = head.find_first_not_of(" \t\r\n");
    if ((extension == ".off" || extension == ".OFF") && first != std::string::npos &&
        std::isdigit(static_cast<unsigned char>(head[first])))
        head.insert(0, "OFF\n");
    return findImpossibleDeclaredSize(head, fileSize);
}

}  // namespace osg
