/*
 * Turns the bytes of a 3MF package into a scene graph. The package's relationships and content
 * types lead to the model part, whose XML is read in document order into tables of resources keyed
 * by id; meshes are split there into one geometry per material group, and the build items then
 * place the objects as nodes. References look back to resources already read, so the order of
 * these steps matters. Vertex and triangle lists can come from scanMeshLists instead of the XML
 * tree, and when the tree does not account for them all, the text is read afresh without that
 * shortcut.
 */
#include "scenegraph/io/threemf/ThreeMfFormat.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadSource.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/mesh/FlatSceneBuilder.h"
#include "scenegraph/io/mesh/Welder.h"
#include "scenegraph/io/threemf/MeshLists.h"
#include "scenegraph/io/threemf/ThreeMfNames.h"
#include "scenegraph/io/threemf/ZipArchive.h"

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include <charconv>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

// Components may use an object many times over, and objects that use each
// other twice at every level multiply: the parts shown are counted.
constexpr size_t maxParts = 1'000'000;

// Drops the prefix, so that "m:colorgroup" and "colorgroup" compare alike whatever prefix the file
// binds. The view points into the name it is given, so it holds no longer than the document does.
std::string_view localName(const char* name)
{
    std::string_view text(name);
    size_t colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

bool is(const pugi::xml_node& node, std::string_view name) { return localName(node.name()) == name; }

// The first match in document order, or a null node. pugixml gives a null node no children, so a
// caller may test the result or simply walk it.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name)
{
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (is(c, name))
            return c;
    return {};
}


// Parses in place: names and values of the document point into text, which must therefore outlive
// it and is no longer the original XML afterwards. ModelReader::offsetOf depends on these
// pointers.
std::unique_ptr<pugi::xml_document> parseXml(std::string& text, const std::string& part)
{
    auto document = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result result =
        document->load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result)
        throw FileFormatError("the part " + quotedExcerpt(part) + " is not well-formed XML (" + result.description() +
                              " at byte " + std::to_string(result.offset) + ")");
    return document;
}

// Null tells a missing attribute from one that is present but empty. The name is matched whole,
// prefix included, unlike element names.
const char* attribute(const pugi::xml_node& node, const char* name)
{
    pugi::xml_attribute a = node.attribute(name);
    return a ? a.value() : nullptr;
}

// An empty result means that the attribute is absent. One that is there but is not digits alone,
// or does not fit 32 bits, throws, so a caller's default cannot hide a malformed value.
std::optional<UInt32> indexAttribute(const pugi::xml_node& node, const char* name, const std::string& where)
{
    const char* text = attribute(node, name);
    if (!text)
        return std::nullopt;
    std::optional<UInt32> value = threemf::parseIndex(text);
    if (!value)
        throw FileFormatError(where + " has " + name + "=" + quotedExcerpt(text) + ", which is not an index");
    return value;
}

// The place is passed as a function because its text is needed only for an error, while this runs
// for each coordinate of a mesh.
float numberAttribute(const pugi::xml_node& node, const char* name, const std::function<std::string()>& where)
{
    const char* text = attribute(node, name);
    if (!text)
        throw FileFormatError(where() + " lacks its " + name + " attribute");
    std::optional<float> value = threemf::parseNumber(text);
    if (!value)
        throw FileFormatError(where() + " has " + name + "=" + quotedExcerpt(text) + ", which is not a finite number");
    return *value;
}

// Reads two hex digits per channel and divides by 255, with no gamma conversion: "#FF8000" gives
// 1, 128/255 = 0.502 and 0, and alpha keeps its initial 1.
std::optional<glm::vec4> parseColor(std::string_view text)
{
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#')
        return std::nullopt;
    glm::vec4 color(1.0f);
    // Seven characters let k run from 0 to 2 and nine let it run to 3, so alpha is written only
    // when its digits are there.
    for (size_t k = 0; k * 2 + 1 < text.size(); ++k) {
        unsigned value = 0;
        auto [stop, error] = std::from_chars(text.data() + 1 + 2 * k, text.data() + 3 + 2 * k, value, 16);
        // from_chars stops without an error at the first character that is no hex digit, as after
        // the 1 of "1G", so the place where it stopped has to be checked too.
        if (error != std::errc() || stop != text.data() + 3 + 2 * k)
            return std::nullopt;
        color[static_cast<int>(k)] = static_cast<float>(value) / 255.0f;
    }
    return color;
}

