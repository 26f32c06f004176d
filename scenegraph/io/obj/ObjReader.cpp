/*
 * Turns OBJ text into a scene graph, in passes over line-aligned chunks. A counting pass gives
 * each chunk its first line number and its first slots in the shared attribute arrays; with these
 * the second pass can parse chunks in parallel and resolve relative indices. Polygons are
 * triangulated once all positions are stored, after which the text may be released, since names
 * were copied into the chunks. Materials are then loaded, corners are sorted into buckets by group
 * and material, and each bucket's primitives are welded into indexed geometries under one root
 * node.
 */
#include "scenegraph/io/obj/ObjReader.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/TexturePath.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/obj/MtlReader.h"
#include "scenegraph/io/obj/ObjText.h"
#include "scenegraph/io/mesh/Welder.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/mesh/PolygonTriangulation.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

using namespace objtext;

// Indices are 32-bit; the largest value marks an attribute a corner lacks.
constexpr UInt32 Absent = 0xFFFFFFFFu;
// A list of this many elements has 0xFFFFFFFE as its last index, so no real index equals Absent.
// It is 64 bits wide to be compared with 64-bit counts.
constexpr UInt64 maxElements = Absent;

// The corners of one kind of primitive, as 0-based indices into the file's
// v, vt and vn lists. Texture and normal indices are stored only once a
// corner has one, so files of bare positions pay for positions only.
struct CornerList {
    // t and n are either empty or exactly as long as v; texCoord and normal rely on this when they
    // index them.
    std::vector<UInt32> v, t, n;

    size_t size() const { return v.size(); }
    UInt32 texCoord(size_t i) const { return t.empty() ? Absent : t[i]; }
    UInt32 normal(size_t i) const { return n.empty() ? Absent : n[i]; }

    void push(UInt32 cv, UInt32 ct, UInt32 cn)
    {
        // v has to grow first: pushAttribute takes v.size() - 1 as the number of corners before
        // this one.
        v.push_back(cv);
        pushAttribute(t, ct);
        pushAttribute(n, cn);
    }

private:
    void pushAttribute(std::vector<UInt32>& attribute, UInt32 value)
    {
        if (!attribute.empty()) {
            attribute.push_back(value);
        } else if (value != Absent) {
            attribute.reserve(v.capacity());
            // The corners so far had no such index and are filled in now. If the third corner is
            // the first with a texture index, v holds 3 entries, t gets two Absent and then the
            // value.
            attribute.resize(v.size() - 1, Absent);
            attribute.push_back(value);
        }
    }
};

// How many primitives a chunk had produced when a statement changed the
// group or material.
struct Counts {
    size_t tri = 0;  // corners of triangles
    size_t poly = 0;  // polygons of four or more corners
    size_t seg = 0;  // corners of line segments
    size_t pt = 0;  // points
};

// Names live in their chunk's own store, so the text can be let go once
// it is parsed.
struct Name {
    // Offsets rather than pointers, because the store may move in memory as it grows.
    size_t offset = 0, size = 0;
};

// What a chunk produced before the counts in at belongs to the group and material in force until
// then; assignBuckets cuts the corner lists at these places.
struct Event {
    enum class Kind : UInt8 { Group, Material } kind;
    Name name;
    Counts at;
};

// One line-aligned piece of the text, parsed on its own thread. Negative
// indices and line numbers depend on what came before, which the first pass
// counts for every chunk.
struct Chunk {
    // Both point into the text and must not be followed once the text has been released.
    const char* begin = nullptr;
    const char* end = nullptr;

    // First pass.
    UInt64 lineBreaks = 0;
    UInt64 vCount = 0, tCount = 0, nCount = 0;
    UInt64 faces = 0;
    const char* nul = nullptr;

    // Known before the second pass.
    UInt64 firstLine = 1;
    // Sums over the chunks before this one: if the first two chunks hold 4 and 6 vertices, the
    // third has vBase 10 and its first vertex goes to slot 10.
    UInt64 vBase = 0, tBase = 0, nBase = 0;

    // Second pass.
    CornerList tri, poly, seg, pts;
    // Polygons of 4 and 5 corners give {0, 4, 9}. The closing entry is added at the end of
    // ChunkParser::run; a chunk without polygons keeps the list empty.
    std::vector<size_t> polyStart;  // first corner of each polygon, then the end
    std::vector<Event> events;
    std::vector<Name> mtllibs;
    std::string names;
    bool failed = false;
    UInt64 errorLine = 0;
    std::string error;
    // Whether the text is OBJ at all: statements of the format, comments,
    // and the first line that is neither.
    UInt64 statements = 0;
    bool comments = false;
    UInt64 firstForeignLine = 0;
    // Faces of two corners, read as lines; the first one's line is told.
    UInt64 twoCornerFaces = 0;
    UInt64 firstTwoCornerFace = 0;
    // Free-form curves and surfaces, which are not read.
    UInt64 firstFreeForm = 0;

    // Third pass: the polygons' triangles. A polygon of n corners always
    // gives n - 2, so polygon p's start at 3 * (polyStart[p] - 2 * p).
    CornerList polyTri;

    // The view points into this chunk's names. Group and material tables keep such views as keys,
    // so names must not change after parsing.
    std::string_view name(const Name& name) const
    {
        return std::string_view(names).substr(name.offset, name.size);
    }

    Counts endCounts() const
    {
        // Called after parsing, when polyStart holds one entry more than there are polygons,
        // unless it is empty.
        return {tri.size(), polyStart.empty() ? 0 : polyStart.size() - 1, seg.size(), pts.size()};
    }
};

// With polyStart {0, 4, 9}, polygon 1 starts at 3 * (4 - 2) = 6, right after the two triangles of
// polygon 0. The number of polygons is a valid argument too and gives the end: 3 * (9 - 4) = 15.
// polyStart must not be empty.
size_t polyTriangleCorner(const Chunk& chunk, size_t polygon)
{
    return 3 * (chunk.polyStart[polygon] - 2 * polygon);
}

enum class Statement : UInt8 { Vertex, TexCoord, Normal, Other };

// Both passes classify lines with this one function, so their vertex
// counts cannot disagree.
Statement vertexStatement(const char* p, const char* end)
{
    while (p < end && isBlank(*p))
        ++p;
    // A line that is just "v" has no second character and ends up as Other, so it is not counted
    // in either pass. ChunkParser::statement then rejects it by its keyword.
    if (end - p < 2 || p[0] != 'v')
        return Statement::Other;
    // A backslash that joins the next line separates words like a blank does, so a statement may
    // continue right after its keyword.
    auto separates = [&](const char* s) { return isBlank(*s) || isContinuation(s, end); };
    if (separates(p + 1))
        return Statement::Vertex;
    if (end - p >= 3 && separates(p + 2)) {
        if (p[1] == 't')
            return Statement::TexCoord;
        if (p[1] == 'n')
            return Statement::Normal;
    }
    return Statement::Other;
}

void countChunk(Chunk& chunk)
{
    // Only the place is noted here. The line number it belongs to needs the counts of the earlier
    // chunks, so prepareAttributes reports it.
    chunk.nul =
        static_cast<const char*>(std::memchr(chunk.begin, 0, static_cast<size_t>(chunk.end - chunk.begin)));
    const char* p = chunk.begin;
    // logicalLineEnd adds the breaks it joins over to this count; the break that ends a statement
    // is added below.
    UInt64 breaks = 0;
    while (p < chunk.end) {
        const char* lineEnd = logicalLineEnd(p, chunk.end, breaks);
        switch (vertexStatement(p, lineEnd)) {
        case Statement::Vertex: ++chunk.vCount; break;
        case Statement::TexCoord: ++chunk.tCount; break;
        case Statement::Normal: ++chunk.nCount; break;
        case Statement::Other: {
            // Counted to reserve room for triangles, so that growing arrays
            // do not hold twice the memory at the end.
            const char* q = p;
            while (q < lineEnd && isBlank(*q))
                ++q;
            // Adds 1 or 0. The sum serves as a reservation and nothing else, so it may differ from
            // the number of triangles.
            chunk.faces += lineEnd - q >= 2 && q[0] == 'f' && isBlank(q[1]);
            break;
        }
        }
        // A last line without a break adds nothing, which keeps the first line number of the next
        // chunk right.
        if (lineEnd < chunk.end)
            ++breaks;
        p = lineEnd < chunk.end ? lineEnd + 1 : chunk.end;
    }
    chunk.lineBreaks = breaks;
}

