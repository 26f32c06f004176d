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

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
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
};

class ObjWriter {
public:
    ObjWriter(const NodePtr& root, WriteTarget& target) : _target(target)
    {
        traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4& toWorld) {
            GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
            if (geometry.isNull() || geometry->getPositions().empty())
                return;
            std::string name = oneLine(node->getName());
            if (name.empty())
                name = "object_" + std::to_string(_items.size() + 1);
            _items.push_back({name, geometry.getCPtr(), toWorld});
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
        for (const Item& item : _items)
            writeItem(obj, item);
        obj.close();
    }

private:
    void nameMaterials()
    {
        UniqueNames taken;
        bool anyMaterial = false, anyWithout = false;
        for (const Item& item : _items) {
            const Material* material = item.geometry->getMaterial().getCPtr();
            (material ? anyMaterial : anyWithout) = true;
            if (!material || _materialNames.count(material))
                continue;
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

    void writeItem(TextOut& out, const Item& item)
    {
        const Geometry& geometry = *item.geometry;
        const auto& positions = geometry.getPositions();
        const auto& colors = geometry.getColors();
        const auto& texCoords = geometry.getTexCoords();
        const auto& normals = geometry.getNormals();
        bool hasColors = colors.size() == positions.size();
        bool hasTexCoords = texCoords.size() == positions.size();
        bool hasNormals = normals.size() == positions.size();
        // A vertex no primitive uses would come back as a point, or as
        // nothing, and would move the bounding box either way.
        // Scenes that place one mesh many times ask for the same list in a row.
        if (_usedFor != &geometry) {
            _used.emplace(geometry);
            _usedFor = &geometry;
        }
        const UsedVertices& used = *_used;
        const size_t count = used.count();
        if (count == 0)
            return;
        ReplacedValues badColors(item.name, "vertex colour", "white");
        ReplacedValues badTexCoords(item.name, "texture coordinate", "zero");
        ReplacedValues badNormals(item.name, "normal", "zero");

        auto line = [&out](std::string_view keyword, const std::string& name) {
            if (name.size() > maxLine) {
                out.text(keyword);
                out.text(name);
                out.text("\n");
                return;
            }
            char* p = out.reserve(keyword.size() + name.size() + 1);
            p = put(put(p, keyword), name);
            *p++ = '\n';
            out.commit(p);
        };
        line("o ", item.name);
        const Material* material = geometry.getMaterial().getCPtr();
        if (!material)
            material = _defaultMaterial.get().getCPtr();
        if (material)
            line("usemtl ", _materialNames.at(material));

        const glm::mat4 toWorld = item.toWorld;
        formatLines(out, count, [&](size_t k, char* p) {
            UInt32 i = used.source(k);
            glm::vec3 position(toWorld * glm::vec4(positions[i], 1.0f));
            if (!isFinite(position))
                throw nonFinitePosition(item.name, i, "OBJ");
            *p++ = 'v';
            for (int c = 0; c < 3; ++c) {
                *p++ = ' ';
                p = putFloat(p, position[c]);
            }
            if (hasColors) {
                glm::vec3 color = badColors(glm::vec3(colors[i]), glm::vec3(1.0f));
                for (int c = 0; c < 3; ++c) {
                    *p++ = ' ';
                    p = putFloat(p, color[c]);
                }
            }
            *p++ = '\n';
            return p;
        });
        if (hasTexCoords)
            formatLines(out, count, [&](size_t k, char* p) {
                glm::vec2 uv = badTexCoords(texCoords[used.source(k)], glm::vec2(0.0f));
                p = put(p, "vt ");
                p = putFloat(p, uv.x);
                *p++ = ' ';
                p = putFloat(p, uv.y);
                *p++ = '\n';
                return p;
            });
        if (hasNormals) {
            const glm::mat3 normalMatrix = glm::inverseTranspose(glm::mat3(toWorld));
            formatLines(out, count, [&](size_t k, char* p) {
                glm::vec3 normal = badNormals(normalMatrix * normals[used.source(k)], glm::vec3(0.0f));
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
            });
        }

        UInt64 vBase = _vertices + 1, tBase = _texCoords + 1, nBase = _normals + 1;
        auto corner = [&](char* p, UInt32 source) {
            UInt32 index = used.written(source);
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
            return p;
        };
        size_t perPrimitive = geometry.getType() == PrimitiveType::Triangles ? 3
                              : geometry.getType() == PrimitiveType::Lines   ? 2
                                                                             : 1;
        const char keyword = perPrimitive == 3 ? 'f' : perPrimitive == 2 ? 'l' : 'p';
        formatLines(out, geometry.getIndexCount() / perPrimitive, [&](size_t i, char* p) {
            *p++ = keyword;
            for (size_t k = 0; k < perPrimitive; ++k) {
                *p++ = ' ';
                p = corner(p, geometry.getIndex(i * perPrimitive + k));
            }
            *p++ = '\n';
            return p;
        });

        badColors.report();
        badTexCoords.report();
        badNormals.report();
        _vertices += count;
        if (hasTexCoords)
            _texCoords += count;
        if (hasNormals)
            _normals += count;
    }

    WriteTarget& _target;
    std::vector<Item> _items;
    const Geometry* _usedFor = nullptr;
    std::optional<UsedVertices> _used;
    std::unordered_map<const Material*, std::string> _materialNames;
    std::vector<const Material*> _materialOrder;
    MaterialRefPtr _defaultMaterial;
    UInt64 _vertices = 0, _texCoords = 0, _normals = 0;
};

}  // namespace

void writeObjFile(const NodePtr& root, WriteTarget& target)
{
    ObjWriter writer(root, target);
    writer.write();
}

}  // namespace osg
