// Times whole reads of scene files in this process, without the start of a
// process around each: the reads of several files, taken in turn so that
// the machine's load falls on all of them alike. Prints each file's median
// time and the first file's time over each (above 1: faster than the first).
//
//   gltf_read_bench RUNS FIRST [OTHER...]
#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gltf_read_bench RUNS FIRST [OTHER...]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<std::string> files(argv + 2, argv + argc);
    osg::osgInit(0, nullptr);
    std::vector<std::vector<double>> times(files.size());
    for (int run = 0; run < runs; ++run)
        for (size_t f = 0; f < files.size(); ++f) {
            auto start = std::chrono::steady_clock::now();
            osg::NodeRefPtr root(osg::SceneFileHandler::the().read(files[f].c_str()));
            times[f].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (root.isNull()) {
                std::fprintf(stderr, "gltf_read_bench: %s: %s\n", files[f].c_str(),
                             osg::SceneFileHandler::the().getLastError().c_str());
                return 1;
            }
        }
    std::vector<double> medians;
    for (std::vector<double>& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t[t.size() / 2]);
    }
    for (size_t f = 0; f < files.size(); ++f)
        std::printf("%s: %.1f ms, %s / this = %.2f\n", files[f].c_str(), medians[f] * 1000.0, files[0].c_str(),
                    medians[0] / medians[f]);
    return 0;
}
