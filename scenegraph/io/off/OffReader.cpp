#include "scenegraph/io/off/OffFormat.h"

#include "scenegraph/io/Text.h"
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/DecimalFloat.h"
#include "scenegraph/io/Endian.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/core/UninitialisedResize.h"
#include "scenegraph/io/mesh/FlatSceneBuilder.h"
#include "scenegraph/io/mesh/PolygonTriangulation.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/Warnings.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

const glm::vec4 defaultColor = Material::defaultDiffuse();

struct Layout {
    bool texCoords = false, colors = false, normals = false, binary = false;
};

struct Header {
    Layout layout;
    UInt64 vertices = 0, faces = 0;
    size_t bodyOffset = 0;
};

// The faces of one stretch of the file, in file order: each one's corners,
// its corner count, and its colour once any face of the stretch has one.
struct FaceChunk {
    std::vector<UInt32> corners, sizes;
    std::vector<glm::vec4> colors;
};

// Why a record could not be read; turned into words with the record's name.
struct RecordError {
    enum Kind { EndOfData, NotANumber, NotFinite, BadCount, BadIndex, BadColor, NoTexCoords } kind;
    std::string text;
};

// A record that does not sit on a line of its own, met by the parallel
// reader: the file is read again in sequence.
struct NotOneRecordPerLine {};



// Reads the words of an ASCII body record by record. Comments run from '#'
// to the end of the line. With linePerRecord a record that goes on past its
// line's end throws NotOneRecordPerLine.
class TextCursor {
public:
    TextCursor(const char* begin, const char* end, bool linePerRecord)
        : _p(begin), _end(end), _linePerRecord(linePerRecord)
    {
    }

    const char* position() const { return _p; }
    size_t remaining() const { return static_cast<size_t>(_end - _p); }

    // Moves over lines that hold nothing; false at the end of the text.
    bool beginRecord()
    {
        for (;;) {
            skipBlanks();
            if (_p < _end && *_p == '\n') {
                ++_p;
                continue;
            }
            return _p < _end;
        }
    }

    bool lineHasMore()
    {
        skipBlanks();
        return _p < _end && *_p != '\n';
    }

    // The rest of the record's line carries nothing this reader uses.
    void endRecord()
    {
        while (_p < _end && *_p != '\n')
            ++_p;
        if (_p < _end)
            ++_p;
    }

    std::string_view word()
    {
        toWord();
        const char* start = _p;
        while (_p < _end && !endsWord(*_p))
            ++_p;
        return {start, static_cast<size_t>(_p - start)};
    }

    // Numbers are parsed where they stand and the word is measured only
    // when one is not whole: scanning each word before parsing it costs
    // as much as the parse.
    float number()
    {
        toWord();
        const char* start = _p;
        const char* begin = pastPlusSign(start, _end);
        float value = 0;
        if (const char* quick = quickDecimalFloat(begin, _end, value);
            quick && (quick == _end || endsWord(*quick)) && quick != begin) {
            _p = quick;
            return value;
        }
        auto [stop, error] = std::from_chars(begin, _end, value);
        // Too small is zero, as strtof has it; too large is not finite.
        if (error == std::errc::result_out_of_range)
            value = outOfRangeFloat(begin, stop);
        if ((error == std::errc() || error == std::errc::result_out_of_range) && (stop == _end || endsWord(*stop)) &&
            stop != begin && std::isfinite(value)) {
            _p = stop;
            return value;
        }
        std::string_view text = word();
        if (stop != text.data() + text.size() || (error != std::errc() && error != std::errc::result_out_of_range))
            throw RecordError{RecordError::NotANumber, std::string(text)};
        throw RecordError{RecordError::NotFinite, std::string(text)};
    }

    Int64 integer()
    {
        toWord();
        const char* start = _p;
        const char* begin = pastPlusSign(start, _end);
        Int64 value = 0;
        auto [stop, error] = std::from_chars(begin, _end, value);
        if (error == std::errc() && (stop == _end || endsWord(*stop))) {
            _p = stop;
            return value;
        }
        throw RecordError{RecordError::NotANumber, std::string(word())};
    }

private:
    static bool endsWord(char c) { return isBlank(c) || c == '\n' || c == '#'; }

