#include "scenegraph/io/stl/StlFormat.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/DecimalFloat.h"
#include "scenegraph/io/Endian.h"
#include <algorithm>
#include "scenegraph/io/Text.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/PageRelease.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/mesh/FlatSceneBuilder.h"
#include "scenegraph/io/mesh/PrimitiveAssembly.h"
#include "scenegraph/io/mesh/Welder.h"

#include <algorithm>
#include <bit>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace osg {

namespace {

constexpr size_t headerSize = 80;
constexpr size_t facetSize = 50;
constexpr UInt32 defaultColor = 0xFFCCCCCC;  // the renderer's default diffuse, as RGBA8


// Whether text begins with word (lower-case letters) in any letter case.
// Setting bit 5 lowers exactly the ASCII capitals and turns no other byte
// into a lower-case letter; it runs for every token of a large file.
bool beginsWithLetters(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if ((text[i] | 0x20) != word[i])
            return false;
    return true;
}

bool sameWord(std::string_view text, std::string_view word)
{
    return text.size() == word.size() && beginsWithLetters(text, word);
}

bool startsWithWord(std::string_view text, std::string_view word)
{
    return beginsWithLetters(text, word) && (text.size() == word.size() || isSpace(text[word.size()]));
}

std::string_view skipSpace(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    return text.substr(i);
}

// Binary headers are free text and often begin with "solid" as well; ASCII
// files are text throughout and name a facet (or end the solid) early on.
bool looksLikeAscii(std::string_view bytes)
{
    std::string_view text = skipSpace(bytes);
    if (!startsWithWord(text, "solid"))
        return false;
    std::string_view head = bytes.substr(0, 1024);
    for (char c : head) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && !isSpace(c))
            return false;
    }
    std::string lower = lowerCase(head);
    return lower.find("facet") != std::string::npos || lower.find("endsolid") != std::string::npos ||
           bytes.size() == head.size();
}

size_t lineOf(std::string_view bytes, size_t offset)
{
    return 1 + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + std::min(offset, bytes.size()), '\n'));
}

struct Solid {
    std::string name;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec4> colors;
    std::vector<UInt32> indices;
};

glm::vec4 unpackColor(UInt32 rgba)
{
    return glm::vec4(rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24) / 255.0f;
}

UInt32 packColor(UInt32 r, UInt32 g, UInt32 b, UInt32 a) { return r | g << 8 | b << 16 | a << 24; }

UInt32 fiveBitsToByte(UInt32 value) { return (value & 31) * 255 / 31; }

NodePtr buildScene(std::vector<Solid>& solids)
{
    FlatSceneBuilder scene;
    for (Solid& solid : solids) {
        if (solid.indices.empty())
            continue;
        VertexArrays arrays;
        arrays.positions = std::move(solid.positions);
        arrays.colors = std::move(solid.colors);
        scene.add(PrimitiveType::Triangles, arrays, std::move(solid.indices), true, solid.name);
    }
    return scene.finish();
}

// Materialise Magics writes "COLOR=" and a default RGBA into the header and
// marks facets with their own colour by a clear top bit; VisCAM and SolidView
// mark coloured facets by a set top bit and store the channels the other way round.
struct ColorScheme {
    enum Kind { None, Magics, VisCam } kind = None;
    UInt32 fallback = defaultColor;

    UInt32 facetColor(UInt16 attribute) const
    {
        bool own = (attribute & 0x8000) != 0;
        if (kind == Magics) {
            if (own)
                return fallback;
            return packColor(fiveBitsToByte(attribute), fiveBitsToByte(attribute >> 5),
                             fiveBitsToByte(attribute >> 10), 255);
        }
        if (!own)
            return defaultColor;
        return packColor(fiveBitsToByte(attribute >> 10), fiveBitsToByte(attribute >> 5),
                         fiveBitsToByte(attribute), 255);
    }
};

