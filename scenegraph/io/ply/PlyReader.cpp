/*
 * Reads a PLY file into a scene by parsing its header, planning what to do with each property and
 * then running those plans over the body. The header yields elements in file order, and each gets
 * a plan with one action per property that says where its value goes or that it is skipped. One
 * templated record loop carries the plans out over either a binary or an ASCII source, so both
 * encodings share their checks and error messages. Arrays are sized while planning, and the
 * actions hold raw pointers into them, so they must not be resized until the body is read. Large
 * bodies are split among threads where record positions can be known beforehand, and otherwise
 * read in sequence. Afterwards non-finite points are handled and polygons are triangulated, in
 * that order.
 */
#include "scenegraph/io/DecimalFloat.h"
#include "scenegraph/io/ply/PlyFormat.h"

#include "scenegraph/core/FiniteVector.h"
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/Endian.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/PageRelease.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/UninitialisedResize.h"
#include "scenegraph/io/mesh/FlatSceneBuilder.h"
#include "scenegraph/io/mesh/PrimitiveAssembly.h"
#include "scenegraph/io/mesh/PolygonTriangulation.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/io/TexturePath.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

// The order matters: sizeOf() uses the enumerator's value as an index into its table.
enum class Type : UInt8 { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

size_t sizeOf(Type type)
{
    static constexpr size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 8};
    return sizes[static_cast<int>(type)];
}

bool isInteger(Type type) { return type != Type::Float32 && type != Type::Float64; }

// Both the C-style and the sized names are accepted, in lower case as written here. An unknown
// name gives nothing, and the caller words the error.
std::optional<Type> typeNamed(std::string_view name)
{
    static constexpr std::pair<std::string_view, Type> names[] = {
        {"char", Type::Int8},     {"int8", Type::Int8},       {"uchar", Type::UInt8},    {"uint8", Type::UInt8},
        {"short", Type::Int16},   {"int16", Type::Int16},     {"ushort", Type::UInt16},  {"uint16", Type::UInt16},
        {"int", Type::Int32},     {"int32", Type::Int32},     {"uint", Type::UInt32},    {"uint32", Type::UInt32},
        {"float", Type::Float32}, {"float32", Type::Float32}, {"double", Type::Float64}, {"float64", Type::Float64},
    };
    for (const auto& [text, type] : names)
        if (text == name)
            return type;
    return std::nullopt;
}

// Colours stored as integers span their type's range; as floats, 0 to 1.
float colorScale(Type type)
{
    switch (type) {
    case Type::Int8: return 1.0f / 127.0f;
    case Type::UInt8: return 1.0f / 255.0f;
    case Type::Int16: return 1.0f / 32767.0f;
    case Type::UInt16: return 1.0f / 65535.0f;
    case Type::Int32: return 1.0f / 2147483647.0f;
    case Type::UInt32: return 1.0f / 4294967295.0f;
    default: return 1.0f;
    }
}

// The order of an element's properties is the order of the values in each of its records, so
// skipped properties have to be kept as well.
struct Property {
    std::string name;
    bool list = false;
    Type type = Type::Float32;  // of the value, or of a list's items
    // Has a meaning only when list is set. parseHeader() admits integer types alone here, which
    // the list readers rely on.
    Type countType = Type::UInt8;
};

struct Element {
    std::string name;
    UInt64 count = 0;
    std::vector<Property> properties;
};

enum class Encoding { None, Ascii, LittleEndian, BigEndian };

// What parseHeader() learns. The plans point into elements, so the header has to outlive them
// unchanged.
struct Header {
    Encoding encoding = Encoding::None;
    std::vector<Element> elements;
    // Empty when no comment names a texture, in which case no material is made.
    std::string textureFile;
    // The first byte after the line feed of the "end_header" line, or the end of the data if that
    // line has none.
    size_t bodyOffset = 0;
};

// Calls body(first, last) for consecutive ranges of [0, count), in parallel
// when there is enough to share.
template <class Body>
void forEachRange(size_t count, size_t minPerPiece, Body&& body)
{
    // The first count % pieces ranges get one item more than the rest. Ten items in three pieces
    // give [0, 4), [4, 7) and [7, 10), without gaps or overlap.
    size_t pieces = piecesFor(count, minPerPiece);
    parallelFor(pieces, workerCount(), [&](size_t k) { body(count / pieces * k + std::min(k, count % pieces),
                                                            count / pieces * (k + 1) + std::min(k + 1, count % pieces)); });
}


// The words are views into the line, not copies. parseHeader() depends on this when it works out a
// word's offset within the line by subtracting pointers.
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}


// A wrapped product could look small enough to fit in the file. Staying at the maximum makes an
// absurd count fail the size check instead.
UInt64 saturatingMultiply(UInt64 a, UInt64 b)
{
    if (a != 0 && b > std::numeric_limits<UInt64>::max() / a)
        return std::numeric_limits<UInt64>::max();
    return a * b;
}

