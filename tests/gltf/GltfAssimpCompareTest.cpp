#include "scenegraph/core/RefPtr.h"
#include "ReadThrough.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneValidation.h"
#include "scenegraph/io/assimp/AssimpReader.h"
#include "scenegraph/io/gltf/GltfFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace osg;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    NodeRefPtr root;
    std::string error;
};

template <class Read>
Outcome attempt(Read read, const fs::path& file)
{
    Outcome outcome;
    ReadProgress progress(nullptr, false);
    try {
        outcome.root = NodeRefPtr(read(file, progress));
        std::string defect = outcome.root.isNull() ? "no scene" : findSceneDefect(outcome.root);
        if (!defect.empty()) {
            outcome.error = defect;
            outcome.root = NodeRefPtr();
        }
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// Models of assimp-testmodels that our reader refuses while Assimp reads
// them, each for a reason the file itself gives.
const std::map<std::string, std::string> refusedOnPurpose = {
    // Assimp checks only Draco among required extensions and reads the rest as if absent.
    {"BoxTextured-glTF-techniqueWebGL/BoxTextured.gltf", "the glTF extension \"KHR_technique_webgl\""},
    // Index 255 of 24 vertices: Assimp keeps the bad index.
    {"IndexOutOfRange/IndexOutOfRange.gltf", "refers to vertex 255 of 24"},
    // The node is its own child.
    {"RecursiveNodes/RecursiveNodes.gltf", "appears more than once in the hierarchy"},
};

float tolerance(const BoxVolume& box) { return 1e-4f * std::max(1.0f, glm::length(box.getSize())); }

// Assimp's glTF 2 importer is the reference: where both read a model, they
// see the same vertices, triangles, lines, points, materials, textures and bounds.
TEST(GltfAgainstAssimp, ReadsAssimpsTestModelsAlike)
{
    fs::path models = fs::path(ASSIMP_MODELS_DIR) / "glTF2";
    ASSERT_TRUE(fs::is_directory(models)) << models << " is missing: install assimp-testmodels";
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".gltf" || ext == ".glb"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    size_t compared = 0;
    for (const fs::path& file : files) {
        std::string name = fs::relative(file, models).generic_string();
        Outcome ours = attempt([](const fs::path& f, ReadProgress& p) { return testsupport::readThrough(readGltf, f, p); },
                               file);
        Outcome theirs =
            attempt([](const fs::path& f, ReadProgress& p) { return NodeRefPtr(readWithAssimp(f, p)); }, file);
        auto refused = refusedOnPurpose.find(name);
        if (refused != refusedOnPurpose.end()) {
            EXPECT_TRUE(ours.root.isNull()) << name;
            EXPECT_NE(ours.error.find(refused->second), std::string::npos) << name << ": " << ours.error;
            continue;
        }
        if (theirs.root.isNull()) {
            // Neither reader can use it, or only ours can: nothing to compare against.
            continue;
        }
        if (ours.root.isNull()) {
            ADD_FAILURE() << name << " is read by Assimp but not by us: " << ours.error;
            continue;
        }
        SceneStatistics a = computeSceneStatistics(ours.root), b = computeSceneStatistics(theirs.root);
        EXPECT_EQ(a.triangles, b.triangles) << name;
        EXPECT_EQ(a.lines, b.lines) << name;
        EXPECT_EQ(a.points, b.points) << name;
        EXPECT_EQ(a.textures, b.textures) << name;
        EXPECT_EQ(a.materials, b.materials) << name;
        EXPECT_EQ(a.vertices, b.vertices) << name;
        EXPECT_EQ(a.bounds.isEmpty(), b.bounds.isEmpty()) << name;
        if (!a.bounds.isEmpty() && !b.bounds.isEmpty()) {
            float t = tolerance(b.bounds);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(a.bounds.min[i], b.bounds.min[i], t) << name << " axis " << i;
                EXPECT_NEAR(a.bounds.max[i], b.bounds.max[i], t) << name << " axis " << i;
            }
        }
        ++compared;
    }
    // Most of the corpus must take part, or the comparison says little.
    EXPECT_GE(compared, files.size() / 2) << "of " << files.size() << " models";
}

}  // namespace
