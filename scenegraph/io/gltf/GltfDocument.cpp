#include "scenegraph/io/gltf/GltfDocument.h"

#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/FileFormatError.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>

namespace osg::gltf {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// A hostile file of nothing but brackets must not reach the parser's depth
// limit unannounced; no real model nests this deep.
constexpr size_t maxJsonDepth = 256;

std::string syntaxError(std::string_view json)
{
    try {
        [[maybe_unused]] nlohmann::json parsed = nlohmann::json::parse(json.begin(), json.end());
    } catch (const nlohmann::json::parse_error& e) {
        return "its JSON is not valid (a syntax error at byte " + std::to_string(e.byte) + ")";
    } catch (const std::exception&) {
    }
    return "its JSON is not valid";
}

size_t jsonDepth(std::string_view text)
{
    size_t depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Reads the properties of one object of the file; what names it in messages.
class Fields {
public:
    Fields(object o, std::string what) : _object(o), _what(std::move(what)) {}
    // Element index of a list (of another object's, when of is given): the
    // words are made only for a message, not for each of a million objects.
    Fields(object o, const char* singular, size_t index, const Fields* of = nullptr)
        : _object(o), _singular(singular), _index(index), _of(of)
    {
    }
    // A part of owner's that messages name as owner itself.
    Fields(object o, const Fields& owner) : _object(o), _of(&owner) {}

    std::string what() const
    {
        if (_singular) {
            std::string out = std::string(_singular) + " " + std::to_string(_index);
            return _of ? out + " of " + _of->what() : out;
        }
        return _of ? _of->what() : _what;
    }

    bool has(std::string_view key) const
    {
        element e;
        return _object.at_key(key).get(e) == simdjson::SUCCESS;
    }

    bool find(std::string_view key, element& out) const { return _object.at_key(key).get(out) == simdjson::SUCCESS; }

    int index(std::string_view key, int fallback = -1) const
    {
        element e;
        return find(key, e) ? index(key, e) : fallback;
    }

    // The index e, the value of key.
    int index(std::string_view key, element e) const
    {
        uint64_t value = 0;
        if (e.get_uint64().get(value) != simdjson::SUCCESS || value > uint64_t(std::numeric_limits<int>::max()))
            fail(key, "is not an index");
        return int(value);
    }

    uint64_t size(std::string_view key, uint64_t fallback = 0) const
    {
        read<uint64_t>(key, fallback, "is not a whole number of at least 0");
        return fallback;
    }

    double number(std::string_view key, double fallback) const
    {
        read<double>(key, fallback, "is not a number", [](double v) { return std::isfinite(v); });
        return fallback;
    }

    bool boolean(std::string_view key, bool fallback) const
    {
        read<bool>(key, fallback, "is not true or false");
        return fallback;
    }

    // The values of several keys in one walk over the object's fields (the
    // first of a key given twice, as find takes): a node's few properties
    // then cost one walk, not one per property asked for.
    template <size_t N>
    void gather(const std::array<std::string_view, N>& keys, std::array<element, N>& values,
                std::array<bool, N>& found) const
    {
        found.fill(false);
        for (auto [key, value] : _object)
            for (size_t i = 0; i < N; ++i)
                if (!found[i] && key == keys[i]) {
                    values[i] = value;
                    found[i] = true;
                    break;
                }
    }

    std::string string(std::string_view key) const
    {
        element e;
        return find(key, e) ? string(key, e) : std::string();
    }

    // The string e, the value of key.
    std::string string(std::string_view key, element e) const
    {
        std::string_view value;
        if (e.get_string().get(value) != simdjson::SUCCESS)
            fail(key, "is not a string");
        return std::string(value);
    }

    template <size_t N, class T>
    bool numbers(std::string_view key, std::array<T, N>& out) const
    {
        element e;
        if (!find(key, e))
            return false;
        numbers(key, e, out);
        return true;
    }

    template <size_t N, class T>
    void numbers(std::string_view key, element e, std::array<T, N>& out) const
    {
        array a;
        if (e.get_array().get(a) != simdjson::SUCCESS || a.size() != N)
            fail(key, "is not an array of " + std::to_string(N) + " numbers");
        size_t i = 0;
        for (element item : a) {
            double value = 0;
            if (item.get_double().get(value) != simdjson::SUCCESS || !std::isfinite(value))
                fail(key, "is not an array of " + std::to_string(N) + " numbers");
            out[i++] = T(value);
        }
    }

    std::vector<int> indices(std::string_view key) const
    {
        std::vector<int> out;
        appendIndices(key, out);
        return out;
    }

    // Appends the array of indices under key to out; returns how many.
    size_t appendIndices(std::string_view key, std::vector<int>& out) const
    {
        element e;
        return find(key, e) ? appendIndices(key, e, out) : 0;
    }

    size_t appendIndices(std::string_view key, element e, std::vector<int>& out) const
    {
        array a;
        if (e.get_array().get(a) != simdjson::SUCCESS)
            fail(key, "is not an array of indices");
        size_t before = out.size();
        for (element item : a) {
            uint64_t value = 0;
            if (item.get_uint64().get(value) != simdjson::SUCCESS ||
                value > uint64_t(std::numeric_limits<int>::max()))
                fail(key, "is not an array of indices");
            out.push_back(int(value));
        }
        return out.size() - before;
    }

    // A nested object; false when absent.
    bool child(std::string_view key, object& out) const
    {
        element e;
        if (!find(key, e))
            return false;
        if (e.get_object().get(out) != simdjson::SUCCESS)
            fail(key, "is not an object");
        return true;
    }

    // One object of the "extensions" object; false when either is absent.
    bool extension(std::string_view name, object& out) const
    {
        object extensions;
        return child("extensions", extensions) && Fields(extensions, *this).child(name, out);
    }

    [[noreturn]] void fail(std::string_view key, const std::string& reason) const
    {
        throw FileFormatError("the \"" + std::string(key) + "\" of " + what() + " " + reason);
    }

private:
    // The value of key into value, when the object has it: false, with value
    // untouched, when it does not; an error when it has the wrong kind or
    // fails valid.
    template <class T, class Valid = bool (*)(T)>
    bool read(std::string_view key, T& value, const char* reason, Valid valid = [](T) { return true; }) const
    {
        element e;
        if (!find(key, e))
            return false;
        T got{};
        if (e.get<T>().get(got) != simdjson::SUCCESS || !valid(got))
            fail(key, reason);
        value = got;
        return true;
    }

    object _object;
    std::string _what;
    const char* _singular = nullptr;
    size_t _index = 0;
    const Fields* _of = nullptr;
};

// A long top-level array of a large description, cut into runs of whole
// elements, each parsed apart so that the parser's tape for a million
// nodes is never in memory at once.
struct LongArray {
    std::string_view key;
    std::vector<std::string_view> runs;  // each one or more elements and their commas
    std::vector<size_t> firstIndex;      // of each run's first element
    size_t count = 0;
};

// Parses each run of a long array as an array of its own, into a parser
// that is reused for the next run.
class RunParser {
public:
    RunParser() : _depth(maxJsonDepth - 1) {}

    // The array the run makes; valid until the next run is parsed. False
    // where the run is not valid JSON, which the whole text then is not.
    bool parse(std::string_view run, array& out)
    {
        const size_t length = run.size() + 2;
        // Room that grows by doubling: runs differ a little in length, and
        // a parser made larger for each new longest one would touch fresh
        // memory every time.
        if (length > _capacity) {
            _capacity = std::max(length, 2 * _capacity);
            _text.resize(_capacity + simdjson::SIMDJSON_PADDING);
            if (_parser.allocate(_capacity, _depth) != simdjson::SUCCESS)
                throw std::bad_alloc();
        }
        _text[0] = '[';
        std::memcpy(_text.data() + 1, run.data(), run.size());
        _text[run.size() + 1] = ']';
        element root;
        auto error = _parser.parse(_text.data(), length, false).get(root);
        if (error == simdjson::MEMALLOC)
            throw std::bad_alloc();
        return error == simdjson::SUCCESS && root.get_array().get(out) == simdjson::SUCCESS;
    }

private:
    // One level less than the whole text's, which the array sits in: the same
    // texts are refused either way.
    size_t _depth;
    size_t _capacity = 0;
    std::vector<char> _text;
    simdjson::dom::parser _parser;
};

// Parsers for the runs parsed at once, one per thread at most, kept for
// every list of the text.
class RunParsers {
public:
    std::unique_ptr<RunParser> take()
    {
        std::lock_guard lock(_mutex);
        if (_idle.empty())
            return std::make_unique<RunParser>();
        std::unique_ptr<RunParser> parser = std::move(_idle.back());
        _idle.pop_back();
        return parser;
    }

    void giveBack(std::unique_ptr<RunParser> parser)
    {
        std::lock_guard lock(_mutex);
        _idle.push_back(std::move(parser));
    }

private:
    std::mutex _mutex;
    std::vector<std::unique_ptr<RunParser>> _idle;
};

// The top-level object and its long arrays, which it holds as empty ones.
struct TopLevel {
    const Fields& fields;
    const std::vector<LongArray>& longArrays;
    RunParsers* parsers = nullptr;

    const LongArray* longArray(std::string_view key) const
    {
        for (const LongArray& a : longArrays)
            if (a.key == key)
                return &a;
        return nullptr;
    }
};

// A run of a long array was not valid: the whole text is parsed again to
// name the fault as a parse of it at once does.
struct RunFailed {};

// Calls each(fields, index, slot, run) for every object of the top-level
// array key, out being as long as the array. A long array's runs are read
// on every core, run being the number of the one an object is in (0 for a
// short array); the first fault found is thrown, not necessarily the
// file's first (the caller then reads the whole text in order).
template <class T, class Each>
void forEach(const TopLevel& root, std::string_view key, const char* singular, std::vector<T>& out, Each each)
{
    auto eachOf = [&](array a, size_t i, size_t end, size_t run) {
        for (element item : a) {
            object o;
            if (item.get_object().get(o) != simdjson::SUCCESS)
                throw FileFormatError(std::string(singular) + " " + std::to_string(i) + " is not an object");
            // The cut counted the elements; a run holding more is not one
            // the parse of the whole would read the same.
            if (i == end)
                throw RunFailed();
            each(Fields(o, singular, i), i, out[i], run);
            ++i;
        }
        if (i != end)
            throw RunFailed();
    };
    if (const LongArray* runs = root.longArray(key)) {
        out.resize(runs->count);
        parallelFor(runs->runs.size(), workerCount(), [&](size_t k) {
            std::unique_ptr<RunParser> parser = root.parsers->take();
            array a;
            if (!parser->parse(runs->runs[k], a))
                throw RunFailed();
            eachOf(a, runs->firstIndex[k], k + 1 < runs->runs.size() ? runs->firstIndex[k + 1] : runs->count, k);
            root.parsers->giveBack(std::move(parser));
        });
        return;
    }
    element e;
    if (!root.fields.find(key, e))
        return;
    array a;
    if (e.get_array().get(a) != simdjson::SUCCESS)
        throw FileFormatError("its \"" + std::string(key) + "\" is not an array");
    out.resize(a.size());
    eachOf(a, 0, a.size(), 0);
}

int componentsOf(const std::string& type)
{
    if (type == "SCALAR")
        return 1;
    if (type == "VEC2")
        return 2;
    if (type == "VEC3")
        return 3;
    if (type == "VEC4" || type == "MAT2")
        return 4;
    if (type == "MAT3")
        return 9;
    if (type == "MAT4")
        return 16;
    return 0;
}

TextureReference textureReference(const Fields& parent, std::string_view key)
{
    TextureReference out;
    object o;
    if (!parent.child(key, o))
        return out;
    Fields fields(o, "the " + std::string(key) + " of " + parent.what());
    out.index = fields.index("index");
    out.texCoord = fields.index("texCoord", 0);
    object transform;
    if (fields.extension("KHR_texture_transform", transform)) {
        Fields t(transform, "the texture transform of " + fields.what());
        out.transformed = true;
        t.numbers("offset", out.transform.offset);
        out.transform.rotation = float(t.number("rotation", 0.0));
        t.numbers("scale", out.transform.scale);
        out.transform.texCoord = t.index("texCoord", -1);
    }
    return out;
}

std::vector<std::pair<std::string, int>> attributeMap(const Fields& parent, std::string_view key)
{
    std::vector<std::pair<std::string, int>> out;
    object o;
    if (!parent.child(key, o))
        return out;
    Fields fields(o, parent);
    for (auto [name, value] : o) {
        uint64_t index = 0;
        if (value.get_uint64().get(index) != simdjson::SUCCESS ||
            index > uint64_t(std::numeric_limits<int>::max()))
            fields.fail(name, "attribute is not an index");
        out.emplace_back(std::string(name), int(index));
    }
    return out;
}

Material material(const Fields& f)
{
    Material m;
    m.name = f.string("name");
    object pbr;
    if (f.child("pbrMetallicRoughness", pbr)) {
        Fields p(pbr, f);
        m.hasBaseColorFactor = p.numbers("baseColorFactor", m.baseColorFactor);
        m.baseColorTexture = textureReference(p, "baseColorTexture");
        m.metallicFactor = float(p.number("metallicFactor", 1.0));
        m.roughnessFactor = float(p.number("roughnessFactor", 1.0));
    }
    f.numbers("emissiveFactor", m.emissiveFactor);
    if (f.has("alphaMode"))
        m.alphaMode = f.string("alphaMode");
    m.doubleSided = f.boolean("doubleSided", false);
    object extensions;
    if (f.child("extensions", extensions)) {
        Fields e(extensions, f);
        object strength, specGloss;
        if (e.child("KHR_materials_emissive_strength", strength))
            m.emissiveStrength = float(Fields(strength, f).number("emissiveStrength", 1.0));
        m.unlit = e.has("KHR_materials_unlit");
        if (e.child("KHR_materials_pbrSpecularGlossiness", specGloss)) {
            Fields s(specGloss, f);
            m.specularGlossiness = true;
            m.hasDiffuseFactor = s.numbers("diffuseFactor", m.diffuseFactor);
            m.diffuseTexture = textureReference(s, "diffuseTexture");
        }
    }
    return m;
}

Primitive primitive(const Fields& f)
{
    Primitive p;
    p.attributes = attributeMap(f, "attributes");
    p.indices = f.index("indices");
    p.material = f.index("material");
    p.mode = f.index("mode", modeTriangles);
    object draco;
    if (f.extension("KHR_draco_mesh_compression", draco)) {
        Fields d(draco, "the Draco data of " + f.what());
        p.draco = true;
        p.dracoData.bufferView = d.index("bufferView");
        p.dracoData.attributes = attributeMap(d, "attributes");
    }
    return p;
}

BufferView bufferView(const Fields& f)
{
    BufferView v;
    v.buffer = f.index("buffer");
    v.byteOffset = f.size("byteOffset");
    v.byteLength = f.size("byteLength");
    v.byteStride = f.size("byteStride");
    object meshopt;
    if (f.extension("EXT_meshopt_compression", meshopt)) {
        Fields m(meshopt, "the meshopt data of " + f.what());
        v.meshopt = true;
        v.compressed.buffer = m.index("buffer");
        v.compressed.byteOffset = m.size("byteOffset");
        v.compressed.byteLength = m.size("byteLength");
        v.compressed.byteStride = m.size("byteStride");
        v.compressed.count = m.size("count");
        v.compressed.mode = m.string("mode");
        v.compressed.filter = m.has("filter") ? m.string("filter") : "NONE";
    }
    return v;
}

Accessor accessor(const Fields& f)
{
    Accessor a;
    a.bufferView = f.index("bufferView");
    a.byteOffset = f.size("byteOffset");
    a.componentType = f.index("componentType", 0);
    a.normalized = f.boolean("normalized", false);
    a.count = f.size("count");
    a.components = componentsOf(f.string("type"));
    object sparse;
    if (f.child("sparse", sparse)) {
        Fields s(sparse, "the sparse part of " + f.what());
        a.sparse = true;
        a.sparseData.count = s.size("count");
        object indices, values;
        if (s.child("indices", indices)) {
            Fields i(indices, s);
            a.sparseData.indicesView = i.index("bufferView");
            a.sparseData.indicesOffset = i.size("byteOffset");
            a.sparseData.indicesComponentType = i.index("componentType", 0);
        }
        if (s.child("values", values)) {
            Fields v(values, s);
            a.sparseData.valuesView = v.index("bufferView");
            a.sparseData.valuesOffset = v.size("byteOffset");
        }
    }
    return a;
}

// The node's local matrix: its own, or translation * rotation * scale.
std::array<float, 16> nodeMatrix(bool hasMatrix, const std::array<float, 16>& matrix, bool hasTranslation,
                                 const std::array<float, 3>& t, bool hasRotation, const std::array<float, 4>& r,
                                 bool hasScale, const std::array<float, 3>& s)
{
    if (hasMatrix)
        return matrix;
    glm::mat4 m(1.0f);
    if (hasTranslation)
        m = glm::translate(m, glm::vec3(t[0], t[1], t[2]));
    if (hasRotation) {
        glm::quat q(r[3], r[0], r[1], r[2]);
        float length = glm::length(q);
        if (length > 0.0f && std::isfinite(length))
            m *= glm::mat4_cast(q / length);
    }
    if (hasScale)
        m = glm::scale(m, glm::vec3(s[0], s[1], s[2]));
    std::array<float, 16> out;
    std::copy(glm::value_ptr(m), glm::value_ptr(m) + 16, out.begin());
    return out;
}

// Reads node index into n; its children go to the end of children (those of
// its run), counted from the run's first, and its matrix, if it has one,
// to matrices[index].
void node(const Fields& f, size_t index, Node& n, std::vector<int>& children,
          std::array<float, 16>* matrices)
{
    enum Key { Name, Children, MeshKey, MatrixKey, Translation, Rotation, Scale, KeyCount };
    static constexpr std::array<std::string_view, KeyCount> keys{"name",        "children", "mesh", "matrix",
                                                                 "translation", "rotation", "scale"};
    std::array<element, KeyCount> values;
    std::array<bool, KeyCount> found;
    f.gather(keys, values, found);
    if (found[Name])
        n.name = f.string(keys[Name], values[Name]);
    if (children.size() > std::numeric_limits<std::uint32_t>::max())
        throw FileFormatError("its nodes have more children than this reader holds");
    n.firstChild = std::uint32_t(children.size());
    size_t count = found[Children] ? f.appendIndices(keys[Children], values[Children], children) : 0;
    if (children.size() > std::numeric_limits<std::uint32_t>::max())
        throw FileFormatError("its nodes have more children than this reader holds");
    n.childCount = std::uint32_t(count);
    n.mesh = found[MeshKey] ? f.index(keys[MeshKey], values[MeshKey]) : -1;
    std::array<float, 16> matrix{};
    std::array<float, 3> translation{0, 0, 0}, scale{1, 1, 1};
    std::array<float, 4> rotation{0, 0, 0, 1};
    auto numbers = [&](Key key, auto& out) {
        if (found[key])
            f.numbers(keys[key], values[key], out);
        return found[key];
    };
    bool hasMatrix = numbers(MatrixKey, matrix);
    bool hasTranslation = numbers(Translation, translation);
    bool hasRotation = numbers(Rotation, rotation);
    bool hasScale = numbers(Scale, scale);
    if (hasMatrix || hasTranslation || hasRotation || hasScale) {
        if (index > size_t(std::numeric_limits<int>::max()))
            throw FileFormatError("it has more placed nodes than this reader holds");
        n.matrix = int(index);
        matrices[index] =
            nodeMatrix(hasMatrix, matrix, hasTranslation, translation, hasRotation, rotation, hasScale, scale);
    }
}

struct Parsed {
    simdjson::dom::parser parser;
    element root;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte at or after i that is one of Bytes, or the text's size.
// The scan of a large text for where to cut it runs on one thread, ahead
// of the parsers: it looks at sixteen bytes a step where it can.
template <char... Bytes>
size_t findFirstOf(std::string_view text, size_t i)
{
    const char* data = text.data();
    const size_t size = text.size();
#if defined(__SSE2__)
    for (; i + 16 <= size; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i hits = _mm_setzero_si128();
        ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(Bytes)))), ...);
        if (unsigned mask = unsigned(_mm_movemask_epi8(hits)))
            return i + unsigned(__builtin_ctz(mask));
    }