// Reads the header line by line up to "end_header", then checks the declared counts against the
// size of the body. Each property line belongs to the latest element line. Throws
// ForeignFormatError when the data does not start as a PLY file, and FileFormatError for faults
// after that.
Header parseHeader(std::string_view bytes)
{
    // The character after "ply" must be white space, so a file that starts with a longer word such
    // as "plywood" is not taken for PLY.
    if (bytes.size() < 3 || bytes.substr(0, 3) != "ply" || (bytes.size() > 3 && !isSpace(bytes[3])))
        throw ForeignFormatError("it does not look like a PLY file: it does not begin with \"ply\"");
    Header header;
    size_t pos = 0;
    for (size_t lineNumber = 1;; ++lineNumber) {
        // Reached when the data ran out without "end_header". A last line that lacks a line feed
        // is still parsed first, as pos is then set to the end of the data.
        if (pos >= bytes.size())
            throw FileFormatError("the header never ends (there is no \"end_header\" line)");
        size_t newline = bytes.find('\n', pos);
        size_t lineEnd = newline == std::string_view::npos ? bytes.size() : newline;
        std::string_view line = bytes.substr(pos, lineEnd - pos);
        pos = newline == std::string_view::npos ? bytes.size() : newline + 1;
        std::vector<std::string_view> words = splitWords(line);
        if (words.empty())
            continue;
        auto where = [&] { return "line " + std::to_string(lineNumber) + " of the header"; };
        std::string_view keyword = words[0];
        if (keyword == "end_header") {
            header.bodyOffset = pos;
            break;
        }
        if (keyword == "format") {
            std::string_view name = words.size() > 1 ? words[1] : "";
            if (name == "ascii")
                header.encoding = Encoding::Ascii;
            else if (name == "binary_little_endian")
                header.encoding = Encoding::LittleEndian;
            else if (name == "binary_big_endian")
                header.encoding = Encoding::BigEndian;
            else
                throw FileFormatError(where() + " names the unknown format " + quotedExcerpt(name));
        } else if (keyword == "comment") {
            // The name is cut from the line rather than taken as one word, so that spaces in it
            // survive: "comment TextureFile my wood.png" gives "my wood.png".
            if (words.size() > 2 && lowerCase(words[1]) == "texturefile") {
                std::string_view rest = line.substr(static_cast<size_t>(words[2].data() - line.data()));
                while (!rest.empty() && isBlank(rest.back()))
                    rest.remove_suffix(1);
                header.textureFile = std::string(rest);
            }
        } else if (keyword == "element") {
            UInt64 count = 0;
            if (words.size() != 3)
                throw FileFormatError(where() + " should read \"element <name> <count>\"");
            auto [end, error] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), count);
            // A count too large for 64 bits is kept as the largest value, so that for an element
            // with properties the size check below reports it as more than the file can hold.
            if (error == std::errc::result_out_of_range)
                count = std::numeric_limits<UInt64>::max();
            else if (error != std::errc() || end != words[2].data() + words[2].size())
                throw FileFormatError(where() + " gives the element count " + quotedExcerpt(words[2]) +
                                      ", which is not a whole number");
            header.elements.push_back({std::string(words[1]), count, {}});
        } else if (keyword == "property") {
            if (header.elements.empty())
                throw FileFormatError(where() + " declares a property before any element");
            Property property;
            bool list = words.size() > 1 && words[1] == "list";
            if (words.size() != (list ? 5u : 3u))
                throw FileFormatError(where() + (list ? " should read \"property list <count type> <type> <name>\""
                                                      : " should read \"property <type> <name>\""));
            // The names shift with the form: "property float x" has its type in word 1, "property
            // list uchar int vertex_indices" in word 3 with the count type in word 2. The
            // property's own name is the last word in both.
            property.list = list;
            std::string_view typeName = words[list ? 3 : 1];
            std::optional<Type> type = typeNamed(typeName);
            if (!type)
                throw FileFormatError(where() + " names the unknown property type " + quotedExcerpt(typeName));
            property.type = *type;
            if (list) {
                std::optional<Type> countType = typeNamed(words[2]);
                if (!countType || !isInteger(*countType))
                    throw FileFormatError(where() + " gives a list the count type " + quotedExcerpt(words[2]) +
                                          ", which is not an integer type");
                property.countType = *countType;
            }
            property.name = std::string(words.back());
            header.elements.back().properties.push_back(std::move(property));
        }
        // "ply", "obj_info" and the free text some exporters put in headers carry nothing to read.
    }
    if (header.encoding == Encoding::None)
        throw FileFormatError("the header does not say whether the file is ASCII or binary (no \"format\" line)");

    // Counts are checked against what the rest of the file can hold before
    // anything is allocated for them.
    UInt64 available = bytes.size() - header.bodyOffset;
    // A running lower bound over the elements so far. A list counts as its length alone, since it
    // may be empty, and an ASCII value as one character and a separator.
    UInt64 needed = 0;
    for (const Element& element : header.elements) {
        UInt64 minimum = 0;
        for (const Property& property : element.properties)
            minimum += header.encoding == Encoding::Ascii ? 2 : sizeOf(property.list ? property.countType : property.type);
        UInt64 elementBytes = saturatingMultiply(element.count, minimum);
        needed = elementBytes > std::numeric_limits<UInt64>::max() - needed ? std::numeric_limits<UInt64>::max()
                                                                             : needed + elementBytes;
        // The last ASCII value needs no separator, hence one byte of grace. Two records of three
        // values need 12 by this count, and "0 0 0", a line feed and "1 1 1" take 11.
        if (elementBytes > 0 && needed > available + (header.encoding == Encoding::Ascii ? 1 : 0))
            throw FileFormatError("the file is cut short or its header is wrong: it declares " +
                                  std::to_string(element.count) + " " + quotedExcerpt(element.name) +
                                  " elements, more than the remaining " + std::to_string(available) +
                                  " bytes can hold");
    }
    return header;
}

// What to do with each value of an element's record.
struct Action {
    // Skip is the default, so a property that no planner claims is still read past, which keeps
    // the source in step with the record. Polygon and Strip apply to lists and need a FaceSink;
    // Float and Index apply to single values.
    enum Kind : UInt8 { Skip, Float, Index, Polygon, Strip } kind = Skip;
    float* out = nullptr;  // Float: the first vertex's component
    // Index: the slot for record 0, with later records stride entries apart.
    UInt32* indexOut = nullptr;
    size_t stride = 0;  // floats or indices from one record's value to the next's
    float scale = 1.0f;
};

// Polygons as read: their corners one after another, and each one's corner
// count only once a polygon that is not a triangle turns up.
struct FaceSink {
    std::vector<UInt32> corners;
    std::vector<UInt32> sizes;
    UInt64 faces = 0;
    bool onlyTriangles = true;

    void addPolygon(UInt64 size)
    {
        // The first polygon of another size writes out the sizes left unsaid until now. After two
        // triangles, a quad turns sizes from empty into 3, 3 and then 4.
        if (size != 3 && onlyTriangles) {
            onlyTriangles = false;
            sizes.assign(faces, 3);
        }
        if (!onlyTriangles)
            sizes.push_back(static_cast<UInt32>(size));
        ++faces;
    }

    void append(FaceSink& other)
    {
        if (!other.onlyTriangles && onlyTriangles) {
            onlyTriangles = false;
            sizes.assign(faces, 3);
        }
        if (!onlyTriangles) {
            if (other.onlyTriangles)
                sizes.insert(sizes.end(), other.faces, 3);
            else
                sizes.insert(sizes.end(), other.sizes.begin(), other.sizes.end());
        }
        corners.insert(corners.end(), other.corners.begin(), other.corners.end());
        faces += other.faces;
        std::vector<UInt32>().swap(other.corners);
        std::vector<UInt32>().swap(other.sizes);
    }