// The file's v, vt and vn lists, filled in place by every chunk.
struct Attributes {
    // The totals are set and the first three arrays sized before the parallel parse. Each chunk
    // then writes only the slots from its own base on, so the threads need no lock.
    UInt64 vTotal = 0, tTotal = 0, nTotal = 0;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec2> texCoords;
    std::vector<glm::vec3> normals;
    // Only files that colour their vertices pay for colours.
    std::vector<glm::vec4> colors;
    std::once_flag colorsOnce;
    std::atomic<bool> hasColors{false};

    glm::vec4* colorSlot(UInt64 index)
    {
        // The first coloured vertex, on whichever thread, makes the whole array in white while
        // other callers wait. Vertices without a colour of their own therefore stay white. After
        // that the threads write different slots.
        std::call_once(colorsOnce, [&] {
            resizeLarge(colors, vTotal);
            std::fill(colors.begin(), colors.end(), glm::vec4(1.0f));
            hasColors.store(true, std::memory_order_release);
        });
        return &colors[index];
    }
};

// Leaves the parse of a chunk at its first defect; parseChunks catches it and stores it in the
// chunk, so that the defect that comes first in the file can be chosen later.
struct ChunkFailure {
    UInt64 line;
    std::string message;
};

// Parses one chunk: attributes go straight into the shared arrays, corners, names and events into
// the chunk. It needs the bases from prepareAttributes, and is used for one run only, since its
// counters start at zero.
class ChunkParser {
public:
    ChunkParser(Chunk& chunk, Attributes& attributes) : _chunk(chunk), _attributes(attributes) {}

    void run()
    {
        const char* p = _chunk.begin;
        _line = _chunk.firstLine;
        // Room for the case that every face is a triangle. Larger polygons go to another list and
        // leave part of it unused.
        _chunk.tri.v.reserve(3 * _chunk.faces);
        while (p < _chunk.end) {
            UInt64 joined = 0;
            const char* lineEnd = logicalLineEnd(p, _chunk.end, joined);
            statement(p, lineEnd);
            // A statement spread over three lines by backslashes has joined at 2 and moves the
            // number on by 3. While it is parsed, _line is its first line, which is what messages
            // name.
            _line += joined + 1;
            p = lineEnd < _chunk.end ? lineEnd + 1 : _chunk.end;
        }
        // Closes the last polygon, so that polygon p reaches from polyStart[p] to polyStart[p + 1]
        // for every p.
        if (!_chunk.polyStart.empty())
            _chunk.polyStart.push_back(_chunk.poly.size());
    }

private:
    // Being noreturn, it lets resolve end in a call to it without returning a value.
    [[noreturn]] void fail(const std::string& what) { throw ChunkFailure{_line, what}; }

    std::string on(const char* statement) const
    {
        return std::string("the ") + statement + " on line " + std::to_string(_line);
    }

    void statement(const char* p, const char* end)
    {
        // The kind comes from the classification that countChunk used, not from the keyword, so
        // exactly the counted lines take a slot in the arrays. Reading the keyword moves the
        // cursor on to the arguments.
        Statement kind = vertexStatement(p, end);
        Cursor cursor(p, end);
        std::string_view keyword = cursor.token();
        switch (kind) {
        case Statement::Vertex: ++_chunk.statements; vertex(cursor); return;
        case Statement::TexCoord: ++_chunk.statements; texCoord(cursor); return;
        case Statement::Normal: ++_chunk.statements; normal(cursor); return;
        case Statement::Other: break;
        }
        if (keyword.empty())
            return;
        if (keyword[0] == '#') {
            _chunk.comments = true;
            return;
        }
        // An unknown word is no error by itself. Its line is noted, and checkLooksLikeObj looks at
        // it only if no chunk holds a statement of the format.
        if (isObjKeyword(keyword)) {
            ++_chunk.statements;
        } else if (_chunk.firstForeignLine == 0) {
            _chunk.firstForeignLine = _line;
        }
        if (keyword == "f" || keyword == "fo") {
            face(cursor);
        } else if (keyword == "l") {
            polyline(cursor);
        } else if (keyword == "p") {
            points(cursor);
        } else if (keyword == "g" || keyword == "o") {
            // Both keywords set the same current name, so the later of the two replaces the
            // earlier.
            event(Event::Kind::Group, keep(cursor.rest()));
        } else if (keyword == "usemtl") {
            event(Event::Kind::Material, keep(cursor.rest()));
        } else if (keyword == "mtllib") {
            _chunk.mtllibs.push_back(keep(cursor.rest()));
        } else if (keyword == "v" || keyword == "vt" || keyword == "vn") {
            // Reached when nothing follows the keyword; with a separator after it, vertexStatement
            // would have taken the line.
            fail(on(keyword == "v"    ? "vertex"
                    : keyword == "vt" ? "texture coordinate"
                                      : "normal") +
                 " has no coordinates");
        } else if ((keyword == "curv" || keyword == "curv2" || keyword == "surf") && _chunk.firstFreeForm == 0) {
            _chunk.firstFreeForm = _line;
        }
        // Smoothing groups, free-form geometry and the rest are not drawn.
    }

    // The comparison is exact, case included. v, vt and vn are missing from the list because
    // statement counts them before it asks.
    static bool isObjKeyword(std::string_view keyword)
    {
        static constexpr std::string_view keywords[] = {
            "f",        "fo",       "l",      "p",         "g",         "o",         "s",    "mg",
            "usemtl",   "mtllib",   "usemap", "maplib",    "vp",        "cstype",    "deg",  "bmat",
            "step",     "curv",     "curv2",  "surf",      "parm",      "trim",      "hole", "scrv",
            "sp",       "end",      "con",    "bevel",     "c_interp",  "d_interp",  "lod",  "shadow_obj",
            "trace_obj", "ctech",   "stech",  "call",      "csh"};
        return std::find(std::begin(keywords), std::end(keywords), keyword) != std::end(keywords);
    }

    // Reads up to max numbers, of which at least min; words after them are ignored.
    int numbers(Cursor& cursor, float* values, int min, int max, const char* what)
    {
        int count = 0;
        while (count < max) {
            if (cursor.atEnd())
                break;
            const char* start = cursor.position();
            const char* end = nullptr;
            NumberStatus status = parseFloatAt(start, cursor, values[count], end);
            // The cursor moves on even when the word was no number, so a word that ends the list
            // is consumed as well.
            cursor.moveTo(end);
            if (status == NumberStatus::Ok) {
                ++count;
                continue;
            }
            std::string_view token(start, static_cast<size_t>(end - start));
            // Fails at any position, also beyond min. A word that is not a number fails only while
            // count is below min: "v 1 2 x" is an error, while "v 1 2 3 x" gives three values.
            if (status == NumberStatus::NotFinite)
                fail(on(what) + " has a coordinate that is not a finite number: " + quoted(token));
            if (count < min)
                fail(on(what) + " has a coordinate that is not a number: " + quoted(token));
            break;
        }
        return count;
    }

