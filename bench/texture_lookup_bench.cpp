// How long a read takes when a model names many textures that are missing
// beside it, in a folder of many files: each missing name is looked for
// without regard to case. Prints the read's time beside one plain listing
// of the folder (the least any case-insensitive lookup must cost) and beside
// the per-name lookup without a shared listing, timed on a sample of names.
//
//   texture_lookup_bench [files in the folder] [missing textures] [sampled names]
#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/TexturePath.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const long files = argc > 1 ? std::atol(argv[1]) : 100000;
    const long missing = argc > 2 ? std::atol(argv[2]) : 2000;
    const long sampled = argc > 3 ? std::atol(argv[3]) : 20;
    osg::osgInit(0, nullptr);

    fs::path folder = fs::temp_directory_path() / ("texture-lookup-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (long i = 0; i < files; ++i)
        std::ofstream(folder / ("file" + std::to_string(i) + ".dat"));
    {
        std::ofstream obj(folder / "model.obj");
        obj << "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n";
        std::ofstream mtl(folder / "model.mtl");
        for (long i = 0; i < missing; ++i) {
            mtl << "newmtl m" << i << "\nKd 1 1 1\nmap_Kd Missing" << i << ".PNG\n";
            obj << "usemtl m" << i << "\nf 1/1 2/2 3/3\n";
        }
    }
    std::error_code ignored;
    std::printf("folder of %ld files, %ld missing textures (OBJ of %ju bytes, MTL of %ju bytes)\n", files, missing,
                static_cast<std::uintmax_t>(fs::file_size(folder / "model.obj", ignored)),
                static_cast<std::uintmax_t>(fs::file_size(folder / "model.mtl", ignored)));

    auto start = std::chrono::steady_clock::now();
    long listed = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it)
        listed += it->path().filename().string().size() > 0;
    double listing = secondsSince(start);

    start = std::chrono::steady_clock::now();
    osg::NodeRefPtr root(osg::SceneFileHandler::the().read((folder / "model.obj").c_str()));
    double read = secondsSince(start);
    if (root.isNull())
        std::printf("read failed: %s\n", osg::SceneFileHandler::the().getLastError().c_str());

    // The same lookups one name at a time, each listing the folder again.
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < sampled; ++i)
        osg::resolveTexturePath("Missing" + std::to_string(i) + ".PNG", folder);
    double perName = sampled > 0 ? secondsSince(start) / double(sampled) : 0.0;

    std::printf("one listing of the folder (%ld entries): %.3f s\n", listed, listing);
    std::printf("read of the model:                       %.3f s  (%.1f listings)\n", read, read / listing);
    std::printf("lookup without a shared listing:         %.3f s per name, %.1f s for all %ld names "
                "(%.0f listings)\n",
                perName, perName * double(missing), missing, perName * double(missing) / listing);
    fs::remove_all(folder, ignored);
    return 0;
}