    // Appends the pieces in their order, copying the corners on every core.
    // A sink that had no corners may have been given room for the pieces'
    // beforehand (beside the loop that filled them), which they are placed
    // at the front of.
    void appendAll(std::span<FaceSink* const> pieces)
    {
        // The corners are joined first and the sizes after them, piece by piece, so both end up in
        // the same order. The pieces' size arrays are freed on the way.
        std::vector<std::vector<UInt32>*> parts;
        for (FaceSink* piece : pieces)
            parts.push_back(&piece->corners);
        // Corners without any faces mean room prepared by readSizedRecordsInParallel(), whose
        // contents are to be overwritten. In any other state the present corners are real and the
        // new ones go behind them.
        if (faces == 0 && !corners.empty())
            placeInParallel(corners, parts);
        else
            appendInParallel(corners, parts);
        for (FaceSink* piece : pieces) {
            if (!piece->onlyTriangles && onlyTriangles) {
                onlyTriangles = false;
                sizes.assign(faces, 3);
            }
            if (!onlyTriangles) {
                if (piece->onlyTriangles)
                    sizes.insert(sizes.end(), piece->faces, 3);
                else
                    sizes.insert(sizes.end(), piece->sizes.begin(), piece->sizes.end());
            }
            // Must come after the sizes are brought up to date, because the assign above fills in
            // the faces that came before this piece, not the piece's own.
            faces += piece->faces;
            std::vector<UInt32>().swap(piece->sizes);
        }
    }
};

// Why a record could not be read; turned into words with the record's name.
struct RecordError {
    enum Kind { EndOfData, NotANumber, BadCount, NotAnIndex } kind;
    std::string text;
};

// An ASCII record spread over several lines (or sharing one) when the
// parallel reader expects one a line: it starts again in sequence.
struct NotOneRecordPerLine {};

// Walks through binary values between two pointers. The byte order is a template parameter, so it
// is settled at compile time rather than for each value. The position moves forward only after the
// bytes are known to be there.
template <bool BigEndian>
class BinarySource {
public:
    BinarySource(const char* begin, const char* end) : _p(begin), _end(end) {}

    // Binary records have no boundaries to check. The empty functions let readRecords() treat both
    // kinds of source alike.
    void beginRecord() {}
    void endRecord() {}
    const char* position() const { return _p; }

    double scalar(Type type) { return load<double>(type); }

    // Some files store indices as floating point. Those are accepted if they are whole: 3.0 gives
    // 3, while 3.5 or NaN is reported as not an index.
    Int64 integer(Type type)
    {
        if (isInteger(type))
            return load<Int64>(type);
        double value = scalar(type);
        // Written as a negated range test so that NaN fails it too. The limits lie below 2^53, up
        // to which a double holds every whole number exactly.
        if (!(value >= -9.0e15 && value <= 9.0e15) || value != std::floor(value))
            throw RecordError{RecordError::NotAnIndex, std::to_string(value)};
        return static_cast<Int64>(value);
    }

    // Fails before a count is trusted: the items must be in the file.
    UInt64 listCount(Type countType, Type itemType)
    {
        Int64 count = integer(countType);
        if (count < 0)
            throw RecordError{RecordError::BadCount, std::to_string(count)};
        // Dividing the remaining bytes avoids the overflow that multiplying the count could cause.
        // With 20 bytes left, a list of 4-byte items may have at most 5. This also bounds the
        // product in skip() for list items.
        if (static_cast<UInt64>(count) > static_cast<UInt64>(_end - _p) / sizeOf(itemType))
            throw RecordError{RecordError::EndOfData, {}};
        return static_cast<UInt64>(count);
    }

    void skip(Type type, UInt64 count)
    {
        need(count * sizeOf(type));
        _p += count * sizeOf(type);
    }

private:
    void need(UInt64 size)
    {
        if (size > static_cast<UInt64>(_end - _p))
            throw RecordError{RecordError::EndOfData, {}};
    }

    // Reads one value of the file's type and converts it to Out, which is double or Int64 here.
    // Neither loses any bits of the 32-bit integer types.
    template <class Out>
    Out load(Type type)
    {
        need(sizeOf(type));
        Out value{};
        switch (type) {
        // Whether plain char is signed depends on the platform, so the byte is cast to the exact
        // type before it is widened.
        case Type::Int8: value = static_cast<Out>(static_cast<Int8>(*_p)); break;
        case Type::UInt8: value = static_cast<Out>(static_cast<UInt8>(*_p)); break;
        case Type::Int16: value = static_cast<Out>(loadBytes<Int16>(_p, BigEndian)); break;
        case Type::UInt16: value = static_cast<Out>(loadBytes<UInt16>(_p, BigEndian)); break;
        case Type::Int32: value = static_cast<Out>(loadBytes<Int32>(_p, BigEndian)); break;
        case Type::UInt32: value = static_cast<Out>(loadBytes<UInt32>(_p, BigEndian)); break;
        case Type::Float32: value = static_cast<Out>(loadBytes<float>(_p, BigEndian)); break;
        case Type::Float64: value = static_cast<Out>(loadBytes<double>(_p, BigEndian)); break;
        }
        _p += sizeOf(type);
        return value;
    }

    const char* _p;
    const char* _end;
};

// Walks through words separated by white space. With linePerRecord set, a record has to fill
// exactly one line, and anything else throws NotOneRecordPerLine; without it, line ends are mere
// white space.
class AsciiSource {
public:
    AsciiSource(const char* begin, const char* end, bool linePerRecord)
        : _p(begin), _end(end), _linePerRecord(linePerRecord)
    {
    }

    const char* position() const { return _p; }

    void beginRecord() {}

    // Steps over trailing blanks and the line feed, so the next record starts on its own line.
    // Further words on the line mean that records and lines do not match. A last line without a
    // line feed is accepted.
    void endRecord()
    {
        if (!_linePerRecord)
            return;
        while (_p < _end && isBlank(*_p))
            ++_p;
        if (_p < _end && *_p != '\n')
            throw NotOneRecordPerLine{};
        if (_p < _end)
            ++_p;
    }

    double scalar(Type type)
    {
        std::string_view word = token();
        // A word such as "0.5" under an integer type is not refused here: it falls through to the
        // floating-point parse below.
        if (isInteger(type)) {
            Int64 value = 0;
            if (parseInteger(word, value))
                return static_cast<double>(value);
        }
        const char* begin = pastPlusSign(word.data(), word.data() + word.size());
        // Parsed straight to float, because going through double would round twice and could end
        // on a neighbouring value. Words that are no number fall through and are reported by the
        // parse below.
        if (type == Type::Float32) {
            float value = 0;
            auto [end, error] = std::from_chars(begin, word.data() + word.size(), value);
            if (end == word.data() + word.size() && (error == std::errc() || error == std::errc::result_out_of_range))
                return error == std::errc() ? value : outOfRangeFloat(begin, end);
        }
        double value = 0;
        auto [end, error] = std::from_chars(begin, word.data() + word.size(), value);
        if (end != word.data() + word.size() || (error != std::errc() && error != std::errc::result_out_of_range))
            throw RecordError{RecordError::NotANumber, std::string(word)};
        return value;
    }

