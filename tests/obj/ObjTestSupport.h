#pragma once

#include "CaseName.h"
#include "TempFolder.h"

#include "scenegraph/core/BoxVolume.h"
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/obj/ObjReader.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace objtest {

struct PlacedGeometry {
    osg::NodePtr node;
    const osg::Geometry* geometry;
    glm::mat4 toWorld;
};

// Every geometry below root, in traversal order, with its world matrix.
std::vector<PlacedGeometry> geometriesOf(const osg::NodePtr& root);

struct Summary {
    size_t triangles = 0, lines = 0, points = 0;
    size_t vertices = 0;
    size_t geometries = 0;
    osg::BoxVolume bounds;  // of the positions in the world frame

    bool operator==(const Summary& other) const;
};

Summary summarize(const osg::NodePtr& root);
std::string describe(const Summary& summary);

// Reads OBJ text with the reader under test; throws what the reader throws.
osg::NodeRefPtr readText(std::string_view text, const osg::ObjReadOptions& options = {},
                         const std::filesystem::path& folder = {});

// The world-frame corners of every triangle.
std::vector<std::array<glm::vec3, 3>> worldTriangles(const osg::NodePtr& root);

// A folder of its own for one test, removed with the object.
using TempFolder = testsupport::TempFolder;

std::string readBytes(const std::filesystem::path& file);

using testsupport::caseName;

}  // namespace objtest