    // Moves to the next word, over line ends unless a record must keep to its line.
    void toWord()
    {
        for (;;) {
            skipBlanks();
            if (_p >= _end)
                throw RecordError{RecordError::EndOfData, {}};
            if (*_p != '\n')
                return;
            if (_linePerRecord)
                throw NotOneRecordPerLine{};
            ++_p;
        }
    }

    void skipBlanks()
    {
        while (_p < _end) {
            if (isBlank(*_p)) {
                ++_p;
            } else if (*_p == '#') {
                while (_p < _end && *_p != '\n')
                    ++_p;
            } else {
                break;
            }
        }
    }

    const char* _p;
    const char* _end;
    bool _linePerRecord;
};

// Integers above 1 mean the 0 to 255 scale that many writers use.
glm::vec4 colorFrom(const float* values, int count)
{
    glm::vec4 color(0.0f, 0.0f, 0.0f, 1.0f);
    bool bytes = false;
    for (int k = 0; k < count; ++k)
        bytes = bytes || values[k] > 1.0f;
    for (int k = 0; k < count; ++k)
        color[k] = std::clamp(bytes ? values[k] / 255.0f : values[k], 0.0f, 1.0f);
    return color;
}

// What a parse met that the scene cannot show, reported once afterwards.
struct Dropped {
    std::atomic<bool> colorMapIndices{false};
};

class RecordReader {
public:
    RecordReader(const Header& header, VertexArrays& arrays, Dropped& dropped)
        : _layout(header.layout), _vertexCount(header.vertices), _arrays(arrays), _dropped(dropped)
    {
    }

    void vertex(TextCursor& cursor, size_t i)
    {
        glm::vec3& position = _arrays.positions[i];
        for (int k = 0; k < 3; ++k)
            position[k] = cursor.number();
        if (_layout.normals)
            for (int k = 0; k < 3; ++k)
                _arrays.normals[i][k] = cursor.number();
        if (_layout.colors || _layout.texCoords) {
            // How many colour components there are shows only in how many
            // values the line holds.
            float rest[8];
            int count = 0;
            while (count < 8 && cursor.lineHasMore())
                rest[count++] = cursor.number();
            int colors = count - (_layout.texCoords ? 2 : 0);
            if (_layout.colors) {
                if (colors == 3 || colors == 4) {
                    _arrays.colors[i] = colorFrom(rest, colors);
                } else if (colors == 1) {
                    _arrays.colors[i] = defaultColor;
                    _dropped.colorMapIndices = true;
                } else {
                    throw RecordError{RecordError::BadColor, std::to_string(std::max(colors, 0))};
                }
            }
            if (_layout.texCoords) {
                if (count < 2)
                    throw RecordError{RecordError::NoTexCoords, {}};
                _arrays.texCoords[i] = glm::vec2(rest[count - 2], rest[count - 1]);
            }
        }
        cursor.endRecord();
    }

    void face(TextCursor& cursor, FaceChunk& out)
    {
        Int64 size = cursor.integer();
        if (size < 0)
            throw RecordError{RecordError::BadCount, std::to_string(size)};
        // Every corner takes at least two characters.
        if (static_cast<UInt64>(size) > cursor.remaining() / 2 + 1)
            throw RecordError{RecordError::EndOfData, {}};
        for (Int64 k = 0; k < size; ++k) {
            Int64 index = cursor.integer();
            if (index < 0 || static_cast<UInt64>(index) >= _vertexCount)
                throw RecordError{RecordError::BadIndex, std::to_string(index)};
            out.corners.push_back(static_cast<UInt32>(index));
        }
        out.sizes.push_back(static_cast<UInt32>(size));
        float values[5];
        int count = 0;
        while (count < 5 && cursor.lineHasMore())
            values[count++] = cursor.number();
        if (count == 3 || count == 4) {
            if (out.colors.empty())
                out.colors.assign(out.sizes.size() - 1, defaultColor);
            out.colors.push_back(colorFrom(values, count));
        } else {
            if (count == 1)
                _dropped.colorMapIndices = true;
            else if (count != 0)
                throw RecordError{RecordError::BadColor, std::to_string(count)};
            if (!out.colors.empty())
                out.colors.push_back(defaultColor);
        }
        cursor.endRecord();
    }

