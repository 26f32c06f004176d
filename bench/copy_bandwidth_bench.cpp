// Copies a large array with one thread and with every core this process may
// use, and prints both rates and their ratio: the most a read that is mostly
// a copy of a file's bytes into fresh arrays can gain from the cores of this
// machine, measured beside the reads themselves. Prints; checks nothing.
//
// Usage: copy_bandwidth_bench [MEGABYTES] (default 240, the plain GLB of the
// 10M-triangle scan)
#include "scenegraph/core/Parallel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double copySeconds(const std::vector<char>& from, std::vector<char>& to, unsigned threads)
{
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        const size_t pieces = threads * 4;
        osg::parallelFor(pieces, threads, [&](size_t k) {
            const size_t first = from.size() * k / pieces, last = from.size() * (k + 1) / pieces;
            std::memcpy(to.data() + first, from.data() + first, last - first);
        });
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 240;
    // Both arrays are written first, so that page faults are not measured.
    std::vector<char> from(megabytes << 20, 1), to(megabytes << 20, 2);
    const unsigned cores = osg::workerCount();
    const double one = copySeconds(from, to, 1), all = copySeconds(from, to, cores);
    const double gigabytes = 2.0 * double(from.size()) / 1e9;  // read and written
    std::printf("copy of %zu MB: one core %.1f ms (%.1f GB/s), %u cores %.1f ms (%.1f GB/s): %.1fx\n", megabytes,
                one * 1e3, gigabytes / one, cores, all * 1e3, gigabytes / all, one / all);
    return 0;
}
