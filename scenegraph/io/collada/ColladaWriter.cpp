/*
 * Turns a node tree into a COLLADA document in two walks over the tree. The first collects the
 * distinct geometries and materials in the order met, and their positions in those lists become
 * the numbers in the ids. The images are then placed, since whether that worked decides whether an
 * effect names a texture or a colour, and the libraries are written from the lists. The second
 * walk writes the nodes, which refer back to the libraries by id. Ids and symbols are therefore
 * built the same way in several functions and have to change together.
 */
#include "scenegraph/io/collada/ColladaFormat.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/ParallelText.h"
#include "scenegraph/io/Text.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/WriteChecks.h"
#include "scenegraph/io/WriteTarget.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace osg {

namespace {

// A separator goes in once the text holds something, so three values get two spaces and none at
// either end.
std::string floats(std::initializer_list<float> values)
{
    std::string text;
    for (float v : values) {
        if (!text.empty())
            text += ' ';
        appendFloat(text, v);
    }
    return text;
}

// Colours in an effect are written with four numbers, so a three-part colour gets an alpha of 1
// unless the caller passes one.
std::string colorText(const glm::vec3& c, float alpha = 1.0f) { return floats({c.r, c.g, c.b, alpha}); }

// The pointer owns nothing: the node tree, which the caller holds during the write, keeps the
// geometry alive. The same goes for the material below.
struct WrittenGeometry {
    const Geometry* geometry;
    std::string id;
    std::string name;  // of the first node that shows it, for messages
};

// The place in the list gives the number of its effect and image as well as of its own id.
struct WrittenMaterial {
    const Material* material;
    std::string id;
    std::string image;  // the file name beside the scene, or empty
};

// Visits every node once, parents first, without recursion: trees from
// hostile files can be deeper than the stack. enter(node) and leave(node)
// bracket a node's children.
template <class Enter, class Leave>
void walk(const NodePtr& root, Enter&& enter, Leave&& leave)
{
    // A node whose children are being visited, with the index of the child to take next.
    struct Frame {
        NodePtr node;
        UInt32 next;
    };
    std::vector<Frame> stack;
    if (root.isNull())
        return;
    enter(root);
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        // The frame is still on the stack while leave runs, so the node it gets is held until the
        // pop.
        if (top.next >= top.node->getNChildren()) {
            leave(top.node);
            stack.pop_back();
            continue;
        }
        // The index moves on before the push below, which may move the frames in memory and leave
        // top dangling. The child is held by its own pointer for the same reason.
        NodePtr child = top.node->getChild(top.next++);
        // A null child gets neither enter nor leave, so the two calls stay paired.
        if (child.isNull())
            continue;
        enter(child);
        stack.push_back({child, 0});
    }
}

// Writes one source of count records with stride numbers each; params must hold stride names. The
// array's count is in numbers and the accessor's in records, so 100 positions give 300 and 100.
// The callback writes all the numbers of one record and puts a space before each, because nothing
// else separates one record from the next.
void writeSource(OutputFile& out, const std::string& id, size_t count, const char* const* params, size_t stride,
                 const std::function<void(size_t, std::string&)>& value)
{
    out.write("    <source id=\"" + id + "\">\n     <float_array id=\"" + id + "-array\" count=\"" +
              std::to_string(count * stride) + "\">");
    writeRecordsInParallel(out, count, value);
    out.write("</float_array>\n     <technique_common>\n      <accessor source=\"#" + id + "-array\" count=\"" +
              std::to_string(count) + "\" stride=\"" + std::to_string(stride) + "\">\n");
    for (size_t k = 0; k < stride; ++k)
        out.write(std::string("       <param name=\"") + params[k] + "\" type=\"float\"/>\n");
    out.write("      </accessor>\n     </technique_common>\n    </source>\n");
}