// Materialise Magics says so in the header; VisCAM and SolidView files are
// told by their first facet whose top attribute bit is set, which the weld
// looks for as it goes (a second weld then keeps their colours apart).
ColorScheme headerColorScheme(const char* data)
{
    ColorScheme scheme;
    std::string_view header(data, headerSize);
    if (size_t at = header.find("COLOR="); at != std::string_view::npos && at + 10 <= headerSize) {
        scheme.kind = ColorScheme::Magics;
        auto byte = [&](size_t i) { return static_cast<UInt32>(static_cast<unsigned char>(header[at + 6 + i])); };
        scheme.fallback = packColor(byte(0), byte(1), byte(2), byte(3));
    }
    return scheme;
}

NodePtr readBinary(std::string_view bytes, size_t facets, ReadProgress& progress, PageRelease release)
{
    const char* data = bytes.data();
    ColorScheme colors = headerColorScheme(data);

    std::vector<Solid> solids(1);
    Solid& solid = solids[0];
    std::string_view header = bytes.substr(0, headerSize);
    header = header.substr(0, header.find('\0'));
    if (startsWithWord(skipSpace(header), "solid"))
        solid.name = std::string(skipSpace(skipSpace(header).substr(5)));
    while (!solid.name.empty() && isSpace(solid.name.back()))
        solid.name.pop_back();

    auto attributeOf = [&](size_t facet) { return loadLittle<UInt16>(data + headerSize + 4 + facet * facetSize + 48); };
    // The attribute's colour is the weld's tag, so facets of different colours keep their own corners.
    auto weld = [&](bool colored) {
        PageRelease behind = release;
        return weldPositions(facets * 3, colored, [&](size_t i, glm::vec3& p, UInt32& tag) {
            const char* record = data + headerSize + 4 + (i / 3) * facetSize;
            const char* v = record + 12 + (i % 3) * 12;
            p = glm::vec3(loadLittle<float>(v), loadLittle<float>(v + 4), loadLittle<float>(v + 8));
            UInt16 attribute = loadLittle<UInt16>(record + 48);
            if (colored)
                tag = colors.facetColor(attribute);
            // Uncoloured so far: a facet of its own colour makes the file a coloured one.
            return colored || !(attribute & 0x8000);
        }, [&](size_t end) { behind.before(data, data + headerSize + 4 + end / 3 * facetSize); });
    };
    WeldedPositions welded = weld(colors.kind != ColorScheme::None);
    if (welded.firstRefused != std::numeric_limits<size_t>::max() && colors.kind == ColorScheme::None &&
        attributeOf(welded.firstRefused / 3) & 0x8000) {
        colors.kind = ColorScheme::VisCam;
        welded = weld(true);
    }
    const bool colored = colors.kind != ColorScheme::None;
    if (welded.firstRefused != std::numeric_limits<size_t>::max())
        throw FileFormatError("facet " + std::to_string(welded.firstRefused / 3 + 1) +
                              " has a vertex coordinate that is not a finite number");
    progress.report(90);
    solid.positions = std::move(welded.positions);
    solid.indices = std::move(welded.indices);
    if (colored) {
        solid.colors.resize(solid.positions.size());
        for (size_t i = 0; i < welded.tags.size(); ++i)
            solid.colors[i] = unpackColor(welded.tags[i]);
    }
    return buildScene(solids);
}

// The end of the word at pos: the first space byte from there on, or end.
// Eight bytes at a time, the first byte below 0x21 found by a borrow that
// no byte before it can take; such a byte is nearly always a space, and
// the word goes on past the rare control byte that is none.
size_t wordEnd(const char* data, size_t pos, size_t end)
{
    while (end - pos >= 8) {
        UInt64 v = loadLittle<UInt64>(data + pos);
        UInt64 low = (v - 0x2121212121212121ull) & ~v & 0x8080808080808080ull;
        if (low == 0) {
            pos += 8;
            continue;
        }
        pos += static_cast<size_t>(std::countr_zero(low)) / 8;
        if (isSpace(data[pos]))
            return pos;
        ++pos;
    }
    while (pos < end && !isSpace(data[pos]))
        ++pos;
    return pos;
}

// A keyword (lower-case letters, at most eight) as one compare of the
// eight bytes where it may stand.
struct Keyword {
    UInt64 letters = 0, mask = 0;
    size_t size = 0;

