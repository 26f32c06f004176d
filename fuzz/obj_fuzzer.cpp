// libFuzzer target for the OBJ and MTL readers, on text in memory. The first
// byte chooses how the text is cut into parsing chunks, so that statements
// crossing chunk boundaries are fuzzed as well. Failing with
// FileFormatError (or ForeignFormatError, for text that is no OBJ at all)
// is the expected outcome for most inputs; anything else
// (crash, sanitizer report, another exception) is a bug.
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneValidation.h"
#include "scenegraph/io/obj/MtlReader.h"
#include "scenegraph/io/obj/ObjReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    osg::ObjReadOptions options;
    options.threads = 1;
    options.chunkBytes = data[0] % 64;  // 0: the reader's own choice
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // No material file or texture can be found from here.
    const char* folder = "/nonexistent-obj-fuzz";
    osg::ReadProgress progress(nullptr, false);
    try {
        osg::NodeRefPtr root(osg::readObjText(text, folder, progress, options));
        // What the reader returns must already satisfy what the file handler checks.
        if (!root.isNull() && !osg::findSceneDefect(root).empty())
            std::abort();
    } catch (const osg::FileFormatError&) {
    } catch (const osg::ForeignFormatError&) {
    } catch (const std::bad_alloc&) {
    }
    osg::parseMtl(text, folder);
    return 0;
}
