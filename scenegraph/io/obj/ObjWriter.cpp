#include "scenegraph/io/obj/ObjWriter.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/FloatText.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/UsedVertices.h"
#include "scenegraph/io/OrderedOutput.h"
#include "scenegraph/io/WriteChecks.h"

#include <glm/gtc/matrix_inverse.hpp>

#include <array>
#include <charconv>
#include <exception>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

// No line this writer produces is longer: "f" and three corners of three
// 20-digit indices, or "v" and six floats.
constexpr size_t maxLine = 256;

// Text is formatted into a large buffer with to_chars and handed to the
// file in big writes.
class TextOut {
public:
    explicit TextOut(const fs::path& path) : _file(path), _buffer(new char[capacity]) {}

    char* reserve(size_t bytes)
    {
        if (capacity - _used < bytes)
            flush();
        return _buffer.get() + _used;
    }
    void commit(char* end) { _used = static_cast<size_t>(end - _buffer.get()); }

    void text(std::string_view text)
    {
        if (text.size() > capacity) {
            flush();
            _file.write(text);
            return;
        }
        char* p = reserve(text.size());
        std::memcpy(p, text.data(), text.size());
        commit(p + text.size());
    }
    void write(const char* data, size_t size)
    {
        flush();
        _file.write(data, size);
    }

    void close()
    {
        flush();
        _file.close();
    }

private:
    static constexpr size_t capacity = size_t(1) << 22;

    void flush()
    {
        if (_used)
            _file.write(_buffer.get(), _used);
        _used = 0;
    }

    OutputFile _file;
    std::unique_ptr<char[]> _buffer;
    size_t _used = 0;
};

char* put(char* p, std::string_view text)
{
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// The shortest text that reads back as the same float.
char* putFloat(char* p, float value) { return writeShortestFloat(p, value); }
char* putIndex(char* p, UInt64 value) { return std::to_chars(p, p + 24, value).ptr; }

// Text of known greatest size, formatted on one thread and written on another.
struct TextPiece {
    std::unique_ptr<char[]> text;
    size_t capacity = 0, used = 0;

    char* room(size_t bytes)
    {
        if (capacity < bytes) {
            text.reset(new char[bytes]);
            capacity = bytes;
        }
        return text.get();
    }
};

// Formats count lines with line(i, p), which writes one line at p and
// returns its end. Large arrays are formatted in blocks on every core and
// written in order as they are ready.
template <class Line>
void formatLines(TextOut& out, size_t count, Line&& line)
{
    constexpr size_t block = size_t(1) << 14;
    // Asking for the CPU set is a system call: small objects, the common
    // case in a scene of many, never need it.
    unsigned threads = count <= block ? 1 : workerCount();
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) {
            char* p = out.reserve(maxLine);
            out.commit(line(i, p));
        }
        return;
    }
    makeInOrder<TextPiece>(
        (count + block - 1) / block, threads, size_t(threads) * 2,
        [&](size_t b, TextPiece& piece) {
            size_t begin = b * block, end = std::min(count, begin + block);
            char* start = piece.room(block * maxLine);
            char* p = start;
            for (size_t i = begin; i < end; ++i)
                p = line(i, p);
            piece.used = static_cast<size_t>(p - start);
        },
        [&](size_t, const TextPiece& piece) { out.write(piece.text.get(), piece.used); });
}

// Names go on one line after their keyword; line breaks would end it.
std::string oneLine(std::string name)
{
    for (char& c : name)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    size_t b = name.find_first_not_of(' '), e = name.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
}

// Names that no two materials share: a name already taken gets the next
// free "_2", "_3", ... counted on from where that name last stopped, so
// ten thousand materials without a name cost ten thousand lookups, not fifty million.
class UniqueNames {
public:
    std::string take(const std::string& name)
    {
        if (_taken.insert(name).second)
            return name;
        int& next = _next.try_emplace(name, 2).first->second;
        std::string candidate;
        do
            candidate = name + "_" + std::to_string(next++);
        while (!_taken.insert(candidate).second);
        return candidate;
    }

private:
    std::unordered_set<std::string> _taken;
    std::unordered_map<std::string, int> _next;
};