    constexpr explicit Keyword(std::string_view word) : size(word.size())
    {
        for (size_t i = 0; i < word.size(); ++i) {
            letters |= UInt64(static_cast<unsigned char>(word[i])) << (8 * i);
            mask |= UInt64(0xFF) << (8 * i);
        }
    }
    // Whether the word of length bytes at p is this one in any letter case;
    // eight bytes at p must be readable. Setting bit 5 lowers exactly the
    // capitals, as beginsWithLetters does.
    bool is(const char* p, size_t length) const
    {
        return length == size && ((loadLittle<UInt64>(p) | (0x2020202020202020ull & mask)) & mask) == letters;
    }
};

// Which of the 64 bytes at p are spaces (as isSpace has them), the first
// the lowest bit.
UInt64 spaceBits(const char* p)
{
#ifdef __SSE2__
    UInt64 bits = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
        // '\t' to '\r' are the five bytes from 9 on.
        const __m128i fromTab = _mm_sub_epi8(x, _mm_set1_epi8('\t'));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(fromTab, _mm_set1_epi8(4)), fromTab);
        bits |= UInt64(static_cast<UInt32>(_mm_movemask_epi8(_mm_or_si128(blank, control)))) << (16 * k);
    }
    return bits;
#else
    UInt64 bits = 0;
    for (unsigned i = 0; i < 64; ++i)
        bits |= UInt64(isSpace(p[i])) << i;
    return bits;
#endif
}
constexpr Keyword facetWord{"facet"}, outerWord{"outer"}, loopWord{"loop"}, vertexWord{"vertex"},
    endloopWord{"endloop"}, endfacetWord{"endfacet"};

// The facets of one piece of an ASCII file, triangulated but not yet welded.
struct AsciiPiece {
    struct Start {
        size_t corner;  // the first corner of the solid within this piece
        std::string name;
    };
    std::vector<Start> solids;
    std::vector<glm::vec3> corners;
    std::optional<size_t> errorOffset;
    std::string error;
    size_t stoppedAt = 0;  // the first word after the piece's last statement
};

class AsciiParser {
public:
    // Statements that begin before stop are read, to their end wherever it
    // lies: a piece whose start a hostile file misplaced inside a facet is
    // then told by where the piece before stopped.
    AsciiParser(std::string_view bytes, size_t begin, size_t stop, AsciiPiece& out, PageRelease release)
        : _bytes(bytes), _begin(begin), _pos(begin), _stop(stop), _end(bytes.size()), _out(out), _release(release)
    {
        // Text holds at most one corner in some 25 bytes; reserving leaves
        // the pages untouched until used and spares the copies of growth.
        _out.corners.reserve((stop - begin) / 20);
    }

    void run()
    {
        readStatements();
        // What the piece read goes back now, not once every piece is done:
        // the tails of dozens of pieces are a good part of the file.
        _release.before(_bytes.data() + _begin, _bytes.data() + _pos);
    }

private:
    void readStatements()
    {
        std::vector<glm::vec3> polygon;
        // Small steps: each thread holds up to one step of text it has read.
        constexpr size_t releaseStep = size_t(1) << 20;
        size_t releasedTo = _begin;
        while (true) {
            // The corners are all that is kept of the text: what lies behind goes back.
            if (_pos - releasedTo >= releaseStep) {
                _release.before(_bytes.data() + _begin, _bytes.data() + _pos);
                releasedTo = _pos;
            }
            while (_pos < _end && isSpace(_bytes[_pos]))
                ++_pos;
            _out.stoppedAt = _pos;
            if (_pos >= _stop)
                return;
            std::string_view word;
            // Facets are nearly all of a file: their words are matched where
            // they stand, and any other word is read whole to be judged.
            if (quickFacet())
                continue;
            if (take("facet")) {
                if (!readFacet(polygon))
                    return;
            } else if (sameWord(word = next(), "solid")) {
                _out.solids.push_back({_out.corners.size(), restOfLine()});
            } else if (sameWord(word, "endsolid")) {
                restOfLine();
            } else {
                fail(_tokenStart, "unexpected \"" + printableExcerpt(word, 40) + "\" on line %L");
                return;
            }
        }
    }

