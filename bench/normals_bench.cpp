// Times the smooth normals of the meshes a file holds, made on one thread
// and on every core this process may use, and checks that both give the
// same bits. The file is read once, without normals of its own being
// made; its meshes' own normals are ignored. It prints figures and fails
// no build.
//
// Usage: normals_bench FILE [RUNS]   (RUNS per thread count, default 3; the best is printed)

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/mesh/VertexNormals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace osg;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: normals_bench FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    osgInit(0, nullptr);
    SceneFileHandler& handler = SceneFileHandler::the();
    NodeRefPtr root(handler.read(argv[1], nullptr));
    if (root.isNull()) {
        std::fprintf(stderr, "normals_bench: %s\n", handler.getLastError().c_str());
        return 1;
    }
    const unsigned all = workerCount();
    std::printf("%-10s %-10s %10s %10s %10s %8s %6s\n", "triangles", "vertices", "1 thread s", "threads", "all s",
                "speedup", "same");
    for (Geometry* geometry : distinctGeometries(root)) {
        if (geometry->getType() != PrimitiveType::Triangles || geometry->getIndices().size() < 3)
            continue;
        const std::vector<glm::vec3>& positions = geometry->getPositions();
        const std::vector<UInt32>& indices = geometry->getIndices();
        double seconds[2] = {1e30, 1e30};
        std::vector<glm::vec3> normals[2];
        for (int run = 0; run < runs; ++run)
            for (int t = 0; t < 2; ++t) {
                auto start = std::chrono::steady_clock::now();
                normals[t] = vertexNormals(positions, indices, t == 0 ? 1 : all);
                seconds[t] = std::min(seconds[t],
                                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        const bool same = normals[0].size() == normals[1].size() &&
                          std::memcmp(normals[0].data(), normals[1].data(), normals[0].size() * sizeof(glm::vec3)) == 0;
        std::printf("%-10zu %-10zu %10.4f %10u %10.4f %7.1fx %6s\n", indices.size() / 3, positions.size(), seconds[0],
                    all, seconds[1], seconds[0] / seconds[1], same ? "yes" : "NO");
    }
    return 0;
}