// Twelve numbers, row by row of a matrix that multiplies row vectors: they
// fill the columns of ours one after another.
glm::mat4 parseTransform(const char* text, const std::string& where)
{
    glm::mat4 matrix(1.0f);
    std::string_view rest(text);
    for (int i = 0; i < 12; ++i) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
            rest.remove_prefix(1);
        rest = pastPlusSign(rest);
        float value = 0;
        auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        // Running out of text before the twelfth number also ends here, since from_chars fails on
        // an empty range. A number has to be followed by white space or the end, which refuses a
        // list separated by commas.
        if (error != std::errc() || !std::isfinite(value) ||
            (stop != rest.data() + rest.size() && *stop != ' ' && *stop != '\t' && *stop != '\n' && *stop != '\r'))
            throw FileFormatError(where + " has the transform " + quotedExcerpt(text) + ", which is not 12 finite numbers");
        // The tenth to twelfth numbers land in column 3, the translation: i = 10 writes
        // matrix[3][1], its y. Row 3 is not written and keeps the identity's 0 0 0 1.
        matrix[i / 3][i % 3] = value;
        rest.remove_prefix(static_cast<size_t>(stop - rest.data()));
    }
    // Only white space may be left, so a thirteenth value is an error and is not dropped silently.
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos)
        throw FileFormatError(where + " has the transform " + quotedExcerpt(text) + ", which is not 12 finite numbers");
    return matrix;
}

// The factor that takes the file's unit to millimetres. A model without a unit is in millimetres,
// and names are matched exactly, case included.
float unitScale(const char* unit)
{
    static constexpr std::pair<std::string_view, float> units[] = {
        {"micron", 0.001f}, {"millimeter", 1.0f}, {"centimeter", 10.0f},
        {"inch", 25.4f},    {"foot", 304.8f},     {"meter", 1000.0f},
    };
    std::string_view name = unit ? unit : "millimeter";
    for (const auto& [text, scale] : units)
        if (text == name)
            return scale;
    throw FileFormatError("the model gives the unknown unit " + quotedExcerpt(name));
}

struct BaseMaterials {
    std::vector<MaterialRefPtr> materials;
};
struct ColorGroup {
    std::vector<glm::vec4> colors;
};
struct TextureGroup {
    // An id in _textures, checked when the group is read.
    UInt32 texture;
    std::vector<glm::vec2> coordinates;
};
struct Texture {
    std::string path, contentType;
    // Set at the first use, whether or not the image was found.
    bool loaded = false;
    TextureImage image;
};

// One <object>, holding either the geometries of its mesh or the uses it makes of other objects;
// readObject fills one of the two.
struct Object {
    std::vector<RefPtr<GeometryPtr>> geometries;
    // The id of the object used and its placement, in file order. The ids are known to be in
    // _objects.
    std::vector<std::pair<UInt32, glm::mat4>> components;
    UInt64 parts = 0;  // nodes one use of it makes, at most maxParts + 1
};

// The triangles of one mesh object that share what their material is.
struct TriangleGroup {
    // Decides which of remap and cornerVertices numbers the vertices, and also takes the top bits
    // of the key by which readMesh finds a group.
    enum Kind : UInt8 { Plain, Base, Colored, Textured } kind = Plain;
    UInt32 group = 0;  // property group id
    UInt32 index = 0;  // of the base material
    std::vector<UInt32> indices;
    // Parallel arrays: a Colored group adds a colour, and a Textured one a texture coordinate,
    // with each position it adds.
    VertexArrays arrays;
    std::vector<UInt32> remap;               // Plain and Base: file vertex to ours
    KeyWelder<IndexTriple> cornerVertices;  // Colored and Textured: (vertex, property) to ours
};

// Reads one model text. The tables fill up as resources are read and are not reset, so a second
// reading takes a new ModelReader.
class ModelReader {
public:
    // Keeps a reference to the archive, from which textures are read later, so the archive must
    // outlive the reader.
    ModelReader(ZipReader& zip, std::string modelPath) : _zip(zip), _modelPath(std::move(modelPath)) {}

    // Thrown when the lists read ahead might not be what the XML parser
    // would have seen there: the text is then read again without them.
    struct ReadAheadMismatch {};