// The geometry must be one that writeCollada collected, and materialIndex the map filled in that
// same walk, or the material symbols would not match those the nodes bind.
void writeGeometry(OutputFile& out, const WrittenGeometry& written, const std::map<const Material*, size_t>& materialIndex)
{
    const Geometry& g = *written.geometry;
    const auto& positions = g.getPositions();
    const size_t n = positions.size();
    // An attribute is written when it has exactly one value for each vertex. Geometries without
    // positions were never collected, so n is above zero and an empty array cannot pass for a
    // complete one.
    const bool normals = g.getNormals().size() == n, texCoords = g.getTexCoords().size() == n,
               colors = g.getColors().size() == n;
    // The suffixes put on this id below are also listed in writeCollada, which keeps node names
    // off them. A new source needs its suffix, and the one with "-array", added there.
    const std::string& id = written.id;
    out.write("  <geometry id=\"" + id + "\" name=\"" + xmlEscaped(written.name) + "\">\n   <mesh>\n");
    static const char* xyz[] = {"X", "Y", "Z"};
    static const char* st[] = {"S", "T"};
    static const char* rgba[] = {"R", "G", "B", "A"};
    writeSource(out, id + "-positions", n, xyz, 3, [&](size_t i, std::string& text) {
        // A broken position ends the write, naming the vertex, whereas broken values of the other
        // attributes are replaced and the write goes on.
        if (!isFinite(positions[i]))
            throw nonFinitePosition(written.name, i, "COLLADA");
        for (int k = 0; k < 3; ++k) {
            text += ' ';
            appendFloat(text, positions[i][k]);
        }
    });
    // Each of these is fed by the callbacks of its own source, so report comes after the sources
    // are written; an attribute that is absent feeds it nothing.
    ReplacedValues badNormals(written.name, "normal", "zero");
    ReplacedValues badTexCoords(written.name, "texture coordinate", "zero");
    ReplacedValues badColors(written.name, "vertex colour", "white");
    if (normals)
        writeSource(out, id + "-normals", n, xyz, 3, [&](size_t i, std::string& text) {
            glm::vec3 v = badNormals(g.getNormals()[i], glm::vec3(0.0f));
            for (int k = 0; k < 3; ++k) {
                text += ' ';
                appendFloat(text, v[k]);
            }
        });
    if (texCoords)
        writeSource(out, id + "-texcoords", n, st, 2, [&](size_t i, std::string& text) {
            glm::vec2 v = badTexCoords(g.getTexCoords()[i], glm::vec2(0.0f));
            for (int k = 0; k < 2; ++k) {
                text += ' ';
                appendFloat(text, v[k]);
            }
        });
    if (colors)
        writeSource(out, id + "-colors", n, rgba, 4, [&](size_t i, std::string& text) {
            glm::vec4 v = badColors(g.getColors()[i], glm::vec4(1.0f));
            for (int k = 0; k < 4; ++k) {
                text += ' ';
                // Colours are limited to 0 to 1 after the broken ones were replaced, so 1.5 is
                // written as 1.
                appendFloat(text, std::clamp(v[k], 0.0f, 1.0f));
            }
        });
    badNormals.report();
    badTexCoords.report();
    badColors.report();
    out.write("    <vertices id=\"" + id + "-vertices\">\n     <input semantic=\"POSITION\" source=\"#" + id +
              "-positions\"/>\n");
    // Attributes of the vertex itself go with its position, so that one index serves all.
    if (normals)
        out.write("     <input semantic=\"NORMAL\" source=\"#" + id + "-normals\"/>\n");
    if (colors)
        out.write("     <input semantic=\"COLOR\" source=\"#" + id + "-colors\"/>\n");
    out.write("    </vertices>\n");

    // Corners is the number of indices one primitive takes. The division rounds down, so seven
    // indices of triangles make two triangles and the seventh is not written.
    size_t corners = g.getType() == PrimitiveType::Triangles ? 3 : g.getType() == PrimitiveType::Lines ? 2 : 1;
    size_t count = g.getIndexCount() / corners;
    // Points have no element of their own: they are polygons of one corner.
    const char* element = corners == 3 ? "triangles" : corners == 2 ? "lines" : "polylist";
    std::string material;
    // A null material was never put in the map, so it finds nothing and the element goes without
    // the attribute. The value is a symbol, which the node's instance_material has to repeat
    // exactly.
    if (auto found = materialIndex.find(g.getMaterial().getCPtr()); found != materialIndex.end())
        material = " material=\"material" + std::to_string(found->second) + "\"";
    out.write("    <" + std::string(element) + material + " count=\"" + std::to_string(count) +
              "\">\n     <input semantic=\"VERTEX\" source=\"#" + id + "-vertices\" offset=\"0\"/>\n");
    // The texture coordinates share offset 0 with the vertices, so one number in the index list
    // serves both. They are an input here, with a set number, because the nodes bind UVSET0 to
    // TEXCOORD set 0.
    if (texCoords)
        out.write("     <input semantic=\"TEXCOORD\" source=\"#" + id + "-texcoords\" offset=\"0\" set=\"0\"/>\n");
    // A polylist needs the corner count of each polygon ahead of the indices: three points give "1
    // 1 1".
    if (corners == 1) {
        out.write("     <vcount>");
        writeRecordsInParallel(out, count, [](size_t i, std::string& text) { text += i == 0 ? "1" : " 1"; });
        out.write("</vcount>\n");
    }
    out.write("     <p>");
    // One record is one primitive: triangle 2 takes indices 6, 7 and 8. The space comes before a
    // number, except for the very first of the list.
    writeRecordsInParallel(out, count, [&](size_t primitive, std::string& text) {
        for (size_t k = 0; k < corners; ++k) {
            if (primitive > 0 || k > 0)
                text += ' ';
            appendInteger(text, g.getIndex(primitive * corners + k));
        }
    });
    out.write("</p>\n    </" + std::string(element) + ">\n   </mesh>\n  </geometry>\n");
}