struct Item {
    std::string name;
    const Geometry* geometry;
    glm::mat4 toWorld;
    const std::string* material = nullptr;  // its "usemtl" name, if any
};

class ObjWriter {
public:
    ObjWriter(const NodePtr& root, WriteTarget& target) : _target(target)
    {
        _items = collectWithMatrix<Item>(root, [](std::vector<Item>& out, const NodePtr& node, const glm::mat4& toWorld) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (geometry.isNull() || geometry->getPositions().empty())
                return;
            out.push_back({node->getName().empty() ? std::string() : oneLine(node->getName()), geometry.getCPtr(),
                           toWorld});
        });
        // Numbered by their place, which the walk in pieces knows only at the end.
        constexpr size_t block = size_t(1) << 14;
        size_t blocks = (_items.size() + block - 1) / block;
        parallelFor(blocks, blocks > 1 ? workerCount() : 1, [&](size_t b) {
            for (size_t i = b * block, end = std::min(_items.size(), i + block); i < end; ++i)
                if (_items[i].name.empty())
                    _items[i].name = "object_" + std::to_string(i + 1);
        });
        nameMaterials();
    }

    void write()
    {
        TextOut obj(_target.mainPath());
        obj.text("# Wavefront OBJ\n");
        if (!_materialOrder.empty()) {
            fs::path mtl = _target.companion(_target.finalPath().stem().string() + ".mtl");
            writeMaterials(mtl);
            obj.text("mtllib " + _target.settleCompanion(mtl) + "\n");
        }
        writeItems(obj);
        obj.close();
    }

