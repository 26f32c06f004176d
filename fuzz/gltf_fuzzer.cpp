// libFuzzer target for the glTF reader: text and binary glTF from memory,
// plain and compressed (seeds in seeds/gltf: meshopt, Draco, quantized),
// with no external files reachable. Failing with FileFormatError is the
// expected outcome for most inputs; anything else (crash, sanitizer report,
// another exception) is a bug.
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneValidation.h"
#include "scenegraph/io/gltf/GltfFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    osg::ReadProgress progress(nullptr, false);
    try {
        osg::NodeRefPtr root(osg::readGltfFromMemory(data, size, {}, progress));
        // What the reader returns must already satisfy what the file handler checks.
        if (!root.isNull() && !osg::findSceneDefect(root).empty())
            std::abort();
    } catch (const osg::FileFormatError&) {
    } catch (const osg::UnsupportedFeatureError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
