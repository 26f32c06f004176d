// Times whole reads of scene files in this process, without the start of a
// process around each: the reads of several files, taken in turn so that
// the machine's load falls on all of them alike. Prints each file's median
// time and the first file's time over each (above 1: faster than the first),
// then the processor time of the read on all threads: on a busy machine a
// read gets a share of the cores, and that time decides how long it takes.
//
//   gltf_read_bench RUNS FIRST [OTHER...]
#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

double processorSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gltf_read_bench RUNS FIRST [OTHER...]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<std::string> files(argv + 2, argv + argc);
    osg::osgInit(0, nullptr);
    std::vector<std::vector<double>> times(files.size()), processor(files.size());
    for (int run = 0; run < runs; ++run)
        for (size_t f = 0; f < files.size(); ++f) {
            auto start = std::chrono::steady_clock::now();
            double startProcessor = processorSeconds();
            osg::NodeRefPtr root(osg::SceneFileHandler::the().read(files[f].c_str()));
            times[f].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            processor[f].push_back(processorSeconds() - startProcessor);
            if (root.isNull()) {
                std::fprintf(stderr, "gltf_read_bench: %s: %s\n", files[f].c_str(),
                             osg::SceneFileHandler::the().getLastError().c_str());
                return 1;
            }
        }
    std::vector<double> medians, processorMedians;
    for (size_t f = 0; f < files.size(); ++f) {
        medians.push_back(median(times[f]));
        processorMedians.push_back(median(processor[f]));
    }
    for (size_t f = 0; f < files.size(); ++f)
        std::printf("%s: %.1f ms, %s / this = %.2f; processor %.1f ms, %s / this = %.2f\n", files[f].c_str(),
                    medians[f] * 1000.0, files[0].c_str(), medians[0] / medians[f], processorMedians[f] * 1000.0,
                    files[0].c_str(), processorMedians[0] / processorMedians[f]);
    return 0;
}