    NodePtr read(std::string& text, ReadProgress& progress, bool readAhead)
    {
        // Has to come before the parser, which rewrites the text as it goes. The scan blanks list
        // contents with spaces and leaves the length alone, so offsets found now still hold after
        // parsing.
        if (readAhead)
            _scanned = threemf::scanMeshLists(text);
        // From here on the view serves as an address range for offsetOf; what it shows changes
        // once the text is parsed.
        _text = text;
        const size_t listsReadAhead = _scanned.vertices.size() + _scanned.triangles.size();
        std::unique_ptr<pugi::xml_document> document;
        try {
            document = parseXml(text, _modelPath);
        } catch (const FileFormatError&) {
            // With lists blanked, the error might come from the blanking or be described
            // differently, so the reading without them decides whether the file is at fault.
            if (listsReadAhead > 0)
                throw ReadAheadMismatch{};
            throw;
        }
        // A list found in a comment, or in an attribute value where the
        // parser lets a '<' stand, was blanked where it was not a list.
        if (listsReadAhead > 0 && claimedLists(*document) != listsReadAhead)
            throw ReadAheadMismatch{};
        pugi::xml_node model = document->document_element();
        if (!model || !is(model, "model"))
            throw FileFormatError("the model part is not a 3MF model (its root element is <" +
                                  std::string(model ? model.name() : "") + ">, not <model>)");
        // Comes before the resources, so that a file needing an unsupported extension is refused
        // for that reason and not for some element it could not be read without.
        checkRequiredExtensions(model);
        float scale = unitScale(attribute(model, "unit"));
        progress.report(40);
        pugi::xml_node resources = child(model, "resources");
        // Document order matters: each resource looks up in the tables what its earlier siblings
        // left there.
        if (resources)
            for (pugi::xml_node r = resources.first_child(); r; r = r.next_sibling())
                readResource(r);
        progress.report(80);
        // A model without <build> passes a null node here and gives a root with no children.
        return build(child(model, "build"), scale);
    }

private:
    // Looks each space-separated prefix up among the namespace declarations of the root element.
    // With "m p", m passes if it is bound to the materials namespace, and p bound to anything else
    // throws.
    void checkRequiredExtensions(const pugi::xml_node& model)
    {
        const char* required = attribute(model, "requiredextensions");
        if (!required)
            return;
        std::string_view rest(required);
        while (!rest.empty()) {
            // Nothing but spaces left, as after a trailing space, ends the list.
            size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos)
                break;
            size_t end = rest.find(' ', start);
            std::string prefix(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            // A prefix that is not declared is refused as well, and the message then names the
            // prefix in place of the namespace.
            const char* uri = attribute(model, ("xmlns:" + prefix).c_str());
            if (!uri || std::string_view(uri) != threemf::materialsNamespace)
                throw UnsupportedFeatureError("the 3MF extension \"" + std::string(uri ? uri : prefix) + "\"" +
                                              ", which this reader does not support");
        }
    }

    // The resource kinds read here share one set of ids, so a group and an object cannot both be
    // number 3. This lets readMesh look an id up in one table after another without ambiguity.
    void claim(UInt32 id, const std::string& what)
    {
        if (!_ids.emplace(id, what).second)
            throw FileFormatError("two resources have the id " + std::to_string(id));
    }