// The index is the material's place in the list, and the effect and image ids made from it must
// agree with those writeCollada puts in the other libraries.
void writeEffect(OutputFile& out, size_t index, const WrittenMaterial& written)
{
    const Material& m = *written.material;
    std::string text = "  <effect id=\"effect" + std::to_string(index) + "\">\n   <profile_COMMON>\n";
    // The profile reaches an image through two parameters: the diffuse texture names the sampler,
    // the sampler names the surface, and the surface names the image's id.
    if (!written.image.empty()) {
        std::string image = "image" + std::to_string(index);
        text += "    <newparam sid=\"" + image + "-surface\">\n     <surface type=\"2D\">\n      <init_from>" + image +
                "</init_from>\n     </surface>\n    </newparam>\n    <newparam sid=\"" + image +
                "-sampler\">\n     <sampler2D>\n      <source>" + image +
                "-surface</source>\n     </sampler2D>\n    </newparam>\n";
    }
    // With a black specular colour and no shininess there is nothing for Phong to add, and Lambert
    // has no elements for either, so both are left out below.
    bool phong = m.specular != glm::vec3(0.0f) || m.shininess > 0.0f;
    const char* model = phong ? "phong" : "lambert";
    text += "    <technique sid=\"common\">\n     <" + std::string(model) + ">\n";
    text += "      <emission>\n       <color>" + colorText(m.emissive) + "</color>\n      </emission>\n";
    text += "      <ambient>\n       <color>" + colorText(m.ambient) + "</color>\n      </ambient>\n";
    // The diffuse element holds either a texture or a colour. UVSET0 is a free name that each node
    // ties to the texture coordinates, so it has to be the same in both places.
    if (!written.image.empty())
        text += "      <diffuse>\n       <texture texture=\"image" + std::to_string(index) +
                "-sampler\" texcoord=\"UVSET0\"/>\n      </diffuse>\n";
    else
        text += "      <diffuse>\n       <color>" + colorText(glm::vec3(m.diffuse), m.diffuse.a) + "</color>\n      </diffuse>\n";
    if (phong) {
        text += "      <specular>\n       <color>" + colorText(m.specular) + "</color>\n      </specular>\n";
        text += "      <shininess>\n       <float>" + floats({m.shininess}) + "</float>\n      </shininess>\n";
    }
    // With A_ONE and a transparent colour of ones, the transparency value is the opacity, 1 being
    // opaque. A texture has displaced the diffuse colour and its alpha, so the alpha is multiplied
    // in here: opacity 0.5 with alpha 0.5 gives 0.25. Without a texture the alpha already stands
    // in the diffuse colour, and 0.5 is written.
    if (m.isTransparent())
        text += "      <transparent opaque=\"A_ONE\">\n       <color>1 1 1 1</color>\n      </transparent>\n"
                "      <transparency>\n       <float>" + floats({m.opacity * (written.image.empty() ? 1.0f : m.diffuse.a)}) +
                "</float>\n      </transparency>\n";
    text += "     </" + std::string(model) + ">\n    </technique>\n";
    // The common profile has no element for double-sided surfaces, so the flag goes into an extra,
    // which readers that do not know its profile may ignore.
    if (m.doubleSided)
        text += "    <extra>\n     <technique profile=\"GOOGLEEARTH\">\n      <double_sided>1</double_sided>\n"
                "     </technique>\n    </extra>\n";
    text += "   </profile_COMMON>\n  </effect>\n";
    out.write(text);
}

