/*
 * Turns the triangle geometries of a scene graph into a 3MF package, a ZIP archive holding one XML
 * model, its textures and the parts that describe them. The first passes gather meshes,
 * placements, materials and images and raise most errors and warnings; the later ones write XML
 * that refers to those gathered lists by index. Each distinct geometry becomes one object, and
 * each of its placements becomes a build item with its own transform. Resource ids are given while
 * the XML is written, so the build section has to follow the objects. The archive is complete in
 * memory before the output file is opened.
 */
#include "scenegraph/io/threemf/ThreeMfFormat.h"

#include "scenegraph/image/ImageConversion.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/ParallelText.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/io/PlacedGeometry.h"
#include "scenegraph/io/UsedVertices.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/WriteChecks.h"
#include "scenegraph/io/WriteTarget.h"
#include "scenegraph/io/threemf/ThreeMfNames.h"
#include "scenegraph/io/threemf/ZipArchive.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace osg {

namespace {

// Gives writeRecordsInParallel a place to write. In writeThreeMf the plain appends go through a
// reference to the same string, so fixed markup and generated records end up in call order.
struct TextSink {
    std::string text;
    void write(std::string_view part) { text.append(part); }
};

// Gives "#RRGGBBAA", two hex digits for each channel. Channels are clamped to 0..1 first, so value
// stays within 0..255 and both digit lookups stay in range: 0.5 becomes 127.5, rounds to 128 and
// gives "80". A NaN or infinite channel counts as 1.0, "FF", since neither clamping nor rounding
// would make a usable number of NaN.
std::string hexColor(const glm::vec4& color)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "#";
    for (int k = 0; k < 4; ++k) {
        float channel = std::isfinite(color[k]) ? std::clamp(color[k], 0.0f, 1.0f) : 1.0f;
        int value = static_cast<int>(std::lround(channel * 255.0f));
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

std::string materialLabel(const Material& material)
{
    return material.name.empty() ? std::string("a material") : "material \"" + material.name + "\"";
}

// One geometry to be written as an object, however often it is placed. It is built from its first
// three fields alone, so their order matters, and the later passes fill in the rest.
struct Mesh {
    const Geometry* geometry;
    std::string name;
    UsedVertices used;
    // Here and in texture, -1 means none; other values index the lists gathered in writeThreeMf
    // and are not resource ids.
    int base = -1;            // entry of the base materials
    int texture = -1;         // of the textures written
    bool colored = false;     // by a colour group of its own
    // Ids start at 1, so a propertyId of 0 means that the mesh has no texture or colour group.
    UInt32 objectId = 0, propertyId = 0;
};

// The part name has no leading slash, as the ZIP entry needs it; the model and the relationships
// put one in front when they refer to it.
struct WrittenTexture {
    std::string part;  // "3D/Texture/name.png"
    const char* contentType;
    std::vector<unsigned char> bytes;
};

// 3MF multiplies row vectors, glm column vectors, so each glm column is written as a row. i / 3
// picks the column and i % 3 the component: i = 5 reads m[1][2], and i = 9 to 11 read the
// translation in m[3]. The fourth component of each column is not written, as the format takes it
// to be 0, 0, 0, 1.
void appendTransform(std::string& out, const glm::mat4& m)
{
    out += " transform=\"";
    for (int i = 0; i < 12; ++i) {
        if (i > 0)
            out += ' ';
        appendFloat(out, m[i / 3][i % 3]);
    }
    out += '"';
}

}  // namespace

void writeThreeMf(const NodePtr& root, WriteTarget& target)
{
    std::vector<PlacedGeometry> placed = placeGeometries(root);
    std::vector<Mesh> meshes;
    std::map<const Geometry*, size_t> meshOf;
    // Refers to a mesh by index rather than by pointer, because meshes can still reallocate while
    // it grows.
    std::vector<std::pair<size_t, glm::mat4>> items;
    bool leftOut = false;
    size_t withNormals = 0;
    for (const PlacedGeometry& p : placed) {
        const Geometry& g = *p.geometry;
        if (g.getType() != PrimitiveType::Triangles) {
            leftOut = true;
            continue;
        }
        // A geometry met again only adds an item, so it keeps the name of its first placement and
        // its normals are counted once.
        auto found = meshOf.find(&g);
        if (found == meshOf.end()) {
            UsedVertices used(g);
            // A geometry without used vertices gets neither object nor item, and does not count as
            // left out.
            if (used.count() == 0)
                continue;
            if (!g.getNormals().empty())
                ++withNormals;
            found = meshOf.emplace(&g, meshes.size()).first;
            meshes.push_back({&g, p.name, std::move(used)});
        }
        items.emplace_back(found->second, p.toWorld);
    }
    // A scene without any geometry does not fail here: it goes on to give a model with no objects
    // and an empty build.
    if (meshes.empty() && leftOut)
        throw UnsupportedSceneError("3MF holds only triangles, and the scene has none");
    if (leftOut)
        addWarning("the scene's lines and points were left out: 3MF holds only triangles");
    if (withNormals > 0)
        addWarning("3MF holds no normals: those of " + std::to_string(withNormals) + (withNormals == 1 ? " mesh" : " meshes") +
                   " were left out, to be made again from the triangles");

    // Readers place the mesh where each item says: it must be finite there too.
    for (const auto& [index, toWorld] : items) {
        const Mesh& mesh = meshes[index];
        const auto& positions = mesh.geometry->getPositions();
        for (size_t k = 0; k < mesh.used.count(); ++k) {
            UInt32 i = mesh.used.source(k);
            // Finite coordinates can still overflow under the transform, so the placed position is
            // tested, once for each item. Only vertices that will be written count.
            if (!isFinite(glm::vec3(toWorld * glm::vec4(positions[i], 1.0f))))
                throw nonFinitePosition(mesh.name, i, "3MF");
        }
    }

    // Resources are numbered in the order they are written, each before its first use.
    UInt32 nextId = 1;
    std::vector<const Material*> bases;
    std::map<const Material*, int> baseOf, textureOf;
    std::vector<WrittenTexture> textures;
    for (Mesh& mesh : meshes) {
        const Geometry& g = *mesh.geometry;
        const Material* material = g.getMaterial().getCPtr();
        if (material) {
            // The index is taken before push_back, so it is the place the material is about to get
            // in bases. Materials are told apart by address: two equal ones get an entry each.
            auto [it, added] = baseOf.emplace(material, static_cast<int>(bases.size()));
            if (added)
                bases.push_back(material);
            mesh.base = it->second;
        }
        bool hasTexCoords = g.getTexCoords().size() == g.getPositions().size();
        if (material && !material->diffuseTexture.isEmpty() && hasTexCoords) {
            // The result is kept for each material, -1 included, so an unreadable image is
            // converted and warned about once, however many meshes use it.
            auto found = textureOf.find(material);
            if (found == textureOf.end()) {
                int index = -1;
                // 3MF carries PNG and JPEG only: anything else the image library reads becomes PNG.
                std::vector<unsigned char> original = target.carriedImageBytes(material->diffuseTexture);
                PortableImage portable = original.empty() ? PortableImage{} : toPngOrJpeg(original);
                if (portable.bytes.empty()) {
                    addWarning("the texture of " + materialLabel(*material) +
                               " is not an image that can be read, so it was left out");
                } else {
                    index = static_cast<int>(textures.size());
                    bool png = portable.mimeType == "image/png";
                    textures.push_back({"3D/Texture/texture" + std::to_string(index) + (png ? ".png" : ".jpeg"),
                                        png ? "image/png" : "image/jpeg", std::move(portable.bytes)});
                }
                found = textureOf.emplace(material, index).first;
            }
            mesh.texture = found->second;
        }
        // A texture that could not be read leaves mesh.texture at -1, so the mesh falls back to
        // its vertex colours if it has one for each position.
        mesh.colored = mesh.texture < 0 && g.getColors().size() == g.getPositions().size();
        if (mesh.texture >= 0 && g.getColors().size() == g.getPositions().size())
            addWarning("3MF gives a triangle either a texture or colours: the vertex colours of " + meshLabel(mesh.name) +
                       " were left out for its texture");
    }

    // Ids follow the order of writing. With one material and one textured mesh, the base materials
    // get 1, the texture 2, its coordinate group 3 and the object 4.
    TextSink model;
    std::string& out = model.text;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xml:lang=\"en-US\" xmlns=\"";
    out += threemf::coreNamespace;
    out += "\" xmlns:m=\"";
    out += threemf::materialsNamespace;
    out += "\">\n <resources>\n";
    UInt32 basesId = 0;
    if (!bases.empty()) {
        basesId = nextId++;
        out += "  <basematerials id=\"" + std::to_string(basesId) + "\">\n";
        for (const Material* material : bases) {
            // Both the alpha of the diffuse colour and the opacity count: 0.5 times 0.5 gives
            // 0.25, written as "40".
            glm::vec4 color(glm::vec3(material->diffuse), material->diffuse.a * material->opacity);
            out += "   <base name=\"" + xmlEscaped(material->name) + "\" displaycolor=\"" + hexColor(color) + "\"/>\n";
        }
        out += "  </basematerials>\n";
    }
    // Runs parallel to textures, so mesh.texture, an index into that list, also finds the id here.
    std::vector<UInt32> textureIds;
    for (const WrittenTexture& texture : textures) {
        textureIds.push_back(nextId++);
        out += "  <m:texture2d id=\"" + std::to_string(textureIds.back()) + "\" path=\"/" + texture.part +
               "\" contenttype=\"" + texture.contentType + "\"/>\n";
    }
    for (Mesh& mesh : meshes) {
        const Geometry& g = *mesh.geometry;
        const UsedVertices& used = mesh.used;
        if (mesh.texture >= 0) {
            mesh.propertyId = nextId++;
            out += "  <m:texture2dgroup id=\"" + std::to_string(mesh.propertyId) + "\" texid=\"" +
                   std::to_string(textureIds[static_cast<size_t>(mesh.texture)]) + "\">\n";
            ReplacedValues bad(mesh.name, "texture coordinate", "zero");
            // Record k belongs to written vertex k, in the same order as the vertices below.
            // Triangles rely on this when they use one index for both.
            writeRecordsInParallel(model, used.count(), [&](size_t k, std::string& text) {
                glm::vec2 uv = bad(g.getTexCoords()[used.source(k)], glm::vec2(0.0f));
                text += "   <m:tex2coord u=\"";
                appendFloat(text, uv.x);
                text += "\" v=\"";
                appendFloat(text, uv.y);
                text += "\"/>\n";
            });
            // Comes after the records, since the replaced values are known only once each has
            // passed through bad.
            bad.report();
            out += "  </m:texture2dgroup>\n";
        } else if (mesh.colored) {
            mesh.propertyId = nextId++;
            out += "  <m:colorgroup id=\"" + std::to_string(mesh.propertyId) + "\">\n";
            ReplacedValues bad(mesh.name, "vertex colour", "white");
            writeRecordsInParallel(model, used.count(), [&](size_t k, std::string& text) {
                text += "   <m:color color=\"" + hexColor(bad(g.getColors()[used.source(k)], glm::vec4(1.0f))) + "\"/>\n";
            });
            bad.report();
            out += "  </m:colorgroup>\n";
        }
        mesh.objectId = nextId++;
        out += "  <object id=\"" + std::to_string(mesh.objectId) + "\" type=\"model\"";
        if (!mesh.name.empty())
            out += " name=\"" + xmlEscaped(mesh.name) + "\"";
        // The material is the object's default property. Triangles that name a group of their own
        // override it.
        if (mesh.base >= 0)
            out += " pid=\"" + std::to_string(basesId) + "\" pindex=\"" + std::to_string(mesh.base) + "\"";
        out += ">\n   <mesh>\n    <vertices>\n";
        const auto& positions = g.getPositions();
        // Positions stay in the geometry's own space, as the placement is left to the items; this
        // lets several items share one object.
        writeRecordsInParallel(model, used.count(), [&](size_t k, std::string& text) {
            UInt32 i = used.source(k);
            text += "     <vertex x=\"";
            appendFloat(text, positions[i].x);
            text += "\" y=\"";
            appendFloat(text, positions[i].y);
            text += "\" z=\"";
            appendFloat(text, positions[i].z);
            text += "\"/>\n";
        });
        out += "    </vertices>\n    <triangles>\n";
        const size_t n = positions.size();
        const std::string property = mesh.propertyId ? " pid=\"" + std::to_string(mesh.propertyId) + "\"" : "";
        // Whole triangles only: 8 indices give 2 triangles, and the last two indices are not
        // written.
        writeRecordsInParallel(model, g.getIndexCount() / 3, [&](size_t t, std::string& text) {
            UInt32 v[3];
            for (int k = 0; k < 3; ++k) {
                UInt32 index = g.getIndex(t * 3 + static_cast<size_t>(k));
                // Tested before used.written looks the index up, which turns a source index into
                // its place among the vertices written above.
                if (index >= n)
                    throw UnsupportedSceneError("a triangle of the scene refers to a vertex it does not have");
                v[k] = used.written(index);
            }
            // Each piece closes one attribute and opens the next. For vertices 0, 1, 2 and group 3
            // the result is v1="0" v2="1" v3="2" pid="3" p1="0" p2="1" p3="2".
            static const char* names[] = {"\" v2=\"", "\" v3=\"", "\""};
            static const char* properties[] = {" p1=\"", "\" p2=\"", "\" p3=\""};
            text += "     <triangle v1=\"";
            for (int k = 0; k < 3; ++k) {
                appendInteger(text, v[k]);
                text += names[k];
            }
            if (!property.empty()) {
                text += property;
                for (int k = 0; k < 3; ++k) {
                    text += properties[k];
                    appendInteger(text, v[k]);
                }
                text += '"';
            }
            text += "/>\n";
        });
        out += "    </triangles>\n   </mesh>\n  </object>\n";
    }
    out += " </resources>\n <build>\n";
    // Here mesh is an index into meshes, whose objectId was set when its object was written. The
    // transform is optional and stands for identity when absent, so only an exact identity is
    // omitted.
    for (const auto& [mesh, toWorld] : items) {
        out += "  <item objectid=\"" + std::to_string(meshes[mesh].objectId) + "\"";
        if (toWorld != glm::mat4(1.0f))
            appendTransform(out, toWorld);
        out += "/>\n";
    }
    out += " </build>\n</model>\n";

    std::string types = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
                                    " <Default Extension=\"rels\" ContentType=\"") +
                        threemf::relationshipsContentType + "\"/>\n <Default Extension=\"model\" ContentType=\"" +
                        threemf::modelContentType + "\"/>\n";
    // One word serves as both file extension and image subtype, so the names given to the texture
    // parts must end in "png" or "jpeg". Only extensions in use are declared.
    for (const char* extension : {"png", "jpeg"})
        if (std::any_of(textures.begin(), textures.end(),
                        [&](const WrittenTexture& t) { return t.part.ends_with(extension); }))
            types += std::string(" <Default Extension=\"") + extension + "\" ContentType=\"image/" + extension + "\"/>\n";
    types += "</Types>\n";
    std::string rels = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
                                   " <Relationship Target=\"/") +
                       threemf::modelPart + "\" Id=\"rel0\" Type=\"" + threemf::modelRelationship +
                       "\"/>\n</Relationships>\n";

    ZipWriter zip;
    zip.add("[Content_Types].xml", std::move(types));
    zip.add("_rels/.rels", std::move(rels));
    // Moves the text away, so neither model nor out may be used after this.
    zip.add(threemf::modelPart, std::move(model.text));
    if (!textures.empty()) {
        std::string modelRels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n";
        for (size_t k = 0; k < textures.size(); ++k)
            modelRels += " <Relationship Target=\"/" + textures[k].part + "\" Id=\"tex" + std::to_string(k) +
                         "\" Type=\"" + threemf::textureRelationship + "\"/>\n";
        modelRels += "</Relationships>\n";
        // A part's relationships live in a _rels folder beside it, under its own name plus
        // ".rels", so this path has to agree with threemf::modelPart.
        zip.add("3D/_rels/3dmodel.model.rels", std::move(modelRels));
        // Images are compressed already.
        for (WrittenTexture& texture : textures)
            zip.add(texture.part, std::string(texture.bytes.begin(), texture.bytes.end()), true);
    }
    std::vector<char> archive = zip.finish();
    // Opened only now, so an exception from any step above comes before the target is touched.
    OutputFile file(target.mainPath());
    file.write(archive.data(), archive.size());
    file.close();
}

}  // namespace osg
