#include "scenegraph/io/obj/ObjWriter.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/core/Parallel.h"
#include "scenegraph/io/UsedVertices.h"
#include "scenegraph/io/WriteChecks.h"

#include <glm/gtc/matrix_inverse.hpp>

#include <array>
#include <charconv>
#include <exception>
#include <cmath>
#include <cstring>
#include <deque>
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
char* putFloat(char* p, float value) { return std::to_chars(p, p + 32, value).ptr; }
char* putIndex(char* p, UInt64 value) { return std::to_chars(p, p + 24, value).ptr; }

// Formats count lines with line(i, p), which writes one line at p and
// returns its end. Large arrays are formatted in blocks on every core, one
// batch of blocks while the previous batch is written, in order.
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
    size_t blocks = (count + block - 1) / block;
    size_t batch = std::min<size_t>(blocks, threads);
    struct Buffers {
        std::vector<std::unique_ptr<char[]>> data;
        std::vector<size_t> used;
    } sets[2];
    for (Buffers& set : sets) {
        set.data.resize(batch);
        set.used.resize(batch);
        for (auto& buffer : set.data)
            buffer.reset(new char[block * maxLine]);
    }
    auto format = [&](size_t first, Buffers& set) {
        parallelFor(std::min(batch, blocks - first), threads, [&](size_t j) {
            size_t begin = (first + j) * block, end = std::min(count, begin + block);
            char* p = set.data[j].get();
            for (size_t i = begin; i < end; ++i)
                p = line(i, p);
            set.used[j] = static_cast<size_t>(p - set.data[j].get());
        });
    };
    format(0, sets[0]);
    for (size_t first = 0, k = 0; first < blocks; first += batch, k ^= 1) {
        Buffers& ready = sets[k];
        std::thread next;
        if (first + batch < blocks)
            next = std::thread([&, first, k] { format(first + batch, sets[k ^ 1]); });
        // Joined even when writing fails, before the buffers go.
        struct Join {
            std::thread& thread;
            ~Join()
            {
                if (thread.joinable())
                    thread.join();
            }
        } join{next};
        for (size_t j = 0; j < std::min(batch, blocks - first); ++j)
            out.write(ready.data[j].get(), ready.used[j]);
    }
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
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (geometry.isNull() || geometry->getPositions().empty())
                return;
            std::string name = node->getName().empty() ? std::string() : oneLine(node->getName());
            if (name.empty())
                name = "object_" + std::to_string(_items.size() + 1);
            _items.push_back({std::move(name), geometry.getCPtr(), toWorld});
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

    // Everything one object's lines need, so that the same lines come out
    // whether the object is formatted alone on every core or beside its
    // neighbours on one.
    struct ItemLines {
        const Item& item;
        const UsedVertices& used;
        const Geometry& geometry;
        bool hasColors, hasTexCoords, hasNormals;
        UInt64 vBase, tBase, nBase;
        size_t perPrimitive;
        glm::mat3 normalMatrix;
        ReplacedValues badColors, badTexCoords, badNormals;

        ItemLines(const Item& item, const UsedVertices& used, const Bases& bases)
            : item(item), used(used), geometry(*item.geometry),
              hasColors(geometry.getColors().size() == geometry.getPositions().size()),
              hasTexCoords(geometry.getTexCoords().size() == geometry.getPositions().size()),
              hasNormals(geometry.getNormals().size() == geometry.getPositions().size()), vBase(bases.vertices + 1),
              tBase(bases.texCoords + 1), nBase(bases.normals + 1), perPrimitive(cornersPerPrimitive(geometry)),
              normalMatrix(hasNormals ? glm::inverseTranspose(glm::mat3(item.toWorld)) : glm::mat3(1.0f)),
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
    // writes (one list for each geometry, however many nodes place it) and
    // where its numbering starts.
    struct Plan {
        std::vector<std::unique_ptr<UsedVertices>> usedLists;
        std::vector<UInt32> used;  // list of each item
        std::vector<Bases> bases;  // of each item
        std::vector<size_t> lines;  // upper bound of each item's lines
    };

    Plan plan() const
    {
        Plan plan;
        plan.used.resize(_items.size());
        plan.bases.resize(_items.size());
        plan.lines.resize(_items.size());
        std::unordered_map<const Geometry*, UInt32> known;
        const Geometry* last = nullptr;
        UInt32 lastList = 0;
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
        Bases next;
        last = nullptr;
        for (size_t i = 0; i < _items.size(); ++i) {
            const Geometry& geometry = *_items[i].geometry;
            if (&geometry != last) {
                last = &geometry;
                lastList = known.at(&geometry);
            }
            plan.used[i] = lastList;
            plan.bases[i] = next;
            size_t count = plan.usedLists[lastList]->count();
            size_t vertexCount = geometry.getPositions().size();
            bool texCoords = geometry.getTexCoords().size() == vertexCount;
            bool normals = geometry.getNormals().size() == vertexCount;
            plan.lines[i] = count == 0 ? 0
                                       : 2 + count * (1 + texCoords + normals) +
                                             geometry.getIndexCount() / cornersPerPrimitive(geometry);
            if (count == 0)
                continue;
            next.vertices += count;
            if (texCoords)
                next.texCoords += count;
            if (normals)
                next.normals += count;
        }
        return plan;
    }

    // The "o" and "usemtl" lines of an object.
    char* header(const Item& item, char* p) const
    {
        p = put(put(p, "o "), item.name);
        *p++ = '\n';
        if (item.material) {
            p = put(put(p, "usemtl "), *item.material);
            *p++ = '\n';
        }
        return p;
    }
    static size_t headerSize(const Item& item)
    {
        return item.name.size() + 3 + (item.material ? item.material->size() + 8 : 0);
    }

    void writeItems(TextOut& out)
    {
        Plan plan = this->plan();
        // Objects of fewer lines than this are formatted whole, many side
        // by side; larger ones each on every core.
        constexpr size_t runLines = size_t(1) << 12;
        const unsigned threads = _items.size() > 64 ? workerCount() : 1;
        struct Run {
            size_t first = 0, end = 0;
            size_t capacity = 0, used = 0;
            std::unique_ptr<char[]> text;
            std::exception_ptr failure;
            std::vector<std::array<size_t, 4>> replaced;  // item, colours, coordinates, normals
        };
        std::vector<Run> runs(std::max<size_t>(1, size_t(threads) * 4));
        size_t next = 0;
        while (next < _items.size()) {
            if (plan.lines[next] == 0) {
                ++next;
                continue;
            }
            if (plan.lines[next] >= runLines) {
                writeLargeItem(out, _items[next], *plan.usedLists[plan.used[next]], plan.bases[next]);
                ++next;
                continue;
            }
            // Consecutive small objects, cut into runs of about runLines lines.
            size_t runCount = 0;
            while (runCount < runs.size() && next < _items.size() && plan.lines[next] < runLines) {
                Run& run = runs[runCount++];
                run.first = next;
                size_t lines = 0, bytes = 0;
                while (next < _items.size() && plan.lines[next] < runLines && lines + plan.lines[next] <= runLines) {
                    lines += plan.lines[next];
                    bytes += plan.lines[next] * maxLine + headerSize(_items[next]);
                    ++next;
                }
                run.end = next;
                if (run.capacity < bytes) {
                    run.text.reset(new char[bytes]);
                    run.capacity = bytes;
                }
            }
            parallelFor(runCount, threads, [&](size_t r) {
                Run& run = runs[r];
                run.failure = nullptr;
                run.replaced.clear();
                char* p = run.text.get();
                try {
                    for (size_t i = run.first; i < run.end; ++i) {
                        if (plan.lines[i] == 0)
                            continue;
                        ItemLines lines(_items[i], *plan.usedLists[plan.used[i]], plan.bases[i]);
                        p = header(_items[i], p);
                        const size_t count = lines.used.count();
                        for (size_t k = 0; k < count; ++k)
                            p = lines.vertex(k, p);
                        if (lines.hasTexCoords)
                            for (size_t k = 0; k < count; ++k)
                                p = lines.texCoord(k, p);
                        if (lines.hasNormals)
                            for (size_t k = 0; k < count; ++k)
                                p = lines.normal(k, p);
                        for (size_t k = 0, n = lines.primitives(); k < n; ++k)
                            p = lines.primitive(k, p);
                        if (lines.badColors.count() || lines.badTexCoords.count() || lines.badNormals.count())
                            run.replaced.push_back(
                                {i, lines.badColors.count(), lines.badTexCoords.count(), lines.badNormals.count()});
                    }
                } catch (...) {
                    run.failure = std::current_exception();
                }
                run.used = static_cast<size_t>(p - run.text.get());
            });
            for (size_t r = 0; r < runCount; ++r) {
                Run& run = runs[r];
                if (run.failure)
                    std::rethrow_exception(run.failure);
                out.write(run.text.get(), run.used);
                // Warnings come from this thread, in the objects' order.
                for (const auto& [item, colours, texCoords, normals] : run.replaced) {
                    const std::string& name = _items[item].name;
                    ReplacedValues(name, "vertex colour", "white", colours).report();
                    ReplacedValues(name, "texture coordinate", "zero", texCoords).report();
                    ReplacedValues(name, "normal", "zero", normals).report();
                }
            }
        }
    }

    void writeLargeItem(TextOut& out, const Item& item, const UsedVertices& used, const Bases& bases)
    {
        ItemLines lines(item, used, bases);
        if (headerSize(item) > maxLine) {
            std::string text(headerSize(item), '\0');
            text.resize(size_t(header(item, text.data()) - text.data()));
            out.text(text);
        } else {
            char* p = out.reserve(maxLine);
            out.commit(header(item, p));
        }
        const size_t count = used.count();
        formatLines(out, count, [&](size_t k, char* p) { return lines.vertex(k, p); });
        if (lines.hasTexCoords)
            formatLines(out, count, [&](size_t k, char* p) { return lines.texCoord(k, p); });
        if (lines.hasNormals)
            formatLines(out, count, [&](size_t k, char* p) { return lines.normal(k, p); });
        formatLines(out, lines.primitives(), [&](size_t i, char* p) { return lines.primitive(i, p); });
        lines.report();
    }

    WriteTarget& _target;
    std::deque<Item> _items;  // a million of them grow without moving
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
