#pragma once

// What every reader's fuzz target asks of one input: the reader either
// refuses it with FileFormatError, UnsupportedFeatureError or
// ForeignFormatError, or returns a
// scene that already satisfies what the file handler checks and from which
// normals can be made. Anything else (a crash, a sanitizer report, another
// exception, a scene the handler would reject) aborts, so the fuzzer keeps
// the input.
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FileFormatError.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/SceneValidation.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

struct ReaderFuzzRules {
    // Readers that return no scene for a file with nothing to show.
    bool mayReturnNothing = false;
    // Readers whose lists may legally claim more than memory holds.
    bool mayRunOutOfMemory = false;
};

inline std::span<const char> fuzzBytes(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// read(progress) returns the reader's NodePtr.
template <class Read>
void checkReader(Read read, ReaderFuzzRules rules = {})
{
    osg::ReadProgress progress(nullptr, false);
    try {
        osg::NodeRefPtr root(read(progress));
        if (root.isNull()) {
            if (!rules.mayReturnNothing)
                std::abort();
            return;
        }
        if (!osg::findSceneDefect(root).empty())
            std::abort();
        osg::GenerateNormalsGraphOp().traverse(root);
    } catch (const osg::FileFormatError&) {
    } catch (const osg::UnsupportedFeatureError&) {
    } catch (const osg::ForeignFormatError&) {
    } catch (const std::bad_alloc&) {
        if (!rules.mayRunOutOfMemory)
            std::abort();
    }
}