    bool fail(size_t offset, std::string message)
    {
        _out.errorOffset = offset;
        _out.error = std::move(message);
        return false;
    }

    // The facet whose word "facet" was just taken; false when it failed.
    bool readFacet(std::vector<glm::vec3>& polygon)
    {
        const size_t facetStart = _tokenStart;
        // The facet normal is recomputed from the corners, which is what viewers trust.
        // It is "normal" and three numbers; a few words more are let
        // by, but not a file's worth.
        for (int words = 0; !take("outer"); ++words)
            if (words == 12 || next().empty())
                return fail(facetStart, "the facet on line %L has no \"outer loop\"");
        if (!take("loop"))
            return fail(facetStart, "the facet on line %L has no \"outer loop\"");
        polygon.clear();
        while (take("vertex")) {
            glm::vec3 p;
            for (int k = 0; k < 3; ++k) {
                if (quickNumber(p[k]))
                    continue;
                std::string_view number = next();
                if (number.empty())
                    return fail(facetStart, "the file ends inside the facet that begins on line %L");
                if (!parseFloat(number, p[k]))
                    return fail(_tokenStart, "a vertex on line %L has the coordinate \"" +
                                                 printableExcerpt(number, 40) + "\", which is not a number");
                if (!std::isfinite(p[k]))
                    return fail(_tokenStart, "a vertex on line %L has a coordinate that is not a finite number");
            }
            polygon.push_back(p);
        }
        if (!take("endloop")) {
            std::string_view word = next();
            return fail(word.empty() ? _end : _tokenStart,
                        word.empty() ? "the file ends inside the facet that begins on line %L"
                                     : "unexpected \"" + printableExcerpt(word, 40) + "\" on line %L inside a facet");
        }
        if (polygon.size() < 3)
            return fail(facetStart, "the facet on line %L has fewer than three vertices");
        if (!take("endfacet"))
            return fail(facetStart, "the facet that begins on line %L lacks \"endfacet\"");
        // Loops of more than three corners are rare and convex in practice: a fan.
        appendFan<glm::vec3>(polygon, _out.corners);
        return true;
    }

    // A facet of the one form nearly every file writes, read where it
    // stands in one go: "facet", the normal's words, "outer loop", three
    // vertices of three numbers that the quick reader takes, "endloop" and
    // "endfacet". Anything else (and the end of the text) leaves the cursor
    // where it was and the corners as they were, for readFacet to read and
    // judge; where this answers, readFacet would have read the same.
    // Words are found in a window of 64 bytes by the bits of its spaces, so
    // that where a number begins does not wait for the number before it to
    // be read: the three numbers of a vertex are read side by side.
    bool quickFacet()
    {
        const char* const data = _bytes.data();
        const char* const end = data + _end;
        // A window, a keyword compared past its last word's start, and the
        // blocks a number is read in past its start: within this reach of
        // a window's start, every read stays in the text.
        constexpr size_t reach = 64 + 48;
        if (_end - _pos < reach)
            return false;
        const char* const limit = end - reach;
        const char* base = data + _pos;
        UInt64 spaces = spaceBits(base);
        // The next word from at: [at, stop) within the window, which moves on
        // when the word is not wholly in it. False when the window would
        // pass the limit, or for a word as long as a window.
        auto word = [&](unsigned& at, unsigned& stop) __attribute__((always_inline)) {
            UInt64 words = ~spaces & (at < 64 ? ~UInt64(0) << at : 0);
            while (words == 0) {
                base += 64;
                if (base >= limit)
                    return false;
                spaces = spaceBits(base);
                words = ~spaces;
            }
            at = static_cast<unsigned>(std::countr_zero(words));
            UInt64 after = spaces & (~UInt64(0) << at);
            if (after == 0) {
                base += at;
                if (base >= limit)
                    return false;
                spaces = spaceBits(base);
                at = 0;
                if ((after = spaces) == 0)
                    return false;
            }
            stop = static_cast<unsigned>(std::countr_zero(after));
            return true;
        };
        auto keyword = [&](const Keyword& k, unsigned& at) __attribute__((always_inline)) {
            unsigned stop;
            if (!word(at, stop) || !k.is(base + at, stop - at))
                return false;
            at = stop;
            return true;
        };
        unsigned at = 0;
        if (!keyword(facetWord, at))
            return false;
        // As readFacet lets them by: up to twelve words before "outer".
        for (int words = 0;; ++words) {
            unsigned stop;
            if (!word(at, stop))
                return false;
            if (outerWord.is(base + at, stop - at))
                break;
            if (words == 12)
                return false;
            at = stop;
        }
        at += outerWord.size;
        if (!keyword(loopWord, at))
            return false;
        glm::vec3 corners[3];
        for (glm::vec3& corner : corners) {
            if (!keyword(vertexWord, at))
                return false;
            for (int k = 0; k < 3; ++k) {
                unsigned stop;
                if (!word(at, stop))
                    return false;
                const char* number = pastPlusSign(base + at, end);
                if (quickDecimalFloat(number, end, corner[k]) != base + stop)
                    return false;
                at = stop;
            }
        }
        if (!keyword(endloopWord, at) || !keyword(endfacetWord, at))
            return false;
        _out.corners.insert(_out.corners.end(), std::begin(corners), std::end(corners));
        _pos = static_cast<size_t>(base + at - data);
        return true;
    }

