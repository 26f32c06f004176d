#pragma once

#include "scenegraph/core/Types.h"

#include <glm/vec3.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace osg::threemf {

// One <triangle> as the file gives it; `has` tells which of the optional
// property attributes it carries.
struct TriangleRecord {
    enum : UInt8 { HasPid = 1, HasP1 = 2, HasP2 = 4, HasP3 = 8 };
    UInt32 v[3] = {0, 0, 0};
    UInt32 pid = 0;
    UInt32 p[3] = {0, 0, 0};
    UInt8 has = 0;
};

// Vertex and triangle lists read ahead of the XML parser, found by where
// the name of their <vertices> or <triangles> element begins in the text.
struct ScannedMeshLists {
    std::unordered_map<std::size_t, std::vector<glm::vec3>> vertices;
    std::unordered_map<std::size_t, std::vector<TriangleRecord>> triangles;
};

// A mesh of a few million triangles is millions of elements, and an XML
// document model spends hundreds of bytes and a string search per
// attribute on each. So the lists written in the plain form every 3MF
// writer uses (elements, attributes in quotes, whitespace, nothing else)
// are read here, in parallel, and their content is blanked in the text so
// that the XML parser makes no node of it. A list written in any other way
// (comments, character references, other elements, other encodings) is
// left whole to the XML parser, which stays the reference for what a file
// means: this reading agrees with it wherever it applies.
ScannedMeshLists scanMeshLists(std::string& text);

// Attribute values as the 3MF reader takes them (XML has already turned
// tabs and line breaks into spaces): a number may have spaces around it
// and a leading '+'; an index is digits alone.
std::optional<float> parseNumber(std::string_view text);
std::optional<UInt32> parseIndex(std::string_view text);

}  // namespace osg::threemf
