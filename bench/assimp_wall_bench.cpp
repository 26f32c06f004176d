// Reads one file through Assimp the given number of times, either in this
// process or through the worker process the scene file handler uses, and
// prints the median read time and the peak memory of this process and of
// its workers. bench/run_assimp_wall_bench.sh runs it and compares.
//
// Usage: assimp_wall_bench in-process|worker FILE [RUNS]
// Output: MODE SECONDS PEAK_MIB WORKER_PEAK_MIB TRIANGLES

#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/assimp/AssimpReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3 || (std::string(argv[1]) != "in-process" && std::string(argv[1]) != "worker")) {
        std::fprintf(stderr, "usage: assimp_wall_bench in-process|worker FILE [RUNS]\n");
        return 2;
    }
    const bool inProcess = std::string(argv[1]) == "in-process";
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    osg::osgInit(0, nullptr);
    std::vector<double> seconds;
    unsigned long long triangles = 0;
    for (int i = 0; i < runs; ++i) {
        osg::ReadProgress progress(nullptr, false);
        auto start = std::chrono::steady_clock::now();
        osg::NodeRefPtr root;
        try {
            root = osg::NodeRefPtr(inProcess ? osg::readWithAssimpInProcess(argv[2], progress)
                                             : osg::readWithAssimp(argv[2], progress));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "assimp_wall_bench: %s: %s\n", argv[2], e.what());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        triangles = osg::computeSceneStatistics(root).triangles;
    }
    std::sort(seconds.begin(), seconds.end());
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%s %.4f %.1f %.1f %llu\n", argv[1], seconds[seconds.size() / 2], self.ru_maxrss / 1024.0,
                children.ru_maxrss / 1024.0, triangles);
    return 0;
}