    void vertex(Cursor& cursor)
    {
        float values[6];
        int count = numbers(cursor, values, 3, 6, "vertex");
        // numbers throws on a bad word among the first three, so this catches lines that end too
        // early.
        if (count < 3)
            fail(on("vertex") + " has fewer than three coordinates");
        // _vSeen counts within the chunk and vBase counts what came before it, so the sum is the
        // vertex's 0-based place in the file.
        UInt64 index = _chunk.vBase + _vSeen++;
        // Guards the write below: should the two passes ever count differently, the parse stops
        // instead of writing past the array.
        if (index >= _attributes.vTotal)
            throw std::logic_error("OBJ vertex count changed between passes");
        _attributes.positions[index] = glm::vec3(values[0], values[1], values[2]);
        // Four or five numbers are accepted, but the extra ones are dropped; a colour needs all
        // three of its parts.
        if (count == 6)
            *_attributes.colorSlot(index) = glm::vec4(values[3], values[4], values[5], 1.0f);
    }

    void texCoord(Cursor& cursor)
    {
        // The zeros stand in for a missing second coordinate: "vt 0.5" is stored as (0.5, 0).
        float values[2] = {0.0f, 0.0f};
        if (numbers(cursor, values, 1, 2, "texture coordinate") < 1)
            fail(on("texture coordinate") + " has no coordinates");
        UInt64 index = _chunk.tBase + _tSeen++;
        if (index >= _attributes.tTotal)
            throw std::logic_error("OBJ texture coordinate count changed between passes");
        _attributes.texCoords[index] = glm::vec2(values[0], values[1]);
    }

    void normal(Cursor& cursor)
    {
        float values[3];
        if (numbers(cursor, values, 3, 3, "normal") < 3)
            fail(on("normal") + " has fewer than three coordinates");
        UInt64 index = _chunk.nBase + _nSeen++;
        if (index >= _attributes.nTotal)
            throw std::logic_error("OBJ normal count changed between passes");
        _attributes.normals[index] = glm::vec3(values[0], values[1], values[2]);
    }

    // written is the index as the file spells it, for messages.
    UInt32 resolve(Int64 index, std::string_view written, UInt64 seen, UInt64 total, const char* what,
                   const char* statement)
    {
        // Drops a leading plus sign and keeps at most 40 characters, so an overlong index does not
        // fill the message.
        auto asWritten = [&] {
            return std::string(written.substr(!written.empty() && written[0] == '+', 40));
        };
        if (index > 0) {
            // Compared with the total of the whole file, not with what was seen so far: a face may
            // refer to vertices defined further down.
            if (static_cast<UInt64>(index) > total) {
                if (total == 0)
                    fail(on(statement) + " refers to " + what + " " + asWritten() +
                         ", but the file has none");
                fail(on(statement) + " refers to " + what + " " + asWritten() + " of " +
                     std::to_string(total));
            }
            // The cast loses nothing, since index is at most total and prepareAttributes refuses
            // totals above maxElements.
            return static_cast<UInt32>(index - 1);
        }
        if (index < 0) {
            // Negative indices count back from the statement. With 10 vertices seen, -1 gives 9
            // and -10 gives 0, while -11 is refused.
            UInt64 back = static_cast<UInt64>(-index);
            if (back > seen)
                fail(on(statement) + " refers to " + what + " " + asWritten() + ", but only " +
                     std::to_string(seen) + " come before it");
            return static_cast<UInt32>(seen - back);
        }
        fail(on(statement) + " refers to " + what + " " + asWritten() + "; indices start at 1");
    }

    // Reads "v", "v/vt", "v//vn" or "v/vt/vn" corners into the scratch lists.
    void corners(Cursor& cursor, const char* statement)
    {
        // The lists keep their memory from one statement to the next, so most statements allocate
        // nothing.
        _v.clear();
        _t.clear();
        _n.clear();
        for (;;) {
            if (cursor.atEnd())
                break;
            const char* p = cursor.position();
            const char* end = cursor.end();
            const char* start = p;
            Int64 v = 0, t = 0, n = 0;
            const char *vText = p, *tText = p, *nText = p, *tEnd = p, *nEnd = p;
            bool hasT = false, hasN = false;
            bool ok = parseInteger(p, end, v);
            const char* vEnd = p;
            // An empty part means the corner has no such index: ctmconv and
            // others write "12//" and "12/".
            auto partEnds = [&](const char* q) { return q >= end || isBlank(*q) || *q == '\n' || isContinuation(q, end); };
            // p walks through the parts: "12/5/7" sets all three, "12//7" leaves hasT false,
            // "12/5" ends after the texture index. ok turns false as soon as a part that is
            // present fails to parse.
            if (ok && p < end && *p == '/') {
                ++p;
                if (p < end && *p != '/' && !partEnds(p)) {
                    tText = p;
                    ok = hasT = parseInteger(p, end, t);
                    tEnd = p;
                }
                if (ok && p < end && *p == '/') {
                    nText = ++p;
                    if (!partEnds(p)) {
                        ok = hasN = parseInteger(p, end, n);
                        nEnd = p;
                    }
                }
            }
            // A corner has to end at a blank, a line break or a continuation, so "1/2x" and
            // "1/2/3/4" are refused rather than cut short.
            if (!ok || (p < end && !isBlank(*p) && *p != '\n' && !isContinuation(p, end)))
                fail(on(statement) + " has a corner that is not an index: " +
                     quoted({start, static_cast<size_t>(cursor.tokenEnd(start) - start)}));
            cursor.moveTo(p);
            auto text = [](const char* b, const char* e) {
                return std::string_view(b, static_cast<size_t>(e - b));
            };
            // All three lists grow by one entry per corner, Absent where a part is missing, so one
            // position in them means the same corner. The seen counts include earlier chunks
            // through the bases, which lets negative indices reach back across chunk borders.
            _v.push_back(resolve(v, text(vText, vEnd), _chunk.vBase + _vSeen, _attributes.vTotal, "vertex",
                                 statement));
            _t.push_back(hasT ? resolve(t, text(tText, tEnd), _chunk.tBase + _tSeen, _attributes.tTotal,
                                        "texture coordinate", statement)
                              : Absent);
            _n.push_back(hasN ? resolve(n, text(nText, nEnd), _chunk.nBase + _nSeen, _attributes.nTotal,
                                        "normal", statement)
                              : Absent);
        }
    }

    // A statement without any corner draws nothing and is skipped, as other
    // readers do; one of a single corner is a damaged file. Real exporters
    // write two-corner faces for edges, so those become lines.
    void face(Cursor& cursor)
    {
        corners(cursor, "face");
        size_t n = _v.size();
        if (n == 0)
            return;
        if (n == 1)
            fail(on("face") + " has fewer than three corners");
        if (n == 2) {
            if (_chunk.twoCornerFaces++ == 0)
                _chunk.firstTwoCornerFace = _line;
            _chunk.seg.push(_v[0], _t[0], _n[0]);
            _chunk.seg.push(_v[1], _t[1], _n[1]);
            return;
        }
        // Triangles go where they can be used as they are; polygons of four or more corners wait
        // in poly for triangulateChunk.
        CornerList& target = n == 3 ? _chunk.tri : _chunk.poly;
        // Has to come before the corners are pushed, since it records where they start.
        if (n > 3)
            _chunk.polyStart.push_back(_chunk.poly.size());
        for (size_t i = 0; i < n; ++i)
            target.push(_v[i], _t[i], _n[i]);
    }