// Readers that name nodes by their id (Assimp does) keep a node's name when
// the id is that name: made a valid XML name, and unique.
std::string nodeId(const std::string& name, std::set<std::string>& taken, size_t number)
{
    std::string id;
    // This goes byte by byte, so a UTF-8 letter of two bytes becomes two underscores. "Left arm"
    // becomes "Left_arm".
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        id += ok ? c : '_';
    }
    // An XML name may not start with a digit, a dash or a dot. As node 7, "2nd" becomes
    // "node7_2nd" and an empty name becomes "node7".
    if (id.empty() || !((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z') || id[0] == '_'))
        id = "node" + std::to_string(number) + (id.empty() ? "" : "_" + id);
    std::string unique = id;
    // The insert both tests the id and reserves it. A second "Left_arm" becomes "Left_arm_1", and
    // that is tested in its turn, since a node may really have that name.
    for (int n = 1; !taken.insert(unique).second; ++n)
        unique = id + "_" + std::to_string(n);
    return unique;
}

// glm indexes the column first and COLLADA wants rows, hence m[c][r]. A translation by (5, 6, 7)
// gives "1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1".
std::string matrixText(const glm::mat4& m)
{
    // Row after row.
    std::string text;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            if (!text.empty())
                text += ' ';
            appendFloat(text, m[c][r]);
        }
    return text;
}

// The time is in UTC, as the closing Z says, and gmtime_r fills a local struct instead of one
// shared between threads. The text has 20 characters, well within the buffer.
std::string timestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

void writeCollada(const NodePtr& root, WriteTarget& target)
{
    // This comes first, so that a refused scene leaves no images behind.
    refuseNonFiniteWorldPositions(root, "COLLADA");
    // Geometries and materials each written once, in the order first met.
    std::vector<WrittenGeometry> geometries;
    // Both maps lead from an object to its place in the list beside them. That place is also the
    // number in its id.
    std::map<const Geometry*, size_t> geometryIndex;
    std::vector<WrittenMaterial> materials;
    std::map<const Material*, size_t> materialIndex;
    walk(root, [&](const NodePtr& node) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        // A geometry without positions stays out of the map, so the second walk writes its nodes
        // without an instance.
        if (geometry.isNull() || geometry->getPositions().empty() || geometryIndex.count(geometry.getCPtr()))
            return;
        // The size is read before the push, here and in the id, so the first geometry is number 0
        // in both the map and the id.
        geometryIndex.emplace(geometry.getCPtr(), geometries.size());
        geometries.push_back({geometry.getCPtr(), "geometry" + std::to_string(geometries.size()), node->getName()});
        const Material* material = geometry->getMaterial().getCPtr();
        // The emplace succeeds only for a material not met before, so a material shared by several
        // geometries is listed once.
        if (material && materialIndex.emplace(material, materials.size()).second)
            materials.push_back({material, "material" + std::to_string(materials.size()), {}});
    }, [](const NodePtr&) {});

    // Images first: they are companions, written before the scene file names them.
    for (WrittenMaterial& written : materials) {
        const Material& m = *written.material;
        if (m.diffuseTexture.isEmpty())
            continue;
        // For "scene.dae" and the third material the suggested name is "scene_material2". What
        // comes back is the name the file will use, or nothing when no image was placed.
        written.image = target.addImage(m.diffuseTexture, target.finalPath().stem().string() + "_" + written.id);
        std::string label = m.name.empty() ? "a material" : "material \"" + m.name + "\"";
        if (written.image.empty())
            addWarning("the texture of " + label + " is not an image that can be read, so it was left out");
        else if (glm::vec3(m.diffuse) != glm::vec3(1.0f) && glm::vec3(m.diffuse) != glm::vec3(Material::defaultGrey))
            addWarning("COLLADA gives a material either a diffuse colour or a texture: the colour of " + label +
                       " was left out for its texture");
    }

    OutputFile out(target.mainPath());
    std::string stamp = timestamp();
    out.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
              " <asset>\n  <contributor>\n   <authoring_tool>scenetool</authoring_tool>\n  </contributor>\n"
              "  <created>" + stamp + "</created>\n  <modified>" + stamp +
              "</modified>\n  <unit name=\"meter\" meter=\"1\"/>\n  <up_axis>Y_UP</up_axis>\n </asset>\n");
    // The schema wants at least one entry in a library, so an empty one is left out altogether,
    // here and for the libraries below.
    bool images = std::any_of(materials.begin(), materials.end(), [](const WrittenMaterial& m) { return !m.image.empty(); });
    if (images) {
        out.write(" <library_images>\n");
        // Images keep the number of their material, which writeEffect counts on. If materials 0
        // and 2 have textures, the ids are image0 and image2.
        for (size_t i = 0; i < materials.size(); ++i)
            if (!materials[i].image.empty())
                out.write("  <image id=\"image" + std::to_string(i) + "\" name=\"image" + std::to_string(i) +
                          "\">\n   <init_from>" + xmlEscaped(materials[i].image) + "</init_from>\n  </image>\n");
        out.write(" </library_images>\n");
    }
    if (!materials.empty()) {
        out.write(" <library_effects>\n");
        for (size_t i = 0; i < materials.size(); ++i)
            writeEffect(out, i, materials[i]);
        out.write(" </library_effects>\n <library_materials>\n");
        for (size_t i = 0; i < materials.size(); ++i)
            out.write("  <material id=\"" + materials[i].id + "\" name=\"" + xmlEscaped(materials[i].material->name) +
                      "\">\n   <instance_effect url=\"#effect" + std::to_string(i) + "\"/>\n  </material>\n");
        out.write(" </library_materials>\n");
    }
    if (!geometries.empty()) {
        out.write(" <library_geometries>\n");
        for (const WrittenGeometry& written : geometries)
            writeGeometry(out, written, materialIndex);
        out.write(" </library_geometries>\n");
    }

    out.write(" <library_visual_scenes>\n  <visual_scene id=\"scene\" name=\"scene\">\n");
    size_t nodes = 0, depth = 0;
    // The library ids are taken already.
    std::set<std::string> taken{"scene"};
    // Ids are unique across the whole document, so a node named "geometry0" has to become
    // "geometry0_1".
    for (const WrittenGeometry& g : geometries)
        for (const char* suffix : {"", "-positions", "-positions-array", "-normals", "-normals-array", "-texcoords",
                                   "-texcoords-array", "-colors", "-colors-array", "-vertices"})
            taken.insert(g.id + suffix);
    for (size_t i = 0; i < materials.size(); ++i)
        for (const std::string& id : {materials[i].id, "effect" + std::to_string(i), "image" + std::to_string(i)})
            taken.insert(id);
    // Indented up to a depth, so that a deep tree does not grow the file by its square.
    std::string indent = "   ";
    walk(root, [&](const NodePtr& node) {
        // The counter numbers nodes in the order visited, for names that cannot be ids. The
        // unchanged name goes into its own attribute.
        std::string text = indent + "<node id=\"" + nodeId(node->getName(), taken, nodes++) + "\"";
        if (!node->getName().empty())
            text += " name=\"" + xmlEscaped(node->getName()) + "\"";
        text += " type=\"NODE\">\n";
        TransformPtr transform = TransformPtr::dcast(node->getCore());
        // A node without a matrix has the identity, so that one is not written.
        if (!transform.isNull() && transform->getMatrix() != glm::mat4(1.0f))
            text += indent + " <matrix sid=\"transform\">" + matrixText(transform->getMatrix()) + "</matrix>\n";
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull() && geometryIndex.count(geometry.getCPtr())) {
            const WrittenGeometry& written = geometries[geometryIndex[geometry.getCPtr()]];
            text += indent + " <instance_geometry url=\"#" + written.id + "\"";
            // This is the lookup writeGeometry made, so a material is bound here exactly when the
            // geometry names a symbol.
            auto material = materialIndex.find(geometry->getMaterial().getCPtr());
            if (material == materialIndex.end()) {
                text += "/>\n";
            } else {
                std::string id = materials[material->second].id;
                text += ">\n" + indent + "  <bind_material>\n" + indent + "   <technique_common>\n" + indent +
                        "    <instance_material symbol=\"" + id + "\" target=\"#" + id + "\">\n" + indent +
                        "     <bind_vertex_input semantic=\"UVSET0\" input_semantic=\"TEXCOORD\" input_set=\"0\"/>\n" +
                        indent + "    </instance_material>\n" + indent + "   </technique_common>\n" + indent +
                        "  </bind_material>\n" + indent + " </instance_geometry>\n";
            }
        }
        out.write(text);
        // Depth has just been raised, and leave tests the same value before lowering it, so each
        // space added is taken away again. Depths 1 to 31 add one; from 32 on the indent stays as
        // it is.
        if (++depth < 32)
            indent += ' ';
    }, [&](const NodePtr&) {
        // The indent shrinks before the closing tag is written, which lines it up with the opening
        // one.
        if (depth-- < 32)
            indent.pop_back();
        out.write(indent + "</node>\n");
    });
    out.write("  </visual_scene>\n </library_visual_scenes>\n <scene>\n  <instance_visual_scene url=\"#scene\"/>\n"
              " </scene>\n</COLLADA>\n");
    out.close();
}

}  // namespace osg