    // Takes the next word when it is word (lower-case letters) in any letter
    // case, as next() and sameWord() would; otherwise the cursor stays
    // before it. The word is compared where it stands, without measuring it.
    bool take(std::string_view word)
    {
        const char* data = _bytes.data();
        size_t pos = _pos;
        while (pos < _end && isSpace(data[pos]))
            ++pos;
        const size_t n = word.size();
        if (_end - pos < n || !beginsWithLetters(std::string_view(data + pos, n), word) ||
            (pos + n < _end && !isSpace(data[pos + n])))
            return false;
        _tokenStart = pos;
        _pos = pos + n;
        return true;
    }


    std::string_view next()
    {
        // In locals: the members would be stored at every byte, as a byte
        // written anywhere might be one of them.
        const char* data = _bytes.data();
        size_t pos = _pos;
        const size_t end = _end;
        while (pos < end && isSpace(data[pos]))
            ++pos;
        const size_t start = pos;
        pos = wordEnd(data, pos, end);
        _tokenStart = start;
        _pos = pos;
        return std::string_view(data + start, pos - start);
    }

    // A finite number read where it stands, without measuring its word
    // first (which costs as much as the parse); false leaves the cursor
    // where it was, for the word to be read and judged.
    bool quickNumber(float& value)
    {
        size_t start = _pos;
        while (start < _end && isSpace(_bytes[start]))
            ++start;
        const char* end = _bytes.data() + _end;
        const char* begin = _bytes.data() + start;
        begin = pastPlusSign(begin, end);
        const char* stop = quickDecimalFloat(begin, end, value);
        if (!stop) {
            auto [fromCharsStop, error] = std::from_chars(begin, end, value);
            if (error != std::errc())
                return false;
            stop = fromCharsStop;
        }
        if (stop == begin || (stop != end && !isSpace(*stop)) || !std::isfinite(value))
            return false;
        _pos = static_cast<size_t>(stop - _bytes.data());
        return true;
    }

    std::string restOfLine()
    {
        size_t start = _pos;
        while (_pos < _end && _bytes[_pos] != '\n')
            ++_pos;
        std::string_view line = skipSpace(_bytes.substr(start, _pos - start));
        while (!line.empty() && isSpace(line.back()))
            line.remove_suffix(1);
        return std::string(line);
    }

    static bool parseFloat(std::string_view text, float& value)
    {
        text = pastPlusSign(text);
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) {
            // Too small is zero, as strtof has it; too large is told as not finite.
            value = outOfRangeFloat(text.data(), end);
            return end == text.data() + text.size();
        }
        return error == std::errc() && end == text.data() + text.size() && !text.empty();
    }

    std::string_view _bytes;
    size_t _begin, _pos, _stop, _end, _tokenStart = 0;
    AsciiPiece& _out;
    PageRelease _release;
};