#endif
    for (; i < size; ++i)
        if (((data[i] == Bytes) || ...))
            return i;
    return size;
}

// Where the string starting at the quote at i ends (past its closing quote),
// or npos.
size_t stringEnd(std::string_view text, size_t i)
{
    const size_t size = text.size();
    for (++i; i < size; ++i) {
        i = findFirstOf<'"', '\\'>(text, i);
        if (i == size)
            break;
        if (text[i] == '\\')
            ++i;
        else
            return i + 1;
    }
    return std::string_view::npos;
}

// The top-level arrays read object by object, which alone may be cut.
bool isListOfObjects(std::string_view key)
{
    for (std::string_view list : {"buffers", "bufferViews", "accessors", "meshes", "materials", "textures", "images",
                                  "nodes", "scenes"})
        if (key == list)
            return true;
    return false;
}

bool blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), isJsonSpace);
}

// Cuts a top-level object's arrays longer than runBytes into runs of whole
// elements of about that size (see LongArray), and writes the object with
// those arrays empty into top. False, with nothing promised of the outputs,
// wherever the text is anything but a plain object whose members this
// scan is sure of (a key with escapes, a long array's key given twice, a
// stray character between members): the text is then parsed at once,
// which decides what it is. What lies inside the members is left to the
// parser, which sees every byte of them in top or in a run.
bool cutLongArrays(std::string_view text, size_t runBytes, std::string& top, std::vector<LongArray>& arrays)
{
    constexpr size_t npos = std::string_view::npos;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && isJsonSpace(text[i]))
            ++i;
    };
    skipSpace();
    if (i == text.size() || text[i] != '{')
        return false;
    ++i;
    top = "{";
    std::vector<std::string_view> keys;
    skipSpace();
    if (i < text.size() && text[i] == '}') {
        ++i;
        top += '}';
        skipSpace();
        return i == text.size();
    }
    while (true) {
        skipSpace();
        if (i == text.size() || text[i] != '"')
            return false;
        size_t keyStart = i;
        size_t keyEnd = stringEnd(text, i);
        if (keyEnd == npos)
            return false;
        std::string_view key = text.substr(keyStart + 1, keyEnd - keyStart - 2);
        if (key.find('\\') != npos)
            return false;
        keys.push_back(key);
        i = keyEnd;
        skipSpace();
        if (i == text.size() || text[i] != ':')
            return false;
        ++i;
        skipSpace();
        size_t valueStart = i;
        // The value runs to the comma or brace of the top level after it;
        // the commas of an array's own level mark where runs may end.
        bool isArray = i < text.size() && text[i] == '[';
        LongArray cut;
        cut.key = key;
        cut.firstIndex.push_back(0);
        size_t runStart = valueStart + 1, commas = 0, depth = 0, arrayEnd = npos;
        for (; i < text.size(); ++i) {
            i = findFirstOf<'"', '[', ']', '{', '}', ','>(text, i);
            if (i == text.size())
                break;
            char c = text[i];
            if (c == '"') {
                i = stringEnd(text, i);
                if (i == npos)
                    return false;
                --i;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (depth == 0)
                    break;
                if (--depth == 0 && isArray && arrayEnd == npos) {
                    if (c != ']')
                        return false;
                    arrayEnd = i;
                }
            } else if (c == ',') {
                if (depth == 0)
                    break;
                if (depth == 1 && isArray) {
                    ++commas;
                    if (i - runStart >= runBytes) {
                        cut.runs.push_back(text.substr(runStart, i - runStart));
                        cut.firstIndex.push_back(commas);
                        runStart = i + 1;
                    }
                }
            }
        }
        if (i == text.size() || depth != 0)
            return false;
        size_t valueEnd = i;
        while (valueEnd > valueStart && isJsonSpace(text[valueEnd - 1]))
            --valueEnd;
        if (valueEnd == valueStart)
            return false;
        std::string_view value = text.substr(valueStart, valueEnd - valueStart);
        bool isLong = isArray && arrayEnd == valueEnd - 1 && value.size() > runBytes && isListOfObjects(key);
        if (isLong) {
            cut.runs.push_back(text.substr(runStart, arrayEnd - runStart));
            // An empty element at either end would vanish between runs.
            for (std::string_view run : cut.runs)
                if (blank(run))
                    return false;
            cut.count = commas + 1;
            top.append(text.substr(keyStart, keyEnd - keyStart)).append(":[]");
            arrays.push_back(std::move(cut));
        } else {
            top.append(text.substr(keyStart, keyEnd - keyStart)).append(":").append(value);
        }
        if (text[i] == '}') {
            ++i;
            top += '}';
            skipSpace();
            // A long array's key given again would be found first by a
            // lookup in one of the two places and not in the other.
            for (const LongArray& a : arrays)
                if (std::count(keys.begin(), keys.end(), a.key) > 1)
                    return false;
            return i == text.size();
        }
        if (text[i] != ',')
            return false;
        ++i;
        top += ',';
    }
}

