// libFuzzer target for the 3MF mesh lists read ahead of the XML parser: it
// holds that reading to the parser's. The text with its lists blanked must
// parse exactly when the original does, and every list read ahead must hold
// what the parser finds in the element at the same place.
#include "scenegraph/io/threemf/MeshLists.h"

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view localName(const char* name)
{
    std::string_view text(name);
    size_t colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

[[noreturn]] void disagree() { std::abort(); }

void checkVertices(const pugi::xml_node& list, const std::vector<glm::vec3>& scanned)
{
    size_t i = 0;
    for (pugi::xml_node v = list.first_child(); v; v = v.next_sibling()) {
        if (localName(v.name()) != "vertex")
            disagree();  // a list read ahead holds vertices only
        if (i >= scanned.size())
            disagree();
        const char* names[] = {"x", "y", "z"};
        for (int k = 0; k < 3; ++k) {
            std::optional<float> value = osg::threemf::parseNumber(v.attribute(names[k]).value());
            if (!value || *value != scanned[i][k])
                disagree();
        }
        ++i;
    }
    if (i != scanned.size())
        disagree();
}

void checkTriangles(const pugi::xml_node& list, const std::vector<osg::threemf::TriangleRecord>& scanned)
{
    size_t i = 0;
    for (pugi::xml_node t = list.first_child(); t; t = t.next_sibling()) {
        if (localName(t.name()) != "triangle" || i >= scanned.size())
            disagree();
        const osg::threemf::TriangleRecord& record = scanned[i++];
        const char* names[] = {"v1", "v2", "v3", "pid", "p1", "p2", "p3"};
        const osg::UInt32 values[] = {record.v[0], record.v[1], record.v[2], record.pid,
                                      record.p[0], record.p[1], record.p[2]};
        for (int k = 0; k < 7; ++k) {
            pugi::xml_attribute a = t.attribute(names[k]);
            bool present = k < 3 || (record.has & (1u << (k - 3)));
            if (bool(a) != present)
                disagree();
            if (a && osg::threemf::parseIndex(a.value()) != values[k])
                disagree();
        }
    }
    if (i != scanned.size())
        disagree();
}

// The elements at the places lists were read from, checked against what
// was read when check is set; returns how many there are.
size_t listElements(pugi::xml_document& document, const std::string& text,
                    const osg::threemf::ScannedMeshLists& lists, bool check)
{
    struct Walker : pugi::xml_tree_walker {
        const std::string* text;
        const osg::threemf::ScannedMeshLists* lists;
        bool check;
        size_t found = 0;
        bool for_each(pugi::xml_node& node) override
        {
            if (node.type() != pugi::node_element)
                return true;
            auto name = reinterpret_cast<std::uintptr_t>(node.name());
            auto begin = reinterpret_cast<std::uintptr_t>(text->data());
            if (name < begin || name >= begin + text->size())
                return true;
            size_t at = name - begin;
            if (auto v = lists->vertices.find(at); v != lists->vertices.end() && localName(node.name()) == "vertices") {
                ++found;
                if (check)
                    checkVertices(node, v->second);
            }
            if (auto t = lists->triangles.find(at);
                t != lists->triangles.end() && localName(node.name()) == "triangles") {
                ++found;
                if (check)
                    checkTriangles(node, t->second);
            }
            return true;
        }
    } walker;
    walker.text = &text;
    walker.lists = &lists;
    walker.check = check;
    document.traverse(walker);
    return walker.found;
}

}  // namespace

// The reader takes the lists read ahead only when the text with them
// blanked parses and every one of them is a list element there; otherwise
// it reads the text again without them. Where it takes them, the original
// text must parse too and hold the same lists at the same places.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string original(reinterpret_cast<const char*>(data), size);
    std::string blanked = original;
    osg::threemf::ScannedMeshLists scanned = osg::threemf::scanMeshLists(blanked);
    const size_t lists = scanned.vertices.size() + scanned.triangles.size();
    if (lists == 0) {
        if (blanked != original)
            disagree();
        return 0;
    }
    pugi::xml_document blankedDocument;
    if (!blankedDocument.load_buffer_inplace(blanked.data(), blanked.size(), pugi::parse_default))
        return 0;
    if (listElements(blankedDocument, blanked, scanned, false) != lists)
        return 0;
    std::string originalCopy = original;
    pugi::xml_document originalDocument;
    if (!originalDocument.load_buffer_inplace(originalCopy.data(), originalCopy.size(), pugi::parse_default))
        disagree();
    if (listElements(originalDocument, originalCopy, scanned, true) != lists)
        disagree();
    return 0;
}