// Where a piece may begin: at a line whose first word opens a facet or a solid,
// so that no facet is split between two threads.
size_t nextBoundary(std::string_view bytes, size_t from)
{
    while (from < bytes.size()) {
        size_t newline = bytes.find('\n', from);
        if (newline == std::string_view::npos)
            return bytes.size();
        size_t i = newline + 1;
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r'))
            ++i;
        std::string_view rest = bytes.substr(i, 9);
        if (startsWithWord(rest, "facet") || startsWithWord(rest, "solid") || startsWithWord(rest, "endsolid"))
            return newline + 1;
        from = newline + 1;
    }
    return bytes.size();
}

NodePtr readAscii(std::string_view bytes, ReadProgress& progress, PageRelease release)
{
    constexpr size_t minPiece = 1 << 20;
    size_t wanted = piecesFor(bytes.size(), minPiece);
    std::vector<size_t> starts{0};
    for (size_t k = 1; k < wanted; ++k) {
        size_t boundary = nextBoundary(bytes, std::max(starts.back(), bytes.size() / wanted * k));
        if (boundary > starts.back() && boundary < bytes.size())
            starts.push_back(boundary);
    }
    starts.push_back(bytes.size());

    std::vector<AsciiPiece> pieces(starts.size() - 1);
    parallelFor(pieces.size(), workerCount(),
                [&](size_t k) { AsciiParser(bytes, starts[k], starts[k + 1], pieces[k], release).run(); });
    progress.report(50);
    // Each piece read as if the pieces before had led to it, unless one of
    // them ran on into it (a facet holding a line that looks like a piece's
    // start): the file is then read again in one piece, as it reads alone.
    for (size_t k = 0; k < pieces.size(); ++k) {
        const AsciiPiece& piece = pieces[k];
        if (piece.errorOffset) {
            std::string message = piece.error;
            if (size_t at = message.find("%L"); at != std::string::npos)
                message.replace(at, 2, std::to_string(lineOf(bytes, *piece.errorOffset)));
            throw FileFormatError(message);
        }
        if (k + 1 < pieces.size() && piece.stoppedAt != bytes.size() - skipSpace(bytes.substr(starts[k + 1])).size()) {
            pieces.assign(1, AsciiPiece{});
            AsciiParser(bytes, 0, bytes.size(), pieces[0], PageRelease(false)).run();
            k = std::numeric_limits<size_t>::max();  // the one piece is looked at from the start
        }
    }
    release.range(bytes.data(), bytes.data() + bytes.size());

    // Each solid's corners, as runs of the pieces' corners in file order.
    struct Run {
        size_t piece, from, to;  // corners of the piece
        size_t first;            // the run's first corner within the solid
    };
    struct SolidRuns {
        std::string name;
        std::vector<Run> runs;
        size_t corners = 0;
    };
    std::vector<SolidRuns> layout;
    std::vector<size_t> lastSolidOfPiece(pieces.size(), 0);
    auto extend = [&](size_t piece, size_t from, size_t to) {
        if (from == to)
            return;
        if (layout.empty())
            layout.push_back({});
        SolidRuns& solid = layout.back();
        solid.runs.push_back({piece, from, to, solid.corners});
        solid.corners += to - from;
        lastSolidOfPiece[piece] = layout.size() - 1;
    };
    for (size_t k = 0; k < pieces.size(); ++k) {
        AsciiPiece& piece = pieces[k];
        size_t from = 0;
        for (AsciiPiece::Start& start : piece.solids) {
            extend(k, from, start.corner);
            from = start.corner;
            layout.push_back({std::move(start.name), {}, 0});
        }
        extend(k, from, piece.corners.size());
    }

    std::vector<Solid> solids;
    for (size_t s = 0; s < layout.size(); ++s) {
        const SolidRuns& solid = layout[s];
        Solid& built = solids.emplace_back();
        built.name = solid.name;
        if (solid.corners == 0)
            continue;
        // Pieces this solid is the last to use go as soon as the weld has passed them.
        size_t freedRuns = 0;
        auto freeBefore = [&](size_t end) {
            for (; freedRuns < solid.runs.size(); ++freedRuns) {
                const Run& run = solid.runs[freedRuns];
                if (run.first + (run.to - run.from) > end)
                    break;
                if (lastSolidOfPiece[run.piece] == s)
                    std::vector<glm::vec3>().swap(pieces[run.piece].corners);
            }
        };
        WeldedPositions welded = weldPositions(solid.corners, false, [&](size_t i, glm::vec3& p, UInt32&) {
            // A thread asks for corners in runs of thousands: the run of its
            // last corner is tried before the search.
            thread_local size_t last = 0;
            const Run* run = last < solid.runs.size() ? &solid.runs[last] : nullptr;
            if (!run || i < run->first || i - run->first >= run->to - run->from) {
                last = static_cast<size_t>(std::upper_bound(solid.runs.begin(), solid.runs.end(), i,
                                                            [](size_t corner, const Run& r) { return corner < r.first; }) -
                                           solid.runs.begin()) - 1;
                run = &solid.runs[last];
            }
            p = pieces[run->piece].corners[run->from + (i - run->first)];
        }, freeBefore);
        freeBefore(solid.corners);
        built.positions = std::move(welded.positions);
        built.indices = std::move(welded.indices);
    }
    return buildScene(solids);
}