    // Reads records [first, last): vertices, then faces.
    void records(TextCursor& cursor, UInt64 first, UInt64 last, FaceChunk& faces)
    {
        UInt64 record = first;
        try {
            for (; record < last; ++record) {
                if (!cursor.beginRecord())
                    throw RecordError{RecordError::EndOfData, {}};
                if (record < _vertexCount)
                    vertex(cursor, static_cast<size_t>(record));
                else
                    face(cursor, faces);
            }
        } catch (const RecordError& error) {
            throw FileFormatError(describe(error, record));
        }
    }

    std::string describe(const RecordError& error, UInt64 record) const
    {
        bool isVertex = record < _vertexCount;
        std::string name = isVertex ? "vertex " + std::to_string(record)
                                    : "face " + std::to_string(record - _vertexCount);
        switch (error.kind) {
        case RecordError::EndOfData:
            return "the file is cut short: it ends within " + name;
        case RecordError::NotANumber:
            return name + " holds " + quotedExcerpt(error.text) + " where a number belongs";
        case RecordError::NotFinite:
            return name + " holds " + quotedExcerpt(error.text) + ", which is not a finite number";
        case RecordError::BadCount:
            return name + " gives the corner count " + quotedExcerpt(error.text);
        case RecordError::BadIndex:
            return name + " refers to vertex " + error.text + ", but there are only " +
                   std::to_string(_vertexCount) + " vertices";
        case RecordError::BadColor:
            return name + " has " + error.text + " colour values; a colour has 3 or 4";
        case RecordError::NoTexCoords:
            return name + " lacks its texture coordinates";
        }
        return name;
    }

private:
    Layout _layout;
    UInt64 _vertexCount;
    VertexArrays& _arrays;
    Dropped& _dropped;
};

// Nearly every OFF file has one record a line: threads then start at line
// boundaries knowing which record is there. False when the file is laid
// out otherwise or has a fault, which the reading in sequence then words.
bool readInParallel(std::string_view body, const Header& header, RecordReader& reader,
                    std::vector<FaceChunk>& chunks)
{
    constexpr size_t minPiece = 1 << 20;
    size_t wanted = piecesFor(body.size(), minPiece);
    if (wanted < 2)
        return false;
    std::vector<size_t> starts = lineAlignedStarts(body, wanted);
    size_t pieces = starts.size() - 1;

    // Records begin on lines that hold more than blanks and a comment.
    std::vector<UInt64> recordAt(pieces + 1, 0);
    parallelFor(pieces, workerCount(), [&](size_t k) {
        const char* p = body.data() + starts[k];
        const char* end = body.data() + starts[k + 1];
        UInt64 count = 0;
        while (p < end) {
            while (p < end && isBlank(*p))
                ++p;
            if (p < end && *p != '\n' && *p != '#')
                ++count;
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            p = newline ? newline + 1 : end;
        }
        recordAt[k + 1] = count;
    });
    for (size_t k = 0; k < pieces; ++k)
        recordAt[k + 1] += recordAt[k];
    const UInt64 total = header.vertices + header.faces;
    if (recordAt.back() < total)
        return false;

    chunks.assign(pieces, {});
    try {
        parallelFor(pieces, workerCount(), [&](size_t k) {
            UInt64 first = std::min(recordAt[k], total), last = std::min(recordAt[k + 1], total);
            if (first >= last)
                return;
            // Filled here and moved to its place once done: the chunks lie
            // side by side, and one written at every face by each thread
            // would share cache lines with its neighbours'.
            FaceChunk chunk;
            if (last > header.vertices) {
                const UInt64 faces = last - std::max(first, header.vertices);
                chunk.corners.reserve(faces * 3);
                chunk.sizes.reserve(faces);
            }
            TextCursor cursor(body.data() + starts[k], body.data() + starts[k + 1], true);
            reader.records(cursor, first, last, chunk);
            chunks[k] = std::move(chunk);
        });
    } catch (const NotOneRecordPerLine&) {
        return false;
    } catch (const FileFormatError&) {
        return false;
    }
    return true;
}