    void polyline(Cursor& cursor)
    {
        corners(cursor, "polyline");
        if (_v.size() == 1)
            fail(on("polyline") + " has fewer than two points");
        // Points a, b, c, d become the segments ab, bc, cd. The condition is written as i + 1 <
        // size because size() - 1 would wrap for a statement without points.
        for (size_t i = 0; i + 1 < _v.size(); ++i) {
            _chunk.seg.push(_v[i], _t[i], _n[i]);
            _chunk.seg.push(_v[i + 1], _t[i + 1], _n[i + 1]);
        }
    }

    void points(Cursor& cursor)
    {
        corners(cursor, "point list");
        for (size_t i = 0; i < _v.size(); ++i)
            _chunk.pts.push(_v[i], _t[i], _n[i]);
    }

    // Before the end of the chunk polyStart has no closing entry yet.
    Name keep(std::string_view text)
    {
        // The offset is the size of the store before the append, so these two lines cannot change
        // places.
        Name name{_chunk.names.size(), text.size()};
        _chunk.names.append(text);
        return name;
    }

    void event(Event::Kind kind, Name name)
    {
        _chunk.events.push_back(
            {kind, name, {_chunk.tri.size(), _chunk.polyStart.size(), _chunk.seg.size(), _chunk.pts.size()}});
    }

    Chunk& _chunk;
    Attributes& _attributes;
    UInt64 _line = 1;
    // What this chunk has defined up to the current statement; added to the bases, it gives the
    // counts for the whole file.
    UInt64 _vSeen = 0, _tSeen = 0, _nSeen = 0;
    std::vector<UInt32> _v, _t, _n;
};

// Replaces a chunk's polygons by triangles in polyTri. The positions may come from any chunk, so
// it must not start before all chunks are parsed. It writes to its own chunk only, which lets
// chunks run in parallel.
void triangulateChunk(Chunk& chunk, const Attributes& attributes)
{
    if (chunk.polyStart.empty())
        return;
    PolygonTriangulator triangulator;
    std::vector<glm::vec3> outline;
    std::vector<UInt32> triangles;
    size_t polygons = chunk.polyStart.size() - 1;
    size_t total = polyTriangleCorner(chunk, polygons);
    chunk.polyTri.v.reserve(total);
    for (size_t p = 0; p < polygons; ++p) {
        size_t first = chunk.polyStart[p], last = chunk.polyStart[p + 1];
        outline.clear();
        for (size_t c = first; c < last; ++c)
            outline.push_back(attributes.positions[chunk.poly.v[c]]);
        triangles.clear();
        triangulator.triangulate(outline, triangles);
        // polyTriangleCorner computes the places in polyTri from this count. A polygon with more
        // or fewer triangles would shift the corners of all polygons after it into the wrong group
        // or material.
        if (triangles.size() != 3 * (last - first - 2))
            throw std::logic_error("OBJ polygon triangulated into the wrong number of triangles");
        // k numbers a corner within the outline; adding first gives its place in poly, which
        // brings the texture and normal indices along.
        for (UInt32 k : triangles)
            chunk.polyTri.push(chunk.poly.v[first + k], chunk.poly.texCoord(first + k),
                               chunk.poly.normal(first + k));
    }
}

// Where the corners of one group and material lie within one chunk.
struct Span {
    // A half-open stretch, from included and to excluded, in each of the chunk's lists at once.
    size_t chunk;
    Counts from, to;
};

// All corners that share a group and a material, wherever in the file they stand. Up to three
// geometries come from it, one for each kind of primitive.
struct Bucket {
    size_t group;
    size_t material;  // noMaterial when none was named
    std::vector<Span> spans;
};

constexpr size_t noMaterial = ~size_t(0);

// A run of one geometry's corners in one chunk's list; offset numbers the
// run's first corner within the geometry.
struct CornerRange {
    // Points into a chunk kept by ObjParse, so the chunks must stay in place while ranges are in
    // use.
    const CornerList* list;
    size_t from, to;
    size_t offset;
};

// The vertices of one geometry as (v, vt, vn) index triples, and its corners.
struct Welded {
    // v, t and n have equal length, one entry per vertex; indices has one entry per corner and
    // refers to them.
    std::vector<UInt32> v, t, n;
    std::vector<UInt32> indices;

    UInt32 newVertex(UInt32 cv, UInt32 ct, UInt32 cn)
    {
        // Keeps vertex numbers below Absent, which the welders' tables use to mark an empty entry.
        if (v.size() >= maxElements - 1)
            throw UnsupportedFeatureError("a mesh of more vertices than 32-bit indices can count, which this reader does not support");
        v.push_back(cv);
        t.push_back(ct);
        n.push_back(cn);
        return static_cast<UInt32>(v.size() - 1);
    }
};

// Gives each distinct triple of a small geometry one vertex, in the order
// of first use. The first lookup is by position index in a flat table; a
// short chain per position holds its other triples.
class ChainWelder {
public:
    // Makes no table yet: the first weld allocates one entry per position, and later calls use it
    // again.
    explicit ChainWelder(UInt64 positionCount) : _positionCount(positionCount) {}

    Welded weld(const std::vector<CornerRange>& ranges, size_t corners)
    {
        if (_head.empty())
            _head.assign(_positionCount, Absent);
        Welded out;
        out.indices.reserve(corners);
        for (const CornerRange& range : ranges)
            for (size_t i = range.from; i < range.to; ++i)
                out.indices.push_back(
                    add(out, range.list->v[i], range.list->texCoord(i), range.list->normal(i)));
        // Clears just the entries this geometry used, so that many small geometries in a large
        // file do not each pay for the whole table. The next weld relies on finding every entry
        // Absent.
        for (UInt32 position : out.v)
            _head[position] = Absent;
        _next.clear();
        _overflow.clear();
        _overflowVertex.clear();
        return out;
    }

private:
    // Bounds the walk along one position's triples. Without it, a position with thousands of
    // normals would be searched from end to end for each corner.
    static constexpr int chainLimit = 8;

    UInt32 add(Welded& out, UInt32 cv, UInt32 ct, UInt32 cn)
    {
        UInt32 k = _head[cv];
        int steps = 0;
        for (; k != Absent; k = _next[k], ++steps)
            if (out.t[k] == ct && out.n[k] == cn)
                return k;
        // A full chain gets no more links; further triples of this position are looked up by key
        // instead. Triples already in the chain are still found by the walk above.
        if (steps >= chainLimit) {
            UInt32 local = _overflow.add({cv, ct, cn});
            // The local numbers run on without gaps, so one equal to the list's size is a triple
            // seen for the first time.
            if (local == _overflowVertex.size()) {
                _overflowVertex.push_back(out.newVertex(cv, ct, cn));
                // _next is indexed by vertex number and needs an entry for this vertex too,
                // although it belongs to no chain.
                _next.push_back(Absent);
            }
            return _overflowVertex[local];
        }
        UInt32 vertex = out.newVertex(cv, ct, cn);
        // The new vertex becomes the head of its position's chain and links to the former head, or
        // to Absent if it is the first.
        _next.push_back(_head[cv]);
        _head[cv] = vertex;
        return vertex;
    }

    UInt64 _positionCount;
    std::vector<UInt32> _head, _next;
    KeyWelder<IndexTriple> _overflow;  // triples of positions with long chains
    std::vector<UInt32> _overflowVertex;
};

// Welds a large geometry on every core. Each position's first corner (in
// file order) decides its main triple; those vertices are numbered in
// position order, so a mesh whose corners agree with the file's lists
// gets exactly those lists. Corners that pair a position with another
// texture or normal index are rare and welded afterwards on one thread.
class ParallelWelder {
public:
    ParallelWelder(UInt64 positionCount, unsigned threads) : _positionCount(positionCount), _threads(threads)
    {
    }