// Binary STL is floats from byte 84 on, which always hold control bytes
// somewhere; text throughout that is not ASCII STL is some other file.
bool isOtherText(std::string_view bytes)
{
    std::string_view head = bytes.substr(0, 1024);
    return std::none_of(head.begin(), head.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && !isSpace(c);
    });
}

NodePtr readStlBytes(std::span<const char> span, ReadProgress& progress, PageRelease release)
{
    std::string_view bytes(span.data(), span.size());
    auto notStl = [] { return ForeignFormatError("it does not look like an STL file"); };
    if (bytes.size() >= headerSize + 4) {
        UInt64 facets = loadLittle<UInt32>(bytes.data() + headerSize);
        UInt64 needed = headerSize + 4 + facets * facetSize;
        if (needed == bytes.size())
            return readBinary(bytes, facets, progress, release);
        if (!looksLikeAscii(bytes)) {
            if (isOtherText(bytes))
                throw notStl();
            // A header count that disagrees with a body of whole facets is
            // the header's mistake (or a cut at a facet's end): the facets
            // the file holds are read, and the difference is told.
            UInt64 body = bytes.size() - headerSize - 4;
            if (body % facetSize == 0) {
                UInt64 held = body / facetSize;
                addWarning("the header declares " + std::to_string(facets) + " facets, but the file holds " +
                           (held < facets ? "only " : "") + std::to_string(held) + ", which were read");
                return readBinary(bytes, held, progress, release);
            }
            if (needed > bytes.size())
                throw FileFormatError("the header declares " + std::to_string(facets) + " facets, which need " +
                                      std::to_string(needed) + " bytes, but the file has only " +
                                      std::to_string(bytes.size()) + ": it is cut short, or not STL");
            // Some exporters pad the file: what follows the declared facets is ignored.
            return readBinary(bytes, facets, progress, release);
        }
        return readAscii(bytes, progress, release);
    }
    if (looksLikeAscii(bytes))
        return readAscii(bytes, progress, release);
    if (isOtherText(bytes))
        throw notStl();
    throw FileFormatError("it is neither ASCII STL (which begins with \"solid\") nor binary STL (" +
                          std::to_string(bytes.size()) + " bytes are too few for its 84-byte header)");
}

}  // namespace

NodePtr readStlFromMemory(std::span<const char> bytes, ReadProgress& progress)
{
    ReadSource source(bytes, {});
    return readStl(source, progress);
}

NodePtr readStl(ReadSource& source, ReadProgress& progress)
{
    std::span<const char> bytes = source.bytes();
    return readStlBytes(bytes, progress, PageRelease(source.mapped()));
}

}  // namespace osg