    void readResource(const pugi::xml_node& node)
    {
        std::string_view name = localName(node.name());
        if (name != "object" && name != "basematerials" && name != "colorgroup" && name != "texture2d" &&
            name != "texture2dgroup")
            return;
        std::string where = "the " + std::string(name) + " " + quotedExcerpt(attribute(node, "id") ? attribute(node, "id") : "");
        std::optional<UInt32> id = indexAttribute(node, "id", where);
        if (!id)
            throw FileFormatError("a resource <" + std::string(name) + "> has no id");
        // Claimed before the tables are touched, so each operator[] below makes a new entry and
        // cannot add to an earlier resource.
        claim(*id, std::string(name));
        if (name == "basematerials") {
            BaseMaterials& group = _bases[*id];
            for (pugi::xml_node base = node.first_child(); base; base = base.next_sibling()) {
                // An index counts the <base> elements alone, so anything else between them must
                // not take up a position.
                if (!is(base, "base"))
                    continue;
                MaterialRefPtr material(Material::create());
                material->name = attribute(base, "name") ? attribute(base, "name") : "";
                const char* color = attribute(base, "displaycolor");
                std::optional<glm::vec4> parsed = parseColor(color ? color : "");
                if (!parsed)
                    throw FileFormatError("base material " + quotedExcerpt(material->name) + " of " + where +
                                          " has the colour " + quotedExcerpt(color ? color : "") +
                                          ", which is not #RRGGBB or #RRGGBBAA");
                material->diffuse = *parsed;
                group.materials.push_back(std::move(material));
            }
        } else if (name == "colorgroup") {
            ColorGroup& group = _colors[*id];
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                if (!is(c, "color"))
                    continue;
                const char* text = attribute(c, "color");
                std::optional<glm::vec4> parsed = parseColor(text ? text : "");
                if (!parsed)
                    throw FileFormatError(where + " has the colour " + quotedExcerpt(text ? text : "") +
                                          ", which is not #RRGGBB or #RRGGBBAA");
                group.colors.push_back(*parsed);
            }
        } else if (name == "texture2d") {
            // Only the path and type are noted. The image is fetched when a mesh first needs it,
            // so an unused texture costs no unpacking and gives no warning if it is missing.
            Texture& texture = _textures[*id];
            texture.path = attribute(node, "path") ? attribute(node, "path") : "";
            texture.contentType = attribute(node, "contenttype") ? attribute(node, "contenttype") : "";
        } else if (name == "texture2dgroup") {
            std::optional<UInt32> texture = indexAttribute(node, "texid", where);
            // Checked here so that a mesh can go from its group to the texture without testing
            // again.
            if (!texture || !_textures.count(*texture))
                throw FileFormatError(where + " refers to a texture the file does not define before it");
            TextureGroup& group = _texCoords[*id];
            group.texture = *texture;
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
                if (is(c, "tex2coord")) {
                    // The arguments are evaluated before the coordinate is added, so size() is the
                    // index of the one being read.
                    auto at = [&] { return where + " coordinate " + std::to_string(group.coordinates.size()); };
                    group.coordinates.emplace_back(numberAttribute(c, "u", at), numberAttribute(c, "v", at));
                }
        } else {
            readObject(node, *id, where);
        }
    }

    // Components are looked for first, and a mesh beside them is not read. An object with neither
    // is still recorded and may be used; it shows nothing.
    void readObject(const pugi::xml_node& node, UInt32 id, const std::string& where)
    {
        Object object;
        if (pugi::xml_node components = child(node, "components")) {
            for (pugi::xml_node c = components.first_child(); c; c = c.next_sibling()) {
                if (!is(c, "component"))
                    continue;
                std::optional<UInt32> target = indexAttribute(c, "objectid", where);
                // Only objects defined earlier may be used, so no object can contain itself.
                if (!target || !_objects.count(*target))
                    throw FileFormatError(where + " has a component that refers to no object defined before it");
                const char* transform = attribute(c, "transform");
                object.components.emplace_back(*target, transform ? parseTransform(transform, where) : glm::mat4(1.0f));
            }
        } else if (pugi::xml_node mesh = child(node, "mesh")) {
            readMesh(node, mesh, where, object);
        }
        // Counted as objects are defined, so that a model whose uses multiply
        // is refused before any node is made.
        object.parts = object.geometries.size();
        // Each use costs one node for its placement and then the parts of its target. A mesh of 2
        // geometries counts 2, and an object using it twice counts 3, then 6. Capping at maxParts
        // + 1 keeps repeated doubling from overflowing while the sum still exceeds the limit.
        for (const auto& component : object.components)
            object.parts = std::min<UInt64>(object.parts + 1 + _objects[component.first].parts, maxParts + 1);
        // Stored last: while its components are read, the object's own id is not found, so it
        // cannot use itself.
        _objects.emplace(id, std::move(object));
    }

    // How many of the lists read ahead are the parser's <vertices> and
    // <triangles> elements at the places they were read from.
    size_t claimedLists(const pugi::xml_document& document) const
    {
        // Visits the whole tree. An element sits at one offset, so a list is counted once at most,
        // and equal totals mean that every list was found by the parser too.
        struct Claims : pugi::xml_tree_walker {
            const ModelReader* reader;
            size_t found = 0;
            bool for_each(pugi::xml_node& node) override
            {
                if (node.type() != pugi::node_element)
                    return true;
                std::optional<size_t> at = reader->offsetOf(node);
                // Name and table have to agree, so an element of the other kind does not count.
                if (at && ((is(node, "vertices") && reader->_scanned.vertices.count(*at)) ||
                           (is(node, "triangles") && reader->_scanned.triangles.count(*at))))
                    ++found;
                // Returning true carries the walk on into the children.
                return true;
            }
        } claims;
        claims.reader = this;
        // traverse is not const in pugixml, but this walker changes nothing in the document.
        const_cast<pugi::xml_document&>(document).traverse(claims);
        return claims.found;
    }

    // The distance of the element's name from the start of the text, prefix included, which is the
    // key scanMeshLists uses: for "<m:vertices>" with its '<' at byte 100 the offset is 101. A
    // name outside the buffer, as when the parser worked on a converted copy, has none. Addresses
    // are compared as integers because the pointers may belong to different buffers.
    std::optional<size_t> offsetOf(const pugi::xml_node& node) const
    {
        auto name = reinterpret_cast<std::uintptr_t>(node.name());
        auto begin = reinterpret_cast<std::uintptr_t>(_text.data());
        if (name < begin || name >= begin + _text.size())
            return std::nullopt;
        return name - begin;
    }

    // The list read ahead for this element, if it was.
    template <class Record>
    std::optional<std::vector<Record>> scanned(std::unordered_map<size_t, std::vector<Record>>& lists,
                                               const pugi::xml_node& node)
    {
        std::optional<size_t> at = offsetOf(node);
        if (!at)
            return std::nullopt;
        auto found = lists.find(*at);
        if (found == lists.end())
            return std::nullopt;
        // Moved out and erased, so a list of millions of records is not copied and can be taken
        // once.
        std::vector<Record> records = std::move(found->second);
        lists.erase(found);
        return records;
    }

    std::vector<glm::vec3> readVertices(const pugi::xml_node& vertices, const std::string& where)
    {
        // Must be asked first: the content of a list read ahead was blanked, so the loop below
        // would find no vertices in it.
        if (auto read = scanned(_scanned.vertices, vertices))
            return std::move(*read);
        std::vector<glm::vec3> positions;
        for (pugi::xml_node v = vertices.first_child(); v; v = v.next_sibling()) {
            // Skipped without taking an index, as triangles count only <vertex> elements.
            if (!is(v, "vertex"))
                continue;
            auto at = [&] { return "vertex " + std::to_string(positions.size()) + " of " + where; };
            positions.emplace_back(numberAttribute(v, "x", at), numberAttribute(v, "y", at),
                                   numberAttribute(v, "z", at));
        }
        return positions;
    }

    std::vector<threemf::TriangleRecord> readTriangles(const pugi::xml_node& triangles, const std::string& where)
    {
        if (auto read = scanned(_scanned.triangles, triangles))
            return std::move(*read);
        std::vector<threemf::TriangleRecord> records;
        for (pugi::xml_node t = triangles.first_child(); t; t = t.next_sibling()) {
            if (!is(t, "triangle"))
                continue;
            // Added before it is filled, hence the size() - 1 in the message below.
            threemf::TriangleRecord& record = records.emplace_back();
            static const char* names[] = {"v1", "v2", "v3"};
            for (int k = 0; k < 3; ++k) {
                std::optional<UInt32> v = indexAttribute(t, names[k], where);
                if (!v)
                    throw FileFormatError("triangle " + std::to_string(records.size() - 1) + " of " + where +
                                          " lacks its " + names[k] + " attribute");
                record.v[k] = *v;
            }
            // The order has to match both slots and the bits of TriangleRecord: k = 0 sets HasPid,
            // 1, and k = 3 sets HasP3, 8.
            static const char* properties[] = {"pid", "p1", "p2", "p3"};
            UInt32* slots[] = {&record.pid, &record.p[0], &record.p[1], &record.p[2]};
            for (int k = 0; k < 4; ++k)
                if (std::optional<UInt32> value = indexAttribute(t, properties[k], where)) {
                    *slots[k] = *value;
                    record.has = static_cast<UInt8>(record.has | (1u << k));
                }
        }
        return records;
    }

    // Works in two passes. The first sorts the triangles into groups by material and numbers each
    // group's vertices afresh, checking every reference on the way; the second makes a geometry of
    // each group, in the order in which the groups first occurred.
    void readMesh(const pugi::xml_node& objectNode, const pugi::xml_node& mesh, const std::string& where, Object& object)
    {
        // Without <vertices> there are no positions, and the first triangle then fails its range
        // check.
        pugi::xml_node verticesNode = child(mesh, "vertices");
        const std::vector<glm::vec3> positions = verticesNode ? readVertices(verticesNode, where)
                                                              : std::vector<glm::vec3>();
        // The defaults for triangles that name no properties. They are not checked here: a wrong
        // id or index is an error only once a triangle uses it.
        std::optional<UInt32> objectGroup = indexAttribute(objectNode, "pid", where);
        UInt32 objectIndex = indexAttribute(objectNode, "pindex", where).value_or(0);

        std::vector<TriangleGroup> groups;
        // Maps a key to a place in groups. An index stays good when the vector grows, which a
        // pointer would not.
        std::map<UInt64, size_t> groupOf;
        size_t last = std::numeric_limits<size_t>::max();
        // No real key has all bits set, since the kind in the top four bits is 3 at most, so the
        // first triangle always looks its group up.
        UInt64 lastKey = std::numeric_limits<UInt64>::max();
        size_t count = 0;
        pugi::xml_node trianglesNode = child(mesh, "triangles");
        const std::vector<threemf::TriangleRecord> triangles =
            trianglesNode ? readTriangles(trianglesNode, where) : std::vector<threemf::TriangleRecord>();
        for (const threemf::TriangleRecord& t : triangles) {
            // Built at the first call of at() and kept, so a triangle without errors pays for no
            // message.
            std::string name;
            auto at = [&]() -> const std::string& {
                if (name.empty())
                    name = "triangle " + std::to_string(count) + " of " + where;
                return name;
            };
            UInt32 corners[3];
            for (int k = 0; k < 3; ++k) {
                // The accesses to positions and remap further down are unchecked and rely on this
                // test.
                if (t.v[k] >= positions.size())
                    throw FileFormatError(at() + " refers to vertex " + std::to_string(t.v[k]) + ", but there are only " +
                                          std::to_string(positions.size()) + " vertices");
                corners[k] = t.v[k];
            }
            std::optional<UInt32> group;
            if (t.has & threemf::TriangleRecord::HasPid)
                group = t.pid;
            else
                group = objectGroup;
            UInt32 properties[3] = {objectIndex, objectIndex, objectIndex};
            // p2 and p3 fall back to p1: with p1=4 and p3=6 the corners get 4, 4 and 6. Without p1
            // all three take the object's pindex, and p2 and p3 are not looked at.
            if (t.has & threemf::TriangleRecord::HasP1) {
                properties[0] = t.p[0];
                properties[1] = t.has & threemf::TriangleRecord::HasP2 ? t.p[1] : t.p[0];
                properties[2] = t.has & threemf::TriangleRecord::HasP3 ? t.p[2] : t.p[0];
            }
            TriangleGroup::Kind kind = TriangleGroup::Plain;
            UInt32 groupId = 0, baseIndex = 0;
            if (group) {
                groupId = *group;
                if (auto base = _bases.find(groupId); base != _bases.end()) {
                    kind = TriangleGroup::Base;
                    // A base material covers the whole triangle, so the first corner's index
                    // stands for all three.
                    baseIndex = properties[0];
                    if (baseIndex >= base->second.materials.size())
                        throw FileFormatError(at() + " uses base material " + std::to_string(baseIndex) + " of " +
                                              std::to_string(base->second.materials.size()));
                } else if (auto colors = _colors.find(groupId); colors != _colors.end()) {
                    kind = TriangleGroup::Colored;
                    // The colours are fetched below without a check, so each corner is tested
                    // here.
                    for (UInt32 p : properties)
                        if (p >= colors->second.colors.size())
                            throw FileFormatError(at() + " uses colour " + std::to_string(p) + " of " +
                                                  std::to_string(colors->second.colors.size()));
                } else if (auto coords = _texCoords.find(groupId); coords != _texCoords.end()) {
                    kind = TriangleGroup::Textured;
                    for (UInt32 p : properties)
                        if (p >= coords->second.coordinates.size())
                            throw FileFormatError(at() + " uses texture coordinate " + std::to_string(p) + " of " +
                                                  std::to_string(coords->second.coordinates.size()));
                } else if (_ids.count(groupId) == 0) {
                    throw FileFormatError(at() + " refers to the property group " + std::to_string(groupId) +
                                          ", which the file does not define before it");
                }
                // Properties of other kinds (composites, multiproperties) leave the triangle plain.
            }
            // All colour-group triangles of an object share one geometry; texture groups of one texture do.
            UInt64 key = (UInt64(kind) << 60) |
                         (kind == TriangleGroup::Base   ? (UInt64(groupId) << 28) | baseIndex
                          : kind == TriangleGroup::Textured ? _texCoords[groupId].texture
                                                            : 0);
            // Neighbouring triangles tend to share a material, and a repeated key skips the map.
            // The key holds the kind from bit 60 up; for a base material, bits 28 to 59 hold the
            // group id and the index lies below. Group 5, index 2 gives 1<<60 | 5<<28 | 2, which
            // keeps materials apart as long as the index stays under 2^28.
            if (key != lastKey) {
                auto [it, added] = groupOf.emplace(key, groups.size());
                if (added) {
                    groups.emplace_back();
                    groups.back().kind = kind;
                    // For a textured geometry this is the group of its first triangle. Any other
                    // group in it leads to the same texture, so the material found through this id
                    // fits them all.
                    groups.back().group = groupId;
                    groups.back().index = baseIndex;
                    // All ones marks a vertex this group has not used yet. The table has an entry
                    // for each vertex of the file, so it is made only for the kinds that read it.
                    if (kind == TriangleGroup::Plain || kind == TriangleGroup::Base)
                        groups.back().remap.assign(positions.size(), std::numeric_limits<UInt32>::max());
                }
                last = it->second;
                lastKey = key;
            }
            // Good for this triangle only, since adding a group may move the others.
            TriangleGroup& out = groups[last];
            for (int k = 0; k < 3; ++k) {
                UInt32 v = corners[k];
                // Taken before anything is added: it is the number a new vertex would get, and the
                // test below tells new from known by it.
                const UInt32 next = static_cast<UInt32>(out.arrays.positions.size());
                UInt32 id;
                if (kind == TriangleGroup::Plain || kind == TriangleGroup::Base) {
                    // Numbers vertices in the order of their first use: corners 7, 3, 7 become 0,
                    // 1, 0. Vertices the group does not use never reach its arrays.
                    UInt32& slot = out.remap[v];
                    if (slot == std::numeric_limits<UInt32>::max())
                        slot = next;
                    id = slot;
                } else {
                    id = out.cornerVertices.add({v, properties[k], 0});
                }
                // A corner seen for the first time carries the next number, and its data is added
                // exactly then. This counts on the welder handing out numbers from zero without
                // gaps.
                if (id == next) {
                    out.arrays.positions.push_back(positions[v]);
                    if (kind == TriangleGroup::Colored)
                        out.arrays.colors.push_back(_colors[groupId].colors[properties[k]]);
                    else if (kind == TriangleGroup::Textured)
                        out.arrays.texCoords.push_back(_texCoords[groupId].coordinates[properties[k]]);
                }
                out.indices.push_back(id);
            }
            ++count;
        }

        // The object's own base material, if its pid names such a group; it lends its name and
        // colour to coloured and textured groups. An index out of range leaves it null and is no
        // error here.
        MaterialPtr objectBase;
        if (objectGroup)
            if (auto base = _bases.find(*objectGroup); base != _bases.end() && objectIndex < base->second.materials.size())
                objectBase = base->second.materials[objectIndex].get();
        for (TriangleGroup& group : groups) {
            // Stays null for a Plain group.
            MaterialPtr material;
            if (group.kind == TriangleGroup::Base)
                material = _bases[group.group].materials[group.index].get();
            else if (group.kind == TriangleGroup::Textured)
                material = texturedMaterial(_texCoords[group.group].texture, objectBase);
            else if (group.kind == TriangleGroup::Colored)
                material = objectBase;  // its name and colour; the vertex colours show
            object.geometries.push_back(
                buildGeometry(PrimitiveType::Triangles, group.arrays, std::move(group.indices), true, material));
        }
    }

    // One material per texture and base colour, shared by the meshes that use both.
    MaterialPtr texturedMaterial(UInt32 textureId, const MaterialPtr& base)
    {
        // The base counts by identity, not by content, so two equal base materials give two
        // textured ones. A null base is a key of its own.
        auto key = std::make_pair(textureId, base.getCPtr());
        auto found = _texturedMaterials.find(key);
        if (found != _texturedMaterials.end())
            return found->second.get();
        Texture& texture = _textures[textureId];
        if (!texture.loaded) {
            // Set before the archive is asked, so a missing image is looked for and warned about
            // once, however many materials use it.
            texture.loaded = true;
            std::optional<std::string> bytes = _zip.read(texture.path);
            // Not an error: the mesh still gets its material, with an image that holds no data.
            if (!bytes || bytes->empty()) {
                addWarning("the texture " + quotedExcerpt(texture.path) + " is missing from the archive, so it was left out");
            } else {
                texture.image.data.assign(bytes->begin(), bytes->end());
                texture.image.mimeType = texture.contentType;
                texture.image.path = texture.path;
            }
        }
        MaterialRefPtr material(Material::create());
        if (!base.isNull()) {
            material->name = base->name;
            material->diffuse = base->diffuse;
        } else {
            material->diffuse = glm::vec4(1.0f);
        }
        material->diffuseTexture = texture.image;
        return _texturedMaterials.emplace(key, std::move(material)).first->second.get();
    }

    // Makes new nodes for each use of an object, while the geometries beneath them are shared.
    NodePtr build(const pugi::xml_node& buildNode, float scale)
    {
        NodeRefPtr root(Node::create());
        // One transform at the root converts the unit, so vertices and matrices below it stay in
        // the file's own unit. In a file in inches, a coordinate of 2 ends up at 50.8 mm.
        if (scale != 1.0f) {
            TransformPtr toMillimetres = Transform::create();
            toMillimetres->setMatrix(glm::scale(glm::mat4(1.0f), glm::vec3(scale)));
            root->setCore(toMillimetres);
        } else {
            root->setCore(GroupBase::create());
        }
        // Objects still to be filled in, each with the node its content goes under. It is empty
        // again at the end of each build item.
        std::vector<std::pair<UInt32, NodePtr>> pending;
        size_t parts = 0;
        // Makes the node for one build item or component, counts it and hangs it under its parent.
        // An identity placement gets a plain group in place of a transform.
        auto placed = [&](const NodePtr& parent, const glm::mat4& matrix) {
            if (++parts > maxParts)
                throw FileFormatError("the model's components make more than " + std::to_string(maxParts) + " parts");
            NodePtr node = Node::create();
            if (matrix != glm::mat4(1.0f)) {
                TransformPtr transform = Transform::create();
                transform->setMatrix(matrix);
                node->setCore(transform);
            } else {
                node->setCore(GroupBase::create());
            }
            parent->addChild(node);
            return node;
        };
        for (pugi::xml_node item = buildNode ? buildNode.first_child() : pugi::xml_node(); item;
             item = item.next_sibling()) {
            if (!is(item, "item"))
                continue;
            std::optional<UInt32> id = indexAttribute(item, "objectid", "a build item");
            if (!id || !_objects.count(*id))
                throw FileFormatError("a build item refers to object " + (id ? std::to_string(*id) : std::string("(none)")) +
                                      ", which the file does not define");
            // Refuses an item before any of its nodes is made, using the totals from readObject.
            // An object of 6 parts needs 7 here, one of them for the item's own node. Both
            // operands are capped, so the sum cannot overflow.
            if (parts + 1 + _objects[*id].parts > maxParts)
                throw FileFormatError("the model's components make more than " + std::to_string(maxParts) + " parts");
            const char* transform = attribute(item, "transform");
            NodePtr node = placed(root, transform ? parseTransform(transform, "a build item") : glm::mat4(1.0f));
            pending.emplace_back(*id, node);
            // Iterative, so that deeply nested components cannot exhaust the stack.
            while (!pending.empty()) {
                // Copied, not referenced: the entry is popped at once, and the loop below may move
                // the stack.
                auto [objectId, parent] = pending.back();
                pending.pop_back();
                const Object& object = _objects[objectId];
                for (const RefPtr<GeometryPtr>& geometry : object.geometries) {
                    if (++parts > maxParts)
                        throw FileFormatError("the model's components make more than " + std::to_string(maxParts) +
                                              " parts");
                    NodePtr leaf = Node::create();
                    // Every use sets the same geometry as its core, so an object shown many times
                    // holds its vertices once.
                    leaf->setCore(geometry.get());
                    parent->addChild(leaf);
                }
                // The nodes are made here in file order, though the last one pushed is filled
                // first, so the children of a parent keep the order of the file.
                for (const auto& [target, matrix] : object.components)
                    pending.emplace_back(target, placed(parent, matrix));
            }
        }
        return root.release();
    }

    ZipReader& _zip;
    // Shrinks as meshes take their lists, and stays empty in a reading without the scan.
    threemf::ScannedMeshLists _scanned;
    // Views the caller's text, so it is good only while read() runs.
    std::string_view _text;
    std::string _modelPath;
    // The element name of each resource by id; lookups use the id alone.
    std::unordered_map<UInt32, std::string> _ids;
    std::unordered_map<UInt32, BaseMaterials> _bases;
    std::unordered_map<UInt32, ColorGroup> _colors;
    std::unordered_map<UInt32, TextureGroup> _texCoords;
    std::unordered_map<UInt32, Texture> _textures;
    std::unordered_map<UInt32, Object> _objects;
    // Keeps a reference to each material made, so those handed out stay alive while the reader
    // does.
    std::map<std::pair<UInt32, const Material*>, MaterialRefPtr> _texturedMaterials;
};