    Welded weld(const std::vector<CornerRange>& ranges, size_t corners)
    {
        // Corner numbers are kept in _first, where Absent means unused, so they have to stay below
        // it.
        if (corners >= maxElements)
            throw UnsupportedFeatureError("a mesh of more corners than 32-bit indices can count, which this reader does not support");
        prepareTables();
        // Visits all corners, with the ranges spread over the threads. The corner number passed on
        // is the place within the geometry, so it does not depend on which thread handles the
        // range.
        auto each = [&](auto&& visit) {
            parallelFor(ranges.size(), _threads, [&](size_t r) {
                const CornerRange& range = ranges[r];
                for (size_t i = range.from; i < range.to; ++i)
                    visit(r, range, i, static_cast<UInt32>(range.offset + (i - range.from)));
            });
        };
        // Packs both indices into one value to compare them at once: texture 2 and normal 5 give
        // 0x0000000200000005.
        auto keyOf = [](const CornerList& list, size_t i) {
            return UInt64(list.texCoord(i)) << 32 | list.normal(i);
        };

        // Bare positions (no texture or normal index anywhere) need no keys:
        // every corner of a position is the same vertex.
        bool bare = std::all_of(ranges.begin(), ranges.end(),
                                [](const CornerRange& r) { return r.list->t.empty() && r.list->n.empty(); });
        if (bare) {
            // Marks the position as used. Several threads may store the same 0; which corner came
            // first does not matter here.
            each([&](size_t, const CornerRange& range, size_t i, UInt32) {
                _first[range.list->v[i]].store(0, std::memory_order_relaxed);
            });
        } else {
            each([&](size_t, const CornerRange& range, size_t i, UInt32 corner) {
                std::atomic<UInt32>& first = _first[range.list->v[i]];
                UInt32 current = first.load(std::memory_order_relaxed);
                // Keeps the smallest corner number. A failed exchange loads the value found into
                // current, and the loop ends once that is no larger. The result is the same
                // whatever order the threads run in.
                while (corner < current &&
                       !first.compare_exchange_weak(current, corner, std::memory_order_relaxed)) {}
            });
            // Needs a pass of its own, because the smallest corner is known only after all were
            // visited. Corner numbers are unique, so exactly one thread writes the key of a
            // position.
            each([&](size_t, const CornerRange& range, size_t i, UInt32 corner) {
                UInt32 v = range.list->v[i];
                if (_first[v].load(std::memory_order_relaxed) == corner)
                    _key[v] = keyOf(*range.list, i);
            });
        }

        // Number the used positions in order; _first then holds each one's vertex.
        constexpr size_t block = size_t(1) << 16;
        // Rounded up, so a last block that is not full is counted too.
        size_t blocks = static_cast<size_t>((_positionCount + block - 1) / block);
        std::vector<size_t> used(blocks + 1, 0);
        parallelFor(blocks, _threads, [&](size_t b) {
            size_t end = std::min<size_t>(_positionCount, (b + 1) * block), count = 0;
            for (size_t v = b * block; v < end; ++v)
                count += _first[v].load(std::memory_order_relaxed) != Absent;
            // Stored one place further on, so that the sums below turn it into start numbers:
            // blocks with 3 and 5 used positions give {0, 3, 8}, where block 1 starts at vertex 3
            // and 8 is the total.
            used[b + 1] = count;
        });
        for (size_t b = 0; b < blocks; ++b)
            used[b + 1] += used[b];
        Welded out;
        size_t primaries = used[blocks];
        resizeLarge(out.v, primaries);
        resizeLarge(out.t, primaries);
        resizeLarge(out.n, primaries);
        parallelFor(blocks, _threads, [&](size_t b) {
            size_t end = std::min<size_t>(_positionCount, (b + 1) * block), vertex = used[b];
            for (size_t v = b * block; v < end; ++v) {
                if (_first[v].load(std::memory_order_relaxed) == Absent)
                    continue;
                // From here on the entry means a vertex number, no longer a corner. The keys must
                // therefore have been collected before.
                _first[v].store(static_cast<UInt32>(vertex), std::memory_order_relaxed);
                out.v[vertex] = static_cast<UInt32>(v);
                out.t[vertex] = bare ? Absent : static_cast<UInt32>(_key[v] >> 32);
                out.n[vertex] = bare ? Absent : static_cast<UInt32>(_key[v]);
                ++vertex;
            }
        });

        resizeLarge(out.indices, corners);
        // One list per range, so each is filled by a single thread and stays in file order.
        std::vector<std::vector<size_t>> others(ranges.size());
        each([&](size_t r, const CornerRange& range, size_t i, UInt32 corner) {
            UInt32 v = range.list->v[i];
            // In the bare case _key was not written and must not be read; the test of bare comes
            // first for that reason.
            if (bare || _key[v] == keyOf(*range.list, i))
                out.indices[corner] = _first[v].load(std::memory_order_relaxed);
            else
                others[r].push_back(i);
        });
        // Welded after the main triples, so numbered after them in the order of first use.
        KeyWelder<IndexTriple> seen;
        // Runs through the ranges in order on one thread, which makes the numbers of these extra
        // vertices independent of the thread count.
        for (size_t r = 0; r < ranges.size(); ++r) {
            const CornerRange& range = ranges[r];
            for (size_t i : others[r]) {
                UInt32 v = range.list->v[i], t = range.list->texCoord(i), n = range.list->normal(i);
                UInt32 local = seen.add({v, t, n});
                // out.v.size() - primaries is the number of extra vertices so far; a local number
                // equal to it is new. This keeps vertex primaries + local in step with the numbers
                // given by seen.
                if (local == out.v.size() - primaries)
                    out.newVertex(v, t, n);
                out.indices[range.offset + (i - range.from)] = static_cast<UInt32>(primaries + local);
            }
        }

        // Returns the entries to Absent for the next geometry. out.v lists each used position once
        // among its first primaries entries, so the blocks touch different entries.
        parallelFor((primaries + block - 1) / block, _threads, [&](size_t b) {
            size_t end = std::min(primaries, (b + 1) * block);
            for (size_t k = b * block; k < end; ++k)
                _first[out.v[k]].store(Absent, std::memory_order_relaxed);
        });
        return out;
    }

private:
    void prepareTables()
    {
        // Made at the first parallel weld and kept; weld itself leaves the table cleared.
        if (_first)
            return;
        _first.reset(new std::atomic<UInt32>[_positionCount]);
        // Left without values: a key is read only for a position that a corner uses, after its
        // first corner has written it.
        _key.reset(new UInt64[_positionCount]);
        constexpr size_t block = size_t(1) << 16;
        parallelFor(static_cast<size_t>((_positionCount + block - 1) / block), _threads, [&](size_t b) {
            size_t end = std::min<size_t>(_positionCount, (b + 1) * block);
            for (size_t v = b * block; v < end; ++v)
                _first[v].store(Absent, std::memory_order_relaxed);
        });
    }

    UInt64 _positionCount;
    unsigned _threads;
    std::unique_ptr<std::atomic<UInt32>[]> _first;  // first corner, then vertex, of each position
    std::unique_ptr<UInt64[]> _key;  // texture and normal index of that corner
};

enum class Primitive : UInt8 { Triangles, Lines, Points };

// Carries one read from the text to the scene. run calls the steps in an order that each relies
// on, and the scene takes over the attribute arrays where it can, so an object serves for one run.
class ObjParse {
public:
    // releaseText is called once the text is no longer needed.
    ObjParse(std::string_view text, fs::path folder, ReadProgress& progress, const ObjReadOptions& options,
             std::function<void()> releaseText)
        : _text(text), _releaseText(std::move(releaseText)), _folder(std::move(folder)), _progress(progress),
          _threads(options.threads ? options.threads : workerCount())
    {
        size_t chunkBytes = options.chunkBytes;
        // About four chunks per thread, to even out chunks that take longer, but none planned
        // below 1 MiB. With 8 threads, 640 MiB of text is cut into pieces of about 20 MiB.
        if (chunkBytes == 0)
            chunkBytes = std::max<size_t>(size_t(1) << 20, text.size() / (size_t(_threads) * 4));
        split(chunkBytes);
    }

