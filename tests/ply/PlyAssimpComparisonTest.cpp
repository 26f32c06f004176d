#include "scenegraph/io/FileFormatError.h"
#include "ReadThrough.h"
#include "scenegraph/io/ply/PlyFormat.h"
#include "MeshTestSupport.h"

#include <gtest/gtest.h>

namespace {

const std::filesystem::path models = std::filesystem::path(ASSIMP_MODELS_DIR) / "PLY";

TEST(PlyAssimpComparison, SameTrianglesAndBoundsAsAssimp)
{
    if (!std::filesystem::exists(models))
        GTEST_SKIP() << "assimp-testmodels is not installed";
    for (const char* name : {"Wuson.ply", "cube.ply", "cube_binary.ply", "cube_uv.ply", "float-color.ply", "points.ply"})
        meshtest::expectSameAsAssimp(models / name, osg::readPly);
}

// Two of the corpus's files are damaged. Assimp makes something of them; we
// say what is wrong.
TEST(PlyAssimpComparison, DamagedCorpusFilesAreReported)
{
    if (!std::filesystem::exists(models))
        GTEST_SKIP() << "assimp-testmodels is not installed";
    const std::pair<const char*, const char*> damaged[] = {
        // 69 bytes short of its 70051 vertices.
        {"pond.0.ply", "the file is cut short or its header is wrong: it declares 70051 \"vertex\" elements, more "
                       "than the remaining 2171512 bytes can hold"},
        // Declares a list in every vertex that no line has.
        {"issue623.ply", "vertex 0 gives the list \"vertex_indices\" the length \"7.941797\""},
    };
    for (const auto& [name, message] : damaged) {
        SCOPED_TRACE(name);
        osg::ReadProgress progress(nullptr, false);
        try {
            osg::NodeRefPtr root = testsupport::readThrough(osg::readPly, models / name, progress);
            ADD_FAILURE() << "read without an error";
        } catch (const osg::FileFormatError& error) {
            EXPECT_EQ(error.what(), std::string(message));
        }
    }
}

}  // namespace