    Int64 integer(Type)
    {
        std::string_view word = token();
        Int64 value = 0;
        if (parseInteger(word, value))
            return value;
        // Some writers put "3.0" where an integer belongs.
        double real = 0;
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), real);
        if (end != word.data() + word.size() || error != std::errc())
            throw RecordError{RecordError::NotANumber, std::string(word)};
        if (!(real >= -9.0e15 && real <= 9.0e15) || real != std::floor(real))
            throw RecordError{RecordError::NotAnIndex, std::string(word)};
        return static_cast<Int64>(real);
    }

    // Any failure to read the number other than running out of data becomes BadCount, so that the
    // message speaks of the list's length and not of a vertex index or a value.
    UInt64 listCount(Type countType, Type)
    {
        Int64 count = 0;
        try {
            count = integer(countType);
        } catch (RecordError& error) {
            if (error.kind != RecordError::EndOfData)
                error.kind = RecordError::BadCount;
            throw;
        }
        // Every item takes at least two characters.
        if (count < 0)
            throw RecordError{RecordError::BadCount, std::to_string(count)};
        // A coarse limit against absurd lengths, before anything is stored. With 6 characters
        // left, as in " 1 2 3", it lets through up to 4 items; token() then finds the exact end.
        if (static_cast<UInt64>(count) > static_cast<UInt64>(_end - _p) / 2 + 1)
            throw RecordError{RecordError::EndOfData, {}};
        return static_cast<UInt64>(count);
    }

    void skip(Type, UInt64 count)
    {
        for (UInt64 i = 0; i < count; ++i)
            token();
    }

private:
    std::string_view token()
    {
        while (_p < _end && isSpace(*_p)) {
            // A line feed before the wanted value means that the record went on to another line or
            // that an empty line came in between. The parallel reader would then have misjudged
            // which record starts where.
            if (*_p == '\n' && _linePerRecord)
                throw NotOneRecordPerLine{};
            ++_p;
        }
        if (_p >= _end)
            throw RecordError{RecordError::EndOfData, {}};
        const char* start = _p;
        while (_p < _end && !isSpace(*_p))
            ++_p;
        return {start, static_cast<size_t>(_p - start)};
    }

    static bool parseInteger(std::string_view word, Int64& value)
    {
        const char* begin = pastPlusSign(word.data(), word.data() + word.size());
        auto [end, error] = std::from_chars(begin, word.data() + word.size(), value);
        return error == std::errc() && end == word.data() + word.size();
    }

    const char* _p;
    const char* _end;
    bool _linePerRecord;
};

// Records are counted from 0, the way vertex indices are.
std::string recordName(const Element& element, UInt64 record)
{
    return element.name + " " + std::to_string(record);
}

// Reads records [first, last) of an element from the source.
template <class Source>
void readRecords(Source& source, const Element& element, const std::vector<Action>& actions, UInt64 first,
                 UInt64 last, FaceSink* faces, UInt64 vertexCount)
{
    // The record number is the one within the whole element, even when the source covers just a
    // piece of it, because the output position is computed from it. The source has to stand at the
    // start of record first. Each action belongs to the property of the same position.
    const std::vector<Property>& properties = element.properties;
    auto toIndex = [&](Int64 value, UInt64 record) {
        // Checked against the declared count, not the vertices read so far, so faces may come
        // before the vertices in the file. That count is below the 32-bit maximum, so the cast
        // loses nothing.
        if (value < 0 || static_cast<UInt64>(value) >= vertexCount)
            throw FileFormatError(recordName(element, record) + " refers to vertex " + std::to_string(value) +
                                  ", but there are only " + std::to_string(vertexCount) + " vertices");
        return static_cast<UInt32>(value);
    };
    // Strips restart at -1 and join by repeated corners, whose triangles are left out.
    auto addStrips = [&](Source& source, Type type, UInt64 count, UInt64 record) {
        TriangleStrip strip(true);
        for (UInt64 k = 0; k < count; ++k) {
            // Read as a signed value and compared with -1 before toIndex(), which would refuse it
            // as a vertex. A triangle is counted as a face only when the strip says that it added
            // one.
            Int64 value = source.integer(type);
            if (value == -1) {
                strip.restart();
                continue;
            }
            if (strip.add(toIndex(value, record), faces->corners))
                faces->addPolygon(3);
        }
    };
    // Declared outside the try block, as is j, so that the handler can still name the record and
    // property at which reading stopped.
    UInt64 record = first;
    size_t j = 0;
    try {
        for (; record < last; ++record) {
            source.beginRecord();
            for (j = 0; j < properties.size(); ++j) {
                const Property& property = properties[j];
                const Action& action = actions[j];
                if (!property.list) {
                    if (action.kind == Action::Float)
                        action.out[record * action.stride] = static_cast<float>(source.scalar(property.type)) * action.scale;
                    else if (action.kind == Action::Index)
                        action.indexOut[record * action.stride] = toIndex(source.integer(property.type), record);
                    else
                        source.skip(property.type, 1);
                    continue;
                }
                UInt64 count = source.listCount(property.countType, property.type);
                if (action.kind == Action::Strip) {
                    addStrips(source, property.type, count, record);
                    continue;
                }
                if (action.kind != Action::Polygon) {
                    source.skip(property.type, count);
                    continue;
                }
                // Counted before its corners are known to be good. If one of them is refused, the
                // exception ends this read, so a sink left half filled is not used.
                faces->addPolygon(count);
                for (UInt64 k = 0; k < count; ++k)
                    faces->corners.push_back(toIndex(source.integer(property.type), record));
            }
            source.endRecord();
        }
    } catch (const RecordError& error) {
        std::string name = recordName(element, record);
        switch (error.kind) {
        case RecordError::EndOfData:
            throw FileFormatError("the file is cut short: it ends within " + name + " of " +
                                  std::to_string(element.count));
        case RecordError::NotANumber:
            throw FileFormatError(name + " holds " + quotedExcerpt(error.text) + " where its " +
                                  quotedExcerpt(properties[j].name) + " value belongs");
        case RecordError::BadCount:
            throw FileFormatError(name + " gives the list " + quotedExcerpt(properties[j].name) + " the length " +
                                  quotedExcerpt(error.text));
        case RecordError::NotAnIndex:
            throw FileFormatError(name + " has the vertex index " + quotedExcerpt(error.text) +
                                  ", which is not a whole number");
        }
    }
}

