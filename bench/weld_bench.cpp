// Times the partitioned weld beside the hash weld it replaced, on the
// corners of a grid of quads held in memory (as a reader hands them over):
// in file order and scattered as a scan's facets are, on one thread and on
// every core this process may use. It prints figures and checks that both
// welds agree; it fails no build.
//
// Usage: weld_bench [TRIANGLES...] (default 2000000 10000000)

#include "scenegraph/io/mesh/HashWeld.h"
#include "scenegraph/io/mesh/Welder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

using namespace osg;

namespace {

std::vector<glm::vec3> gridCorners(size_t triangles, bool scattered)
{
    size_t quads = triangles / 2, side = 1;
    while ((side + 1) * (side + 1) <= quads)
        ++side;
    quads = side * side;
    size_t step = 1;
    if (scattered) {
        step = quads / 2 + 7919;
        while (std::gcd(step, quads) != 1)
            ++step;
    }
    std::vector<glm::vec3> corners;
    corners.reserve(quads * 6);
    static constexpr int dx[6] = {0, 1, 1, 0, 1, 0}, dy[6] = {0, 0, 1, 0, 1, 1};
    for (size_t n = 0, q = 0; n < quads; ++n, q = (q + step) % quads)
        for (int k = 0; k < 6; ++k) {
            float x = float(q % side + dx[k]), y = float(q / side + dy[k]);
            corners.emplace_back(x / float(side), y / float(side), 0.05f * std::sin(18.85f * x / float(side)));
        }
    return corners;
}

template <class Weld>
double secondsOf(const Weld& weld, WeldedKeys<PointKey>& out)
{
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        auto start = std::chrono::steady_clock::now();
        out = weld();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty())
        sizes = {2000000, 10000000};
    const unsigned all = workerCount();
    std::printf("%-8s %-10s %7s %12s %12s %8s %12s %12s %8s\n", "order", "triangles", "threads", "hash s",
                "partition s", "speedup", "hash 1/all", "part. 1/all", "agree");
    for (size_t triangles : sizes)
        for (bool scattered : {false, true}) {
            std::vector<glm::vec3> corners = gridCorners(triangles, scattered);
            auto keyAt = [&](size_t i, PointKey& key) {
                key = PointKey{corners[i] + glm::vec3(0.0f)};
                return key.finite();
            };
            double hash[2], ours[2];
            bool agree = true;
            for (int t = 0; t < 2; ++t) {
                unsigned threads = t == 0 ? 1 : all;
                WeldedKeys<PointKey> a, b;
                hash[t] = secondsOf([&] { return hashWeldKeys<PointKey>(corners.size(), keyAt, [](size_t) {}, threads); }, a);
                ours[t] = secondsOf([&] { return weldKeys<PointKey>(corners.size(), keyAt, [](size_t) {}, threads); }, b);
                agree = agree && a.indices == b.indices && a.keys.size() == b.keys.size();
            }
            std::printf("%-8s %-10zu %7u %12.4f %12.4f %7.1fx %11.1fx %11.1fx %8s\n", scattered ? "scan" : "grid",
                        corners.size() / 3, all, hash[1], ours[1], hash[1] / ours[1], hash[0] / hash[1],
                        ours[0] / ours[1], agree ? "yes" : "NO");
            std::fflush(stdout);
        }
    return 0;
}
