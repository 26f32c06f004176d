// libFuzzer target for the 3MF reader: whole packages from memory. Failing
// with FileFormatError or UnsupportedFeatureError is the expected outcome
// for most inputs; anything else (crash, sanitizer report, another
// exception, a scene the file handler would reject) is a bug.
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneValidation.h"
#include "scenegraph/io/threemf/ThreeMfFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    osg::ReadProgress progress(nullptr, false);
    try {
        osg::NodeRefPtr root(
            osg::readThreeMfFromMemory(std::span<const char>(reinterpret_cast<const char*>(data), size), progress));
        if (root.isNull() || !osg::findSceneDefect(root).empty())
            std::abort();
        osg::GenerateNormalsGraphOp().traverse(root);
    } catch (const osg::FileFormatError&) {
    } catch (const osg::UnsupportedFeatureError&) {
    }
    return 0;
}
