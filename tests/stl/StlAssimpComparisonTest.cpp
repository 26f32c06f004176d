#include "scenegraph/io/stl/StlFormat.h"
#include "MeshTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(StlAssimpComparison, SameTrianglesAndBoundsAsAssimp)
{
    const std::filesystem::path models = std::filesystem::path(ASSIMP_MODELS_DIR) / "STL";
    if (!std::filesystem::exists(models))
        GTEST_SKIP() << "assimp-testmodels is not installed";
    // triangle_with_empty_solid.stl is left out: Assimp 5.2.5 fails on its
    // empty solid ("mesh with invalid primitive type"); the reader's own
    // tests cover empty solids.
    for (const char* name : {"3DSMaxExport.STL", "Spider_ascii.stl", "Spider_binary.stl", "Wuson.stl",
                             "sphereWithHole.stl", "triangle.stl", "triangle_with_two_solids.stl", "formatDetection"})
        meshtest::expectSameAsAssimp(models / name, osg::readStl);
}

}  // namespace