void readInSequence(std::string_view body, const Header& header, RecordReader& reader,
                    std::vector<FaceChunk>& chunks)
{
    chunks.assign(1, {});
    chunks[0].corners.reserve(std::min<UInt64>(header.faces * 3, body.size() / 2));
    TextCursor cursor(body.data(), body.data() + body.size(), false);
    reader.records(cursor, 0, header.vertices + header.faces, chunks[0]);
}

void readBinaryBody(std::string_view body, const Header& header, VertexArrays& arrays,
                    std::vector<FaceChunk>& chunks)
{
    const Layout& layout = header.layout;
    const size_t floats = 3 + (layout.normals ? 3 : 0) + (layout.colors ? 4 : 0) + (layout.texCoords ? 2 : 0);
    const char* p = body.data();
    const char* end = body.data() + body.size();
    auto name = [&](UInt64 face) { return "face " + std::to_string(face); };
    for (size_t i = 0; i < header.vertices; ++i) {
        float values[12];
        for (size_t k = 0; k < floats; ++k, p += 4) {
            values[k] = loadBytes<float>(p, true);
            if (k < 3 && !std::isfinite(values[k]))
                throw FileFormatError("vertex " + std::to_string(i) + " has a coordinate that is not a finite number");
        }
        const float* v = values;
        arrays.positions[i] = glm::vec3(v[0], v[1], v[2]);
        v += 3;
        if (layout.normals) {
            arrays.normals[i] = glm::vec3(v[0], v[1], v[2]);
            v += 3;
        }
        if (layout.colors) {
            arrays.colors[i] = colorFrom(v, 4);
            v += 4;
        }
        if (layout.texCoords)
            arrays.texCoords[i] = glm::vec2(v[0], v[1]);
    }
    chunks.assign(1, {});
    FaceChunk& out = chunks[0];
    auto int32 = [&](UInt64 face) {
        if (end - p < 4)
            throw FileFormatError("the file is cut short: it ends within " + name(face));
        Int32 value = loadBytes<Int32>(p, true);
        p += 4;
        return value;
    };
    for (UInt64 f = 0; f < header.faces; ++f) {
        Int32 size = int32(f);
        if (size < 0)
            throw FileFormatError(name(f) + " gives the corner count \"" + std::to_string(size) + "\"");
        if (static_cast<UInt64>(size) > static_cast<UInt64>(end - p) / 4)
            throw FileFormatError("the file is cut short: it ends within " + name(f));
        for (Int32 k = 0; k < size; ++k) {
            Int32 index = int32(f);
            if (index < 0 || static_cast<UInt64>(index) >= header.vertices)
                throw FileFormatError(name(f) + " refers to vertex " + std::to_string(index) + ", but there are only " +
                                      std::to_string(header.vertices) + " vertices");
            out.corners.push_back(static_cast<UInt32>(index));
        }
        out.sizes.push_back(static_cast<UInt32>(size));
        Int32 colors = int32(f);
        if (colors < 0 || colors > 4)
            throw FileFormatError(name(f) + " has " + std::to_string(colors) + " colour values; a colour has 3 or 4");
        if (end - p < colors * 4)
            throw FileFormatError("the file is cut short: it ends within " + name(f));
        float values[4];
        for (Int32 k = 0; k < colors; ++k, p += 4)
            values[k] = loadBytes<float>(p, true);
        if (colors >= 3) {
            if (out.colors.empty())
                out.colors.assign(out.sizes.size() - 1, defaultColor);
            out.colors.push_back(colorFrom(values, colors));
        } else {
            if (colors == 1)
                addWarning("face colours given as colour map indices were left out");
            if (!out.colors.empty())
                out.colors.push_back(defaultColor);
        }
    }
}