void parse(std::string_view json, size_t readableAfter, Parsed& out)
{
    // The parser reads a little past the text, whatever is there. A binary
    // file's chunk after the JSON, or the rest of a mapping's last page, is
    // that room; elsewhere the text is copied into a padded buffer, which
    // for a scene of a million nodes is as large as the file.
    if (out.parser.allocate(json.size(), maxJsonDepth) != simdjson::SUCCESS)
        throw std::bad_alloc();
    const bool inPlace = readableAfter >= simdjson::SIMDJSON_PADDING;
    simdjson::padded_string padded;
    if (!inPlace)
        padded = simdjson::padded_string(json);
    auto error = inPlace ? out.parser.parse(json.data(), json.size(), false).get(out.root)
                         : out.parser.parse(padded).get(out.root);
    if (error == simdjson::MEMALLOC)
        throw std::bad_alloc();
    // The parser stops at the same depth, so the text is measured only when
    // it failed: a hostile nest is named for what it is.
    if (error != simdjson::SUCCESS && jsonDepth(json) > maxJsonDepth)
        throw FileFormatError("its JSON is nested more than " + std::to_string(maxJsonDepth) + " levels deep");
    if (error == simdjson::UTF8_ERROR)
        throw FileFormatError("its JSON is not valid UTF-8");
    if (error != simdjson::SUCCESS)
        throw FileFormatError(syntaxError(json));
}

}  // namespace