// The package's own parts say where the model is and that it is one.
std::string findModelPart(ZipReader& zip)
{
    std::optional<std::string> relationships = zip.read("_rels/.rels");
    if (!relationships)
        throw FileFormatError("the archive has no package relationships (\"_rels/.rels\"), so it is not a 3MF package");
    std::unique_ptr<pugi::xml_document> rels = parseXml(*relationships, "_rels/.rels");
    std::string target;
    // The first relationship of the model type with a target that is not empty wins.
    for (pugi::xml_node r = rels->document_element().first_child(); r && target.empty(); r = r.next_sibling())
        if (is(r, "Relationship") && attribute(r, "Type") && std::string_view(attribute(r, "Type")) == threemf::modelRelationship)
            target = attribute(r, "Target") ? attribute(r, "Target") : "";
    if (target.empty())
        throw FileFormatError("the package relationships name no 3MF model part");
    // Part names are absolute, while the archive is asked without the slash: "/3D/3dmodel.model"
    // becomes "3D/3dmodel.model".
    while (!target.empty() && target.front() == '/')
        target.erase(0, 1);

    std::optional<std::string> types = zip.read("[Content_Types].xml");
    if (!types)
        throw FileFormatError("the archive has no content types (\"[Content_Types].xml\"), so it is not a 3MF package");
    std::unique_ptr<pugi::xml_document> typeDocument = parseXml(*types, "[Content_Types].xml");
    // Default entries give extensions without the dot, so ".model" becomes "model".
    std::string extension = lowerCase(fs::path(target).extension().string());
    if (!extension.empty())
        extension.erase(0, 1);
    std::string declared;
    // The two kinds may come in any order: an override replaces what a default set, and a default
    // applies only while nothing is declared. Names and extensions are compared in lower case.
    for (pugi::xml_node t = typeDocument->document_element().first_child(); t; t = t.next_sibling()) {
        const char* type = attribute(t, "ContentType");
        if (is(t, "Override") && attribute(t, "PartName") &&
            lowerCase(attribute(t, "PartName")) == "/" + lowerCase(target) && type)
            declared = type;  // an override wins over the default
        else if (is(t, "Default") && attribute(t, "Extension") && lowerCase(attribute(t, "Extension")) == extension &&
                 type && declared.empty())
            declared = type;
    }
    // A part with no declared type at all is refused here too.
    if (declared != threemf::modelContentType)
        throw FileFormatError("the content types do not declare the model part " + quotedExcerpt("/" + target) +
                              " a 3MF model" + (declared.empty() ? "" : " (they call it " + quotedExcerpt(declared) + ")"));
    return target;
}