UInt64 saturatingMultiply(UInt64 a, UInt64 b)
{
    if (a != 0 && b > std::numeric_limits<UInt64>::max() / a)
        return std::numeric_limits<UInt64>::max();
    return a * b;
}

Header parseHeader(std::string_view bytes)
{
    Header header;
    size_t start = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    TextCursor cursor(bytes.data() + start, bytes.data() + bytes.size(), false);
    auto notOff = [] {
        return FileFormatError("it is not an OFF file (it does not begin with \"OFF\" or with its counts)");
    };
    if (!cursor.beginRecord())
        throw notOff();
    std::string_view first = cursor.word();
    bool keyword = first.size() >= 3 && first.substr(first.size() - 3) == "OFF";
    if (keyword) {
        std::string_view prefix = first.substr(0, first.size() - 3);
        bool fourD = false, nD = false;
        // The prefixes come in this order: [ST][C][N][4][n].
        if (prefix.starts_with("ST")) {
            header.layout.texCoords = true;
            prefix.remove_prefix(2);
        }
        for (auto [letter, flag] : {std::pair{'C', &header.layout.colors}, std::pair{'N', &header.layout.normals},
                                    std::pair{'4', &fourD}, std::pair{'n', &nD}})
            if (!prefix.empty() && prefix.front() == letter) {
                *flag = true;
                prefix.remove_prefix(1);
            }
        if (!prefix.empty())
            throw notOff();
        if (fourD)
            throw UnsupportedFeatureError("four-dimensional vertices (4OFF), which this reader does not support");
        if (nD)
            throw UnsupportedFeatureError("vertices of a chosen dimension (nOFF), which this reader does not support");
        if (cursor.lineHasMore()) {
            std::string_view next = cursor.word();
            if (next == "BINARY") {
                header.layout.binary = true;
                cursor.endRecord();
                header.bodyOffset = static_cast<size_t>(cursor.position() - bytes.data());
                return header;
            }
            // The counts may follow the keyword on its line.
            cursor = TextCursor(next.data(), bytes.data() + bytes.size(), false);
        }
    } else {
        cursor = TextCursor(first.data(), bytes.data() + bytes.size(), false);
    }

    Int64 counts[2] = {0, 0};
    try {
        for (Int64& count : counts) {
            count = cursor.integer();
            if (count < 0)
                throw RecordError{RecordError::BadCount, std::to_string(count)};
        }
        // The edge count that follows is of no use to a reader.
        cursor.endRecord();
    } catch (const RecordError& error) {
        if (!keyword)
            throw notOff();
        if (error.kind == RecordError::EndOfData)
            throw FileFormatError("the file is cut short: it ends before the vertex and face counts");
        throw FileFormatError("the header holds " + quotedExcerpt(error.text) +
                              " where the vertex and face counts belong");
    }
    header.vertices = static_cast<UInt64>(counts[0]);
    header.faces = static_cast<UInt64>(counts[1]);
    header.bodyOffset = static_cast<size_t>(cursor.position() - bytes.data());
    return header;
}