private:
    void nameMaterials()
    {
        UniqueNames taken;
        bool anyMaterial = false, anyWithout = false;
        // Scenes that place one mesh many times ask for the same material in a row.
        const Material* last = nullptr;
        for (const Item& item : _items) {
            const Material* material = item.geometry->getMaterial().getCPtr();
            (material ? anyMaterial : anyWithout) = true;
            if (!material || material == last || _materialNames.count(material))
                continue;
            last = material;
            std::string name = oneLine(material->name);
            _materialNames[material] = taken.take(name.empty() ? "material" : name);
            _materialOrder.push_back(material);
        }
        // A material stays in force across objects in OBJ, so geometry
        // without one after geometry with one needs a material of its own.
        if (anyMaterial && anyWithout) {
            _defaultMaterial = MaterialRefPtr(Material::create());
            _materialNames[_defaultMaterial.get().getCPtr()] = taken.take("default");
            _materialOrder.push_back(_defaultMaterial.get().getCPtr());
        }
        last = nullptr;
        const std::string* lastName = nullptr;
        for (Item& item : _items) {
            const Material* material = item.geometry->getMaterial().getCPtr();
            if (!material)
                material = _defaultMaterial.get().getCPtr();
            if (material && material != last) {
                last = material;
                lastName = &_materialNames.at(material);
            }
            item.material = material ? lastName : nullptr;
        }
    }

    void writeMaterials(const fs::path& path)
    {
        TextOut mtl(path);
        mtl.text("# Wavefront MTL\n");
        std::map<std::string, std::string> copiedImages;  // texture path -> file name
        auto colour = [&](const char* keyword, const glm::vec3& c) {
            char* p = mtl.reserve(maxLine);
            p = put(p, keyword);
            for (int i = 0; i < 3; ++i) {
                *p++ = ' ';
                p = putFloat(p, c[i]);
            }
            *p++ = '\n';
            mtl.commit(p);
        };
        auto number = [&](const char* keyword, float value) {
            char* p = mtl.reserve(maxLine);
            p = put(p, keyword);
            *p++ = ' ';
            p = putFloat(p, value);
            *p++ = '\n';
            mtl.commit(p);
        };
        for (const Material* material : _materialOrder) {
            const std::string& name = _materialNames.at(material);
            mtl.text("\nnewmtl " + name + "\n");
            colour("Ka", material->ambient);
            colour("Kd", glm::vec3(material->diffuse));
            colour("Ks", material->specular);
            if (material->emissive != glm::vec3(0.0f))
                colour("Ke", material->emissive);
            number("Ns", material->shininess);
            number("d", material->opacity * material->diffuse.a);
            if (material->metallic != 0.0f || material->roughness != 1.0f) {
                number("Pr", material->roughness);
                number("Pm", material->metallic);
            }
            const TextureImage& texture = material->diffuseTexture;
            if (texture.isEmpty())
                continue;
            std::string file;
            if (!texture.isEmbedded() && copiedImages.count(texture.path)) {
                file = copiedImages[texture.path];
            } else {
                // Only a file that decodes as an image is carried along.
                file = _target.addImage(texture, name);
                if (!texture.isEmbedded())
                    copiedImages[texture.path] = file;
            }
            if (!file.empty())
                mtl.text("map_Kd " + file + "\n");
        }
        mtl.close();
    }

    struct Bases {
        UInt64 vertices = 0, texCoords = 0, normals = 0;
    };

    // Where an object's lines and numbers come from. Texture coordinates do
    // not depend on where a geometry is placed, and its normals only on the
    // linear part of the placement: objects that place one geometry alike
    // refer to the lines the first of them wrote instead of repeating them,
    // which in a scene of many placed copies is a third of the file.
    struct Layout {
        UInt32 list = 0;  // the geometry's used vertices
        bool ownTexCoords = false, ownNormals = false;  // writes vt, vn lines
        // A material stays in force across objects: only a change is written.
        bool usemtl = false;
        Bases bases;  // the first v, vt and vn line it refers to, counted from 0
        size_t lines = 0;  // at most
    };

    // Everything one object's lines need, so that the same lines come out
    // whether the object is formatted alone on every core or beside its
    // neighbours on one.
    struct ItemLines {
        const Item& item;
        const UsedVertices& used;
        const Geometry& geometry;
        bool hasColors, hasTexCoords, hasNormals;
        bool ownTexCoords, ownNormals;
        UInt64 vBase, tBase, nBase;
        size_t perPrimitive;
        glm::mat3 normalMatrix;
        ReplacedValues badColors, badTexCoords, badNormals;

        ItemLines(const Item& item, const UsedVertices& used, const Layout& layout)
            : item(item), used(used), geometry(*item.geometry),
              hasColors(geometry.getColors().size() == geometry.getPositions().size()),
              hasTexCoords(geometry.getTexCoords().size() == geometry.getPositions().size()),
              hasNormals(geometry.getNormals().size() == geometry.getPositions().size()),
              ownTexCoords(layout.ownTexCoords), ownNormals(layout.ownNormals), vBase(layout.bases.vertices + 1),
              tBase(layout.bases.texCoords + 1), nBase(layout.bases.normals + 1),
              perPrimitive(cornersPerPrimitive(geometry)),
              normalMatrix(ownNormals ? glm::inverseTranspose(glm::mat3(item.toWorld)) : glm::mat3(1.0f)),
              badColors(item.name, "vertex colour", "white"), badTexCoords(item.name, "texture coordinate", "zero"),
              badNormals(item.name, "normal", "zero")
        {
        }

        size_t primitives() const { return geometry.getIndexCount() / perPrimitive; }

        char* vertex(size_t k, char* p)
        {
            UInt32 i = used.source(k);
            glm::vec3 position(item.toWorld * glm::vec4(geometry.getPositions()[i], 1.0f));
            if (!isFinite(position))
                throw nonFinitePosition(item.name, i, "OBJ");
            *p++ = 'v';
            for (int c = 0; c < 3; ++c) {
                *p++ = ' ';
                p = putFloat(p, position[c]);
            }
            if (hasColors) {
                glm::vec3 color = badColors(glm::vec3(geometry.getColors()[i]), glm::vec3(1.0f));
                for (int c = 0; c < 3; ++c) {
                    *p++ = ' ';
                    p = putFloat(p, color[c]);
                }
            }
            *p++ = '\n';
            return p;
        }
        char* texCoord(size_t k, char* p)
        {
            glm::vec2 uv = badTexCoords(geometry.getTexCoords()[used.source(k)], glm::vec2(0.0f));
            p = put(p, "vt ");
            p = putFloat(p, uv.x);
            *p++ = ' ';
            p = putFloat(p, uv.y);
            *p++ = '\n';
            return p;
        }
        char* normal(size_t k, char* p)
        {
            glm::vec3 normal = badNormals(normalMatrix * geometry.getNormals()[used.source(k)], glm::vec3(0.0f));
            float length = glm::length(normal);
            if (length > 0.0f && std::isfinite(length))
                normal /= length;
            p = put(p, "vn");
            for (int c = 0; c < 3; ++c) {
                *p++ = ' ';
                p = putFloat(p, normal[c]);
            }
            *p++ = '\n';
            return p;
        }
        char* primitive(size_t i, char* p)
        {
            *p++ = perPrimitive == 3 ? 'f' : perPrimitive == 2 ? 'l' : 'p';
            for (size_t k = 0; k < perPrimitive; ++k) {
                *p++ = ' ';
                UInt32 index = used.written(geometry.getIndex(i * perPrimitive + k));
                p = putIndex(p, vBase + index);
                if (hasTexCoords || hasNormals) {
                    *p++ = '/';
                    if (hasTexCoords)
                        p = putIndex(p, tBase + index);
                    if (hasNormals) {
                        *p++ = '/';
                        p = putIndex(p, nBase + index);
                    }
                }
            }
            *p++ = '\n';
            return p;
        }
        void report() const
        {
            badColors.report();
            badTexCoords.report();
            badNormals.report();
        }
    };

    // What each object needs before any is formatted: the vertices it
    // writes (one list for each geometry, however many nodes place it),
    // where its numbering starts and which lines it shares.
    struct Plan {
        std::vector<std::unique_ptr<UsedVertices>> usedLists;
        std::vector<Layout> items;
    };

    Plan plan()
    {
        Plan plan;
        std::unordered_map<const Geometry*, UInt32> known;
        const Geometry* last = nullptr;
        for (const Item& item : _items) {
            if (item.geometry == last)
                continue;
            last = item.geometry;
            if (known.try_emplace(item.geometry, UInt32(known.size())).second)
                plan.usedLists.emplace_back();
        }
        // Each distinct geometry's list once, side by side.
        std::vector<const Geometry*> distinct(known.size());
        for (const auto& [geometry, list] : known)
            distinct[list] = geometry;
        parallelFor(distinct.size(), distinct.size() > 64 ? workerCount() : 1,
                    [&](size_t i) { plan.usedLists[i] = std::make_unique<UsedVertices>(*distinct[i]); });
        // The lines objects of each geometry wrote before: its texture
        // coordinates, and its normals for the last few turns and scales it
        // was placed with (copies often come in a few orientations).
        struct Normals {
            UInt64 base = 0;
            glm::mat3 linear{1.0f};
        };
        struct Written {
            bool texCoords = false;
            UInt64 texCoordBase = 0;
            std::array<Normals, 4> normals;
            size_t normalCount = 0;  // of them written, counting replaced ones
        };
        std::vector<Written> written(distinct.size());
        plan.items.resize(_items.size());
        Bases next;
        last = nullptr;
        UInt32 lastList = 0;
        const std::string* lastMaterial = nullptr;
        for (size_t i = 0; i < _items.size(); ++i) {
            const Item& item = _items[i];
            const Geometry& geometry = *item.geometry;
            if (&geometry != last) {
                last = &geometry;
                lastList = known.at(&geometry);
            }
            Layout& layout = plan.items[i];
            layout.list = lastList;
            size_t count = plan.usedLists[lastList]->count();
            if (count == 0)
                continue;
            size_t vertexCount = geometry.getPositions().size();
            Written& first = written[lastList];
            layout.usemtl = item.material && item.material != lastMaterial;
            lastMaterial = item.material ? item.material : lastMaterial;
            layout.bases.vertices = next.vertices;
            next.vertices += count;
            if (geometry.getTexCoords().size() == vertexCount) {
                layout.ownTexCoords = !first.texCoords;
                if (layout.ownTexCoords) {
                    first.texCoords = true;
                    first.texCoordBase = next.texCoords;
                    next.texCoords += count;
                }
                layout.bases.texCoords = first.texCoordBase;
            }
            if (geometry.getNormals().size() == vertexCount) {
                glm::mat3 linear(item.toWorld);
                // The same bits make the same normals.
                const Normals* shared = nullptr;
                for (size_t k = 0; k < std::min(first.normalCount, first.normals.size()) && !shared; ++k)
                    if (std::memcmp(&linear, &first.normals[k].linear, sizeof linear) == 0)
                        shared = &first.normals[k];
                layout.ownNormals = !shared;
                if (shared) {
                    layout.bases.normals = shared->base;
                } else {
                    layout.bases.normals = next.normals;
                    first.normals[first.normalCount++ % first.normals.size()] = {next.normals, linear};
                    next.normals += count;
                }
            }
            layout.lines = 2 + count * (1 + layout.ownTexCoords + layout.ownNormals) +
                           geometry.getIndexCount() / cornersPerPrimitive(geometry);
        }
        return plan;
    }

    // The "o" and "usemtl" lines of an object.
    static char* header(const Item& item, const Layout& layout, char* p)
    {
        p = put(put(p, "o "), item.name);
        *p++ = '\n';
        if (layout.usemtl) {
            p = put(put(p, "usemtl "), *item.material);
            *p++ = '\n';
        }
        return p;
    }
    static size_t headerSize(const Item& item, const Layout& layout)
    {
        return item.name.size() + 3 + (layout.usemtl ? item.material->size() + 8 : 0);
    }

    void writeItems(TextOut& out)
    {
        Plan plan = this->plan();
        // Objects of fewer lines than this are formatted whole, many side
        // by side; larger ones each on every core.
        constexpr size_t largeLines = size_t(1) << 12;
        // Runs are a few times longer than that: each piece handed from
        // thread to thread costs a lock and often a wake-up, which a
        // million small objects felt.
        constexpr size_t runLines = largeLines * 4;
        const unsigned threads = _items.size() > 64 ? workerCount() : 1;
        // Runs of consecutive small objects of about runLines lines each,
        // and the large objects between them.
        struct Run {
            size_t first = 0, end = 0;
            size_t bytes = 0;  // at most
            bool large = false;  // one object, formatted on every core
        };
        std::vector<Run> runs;
        for (size_t next = 0; next < _items.size();) {
            if (plan.items[next].lines >= largeLines) {
                runs.push_back({next, next + 1, 0, true});
                ++next;
                continue;
            }
            Run run{next, next, 0, false};
            size_t lines = 0;
            while (next < _items.size() && plan.items[next].lines < largeLines &&
                   lines + plan.items[next].lines <= runLines) {
                lines += plan.items[next].lines;
                if (plan.items[next].lines)
                    run.bytes += plan.items[next].lines * maxLine + headerSize(_items[next], plan.items[next]);
                ++next;
            }
            run.end = next;
            runs.push_back(run);
        }
        struct RunText : TextPiece {
            std::vector<std::array<size_t, 4>> replaced;  // item, colours, coordinates, normals
        };
        std::vector<std::array<size_t, 4>> replaced;
        for (size_t r = 0; r < runs.size();) {
            if (runs[r].large) {
                const size_t i = runs[r].first;
                writeLargeItem(out, _items[i], *plan.usedLists[plan.items[i].list], plan.items[i]);
                ++r;
                continue;
            }
            size_t end = r;
            while (end < runs.size() && !runs[end].large)
                ++end;
            makeInOrder<RunText>(
                end - r, threads, size_t(threads) * 4,
                [&](size_t k, RunText& piece) {
                    const Run& run = runs[r + k];
                    piece.replaced.clear();
                    char* start = piece.room(run.bytes);
                    char* p = start;
                    for (size_t i = run.first; i < run.end; ++i) {
                        const Layout& layout = plan.items[i];
                        if (layout.lines == 0)
                            continue;
                        ItemLines lines(_items[i], *plan.usedLists[layout.list], layout);
                        p = header(_items[i], layout, p);
                        const size_t count = lines.used.count();
                        for (size_t v = 0; v < count; ++v)
                            p = lines.vertex(v, p);
                        if (lines.ownTexCoords)
                            for (size_t v = 0; v < count; ++v)
                                p = lines.texCoord(v, p);
                        if (lines.ownNormals)
                            for (size_t v = 0; v < count; ++v)
                                p = lines.normal(v, p);
                        for (size_t n = 0, primitives = lines.primitives(); n < primitives; ++n)
                            p = lines.primitive(n, p);
                        if (lines.badColors.count() || lines.badTexCoords.count() || lines.badNormals.count())
                            piece.replaced.push_back(
                                {i, lines.badColors.count(), lines.badTexCoords.count(), lines.badNormals.count()});
                    }
                    piece.used = static_cast<size_t>(p - start);
                },
                [&](size_t, const RunText& piece) {
                    out.write(piece.text.get(), piece.used);
                    replaced.insert(replaced.end(), piece.replaced.begin(), piece.replaced.end());
                });
            r = end;
            // Warnings come from this thread, in the objects' order.
            for (const auto& [item, colours, texCoords, normals] : replaced) {
                const std::string& name = _items[item].name;
                ReplacedValues(name, "vertex colour", "white", colours).report();
                ReplacedValues(name, "texture coordinate", "zero", texCoords).report();
                ReplacedValues(name, "normal", "zero", normals).report();
            }
            replaced.clear();
        }
    }

    void writeLargeItem(TextOut& out, const Item& item, const UsedVertices& used, const Layout& layout)
    {
        ItemLines lines(item, used, layout);
        if (headerSize(item, layout) > maxLine) {
            std::string text(headerSize(item, layout), '\0');
            text.resize(size_t(header(item, layout, text.data()) - text.data()));
            out.text(text);
        } else {
            char* p = out.reserve(maxLine);
            out.commit(header(item, layout, p));
        }
        const size_t count = used.count();
        formatLines(out, count, [&](size_t k, char* p) { return lines.vertex(k, p); });
        if (lines.ownTexCoords)
            formatLines(out, count, [&](size_t k, char* p) { return lines.texCoord(k, p); });
        if (lines.ownNormals)
            formatLines(out, count, [&](size_t k, char* p) { return lines.normal(k, p); });
        formatLines(out, lines.primitives(), [&](size_t i, char* p) { return lines.primitive(i, p); });
        lines.report();
    }

    WriteTarget& _target;
    std::vector<Item> _items;
    std::unordered_map<const Material*, std::string> _materialNames;
    std::vector<const Material*> _materialOrder;
    MaterialRefPtr _defaultMaterial;
};

}  // namespace

void writeObjFile(const NodePtr& root, WriteTarget& target)
{
    ObjWriter writer(root, target);
    writer.write();
}

}  // namespace osg
