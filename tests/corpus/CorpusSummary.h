#pragma once

#include "BoundsComparison.h"

#include "scenegraph/core/BoxVolume.h"
#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <optional>
#include <string>

namespace corpus {

// What a round trip must keep, counted per instance in the world frame.
struct Summary {
    size_t triangles = 0, lines = 0, points = 0;
    size_t materials = 0;
    bool textured = false;  // some material samples an image that decodes
    osg::BoxVolume bounds;

    std::string text() const;
    static std::optional<Summary> parse(const std::string& text);
};

Summary summarize(const osg::NodePtr& root);
// Assimp's own reading of a file, or nothing when it refuses the file.
std::optional<Summary> summarizeWithAssimp(const std::filesystem::path& file, std::string& error);

using testsupport::sameBounds;

}  // namespace corpus