    NodePtr run()
    {
        parallelFor(_chunks.size(), _threads, [&](size_t i) { countChunk(_chunks[i]); });
        prepareAttributes();
        _progress.report(5);
        // Has to finish for all chunks before the next line, since a polygon may use positions
        // that another chunk defines.
        parseChunks();
        parallelFor(_chunks.size(), _threads, [&](size_t i) { triangulateChunk(_chunks[i], _attributes); });
        // The last use of the text is behind this point; what follows reads the chunks' own lists
        // and names.
        if (_releaseText)
            _releaseText();
        _progress.report(85);
        // Comes before assignBuckets, which looks up the named materials in the library filled
        // here.
        loadMaterials();
        assignBuckets();
        return buildScene();
    }

private:
    void split(size_t chunkBytes)
    {
        const char* p = _text.data();
        const char* end = p + _text.size();
        while (p < end) {
            const char* cut = end;
            if (static_cast<size_t>(end - p) > chunkBytes) {
                // Cut after a line break that no backslash continues.
                for (const char* q = p + chunkBytes;;) {
                    const char* nl =
                        static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
                    if (!nl)
                        break;
                    const char* b = nl;
                    // Steps over the carriage return of a Windows line end, so the backslash
                    // before it is seen.
                    if (b > p && b[-1] == '\r')
                        --b;
                    if (b > p && b[-1] == '\\') {
                        q = nl + 1;
                        continue;
                    }
                    cut = nl + 1;
                    break;
                }
            }
            Chunk& chunk = _chunks.emplace_back();
            chunk.begin = p;
            chunk.end = cut;
            p = cut;
        }
    }

    void prepareAttributes()
    {
        // Running totals in file order: every chunk receives the sums of those before it, then
        // adds its own. This is why all chunks have to be counted first.
        UInt64 line = 1, v = 0, t = 0, n = 0;
        for (Chunk& chunk : _chunks) {
            chunk.firstLine = line;
            chunk.vBase = v;
            chunk.tBase = t;
            chunk.nBase = n;
            // line is the number of the chunk's first line; the breaks before the zero byte are
            // added to it.
            if (chunk.nul)
                throw FileFormatError(
                    "line " +
                    std::to_string(line + static_cast<UInt64>(std::count(chunk.begin, chunk.nul, '\n'))) +
                    " holds binary data, not text");
            line += chunk.lineBreaks;
            v += chunk.vCount;
            t += chunk.tCount;
            n += chunk.nCount;
        }
        if (v > maxElements || t > maxElements || n > maxElements)
            throw UnsupportedFeatureError("more vertices than 32-bit indices can count, which this reader does not support");
        _attributes.vTotal = v;
        _attributes.tTotal = t;
        _attributes.nTotal = n;
        // Full size is needed now, because the chunks write by index and do not append.
        resizeLarge(_attributes.positions, v);
        resizeLarge(_attributes.texCoords, t);
        resizeLarge(_attributes.normals, n);
    }

    void parseChunks()
    {
        // Chunks after a failed one need not be parsed: only the first defect is told.
        std::atomic<size_t> firstFailure{_chunks.size()};
        std::atomic<size_t> done{0};
        parallelFor(_chunks.size(), _threads, [&](size_t i) {
            // Chunks before a failed one are still parsed, as they may hold an earlier defect. The
            // message therefore does not depend on which thread was faster.
            if (i > firstFailure.load(std::memory_order_relaxed))
                return;
            Chunk& chunk = _chunks[i];
            try {
                ChunkParser(chunk, _attributes).run();
            } catch (const ChunkFailure& failure) {
                chunk.failed = true;
                chunk.errorLine = failure.line;
                chunk.error = failure.message;
                size_t current = firstFailure.load();
                // Lowers firstFailure to i unless a smaller number is already there; a failed
                // exchange reloads current.
                while (i < current && !firstFailure.compare_exchange_weak(current, i)) {}
            }
            size_t finished = done.fetch_add(1) + 1;
            // Chunks finished by other threads are counted but not reported from there. With 16 of
            // 32 chunks done, the value is 5 + 37 = 42, and it reaches 80 at most.
            if (std::this_thread::get_id() == _callingThread)
                _progress.report(static_cast<UInt32>(5 + 75 * finished / _chunks.size()));
        });
        // Goes through the chunks in file order, so the first failed one holds the first defect.
        // Its message already names the line.
        for (const Chunk& chunk : _chunks)
            if (chunk.failed)
                throw FileFormatError(chunk.error);
        checkLooksLikeObj();
        warnTwoCornerFaces();
        for (const Chunk& chunk : _chunks)
            if (chunk.firstFreeForm != 0) {
                addWarning("the free-form curves and surfaces (the first on line " + std::to_string(chunk.firstFreeForm) +
                           ") were left out: only polygons, lines and points are read");
                // One warning is enough, and the first chunk that has such a line gives the lowest
                // line number.
                break;
            }
    }

    // Text that holds no OBJ statement is some other file under an OBJ
    // name; reading it as an empty scene would hide that.
    void checkLooksLikeObj() const
    {
        bool comments = false;
        for (const Chunk& chunk : _chunks) {
            if (chunk.statements > 0)
                return;
            comments = comments || chunk.comments;
        }
        bool foreign = std::any_of(_chunks.begin(), _chunks.end(),
                                   [](const Chunk& chunk) { return chunk.firstForeignLine != 0; });
        // Comments alone pass and give an empty scene. Text that is empty or blank has neither
        // statements nor comments, and is refused like foreign text.
        if (foreign || !comments)
            throw ForeignFormatError("it does not look like an OBJ file");
    }

    void warnTwoCornerFaces() const
    {
        UInt64 count = 0, first = 0;
        for (const Chunk& chunk : _chunks) {
            // count is still 0 only until the first chunk with such a face, whose line is thus the
            // first in the file.
            if (chunk.twoCornerFaces > 0 && count == 0)
                first = chunk.firstTwoCornerFace;
            count += chunk.twoCornerFaces;
        }
        if (count == 1)
            addWarning("the face on line " + std::to_string(first) + " has only two corners, so it was read as a line");
        else if (count > 1)
            addWarning(std::to_string(count) + " faces have only two corners (the first on line " +
                       std::to_string(first) + "), so they were read as lines");
    }

    fs::path findFile(std::string_view reference) const
    {
        return resolveTexturePath(std::string(reference), _folder);
    }

    void loadMaterials()
    {
        std::vector<fs::path> loaded;
        std::set<std::string> seen;
        // Reads a file once, however many statements lead to it. try_emplace keeps the entry that
        // is there, so the first definition of a name wins over later ones.
        auto load = [&](const fs::path& file) {
            if (std::find(loaded.begin(), loaded.end(), file) != loaded.end())
                return;
            loaded.push_back(file);
            for (MaterialRefPtr& material : readMtlFile(file))
                _library.try_emplace(material->name, std::move(material));
        };
        for (const Chunk& chunk : _chunks) {
            for (const Name& reference : chunk.mtllibs) {
                std::string_view names = chunk.name(reference);
                // Some exporters repeat the statement before every object.
                if (!seen.insert(std::string(names)).second)
                    continue;
                // One name with spaces, or several names separated by spaces.
                fs::path whole = findFile(names);
                // The whole text is tried first, so "my colours.mtl" is found as one file. For
                // "a.mtl b.mtl" that normally fails, and the words are looked up one by one; those
                // not found are passed over.
                if (!whole.empty()) {
                    load(whole);
                    continue;
                }
                Cursor cursor(names.data(), names.data() + names.size());
                for (std::string_view name = cursor.token(); !name.empty(); name = cursor.token()) {
                    fs::path file = findFile(name);
                    if (!file.empty())
                        load(file);
                }
            }
        }
    }