// Reads the model part up to twice: first with the lists taken ahead of the parser, then, if the
// two disagree, through the parser alone.
NodePtr readPackage(std::span<const char> bytes, ReadProgress& progress)
{
    ZipReader zip(bytes);
    std::string modelPath = findModelPart(zip);
    std::optional<std::string> model = zip.read(modelPath);
    if (!model)
        throw FileFormatError("the model part " + quotedExcerpt("/" + modelPath) + " is missing from the archive");
    progress.report(20);
    try {
        ModelReader reader(zip, modelPath);
        return reader.read(*model, progress, true);
    } catch (const ModelReader::ReadAheadMismatch&) {
        // The first attempt blanked and parsed the text in place, so it has to be unpacked again.
        // A mismatch is thrown before any resource is read, so no warning is given twice, and
        // without lists read ahead it cannot be thrown again.
        model = zip.read(modelPath);
        ModelReader reader(zip, modelPath);
        return reader.read(*model, progress, false);
    }
}

}  // namespace

NodePtr readThreeMfFromMemory(std::span<const char> bytes, ReadProgress& progress)
{
    return readPackage(bytes, progress);
}

NodePtr readThreeMf(ReadSource& source, ReadProgress& progress) { return readPackage(source.bytes(), progress); }

}  // namespace osg
