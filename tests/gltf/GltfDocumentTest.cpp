/*
 * Checks that a glTF description parsed in runs gives exactly what a single pass gives, errors
 * included. Each parse becomes one string: describe() prints a parsed document and outcome() puts
 * a FileFormatError's message in its place, so results and failures compare alike. scene() writes
 * a valid text and replaced() damages one spot of it; the first test parses each text whole and
 * with two slice sizes, the second parses text that lies in a larger buffer. Apart from a few spot
 * checks no expected output is stored: the whole parse is the reference.
 */
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/gltf/GltfDocument.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using osg::gltf::Document;
using osg::gltf::parseDocument;
using osg::gltf::SliceSizes;

namespace {

// Every part of a document the reader uses, as text, so that two parses can
// be compared field by field and a difference read in the failure.
std::string describe(const Document& doc)
{
    std::ostringstream out;
    out << "version " << doc.version << " scene " << doc.scene << "\n";
    for (const auto& name : doc.extensionsRequired)
        out << "requires " << name << "\n";
    for (const auto& b : doc.buffers)
        out << "buffer " << b.byteLength << " " << b.hasUri << " " << b.uri << " " << b.meshoptFallback << "\n";
    for (const auto& v : doc.bufferViews)
        out << "view " << v.buffer << " " << v.byteOffset << " " << v.byteLength << " " << v.byteStride << " "
            << v.meshopt << " " << v.compressed.mode << " " << v.compressed.filter << "\n";
    for (const auto& a : doc.accessors)
        out << "accessor " << a.bufferView << " " << a.byteOffset << " " << a.componentType << " " << a.normalized
            << " " << a.count << " " << a.components << " " << a.sparse << " " << a.sparseData.count << "\n";
    for (const auto& m : doc.meshes) {
        out << "mesh";
        for (const auto& p : m.primitives) {
            out << " [";
            for (const auto& [name, index] : p.attributes)
                out << name << "=" << index << " ";
            out << p.indices << " " << p.material << " " << p.mode << "]";
        }
        out << "\n";
    }
    for (const auto& m : doc.materials)
        out << "material " << m.name << " " << m.baseColorFactor[0] << " " << m.baseColorFactor[3] << " "
            << m.alphaMode << " " << m.doubleSided << " " << m.baseColorTexture.index << "\n";
    for (const auto& t : doc.textures)
        out << "texture " << t.source << "\n";
    for (const auto& i : doc.images)
        out << "image " << i.uri << " " << i.bufferView << " " << i.mimeType << "\n";
    for (const auto& n : doc.nodes) {
        out << "node '" << n.name << "' mesh " << n.mesh << " children";
        for (int child : doc.children(n))
            out << " " << child;
        // A node's matrix is an index into the document's nodeMatrices, negative when it has none.
        // The values are printed rather than the index, so two parses may store the matrices in a
        // different order and still compare equal.
        if (n.matrix >= 0) {
            out << " matrix";
            for (float x : doc.nodeMatrices[size_t(n.matrix)])
                out << " " << x;
        }
        out << "\n";
    }
    for (const auto& s : doc.scenes) {
        out << "scene '" << s.name << "'";
        for (int n : s.nodes)
            out << " " << n;
        out << "\n";
    }
    return out.str();
}

// The document, or the error's words, of a parse.
std::string outcome(std::string_view json, std::size_t readableAfter, const SliceSizes& sizes)
{
    // Just FileFormatError becomes text. Another exception leaves the function and fails the test,
    // so it can't pass for an ordinary refusal that both parses share.
    try {
        return describe(parseDocument(json, readableAfter, sizes));
    } catch (const osg::FileFormatError& e) {
        return std::string("error: ") + e.what();
    }
}

// The largest size_t as the first size keeps a text of any length in one piece, and a
// readableAfter of 0 promises nothing beyond its end. These results are the reference for the
// others.
std::string outcomeWhole(std::string_view json) { return outcome(json, 0, SliceSizes{std::size_t(-1), 0}); }

// Cut into runs of about one element: every run boundary a parse in parts
// can get wrong is met by a small text.
constexpr SliceSizes everyFewBytes{0, 16};

// A scene of count nodes of every kind the reader reads (named, placed by
// a matrix or by parts, with children, with a mesh), their meshes,
// accessors and materials, written with the spacing given.
std::string scene(int count, const std::string& space = "")
{
    std::string s = "{" + space + "\"asset\":{\"version\":\"2.0\"}," + space + "\"scene\":0," + space;
    // The scene's name holds a comma, brackets and braces, which a search for the ends of lists
    // and elements must skip because they stand inside a string.
    s += "\"scenes\":[{\"name\":\"s, [with] {brackets}\",\"nodes\":[0]}]," + space + "\"nodes\":[" + space;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            s += "," + space;
        s += "{";
        // Every third node's name has escaped quotes followed by a comma and a bracket: node 0 is
        // called n0 "q", ] once decoded. Taking the escaped quote for the string's end would make
        // the bracket look like the end of the list.
        if (i % 3 == 0)
            s += "\"name\":\"n" + std::to_string(i) + " \\\"q\\\", ]\",";
        if (i % 4 == 1)
            s += "\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0," + std::to_string(i) + ",2,3,1],";
        if (i % 4 == 2)
            s += "\"translation\":[" + std::to_string(i) + ",0,0],\"rotation\":[0,0,0,1],\"scale\":[2,2,2],";
        // The children form a binary tree, so no node gets two parents: node 1 has 3 and 4. With
        // 60 nodes, node 28 has 57 and 58, while node 29 gets none because 2 * 29 + 2 is not below
        // 60.
        if (2 * i + 2 < count)
            s += "\"children\":[" + std::to_string(2 * i + 1) + "," + space + std::to_string(2 * i + 2) + "],";
        // The mesh comes last and every node has one, which is why the members before it can end
        // in a comma. Replacements in the test below look for this ending: node 59 of 60 closes
        // the list as "mesh":4}].
        s += "\"mesh\":" + std::to_string(i % 5) + "}";
    }
    s += space + "]," + space + "\"meshes\":[";
    for (int i = 0; i < 5; ++i)
        s += std::string(i ? "," : "") + "{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(i) +
             "},\"material\":" + std::to_string(i) + "},{\"attributes\":{\"NORMAL\":0},\"mode\":1}]}";
    s += "],\"accessors\":[";
    for (int i = 0; i < 5; ++i)
        s += std::string(i ? "," : "") + "{\"bufferView\":0,\"componentType\":5126,\"count\":" +
             std::to_string(3 + i) + ",\"type\":\"VEC3\"}";
    s += "],\"materials\":[";
    for (int i = 0; i < 5; ++i)
        s += std::string(i ? "," : "") + "{\"name\":\"m" + std::to_string(i) +
             "\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.5,0.25,1,0.75]},\"alphaMode\":\"MASK\"}";
    s += "],\"bufferViews\":[{\"buffer\":0,\"byteLength\":120}],\"buffers\":[{\"byteLength\":120}]" + space + "}";
    return s;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first match is replaced. A missing one fails the test, since an unchanged text
    // would let a damaged case pass as a sound one.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

// A large description is read in runs of its long lists on several threads;
// whatever the text, the document or the error is that of reading it whole.
TEST(GltfDocument, PartsReadAsTheWhole)
{
    const std::string nodes = scene(60);
    // Each damaged row changes one or two spots of the 60-node text. The last two rows probe the
    // depth limit: the outer object, the node list and the node are three levels, so 253 arrays
    // inside make 256 and 254 make 257.
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"nodes of every kind", nodes},
        {"spaces and line breaks between everything", scene(40, " \n\t ")},
        {"one node", scene(1)},
        {"a long list empty", replaced(nodes, "\"buffers\"", "\"images\":[" + std::string(40, ' ') + "],\"buffers\"")},
        {"a list given twice, short then long", replaced(nodes, "\"scenes\"", "\"nodes\":[{}],\"scenes\"")},
        {"a list given twice, long then short", replaced(nodes, "\"buffers\"", "\"nodes\":[{}],\"buffers\"")},
        {"a key with an escape", replaced(nodes, "\"nodes\":[{", "\"no\\u0064es\":[{")},
        {"a list that is not an array", replaced(nodes, "\"bufferViews\":[{\"buffer\":0,\"byteLength\":120}]",
                                                 "\"bufferViews\":{\"buffer\":0}")},
        {"an element that is not an object", replaced(nodes, "{\"buffer\":0,\"byteLength\":120}]",
                                                      "{\"buffer\":0,\"byteLength\":120},7]")},
        {"a semantic fault in a late node", replaced(nodes, "\"mesh\":4}]", "\"mesh\":-4}]")},
        {"a semantic fault beside a syntax fault later",
         replaced(replaced(nodes, "\"mesh\":1}", "\"mesh\":\"one\"}"), "\"mesh\":4}]", "\"mesh\":4}}]")},
        {"a comma too many at a list's end", replaced(nodes, "\"mesh\":4}]", "\"mesh\":4},]")},
        {"a comma too many at a list's start", replaced(nodes, "\"nodes\":[{", "\"nodes\":[,{")},
        {"two commas between nodes", replaced(nodes, "\"mesh\":2},", "\"mesh\":2},,")},
        {"a list closed by a brace", replaced(nodes, "\"mesh\":4}]", "\"mesh\":4}}")},
        {"members parted by a bracket", replaced(nodes, "\"scene\":0,", "\"scene\":0]")},
        {"a stray word between members", replaced(nodes, "\"scene\":0,", "\"scene\":0 x,")},
        {"a string left open", replaced(nodes, "\"n0 ", "\"n0 \\")},
        {"bytes that are not UTF-8 in a node", replaced(nodes, "\"n3 ", "\"n3\xC3\x28")},
        {"text after the object", nodes + " {}"},
        {"no object at all", "[" + nodes + "]"},
        {"nested as deep as allowed inside a node",
         replaced(nodes, "{\"name\":\"n3", "{\"extras\":" + std::string(253, '[') + std::string(253, ']') +
                                                ",\"name\":\"n3")},
        {"nested one level too deep inside a node",
         replaced(nodes, "{\"name\":\"n3", "{\"extras\":" + std::string(254, '[') + std::string(254, ']') +
                                                ",\"name\":\"n3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole = outcomeWhole(c.json);
        EXPECT_EQ(outcome(c.json, 0, everyFewBytes), whole);
        EXPECT_EQ(outcome(c.json, 0, SliceSizes{0, 300}), whole);
    }
    // The rows above that read at all must show what they hold.
    EXPECT_NE(outcomeWhole(nodes).find("node 'n57 \"q\", ]' mesh 2"), std::string::npos);
    // Every generated node has a mesh, so one without can only come from the {} of the short first
    // list: it must not be lost when a second list follows.
    EXPECT_NE(outcomeWhole(cases[4].json).find("node '' mesh -1 children\n"), std::string::npos);
    EXPECT_EQ(outcomeWhole(cases[std::size(cases) - 2].json).rfind("error", 0), std::string::npos);
    EXPECT_EQ(outcomeWhole(cases[std::size(cases) - 1].json).rfind("error", 0), 0u);
}

// With room to read past the text, it is parsed where it lies: what lies
// there, however much it looks like JSON, changes nothing.
TEST(GltfDocument, TextFollowedByOtherBytesReadsAsAlone)
{
    const std::string json = scene(12);
    for (const char* after : {"\"\"\"\"\"\"\"\"", "}]}]}]}]", "\\\\\\\\", "\0\0\0\0"}) {
        std::string buffer = json;
        // The count of 4 is given because the row of zero bytes would otherwise end at once.
        // Sixteen rounds add the 64 bytes that the parse is told it may read.
        for (int i = 0; i < 16; ++i)
            buffer.append(after, 4);
        buffer.resize(json.size() + 64);
        EXPECT_EQ(outcome(std::string_view(buffer.data(), json.size()), 64, SliceSizes{std::size_t(-1), 0}),
                  outcomeWhole(json));
        // Here the text loses its closing brace, yet that brace is still the first of the 65 bytes
        // after it. The parse must fail as it does for the cut text alone and not borrow the
        // brace.
        std::string cut = json.substr(0, json.size() - 1);
        EXPECT_EQ(outcome(std::string_view(buffer.data(), cut.size()), 65, SliceSizes{std::size_t(-1), 0}),
                  outcomeWhole(cut));
    }
}