    size_t materialIndex(std::string_view name)
    {
        // A usemtl without a name goes back to having no material.
        if (name.empty())
            return noMaterial;
        auto found = _materialIndex.find(name);
        if (found != _materialIndex.end())
            return found->second;
        MaterialRefPtr material;
        auto known = _library.find(std::string(name));
        if (known != _library.end()) {
            material = known->second;
        } else {
            // Named but not defined (or its file is missing): keep the name.
            material = MaterialRefPtr(Material::create());
            material->name = std::string(name);
        }
        _materials.push_back(material);
        // The key is a view into a chunk's names, not a copy. A repeated name finds this entry, so
        // its corners join the same buckets.
        _materialIndex.emplace(name, _materials.size() - 1);
        return _materials.size() - 1;
    }

    size_t groupIndex(std::string_view name)
    {
        auto found = _groupIndex.find(name);
        if (found != _groupIndex.end())
            return found->second;
        _groups.push_back(name);
        _groupIndex.emplace(name, _groups.size() - 1);
        return _groups.size() - 1;
    }

    void assignBuckets()
    {
        // The nameless group is entered first and so has index 0, which buildScene relies on for
        // the point cloud. It holds whatever comes before the first g or o.
        size_t group = groupIndex({});
        size_t material = noMaterial;
        std::map<std::pair<size_t, size_t>, size_t> bucketIndex;
        // group and material are carried from chunk to chunk, since a statement stays in force
        // across a cut. The chunks therefore have to be taken in order.
        for (size_t c = 0; c < _chunks.size(); ++c) {
            const Chunk& chunk = _chunks[c];
            Counts from;
            // Assigns what lies between two events. With events after 0 and 6 triangle corners and
            // 15 at the end, the spans are 0 to 6 and 6 to 15; the empty stretch before the first
            // event adds nothing. A pair met again adds spans to its old bucket.
            auto flush = [&](const Counts& to) {
                if (to.tri != from.tri || to.poly != from.poly || to.seg != from.seg || to.pt != from.pt) {
                    auto [it, added] = bucketIndex.try_emplace({group, material}, _buckets.size());
                    if (added)
                        _buckets.push_back({group, material, {}});
                    _buckets[it->second].spans.push_back({c, from, to});
                }
                from = to;
            };
            for (const Event& event : chunk.events) {
                // Must come before the change of group or material, as the corners up to here
                // belong to the old pair.
                flush(event.at);
                if (event.kind == Event::Kind::Group)
                    group = groupIndex(chunk.name(event.name));
                else
                    material = materialIndex(chunk.name(event.name));
            }
            // Assigns the corners after the last event, or the whole chunk if it has none.
            flush(chunk.endCounts());
        }
    }

    std::vector<CornerRange> cornerRanges(const Bucket& bucket, Primitive primitive, size_t& corners) const
    {
        // Long runs are cut so that every core gets a share of one big mesh.
        constexpr size_t piece = size_t(1) << 18;
        std::vector<CornerRange> ranges;
        corners = 0;
        auto add = [&](const CornerList& list, size_t from, size_t to) {
            // A run of 600000 corners is cut into 262144, 262144 and 75712. A cut may fall inside
            // a triangle, which does no harm: offset still gives each corner its place in the
            // index list.
            for (; from < to; from += std::min(piece, to - from)) {
                ranges.push_back({&list, from, from + std::min(piece, to - from), corners});
                corners += ranges.back().to - from;
            }
        };
        for (const Span& span : bucket.spans) {
            const Chunk& chunk = _chunks[span.chunk];
            switch (primitive) {
            case Primitive::Triangles:
                add(chunk.tri, span.from.tri, span.to.tri);
                // The check also protects the call, because polyStart is empty in a chunk without
                // polygons and polyTriangleCorner would read past it.
                if (span.to.poly > span.from.poly)
                    add(chunk.polyTri, polyTriangleCorner(chunk, span.from.poly),
                        polyTriangleCorner(chunk, span.to.poly));
                break;
            case Primitive::Lines: add(chunk.seg, span.from.seg, span.to.seg); break;
            case Primitive::Points: add(chunk.pts, span.from.pt, span.to.pt); break;
            }
        }
        return ranges;
    }

    // Copies source[index[k]] for every vertex k, or hands the whole source
    // over when the vertices are the file's list in order.
    template <class T, class Default>
    std::vector<T> gather(std::vector<T>& source, const std::vector<UInt32>& index, bool soleUser,
                          Default fallback)
    {
        size_t count = index.size();
        // Handing over empties source, so it is allowed only when no other geometry will read it.
        // Equal length and index[k] == k for all k then show that a copy would be identical.
        bool identity = soleUser && count == source.size();
        for (size_t k = 0; identity && k < count; ++k)
            identity = index[k] == k;
        if (identity)
            return std::move(source);
        std::vector<T> out;
        resizeLarge(out, count);
        constexpr size_t block = size_t(1) << 16;
        parallelFor((count + block - 1) / block, _threads, [&](size_t b) {
            size_t end = std::min(count, (b + 1) * block);
            for (size_t k = b * block; k < end; ++k)
                out[k] = index[k] == Absent ? fallback : source[index[k]];
        });
        return out;
    }

    GeometryRefPtr buildGeometry(const Bucket& bucket, Primitive primitive, bool soleGeometry)
    {
        size_t corners = 0;
        std::vector<CornerRange> ranges = cornerRanges(bucket, primitive, corners);
        // The parallel welder visits every position once; small geometries
        // of a large file are cheaper one by one.
        bool parallel = _threads > 1 && corners >= (size_t(1) << 16) && corners * 4 >= _attributes.vTotal;
        // Both conditions count: with a million positions a geometry needs 250000 corners to go
        // parallel, and in a small file it still needs 65536.
        Welded welder =
            parallel ? _parallelWelder->weld(ranges, corners) : _chainWelder->weld(ranges, corners);
        std::vector<UInt32>& indices = welder.indices;

        // One corner with a texture index is enough to store coordinates; gather gives (0, 0) to
        // the vertices without one.
        bool anyTexCoord =
            std::any_of(welder.t.begin(), welder.t.end(), [](UInt32 t) { return t != Absent; });
        // Normals on only some corners cannot be completed faithfully; the
        // graph operations then compute all of them.
        bool allNormals = !welder.n.empty() && std::none_of(welder.n.begin(), welder.n.end(),
                                                            [](UInt32 n) { return n == Absent; });

        // Held while its arrays are gathered, which may run out of memory.
        GeometryRefPtr geometry(Geometry::create());
        geometry->setType(primitive == Primitive::Triangles ? PrimitiveType::Triangles
                          : primitive == Primitive::Lines   ? PrimitiveType::Lines
                                                            : PrimitiveType::Points);
        if (_attributes.hasColors.load(std::memory_order_acquire))
            geometry->editColors() = gather(_attributes.colors, welder.v, soleGeometry, glm::vec4(1.0f));
        geometry->editPositions() = gather(_attributes.positions, welder.v, soleGeometry, glm::vec3(0.0f));
        if (anyTexCoord)
            geometry->editTexCoords() =
                gather(_attributes.texCoords, welder.t, soleGeometry, glm::vec2(0.0f));
        if (allNormals)
            geometry->editNormals() = gather(_attributes.normals, welder.n, soleGeometry, glm::vec3(0.0f));
        geometry->editIndices() = std::move(indices);
        // Geometries of the same material index share one material object.
        if (bucket.material != noMaterial)
            geometry->setMaterial(_materials[bucket.material]);
        return geometry;
    }