// Counts are checked against what the rest of the file can hold before
// anything is allocated for them.
void checkCounts(const Header& header, UInt64 available)
{
    const Layout& layout = header.layout;
    UInt64 vertexBytes, faceBytes;
    if (layout.binary) {
        vertexBytes = 4 * (3 + (layout.normals ? 3 : 0) + (layout.colors ? 4 : 0) + (layout.texCoords ? 2 : 0));
        faceBytes = 8;
    } else {
        // A number and the space after it take two characters at least.
        vertexBytes = 2 * (3 + (layout.normals ? 3 : 0) + (layout.colors ? 1 : 0) + (layout.texCoords ? 2 : 0));
        faceBytes = 2;
    }
    UInt64 vertices = saturatingMultiply(header.vertices, vertexBytes);
    UInt64 faces = saturatingMultiply(header.faces, faceBytes);
    UInt64 needed = vertices > std::numeric_limits<UInt64>::max() - faces ? std::numeric_limits<UInt64>::max()
                                                                          : vertices + faces;
    // The last number of an ASCII file needs no space after it.
    if (needed > available + (layout.binary ? 0 : 1))
        throw FileFormatError("the file is cut short or its header is wrong: it declares " +
                              std::to_string(header.vertices) + " vertices and " + std::to_string(header.faces) +
                              " faces, more than the remaining " + std::to_string(available) + " bytes can hold");
    if (header.vertices >= std::numeric_limits<UInt32>::max())
        throw FileFormatError("the file declares " + std::to_string(header.vertices) +
                              " vertices, more than can be indexed");
}

// Geometry of the faces, indexing the file's vertices or, for faces with
// colours of their own, corners of their own.
struct Assembled {
    std::vector<UInt32> triangles, lines;
    std::vector<UInt8> used;  // with face colours, per file vertex: taken by a triangle or line
    VertexArrays unshared;    // with face colours: the corners of triangles and lines
};

// Without face colours the faces index the file's vertices: each chunk is
// triangulated on a thread of its own and the results joined in order.
Assembled assembleShared(std::vector<FaceChunk>& chunks, const VertexArrays& arrays)
{
    Assembled out;  // the scene builder finds the vertices no face uses
    std::vector<std::vector<UInt32>> triangles(chunks.size()), lines(chunks.size());
    // A polygon of n corners makes 3(n - 2) triangle corners; faces of fewer
    // than two corners make the sum an undercount, which placing makes good.
    UInt64 corners = 0, faces = 0;
    for (const FaceChunk& chunk : chunks) {
        corners += chunk.corners.size();
        faces += chunk.sizes.size();
    }
    // Placing writes every corner it keeps, so the room is not zeroed first.
    resizeLargeUninitialised(out.triangles, 3 * corners > 6 * faces ? 3 * corners - 6 * faces : 0);
    parallelFor(chunks.size(), workerCount(), [&](size_t c) {
        FaceChunk& chunk = chunks[c];
        // Filled here and moved to their places once done, as the chunks are read.
        std::vector<UInt32> tris, segments;
        tris.reserve(chunk.corners.size());
        PolygonTriangulator().faces(
            chunk.sizes, chunk.corners, arrays.positions, [&](size_t, UInt32 v) { tris.push_back(v); },
            [&](size_t, UInt32 v) { segments.push_back(v); });
        std::vector<UInt32>().swap(chunk.corners);
        triangles[c] = std::move(tris);
        lines[c] = std::move(segments);
    });
    placeInParallel(out.triangles, triangles);
    appendInParallel(out.lines, lines);
    return out;
}

// With face colours every corner is a vertex of its own.
Assembled assemble(std::vector<FaceChunk>& chunks, const VertexArrays& arrays, bool faceColors)
{
    if (!faceColors)
        return assembleShared(chunks, arrays);
    Assembled out;
    out.used.assign(arrays.positions.size(), 0);
    size_t corners = 0;
    for (const FaceChunk& chunk : chunks)
        corners += chunk.corners.size();
    out.triangles.reserve(corners);
    PolygonTriangulator triangulator;
    auto emit = [&](std::vector<UInt32>& indices, UInt32 vertex, const glm::vec4* color) {
        out.used[vertex] = 1;
        VertexArrays& u = out.unshared;
        indices.push_back(static_cast<UInt32>(u.positions.size()));
        u.positions.push_back(arrays.positions[vertex]);
        if (!arrays.normals.empty())
            u.normals.push_back(arrays.normals[vertex]);
        if (!arrays.texCoords.empty())
            u.texCoords.push_back(arrays.texCoords[vertex]);
        u.colors.push_back(color ? *color : defaultColor);
    };
    for (FaceChunk& chunk : chunks) {
        auto colorOf = [&](size_t f) { return chunk.colors.empty() ? nullptr : &chunk.colors[f]; };
        triangulator.faces(
            chunk.sizes, chunk.corners, arrays.positions, [&](size_t f, UInt32 v) { emit(out.triangles, v, colorOf(f)); },
            [&](size_t f, UInt32 v) { emit(out.lines, v, colorOf(f)); });
        std::vector<UInt32>().swap(chunk.corners);
    }
    return out;
}