// Ties one element to its actions. The plans stand in file order and cover every element, wanted
// or not, because the data of one begins where the data of the previous one ends.
struct Plan {
    const Element* element = nullptr;
    // One for each property, in the same order.
    std::vector<Action> actions;
    // Set for "face" and "tristrips" elements, which share a single sink; null for all others.
    FaceSink* faces = nullptr;
};

// Which vertex property feeds which array, under the names exporters use.
std::vector<Action> planVertex(const Element& element, VertexArrays& arrays)
{
    // Names are compared in lower case, so "NX" matches too. List properties are never matched.
    struct Slot {
        std::string_view names[4];
        int array;  // 0 positions, 1 normals, 2 colours, 3 texture coordinates
        int component;
    };
    static const Slot slots[] = {
        {{"x"}, 0, 0},
        {{"y"}, 0, 1},
        {{"z"}, 0, 2},
        {{"nx", "normal_x"}, 1, 0},
        {{"ny", "normal_y"}, 1, 1},
        {{"nz", "normal_z"}, 1, 2},
        {{"red", "r", "diffuse_red"}, 2, 0},
        {{"green", "g", "diffuse_green"}, 2, 1},
        {{"blue", "b", "diffuse_blue"}, 2, 2},
        {{"alpha", "a", "diffuse_alpha"}, 2, 3},
        {{"u", "s", "texture_u", "texture_s"}, 3, 0},
        {{"v", "t", "texture_v", "texture_t"}, 3, 1},
    };
    // Matching and allocating are separate steps: the arrays are created once it is known which
    // ones are needed and how completely they will be filled, and the actions can point into them
    // only after that.
    std::vector<Action> actions(element.properties.size());
    std::vector<const Slot*> matched(element.properties.size(), nullptr);
    bool used[4] = {};
    bool position[3] = {};
    // Components of each array that some property fills.
    unsigned filled[4] = {};
    for (size_t j = 0; j < element.properties.size(); ++j) {
        const Property& property = element.properties[j];
        if (property.list)
            continue;
        std::string name = lowerCase(property.name);
        for (const Slot& slot : slots)
            if (std::find(std::begin(slot.names), std::end(slot.names), name) != std::end(slot.names)) {
                matched[j] = &slot;
                used[slot.array] = true;
                // One bit for each component. With nx, ny and nz present the value is 1 | 2 | 4 =
                // 7, and with both texture coordinates it is 1 | 2 = 3; these are the values
                // tested below.
                filled[slot.array] |= 1u << slot.component;
                if (slot.array == 0)
                    position[slot.component] = true;
            }
    }
    if (!position[0] || !position[1] || !position[2])
        throw FileFormatError("the vertex element lacks the x, y and z properties");
    size_t n = element.count;
    // With no vertices there is no element 0 whose address the actions could take.
    if (n == 0)
        return actions;
    // An array whose every component a property fills is written whole by
    // the read (or the read fails), so its zeros are not written first, on
    // one thread: its pages are made by the threads that read into it.
    auto make = [n](auto& array, bool whole) {
        if (whole)
            resizeLargeUninitialised(array, n);
        else
            resizeLarge(array, n);
    };
    make(arrays.positions, true);
    if (used[1])
        make(arrays.normals, filled[1] == 7u);
    // Always given a value first, so that a file with just red, green and blue keeps an alpha of
    // 1, and a missing colour component is 0.
    if (used[2])
        arrays.colors.assign(n, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    if (used[3])
        make(arrays.texCoords, filled[3] == 3u);
    for (size_t j = 0; j < actions.size(); ++j) {
        const Slot* slot = matched[j];
        if (!slot)
            continue;
        Action& action = actions[j];
        action.kind = Action::Float;
        switch (slot->array) {
        // The strides count floats, so this relies on the vectors lying in the array without
        // padding: three floats for positions and normals, four for colours, two for texture
        // coordinates.
        case 0: action.out = &arrays.positions[0][slot->component]; action.stride = 3; break;
        case 1: action.out = &arrays.normals[0][slot->component]; action.stride = 3; break;
        case 2:
            action.out = &arrays.colors[0][slot->component];
            action.stride = 4;
            // Taken from each property's own type, so the channels may differ. A uchar of 51
            // becomes 51 / 255 = 0.2, while a float is kept as it is.
            action.scale = colorScale(element.properties[j].type);
            break;
        default: action.out = &arrays.texCoords[0][slot->component]; action.stride = 2; break;
        }
    }
    return actions;
}

// Picks the list that holds the vertex indices and leaves the other properties skipped. The last
// match wins if there are several. An element with no records may lack the list, as nothing would
// be read from it.
std::vector<Action> planFaces(const Element& element, Action::Kind kind)
{
    std::vector<Action> actions(element.properties.size());
    std::optional<size_t> chosen;
    for (size_t j = 0; j < element.properties.size(); ++j) {
        const Property& property = element.properties[j];
        if (property.list && (property.name == "vertex_indices" || property.name == "vertex_index"))
            chosen = j;
    }
    if (!chosen && element.count > 0)
        throw FileFormatError("the " + element.name + " element has no \"vertex_indices\" list");
    if (chosen)
        actions[*chosen].kind = kind;
    return actions;
}

std::vector<Action> planEdges(const Element& element, std::vector<UInt32>& lines)
{
    std::vector<Action> actions(element.properties.size());
    std::optional<size_t> ends[2];
    for (size_t j = 0; j < element.properties.size(); ++j) {
        const Property& property = element.properties[j];
        if (!property.list && (property.name == "vertex1" || property.name == "vertex2"))
            ends[property.name == "vertex1" ? 0 : 1] = j;
    }
    // Without both ends there is nothing to draw, so the edges are skipped rather than refused.
    // The array stays empty, which tells the caller that a later "edge" element may still supply
    // the lines.
    if (!ends[0] || !ends[1] || element.count == 0)
        return actions;
    lines.resize(element.count * 2);
    for (size_t end = 0; end < 2; ++end) {
        Action& action = actions[*ends[end]];
        action.kind = Action::Index;
        // The two ends are interleaved: edge 4 stores vertex1 in lines[8] and vertex2 in lines[9].
        action.indexOut = lines.data() + end;
        action.stride = 2;
    }
    return actions;
}

bool isFixedSize(const Element& element)
{
    return std::none_of(element.properties.begin(), element.properties.end(), [](const Property& p) { return p.list; });
}

// Meant for elements without lists, since a list's type describes one item and not the space the
// whole list takes.
size_t recordSize(const Element& element)
{
    size_t size = 0;
    for (const Property& property : element.properties)
        size += sizeOf(property.type);
    return size;
}

// The size of every record of an element whose one list has the same
// length in each (a mesh of triangles only, or of quads only): such records
// can be read in parallel as records of one size are. Nothing when the
// element is laid out otherwise; the lengths are checked on every core.
struct UniformRecords {
    size_t size, listLength;
};

template <bool BigEndian>
std::optional<UniformRecords> uniformRecords(const char* p, const char* end, const Element& element)
{
    // Adds up the bytes that each record has in any case, including the list's length field, and
    // notes where that field lies. A second list makes the layout too varied for this.
    size_t fixed = 0, countAt = 0;
    const Property* list = nullptr;
    for (const Property& property : element.properties) {
        if (!property.list) {
            fixed += sizeOf(property.type);
            continue;
        }
        if (list)
            return std::nullopt;
        list = &property;
        countAt = fixed;
        fixed += sizeOf(property.countType);
    }
    if (!list || !isInteger(list->countType) || fixed > static_cast<size_t>(end - p))
        return std::nullopt;
    // The list's length can be found at countAt in every record, because only fixed properties
    // precede it.
    auto countOf = [&](const char* record) { return BinarySource<BigEndian>(record + countAt, end).integer(list->countType); };
    constexpr Int64 longest = 64;  // longer lists are rare enough to read in sequence
    const Int64 length = countOf(p);
    // A negative length is left for the sequential read, which reports it with the record's name.
    if (length < 0 || length > longest)
        return std::nullopt;
    // For a list of three ints with a uchar length, fixed is 1 and the size is 1 + 3 * 4 = 13. It
    // cannot be 0, as the length field alone takes a byte or more.
    const size_t size = fixed + static_cast<size_t>(length) * sizeOf(list->type);
    // Ensures that each length read below lies within the data. A file that is too short goes to
    // the sequential read, which finds the record where it ends.
    if (element.count > static_cast<UInt64>(end - p) / size)
        return std::nullopt;
    std::atomic<bool> uniform{true};
    forEachRange(element.count, 1 << 16, [&](size_t first, size_t last) {
        // A record starts at r * size only if all before it have the same length. If every check
        // succeeds, that holds for each in turn. If one fails, the later positions mean nothing,
        // but the answer is already no. The flag is read in the loop just to stop early, so
        // relaxed order is enough.
        for (size_t r = first; r < last && uniform.load(std::memory_order_relaxed); ++r)
            if (countOf(p + r * size) != length)
                uniform.store(false, std::memory_order_relaxed);
    });
    if (!uniform.load())
        return std::nullopt;
    return UniformRecords{size, static_cast<size_t>(length)};
}

// Reads records of one size [0, count) in pieces on every core, faces into
// one sink per piece, joined in their order. A fault is told as the first
// piece that met one found it, so the same file gets the same words however
// the threads ran.
template <bool BigEndian>
void readSizedRecordsInParallel(const char* p, size_t size, size_t cornersPerRecord, const Plan& plan,
                                UInt64 vertexCount)
{
    const Element& element = *plan.element;
    const size_t count = element.count;
    const size_t pieces = piecesFor(count, 1 << 15);
    std::vector<FaceSink> sinks(plan.faces ? pieces : 0);
    std::vector<std::exception_ptr> faults(pieces);
    // The corners' array of a sink still empty gets room for the pieces'
    // corners, which placing them writes whole: it is not zeroed first.
    FaceSink* const joined = plan.faces && plan.faces->faces == 0 && plan.faces->corners.empty() ? plan.faces : nullptr;
    if (joined)
        resizeLargeUninitialised(joined->corners, count * cornersPerRecord);
    parallelFor(pieces, workerCount(), [&](size_t k) {
        size_t first = count / pieces * k + std::min(k, count % pieces);
        size_t last = count / pieces * (k + 1) + std::min(k + 1, count % pieces);
        // The source ends with its own piece, so a record that read too far would fail instead of
        // running into the next piece.
        BinarySource<BigEndian> source(p + first * size, p + last * size);
        // Filled here and moved to its place once done: the sinks lie side
        // by side, and one written at every record by each thread would
        // share cache lines with its neighbours'.
        FaceSink sink;
        try {
            if (plan.faces)
                sink.corners.reserve((last - first) * cornersPerRecord);
            readRecords(source, element, plan.actions, first, last, plan.faces ? &sink : nullptr, vertexCount);
        } catch (...) {
            // Kept for each piece instead of leaving the thread, so that all pieces finish and the
            // loop below can choose the earliest fault in file order.
            faults[k] = std::current_exception();
        }
        if (plan.faces)
            sinks[k] = std::move(sink);
    });
    for (const std::exception_ptr& fault : faults)
        if (fault)
            std::rethrow_exception(fault);
    if (plan.faces) {
        std::vector<FaceSink*> ordered;
        for (FaceSink& sink : sinks)
            ordered.push_back(&sink);
        // Reached only when no piece failed, so the corners fill the prepared room completely.
        // Passing the sinks in piece order keeps the faces in file order.
        plan.faces->appendAll(ordered);
    }
}

// Takes the elements one after another and chooses for each the fastest way its layout allows:
// records of one size, lists of one length, or a plain sequential read. Each way leaves p at the
// start of the next element.
template <bool BigEndian>
void readBinaryBody(std::string_view body, const std::vector<Plan>& plans, UInt64 vertexCount, ReadProgress& progress,
                    PageRelease release)
{
    const char* p = body.data();
    const char* end = body.data() + body.size();
    for (size_t e = 0; e < plans.size(); ++e) {
        const Plan& plan = plans[e];
        const Element& element = *plan.element;
        if (element.properties.empty() || element.count == 0)
            continue;
        if (isFixedSize(element)) {
            // Records of one size are read in place, in parallel.
            size_t size = recordSize(element);
            UInt64 fit = static_cast<UInt64>(end - p) / size;
            // The number of whole records that fit is also the index of the first incomplete one.
            // With 100 bytes left and records of 12, 8 fit, so the message names record 8.
            if (fit < element.count)
                throw FileFormatError("the file is cut short: it ends within " + recordName(element, fit) + " of " +
                                      std::to_string(element.count));
            bool skipAll = std::all_of(plan.actions.begin(), plan.actions.end(),
                                       [](const Action& a) { return a.kind == Action::Skip; });
            // An element that nothing uses is stepped over by its size alone.
            if (!skipAll)
                readSizedRecordsInParallel<BigEndian>(p, size, 0, plan, vertexCount);
            release.range(p, p + element.count * size);
            p += element.count * size;
        } else if (std::optional<UniformRecords> uniform = uniformRecords<BigEndian>(p, end, element);
                   uniform && std::none_of(plan.actions.begin(), plan.actions.end(),
                                           [](const Action& a) { return a.kind == Action::Strip; })) {
            readSizedRecordsInParallel<BigEndian>(p, uniform->size, uniform->listLength, plan, vertexCount);
            release.range(p, p + element.count * uniform->size);
            p += element.count * uniform->size;
        } else {
            // The guess of three corners a face is limited by the bytes that are left, since a
            // corner takes at least one. A large declared count thus cannot reserve more entries
            // than that.
            if (plan.faces)
                plan.faces->corners.reserve(std::min<UInt64>(element.count * 3, static_cast<UInt64>(end - p)));
            BinarySource<BigEndian> source(p, end);
            // Pages are given back after each batch rather than at the end of the element, so a
            // long sequential read does not keep all of the file in memory.
            constexpr UInt64 batch = 1 << 18;
            for (UInt64 first = 0; first < element.count; first += batch) {
                const char* batchStart = source.position();
                readRecords(source, element, plan.actions, first, std::min(element.count, first + batch), plan.faces,
                            vertexCount);
                release.range(batchStart, source.position());
            }
            p = source.position();
        }
        // Maps the position in the body to 10 to 90: halfway through gives 10 + 40 = 50. The
        // maximum avoids a division by zero for an empty body.
        progress.report(static_cast<UInt32>(10 + 80 * (p - body.data()) / std::max<size_t>(body.size(), 1)));
    }
}

// Accepts any arrangement of line ends, and also serves when the parallel read gave up. It then
// writes the vertex and edge arrays anew from record 0, so whatever that attempt left in them is
// replaced.
void readAsciiInSequence(std::string_view body, std::vector<Plan>& plans, UInt64 vertexCount)
{
    AsciiSource source(body.data(), body.data() + body.size(), false);
    for (Plan& plan : plans) {
        // An element without properties takes no room, however many it declares.
        if (plan.element->properties.empty())
            continue;
        // A corner takes a digit and a separator, so half the body's size is the most there can be
        // room for.
        if (plan.faces)
            plan.faces->corners.reserve(std::min<UInt64>(plan.element->count * 3, body.size() / 2));
        readRecords(source, *plan.element, plan.actions, 0, plan.element->count, plan.faces, vertexCount);
    }
}

// Nearly every ASCII file has one record a line, which lets threads start
// at line boundaries knowing which record is there. Returns false when the
// file is laid out otherwise.
bool readAsciiInParallel(std::string_view body, std::vector<Plan>& plans, UInt64 vertexCount)
{
    constexpr size_t minPiece = 1 << 20;
    size_t wanted = piecesFor(body.size(), minPiece);
    if (wanted < 2)
        return false;
    // An element without properties has records but no text, so counting lines could not tell
    // where the following elements begin.
    for (const Plan& plan : plans)
        if (plan.element->properties.empty() && plan.element->count > 0)
            return false;
    std::vector<size_t> starts = lineAlignedStarts(body, wanted);
    size_t pieces = starts.size() - 1;
    std::vector<UInt64> lines(pieces + 1, 0);
    // Each thread stores its count one place further on, so the sums below turn lines[k] into the
    // number of the line on which piece k starts. Counts of 4, 3 and 7 become 0, 4, 7 and 14.
    parallelFor(pieces, workerCount(), [&](size_t k) {
        lines[k + 1] = static_cast<UInt64>(std::count(body.begin() + starts[k], body.begin() + starts[k + 1], '\n'));
    });
    for (size_t k = 0; k < pieces; ++k)
        lines[k + 1] += lines[k];
    // The line each element begins on.
    std::vector<UInt64> firstLine(plans.size() + 1, 0);
    for (size_t e = 0; e < plans.size(); ++e)
        firstLine[e + 1] = firstLine[e] + plans[e].element->count;
    // The last record may end without a line feed, which allows one line more than were counted.
    // With fewer lines than records, some records must share a line.
    if (firstLine.back() > lines.back() + 1)
        return false;

    std::vector<std::vector<FaceSink>> pieceFaces(pieces, std::vector<FaceSink>(plans.size()));
    std::atomic<bool> laidOutOtherwise{false};
    try {
        parallelFor(pieces, workerCount(), [&](size_t k) {
            {
                AsciiSource source(body.data() + starts[k], body.data() + starts[k + 1], true);
                // The last piece runs to the end of the declared records, so that it includes a
                // final line without a line feed and ignores any text after them.
                UInt64 lineBegin = lines[k], lineEnd = k + 1 == pieces ? firstLine.back() : lines[k + 1];
                for (size_t e = 0; e < plans.size(); ++e) {
                    UInt64 from = std::max(lineBegin, firstLine[e]), to = std::min(lineEnd, firstLine[e + 1]);
                    if (from >= to)
                        continue;
                    // Each piece has its own sink for each element, so threads share none, and the
                    // plans' sink remains untouched if the attempt is abandoned.
                    FaceSink* faces = plans[e].faces ? &pieceFaces[k][e] : nullptr;
                    if (faces)
                        faces->corners.reserve((to - from) * 3);
                    readRecords(source, *plans[e].element, plans[e].actions, from - firstLine[e], to - firstLine[e],
                                faces, vertexCount);
                }
            }
        });
    } catch (const NotOneRecordPerLine&) {
        laidOutOtherwise = true;
    } catch (const FileFormatError&) {
        // Read again in sequence, which finds the same fault or the one that
        // comes first and words it the same way every time.
        laidOutOtherwise = true;
    }
    if (laidOutOtherwise)
        return false;
    // Done only after every piece succeeded. Going element by element, and through the pieces in
    // order within each, restores the order of the file.
    for (size_t e = 0; e < plans.size(); ++e)
        if (plans[e].faces) {
            std::vector<FaceSink*> ofElement;
            for (size_t k = 0; k < pieces; ++k)
                ofElement.push_back(&pieceFaces[k][e]);
            plans[e].faces->appendAll(ofElement);
        }
    return true;
}

// Empties the sink's corners either way, so it must not be read afterwards. A mesh of triangles is
// handed over without copying; otherwise the positions are needed to split the polygons.
std::vector<UInt32> triangulate(FaceSink& faces, const std::vector<glm::vec3>& positions)
{
    if (faces.onlyTriangles)
        return std::move(faces.corners);
    std::vector<UInt32> triangles;
    triangles.reserve(faces.corners.size());
    // Faces of one or two corners are no surface.
    PolygonTriangulator().faces(
        faces.sizes, faces.corners, positions, [&](size_t, UInt32 v) { triangles.push_back(v); }, [](size_t, UInt32) {});
    std::vector<UInt32>().swap(faces.corners);
    return triangles;
}

// A scanner's point cloud marks missing samples with NaN: those points are
// dropped. A mesh cannot lose vertices its faces refer to, so there it fails.
void handleNonFinitePositions(VertexArrays& arrays, bool referenced)
{
    std::vector<glm::vec3>& positions = arrays.positions;
    std::atomic<size_t> firstBad{positions.size()};
    forEachRange(positions.size(), 1 << 16, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            if (!isFinite(positions[i])) {
                size_t seen = firstBad.load();
                // Lowers the shared value to the smallest bad index. A failed exchange reloads
                // seen, and the loop ends once another thread has stored a smaller one. The error
                // therefore names the same vertex on every run.
                while (i < seen && !firstBad.compare_exchange_weak(seen, i)) {
                }
                // Later indices in this range are larger, so they cannot change the result.
                return;
            }
    });
    size_t bad = firstBad.load();
    if (bad == positions.size())
        return;
    if (referenced)
        throw FileFormatError("vertex " + std::to_string(bad) + " has a coordinate that is not a finite number");
    // Moves the good points forward in place. kept never exceeds i, so no point is overwritten
    // before it has been read. If point 1 of 0 to 3 is bad, points 2 and 3 move to 1 and 2.
    size_t kept = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
        if (!isFinite(positions[i]))
            continue;
        positions[kept] = positions[i];
        if (!arrays.normals.empty())
            arrays.normals[kept] = arrays.normals[i];
        if (!arrays.colors.empty())
            arrays.colors[kept] = arrays.colors[i];
        if (!arrays.texCoords.empty())
            arrays.texCoords[kept] = arrays.texCoords[i];
        ++kept;
    }
    positions.resize(kept);
    if (!arrays.normals.empty())
        arrays.normals.resize(kept);
    if (!arrays.colors.empty())
        arrays.colors.resize(kept);
    if (!arrays.texCoords.empty())
        arrays.texCoords.resize(kept);
}

