/*
 * Loads the image module at run time and hands out its table of functions. The first imageCodec
 * call tries the candidate paths in order until one opens and passes the version check. That
 * outcome, success or failure, is kept for the life of the process, so later calls never search
 * again.
 */
#include "scenegraph/image/ImageCodec.h"

#include "scenegraph/io/Warnings.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace osg {

namespace fs = std::filesystem;

namespace {

constexpr const char* moduleName = "libscenegraph-images.so";

// Beside the program's own lib folder first, so a moved build finds its
// own module; then where this build put it.
std::vector<std::string> candidates()
{
    std::vector<std::string> paths;
    std::error_code error;
    // For /opt/app/bin/viewer this gives /opt/app/lib, then /opt/app/bin; if the link cannot be
    // read, only the built-in path is tried.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        paths.push_back((program.parent_path().parent_path() / "lib" / moduleName).string());
        paths.push_back((program.parent_path() / moduleName).string());
    }
    paths.push_back(SCENE_IMAGE_MODULE);
    return paths;
}

struct Loaded {
    const ImageCodec* codec = nullptr;
    std::string failure;
};

Loaded load()
{
    Loaded loaded;
    for (const std::string& path : candidates()) {
        // RTLD_NOW makes a module with unresolved functions fail here, where the next path can
        // still be tried, not at a later call.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            if (loaded.failure.empty())
                loaded.failure = ::dlerror();
            continue;
        }
        // Never closed: decoded images and the library's own state outlive any caller.
        auto entry = reinterpret_cast<const ImageCodec* (*)()>(::dlsym(handle, "sceneImageCodec"));
        const ImageCodec* codec = entry ? entry() : nullptr;
        if (codec && codec->version == ImageCodec::currentVersion) {
            loaded.codec = codec;
            return loaded;
        }
        // Replaces an earlier dlopen error, and later ones do not overwrite it.
        loaded.failure = path + " is not this program's image module";
    }
    return loaded;
}

}  // namespace

const ImageCodec* imageCodec()
{
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load(); });
    if (!loaded.codec)
        addWarning("images cannot be decoded, so textures are left out: the image module did not load (" +
                   loaded.failure + ")");
    return loaded.codec;
}

}  // namespace osg