    // A file of vertices and nothing else is a point cloud.
    GeometryRefPtr pointCloud()
    {
        GeometryRefPtr geometry(Geometry::create());
        geometry->setType(PrimitiveType::Points);
        if (_attributes.hasColors.load(std::memory_order_acquire))
            geometry->editColors() = std::move(_attributes.colors);
        // Without faces nothing links normals to vertices but their order, so they are used only
        // when there is exactly one for each vertex.
        if (_attributes.nTotal == _attributes.vTotal)
            geometry->editNormals() = std::move(_attributes.normals);
        geometry->editPositions() = std::move(_attributes.positions);
        return geometry;
    }

    NodePtr buildScene()
    {
        NodeRefPtr root(Node::create());
        root->setCore(GroupRefPtr(GroupBase::create()).get());
        std::vector<std::vector<RefPtr<GeometryPtr>>> groupGeometries(_groups.size());

        // No bucket means that no face, line or point statement gave a corner. Index 0 is the
        // nameless group that assignBuckets enters first.
        if (_buckets.empty() && _attributes.vTotal > 0) {
            groupGeometries[0].emplace_back(pointCloud());
        } else {
            // The geometries are counted before any is built: total == 1 tells buildGeometry that
            // it may take over the file's arrays, and progress is measured against it.
            size_t total = 0, corners = 0;
            for (const Bucket& bucket : _buckets)
                for (Primitive primitive : {Primitive::Triangles, Primitive::Lines, Primitive::Points})
                    total += !cornerRanges(bucket, primitive, corners).empty();
            size_t built = 0;
            // Both welders are kept for all geometries. Their tables are allocated by their first
            // weld, so one that is not used costs little.
            _chainWelder.emplace(_attributes.vTotal);
            _parallelWelder.emplace(_attributes.vTotal, _threads);
            for (const Bucket& bucket : _buckets) {
                for (Primitive primitive : {Primitive::Triangles, Primitive::Lines, Primitive::Points}) {
                    if (cornerRanges(bucket, primitive, corners).empty())
                        continue;
                    groupGeometries[bucket.group].emplace_back(buildGeometry(bucket, primitive, total == 1));
                    // Four geometries report 88, 92, 95 and 99.
                    _progress.report(static_cast<UInt32>(85 + 14 * ++built / total));
                }
            }
        }

        // Groups come in the order in which their names first appeared; those that drew nothing
        // get no node.
        for (size_t g = 0; g < _groups.size(); ++g) {
            auto& geometries = groupGeometries[g];
            if (geometries.empty())
                continue;
            std::string name(_groups[g]);
            auto geometryNode = [&](const GeometryPtr& geometry) {
                NodeRefPtr node(Node::create());
                node->setName(name);
                node->setCore(geometry);
                return node;
            };
            // Nameless geometries hang directly under the root. A named group with one geometry
            // becomes a single node; with several, a node of that name holds one child for each,
            // and the children bear the name as well.
            if (name.empty()) {
                for (auto& geometry : geometries)
                    root->addChild(geometryNode(geometry));
            } else if (geometries.size() == 1) {
                root->addChild(geometryNode(geometries.front()));
            } else {
                NodeRefPtr node(Node::create());
                node->setName(name);
                node->setCore(GroupRefPtr(GroupBase::create()).get());
                root->addChild(node);
                for (auto& geometry : geometries)
                    node->addChild(geometryNode(geometry));
            }
        }
        return root.release();
    }

    std::string_view _text;
    std::function<void()> _releaseText;
    fs::path _folder;
    // Progress callbacks may expect the thread that asked for the read.
    ReadProgress& _progress;
    // Taken when the object is made, so it has to be constructed on the thread that expects the
    // progress reports.
    std::thread::id _callingThread = std::this_thread::get_id();
    unsigned _threads;
    std::vector<Chunk> _chunks;
    Attributes _attributes;
    std::unordered_map<std::string, MaterialRefPtr> _library;
    std::vector<MaterialRefPtr> _materials;
    std::unordered_map<std::string_view, size_t> _materialIndex;
    std::vector<std::string_view> _groups;
    std::unordered_map<std::string_view, size_t> _groupIndex;
    std::vector<Bucket> _buckets;
    std::optional<ChainWelder> _chainWelder;
    std::optional<ParallelWelder> _parallelWelder;
};

// Appends one code point in one to four bytes: U+00E9 gives C3 A9, U+20AC gives E2 82 AC, U+1F600
// gives F0 9F 98 80.
void appendUtf8(std::string& out, UInt32 codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// OBJ is ASCII in practice, but some Windows tools save it as UTF-16 (with a
// byte order mark) and old Mac tools end lines with a bare carriage return.
// Those files are converted into owned storage; all others are read in place.
std::string_view normalizedText(std::string_view text, std::string& storage)
{
    auto starts = [&](std::string_view magic) { return text.substr(0, magic.size()) == magic; };
    // The mark has to go, or its three bytes would become part of the first keyword.
    if (starts("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    bool littleEndian = starts("\xFF\xFE"), bigEndian = starts("\xFE\xFF");
    if (littleEndian || bigEndian) {
        storage.reserve(text.size() / 2);
        auto unit = [&](size_t i) {
            auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
            return static_cast<UInt32>(littleEndian ? (a | b << 8) : (a << 8 | b));
        };
        // Starts behind the two bytes of the mark; an odd byte at the end is left out.
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
            UInt32 code = unit(i);
            if (code >= 0xD800 && code < 0xDC00 && i + 3 < text.size()) {
                UInt32 low = unit(i + 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    // The extra step of i skips the second half.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            appendUtf8(storage, code);
        }
        return storage;
    }
    // Some tools leave the file padded with zero bytes after the text.
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    // Applies only when the text has no line feed at all. Each carriage return becomes one line
    // feed, so line numbers stay right.
    if (!std::memchr(text.data(), '\n', text.size()) && std::memchr(text.data(), '\r', text.size())) {
        storage.assign(text);
        std::replace(storage.begin(), storage.end(), '\r', '\n');
        return storage;
    }
    return text;
}

NodePtr parseObj(std::string_view text, const fs::path& folder, ReadProgress& progress,
                 const ObjReadOptions& options, std::function<void()> releaseText)
{
    // Has to outlive the parse, since normalized may point into it.
    std::string storage;
    std::string_view normalized = normalizedText(text, storage);
    // Equal addresses mean that normalizedText filled storage and returned a view of it.
    bool converted = normalized.data() == storage.data();
    if (converted && releaseText) {
        releaseText();  // a converted copy is parsed instead
        // Cleared so that ObjParse::run does not release the text a second time.
        releaseText = nullptr;
    }
    ObjParse parse(normalized, folder, progress, options, std::move(releaseText));
    return parse.run();
}

}  // namespace

// The callback refers to source, which the caller keeps alive during the call; parseObj invokes it
// at most once.
NodePtr readObj(ReadSource& source, ReadProgress& progress, const ObjReadOptions& options)
{
    // A mapped file's pages leave memory before the scene's arrays are made.
    return parseObj(source.text(), source.folder(), progress, options, [&] { source.release(); });
}

NodePtr readObj(ReadSource& source, ReadProgress& progress) { return readObj(source, progress, {}); }

NodePtr readObjText(std::string_view text, const fs::path& folder, ReadProgress& progress,
                    const ObjReadOptions& options)
{
    ReadSource source(text, folder);
    return readObj(source, progress, options);
}

}  // namespace osg