NodePtr buildScene(VertexArrays& arrays, Assembled& assembled, bool faceColors)
{
    if (!faceColors) {
        FlatSceneBuilder scene;
        scene.addMesh(arrays, std::move(assembled.triangles), std::move(assembled.lines));
        return scene.finish();
    }
    // Face colours give the faces vertices of their own; the file's vertices
    // none of them uses are kept as points.
    FlatSceneBuilder scene;
    VertexArrays loose = unusedVertices(arrays, [&](size_t v) { return assembled.used[v] != 0; });
    bool hasLines = !assembled.lines.empty();
    if (!assembled.triangles.empty())
        scene.add(PrimitiveType::Triangles, assembled.unshared, std::move(assembled.triangles), !hasLines);
    if (hasLines)
        scene.add(PrimitiveType::Lines, assembled.unshared, std::move(assembled.lines), true);
    if (!loose.positions.empty())
        scene.add(PrimitiveType::Points, loose, {}, true);
    return scene.finish();
}

NodePtr readOffBytes(std::string_view bytes, ReadProgress& progress)
{
    Header header = parseHeader(bytes);
    std::string_view body = bytes.substr(header.bodyOffset);
    if (header.layout.binary) {
        if (body.size() < 12)
            throw FileFormatError("the file is cut short: it ends before the vertex and face counts");
        Int32 vertices = loadBytes<Int32>(body.data(), true), faces = loadBytes<Int32>(body.data() + 4, true);
        if (vertices < 0 || faces < 0)
            throw FileFormatError("the header declares a negative count");
        header.vertices = static_cast<UInt64>(vertices);
        header.faces = static_cast<UInt64>(faces);
        body.remove_prefix(12);
    }
    checkCounts(header, body.size());
    progress.report(5);

    VertexArrays arrays;
    resizeLarge(arrays.positions, header.vertices);
    if (header.layout.normals)
        resizeLarge(arrays.normals, header.vertices);
    if (header.layout.colors)
        resizeLarge(arrays.colors, header.vertices);
    if (header.layout.texCoords)
        resizeLarge(arrays.texCoords, header.vertices);

    Dropped dropped;
    std::vector<FaceChunk> chunks;
    if (header.layout.binary) {
        readBinaryBody(body, header, arrays, chunks);
    } else {
        RecordReader reader(header, arrays, dropped);
        if (!readInParallel(body, header, reader, chunks))
            readInSequence(body, header, reader, chunks);
    }
    if (dropped.colorMapIndices)
        addWarning("colours given as colour map indices were left out");
    progress.report(90);

    bool faceColors = std::any_of(chunks.begin(), chunks.end(), [](const FaceChunk& c) { return !c.colors.empty(); });
    if (faceColors && header.layout.colors) {
        addWarning("the faces' own colours were left out, since the vertices have colours");
        faceColors = false;
    }
    Assembled assembled = assemble(chunks, arrays, faceColors);
    return buildScene(arrays, assembled, faceColors);
}

}  // namespace

NodePtr readOffFromMemory(std::span<const char> bytes, ReadProgress& progress)
{
    ReadSource source(bytes, {});
    return readOff(source, progress);
}

NodePtr readOff(ReadSource& source, ReadProgress& progress) { return readOffBytes(source.text(), progress); }

}  // namespace osg