const char* accessorType(int components)
{
    switch (components) {
    case 1:
        return "SCALAR";
    case 2:
        return "VEC2";
    case 3:
        return "VEC3";
    case 4:
        return "VEC4";
    case 9:
        return "MAT3";
    case 16:
        return "MAT4";
    default:
        return "an unknown type";
    }
}

namespace {

// The nodes' children are gathered run by run, then put in one list with
// each node's first renumbered; a matrix has the place of its node in a
// list as long as the nodes, whose pages no unplaced node touches.
void readNodes(const TopLevel& root, Document& doc)
{
    const LongArray* runs = root.longArray("nodes");
    std::vector<std::vector<int>> children(runs ? runs->runs.size() : 1);
    size_t count = runs ? runs->count : 0;
    element e;
    array a;
    if (!runs && root.fields.find("nodes", e) && e.get_array().get(a) == simdjson::SUCCESS)
        count = a.size();
    doc.nodeMatrices.resize(count);
    std::array<float, 16>* matrices = doc.nodeMatrices.data();
    forEach(root, "nodes", "node", doc.nodes, [&](const Fields& f, size_t index, Node& n, size_t run) {
        node(f, index, n, children[run], matrices);
    });
    size_t total = 0;
    for (const std::vector<int>& part : children)
        total += part.size();
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw FileFormatError("its nodes have more children than this reader holds");
    if (children.size() == 1) {
        doc.nodeChildren = std::move(children.front());
        return;
    }
    doc.nodeChildren.reserve(total);
    for (size_t k = 0; k < children.size(); ++k) {
        auto base = std::uint32_t(doc.nodeChildren.size());
        size_t end = k + 1 < children.size() ? runs->firstIndex[k + 1] : runs->count;
        for (size_t i = runs->firstIndex[k]; i < end; ++i)
            doc.nodes[i].firstChild += base;
        doc.nodeChildren.insert(doc.nodeChildren.end(), children[k].begin(), children[k].end());
        std::vector<int>().swap(children[k]);
    }
}

Document documentOf(element rootElement, const std::vector<LongArray>& longArrays)
{
    object root;
    if (rootElement.get_object().get(root) != simdjson::SUCCESS)
        throw FileFormatError("its JSON is not an object, so it is not glTF");
    Fields top(root, "the file");
    RunParsers parsers;
    TopLevel topLevel{top, longArrays, &parsers};
    Document doc;
    object asset;
    if (!top.child("asset", asset)) {
        // glTF 1.0 keeps its objects in dictionaries and may leave out the asset.
        for (const char* key : {"buffers", "meshes", "nodes", "accessors"}) {
            element e;
            if (top.find(key, e) && e.type() == simdjson::dom::element_type::OBJECT) {
                doc.version = "1.0";
                return doc;
            }
        }
        throw FileFormatError("it has no \"asset\" object, so it is not glTF 2.0");
    }
    Fields assetFields(asset, "the asset");
    element version;
    double numericVersion = 0;
    // glTF 1.0 writers (COLLADA2GLTF among them) wrote the version as the
    // number 1; glTF 2.0 requires a string, so a number is read as 1.0.
    if (assetFields.find("version", version) && version.get_double().get(numericVersion) == simdjson::SUCCESS &&
        numericVersion >= 1 && numericVersion < 2) {
        doc.version = "1.0";
        return doc;
    }
    doc.version = assetFields.string("version");
    // Another version is laid out differently; the caller decides what to do.
    if (doc.version.empty() || doc.version[0] != '2')
        return doc;

    element required;
    if (top.find("extensionsRequired", required)) {
        array a;
        if (required.get_array().get(a) != simdjson::SUCCESS)
            throw FileFormatError("its \"extensionsRequired\" is not an array");
        for (element item : a) {
            std::string_view name;
            if (item.get_string().get(name) != simdjson::SUCCESS)
                throw FileFormatError("its \"extensionsRequired\" holds something other than names");
            doc.extensionsRequired.emplace_back(name);
        }
    }
    forEach(topLevel, "buffers", "buffer", doc.buffers, [](const Fields& f, size_t, Buffer& out, size_t) {
        Buffer b;
        b.byteLength = f.size("byteLength");
        b.hasUri = f.has("uri");
        b.uri = f.string("uri");
        object meshopt;
        if (f.extension("EXT_meshopt_compression", meshopt))
            b.meshoptFallback = Fields(meshopt, f).boolean("fallback", false);
        out = std::move(b);
    });
    forEach(topLevel, "bufferViews", "buffer view", doc.bufferViews, [](const Fields& f, size_t, BufferView& out, size_t) {
        out = bufferView(f);
    });
    forEach(topLevel, "accessors", "accessor", doc.accessors, [](const Fields& f, size_t, Accessor& out, size_t) {
        out = accessor(f);
    });
    forEach(topLevel, "meshes", "mesh", doc.meshes, [](const Fields& f, size_t, Mesh& out, size_t) {
        Mesh mesh;
        size_t i = 0;
        element e;
        if (f.find("primitives", e)) {
            array a;
            if (e.get_array().get(a) != simdjson::SUCCESS)
                f.fail("primitives", "is not an array");
            mesh.primitives.reserve(a.size());
            for (element item : a) {
                object o;
                if (item.get_object().get(o) != simdjson::SUCCESS)
                    throw FileFormatError("primitive " + std::to_string(i) + " of " + f.what() + " is not an object");
                mesh.primitives.push_back(primitive(Fields(o, "primitive", i++, &f)));
            }
        }
        out = std::move(mesh);
    });
    forEach(topLevel, "materials", "material", doc.materials, [](const Fields& f, size_t, Material& out, size_t) {
        out = material(f);
    });
    forEach(topLevel, "textures", "texture", doc.textures, [](const Fields& f, size_t, Texture& out, size_t) {
        out = Texture{f.index("source")};
    });
    forEach(topLevel, "images", "image", doc.images, [](const Fields& f, size_t, Image& out, size_t) {
        out = Image{f.string("uri"), f.index("bufferView"), f.string("mimeType")};
    });
    readNodes(topLevel, doc);
    forEach(topLevel, "scenes", "scene", doc.scenes, [](const Fields& f, size_t, Scene& out, size_t) {
        out = Scene{f.string("name"), f.indices("nodes")};
    });
    doc.scene = top.index("scene");
    return doc;
}


}  // namespace

Document parseDocument(std::string_view json, size_t readableAfter, SliceSizes sizes)
{
    // A large description is parsed a part at a time (see LongArray); any
    // doubt about its parts, and any fault found in them, sends it to the
    // parse of the whole, which names faults as it always has.
    if (json.size() >= sizes.from) {
        std::string top;
        std::vector<LongArray> longArrays;
        if (cutLongArrays(json, sizes.run, top, longArrays) && !longArrays.empty()) {
            try {
                Parsed parsed;
                parse(top, 0, parsed);
                return documentOf(parsed.root, longArrays);
            } catch (const RunFailed&) {
            } catch (const FileFormatError&) {
            }
        }
    }
    Parsed parsed;
    parse(json, readableAfter, parsed);
    return documentOf(parsed.root, {});
}

Document parseDocument(std::string_view json, size_t readableAfter)
{
    return parseDocument(json, readableAfter, SliceSizes{});
}

}  // namespace osg::gltf