// Exporters write texture names as they found them: backslashes, other
// letter case, absolute Windows paths. A name that finds no file stays as written.
std::string texturePath(const std::string& reference, const fs::path& folder)
{
    // Without a folder there is nowhere to search, so the reference is passed on as it was
    // written.
    if (folder.empty())
        return reference;
    fs::path found = resolveTexturePath(reference, folder);
    return found.empty() ? reference : found.string();
}

}  // namespace

namespace {

NodePtr readPlySource(ReadSource& source, ReadProgress& progress)
{
    std::string_view bytes = source.text();
    const bool mapped = source.mapped();
    const fs::path& textureFolder = source.folder();
    Header header = parseHeader(bytes);
    std::string_view body = bytes.substr(header.bodyOffset);
    progress.report(5);

    const Element* vertexElement = nullptr;
    // The first "vertex" element counts. Any later one of that name falls through to the last
    // branch below and is skipped.
    for (const Element& element : header.elements)
        if (element.name == "vertex" && !vertexElement)
            vertexElement = &element;
    if (!vertexElement)
        throw FileFormatError("the file has no vertex element");
    UInt64 vertexCount = vertexElement->count;
    // Checked before planning, as the arrays are allocated there, and readRecords() casts indices
    // to 32 bits on the strength of it.
    if (vertexCount >= std::numeric_limits<UInt32>::max())
        throw UnsupportedFeatureError(std::to_string(vertexCount) +
                                      " vertices, more than 32-bit indices can count, which this reader does not support");

    VertexArrays arrays;
    FaceSink faces;
    std::vector<UInt32> lines;
    bool hasEdges = false;
    std::vector<Plan> plans;
    for (const Element& element : header.elements) {
        Plan plan;
        plan.element = &element;
        if (&element == vertexElement) {
            // The first branch compares addresses, not names, so that a second vertex element
            // cannot resize the arrays to which the first one's actions point.
            plan.actions = planVertex(element, arrays);
        } else if (element.name == "face" || element.name == "tristrips") {
            // Scanned models of the 1990s store triangle strips; they join the faces.
            plan.actions = planFaces(element, element.name == "face" ? Action::Polygon : Action::Strip);
            plan.faces = &faces;
        } else if (element.name == "edge" && !hasEdges) {
            plan.actions = planEdges(element, lines);
            hasEdges = !lines.empty();
        } else {
            // Unknown elements get actions that skip everything. They are still planned, because
            // the reader has to pass over their data to reach what follows.
            plan.actions.resize(element.properties.size());
        }
        plans.push_back(std::move(plan));
    }

    if (header.encoding == Encoding::LittleEndian)
        readBinaryBody<false>(body, plans, vertexCount, progress, PageRelease(mapped));
    else if (header.encoding == Encoding::BigEndian)
        readBinaryBody<true>(body, plans, vertexCount, progress, PageRelease(mapped));
    else if (!readAsciiInParallel(body, plans, vertexCount))
        readAsciiInSequence(body, plans, vertexCount);
    // The body has been read by now, and what is used below was copied out of it: the arrays, the
    // faces and the texture's name.
    source.release();
    progress.report(90);

    // Has to be worked out before triangulate() empties the sink. Points are removed only when
    // this is false, so the indices of faces and lines remain valid.
    bool referenced = faces.faces > 0 || !lines.empty();
    handleNonFinitePositions(arrays, referenced);
    std::vector<UInt32> triangles = triangulate(faces, arrays.positions);

    FlatSceneBuilder scene;
    // Held here, so that it goes when no geometry takes it.
    MaterialRefPtr material;
    if (!header.textureFile.empty()) {
        material = MaterialRefPtr(Material::create());
        material->diffuseTexture.path = texturePath(header.textureFile, textureFolder);
    }
    scene.addMesh(arrays, std::move(triangles), std::move(lines), material.get());
    return scene.finish();
}

}  // namespace

// Wraps the bytes in a ReadSource, so that data in memory takes the same path as a file. The
// texture folder has to be passed in, since bytes alone have no location.
NodePtr readPlyFromMemory(std::span<const char> bytes, const fs::path& textureFolder, ReadProgress& progress)
{
    ReadSource source(bytes, textureFolder);
    return readPly(source, progress);
}

NodePtr readPly(ReadSource& source, ReadProgress& progress) { return readPlySource(source, progress); }

}  // namespace osg
