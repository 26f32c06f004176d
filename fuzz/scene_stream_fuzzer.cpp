// libFuzzer target for the decoder of the scene stream the Assimp worker
// sends: a worker that crashed half way, or was subverted by its input, may
// send anything. SceneStreamError is the expected outcome for most inputs;
// anything else (crash, sanitizer report, another exception, a scene the
// file handler would reject) is a bug. A decoded scene must encode to the
// same bytes.
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/SceneValidation.h"
#include "scenegraph/io/assimp/SceneStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        osg::NodeRefPtr root(osg::decodeSceneStream(std::span<const std::uint8_t>(data, size)));
        if (root.isNull() || !osg::findSceneDefect(root).empty())
            std::abort();
        std::vector<std::uint8_t> again = osg::encodeSceneStream(root);
        osg::NodeRefPtr back(osg::decodeSceneStream(again));
        if (osg::encodeSceneStream(back) != again)
            std::abort();
        osg::GenerateNormalsGraphOp().traverse(root);
    } catch (const osg::SceneStreamError&) {
    }
    return 0;
}
