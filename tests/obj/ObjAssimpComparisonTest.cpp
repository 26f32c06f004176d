#include "ObjTestSupport.h"
#include "ReadThrough.h"

#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/assimp/AssimpReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace osg;
using namespace objtest;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> corpus()
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(ASSIMP_MODELS_DIR, error)) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (entry.is_regular_file() && extension == ".obj")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool near(float a, float b)
{
    return std::abs(a - b) <= 1e-5f * std::max({1.0f, std::abs(a), std::abs(b)});
}

// Assimp is the reference: wherever it reads a model, ours must give the
// same number of triangles in the same bounds.
TEST(ObjAgainstAssimp, SameTrianglesAndBoundsOnTheTestModels)
{
    std::vector<fs::path> files = corpus();
    if (files.empty())
        GTEST_SKIP() << "no OBJ models under " << ASSIMP_MODELS_DIR << " (package assimp-testmodels)";
    size_t compared = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        ReadProgress progress(nullptr, false);
        NodeRefPtr reference;
        try {
            reference = NodeRefPtr(readWithAssimp(file, progress));
        } catch (const std::exception&) {
            continue;  // Assimp cannot read it either; nothing to compare against
        }
        NodeRefPtr ours;
        try {
            ours = testsupport::readThrough(readObj, file, progress);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "Assimp reads it, ours fails: " << e.what();
            continue;
        }
        Summary expected = summarize(reference), actual = summarize(ours);
        // Assimp 5.2 "reads" UTF-16 files as empty scenes; the test below covers them.
        if (expected.geometries == 0 && actual.geometries > 0)
            continue;
        ++compared;
        EXPECT_EQ(actual.triangles, expected.triangles) << describe(actual) << " instead of " << describe(expected);
        ASSERT_EQ(actual.bounds.isEmpty(), expected.bounds.isEmpty());
        if (expected.bounds.isEmpty())
            continue;
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_TRUE(near(actual.bounds.min[axis], expected.bounds.min[axis]) &&
                        near(actual.bounds.max[axis], expected.bounds.max[axis]))
                << describe(actual) << " instead of " << describe(expected);
        }
    }
    RecordProperty("compared", static_cast<int>(compared));
    // The Debian package ships about thirty OBJ models Assimp can read.
    EXPECT_GE(compared, 20u);
}

// Assimp returns nothing for the UTF-16 copy of its box model; ours reads
// it like the ASCII original.
TEST(ObjAgainstAssimp, Utf16ModelReadsLikeItsAsciiTwin)
{
    fs::path folder = fs::path(ASSIMP_MODELS_DIR) / "OBJ";
    fs::path ascii = folder / "box.obj", utf16 = folder / "box_UTF16BE.obj";
    if (!fs::exists(ascii) || !fs::exists(utf16))
        GTEST_SKIP() << "assimp-testmodels is not installed";
    ReadProgress progress(nullptr, false);
    NodeRefPtr fromAscii = testsupport::readThrough(readObj, ascii, progress);
    NodeRefPtr fromUtf16 = testsupport::readThrough(readObj, utf16, progress);
    Summary expected = summarize(fromAscii), actual = summarize(fromUtf16);
    EXPECT_GT(expected.triangles, 0u);
    EXPECT_TRUE(actual == expected) << describe(actual) << " instead of " << describe(expected);
}

}  // namespace
