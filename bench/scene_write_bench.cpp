// Times the writing side of a conversion on its own: reads IN once, then
// writes it to each OUT in turn, RUNS times, and prints for each output the
// median of its steps: the check of the scene that every write makes, the
// writer's formatting and writing, and the flush that makes the files safe
// (with the folder's). Beside them, the same number of bytes written plainly
// in large blocks and flushed the same way: the disk's share, measured in
// the same run. Last, the release of the scene.
//
//   scene_write_bench RUNS IN OUT [OUT...]
#include "scenegraph/core/Init.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/MeshCompression.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/SceneValidation.h"
#include "scenegraph/io/WriteTarget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The bytes of the scene file and of the companion it names beside it (an
// OBJ's materials, a glTF's buffer).
std::uintmax_t writtenBytes(const fs::path& final)
{
    std::uintmax_t total = fs::file_size(final);
    std::string extension = osg::lowerCaseExtension(final);
    fs::path companion = final;
    companion.replace_extension(extension == ".obj" ? ".mtl" : ".bin");
    std::error_code error;
    if ((extension == ".obj" || extension == ".gltf") && fs::is_regular_file(companion, error))
        total += fs::file_size(companion);
    return total;
}

// Writes bytes zeros through the same safe path as a scene file.
void plainWrite(const fs::path& path, std::uintmax_t bytes)
{
    std::vector<char> block(std::size_t(1) << 20, 0);
    osg::WriteTarget target(path);
    osg::OutputFile out(target.mainPath());
    for (std::uintmax_t done = 0; done < bytes;) {
        std::size_t n = std::size_t(std::min<std::uintmax_t>(block.size(), bytes - done));
        out.write(block.data(), n);
        done += n;
    }
    out.close();
    target.commit();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: scene_write_bench RUNS IN OUT [OUT...]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const std::string input = argv[2];
    std::vector<fs::path> outputs(argv + 3, argv + argc);
    osg::osgInit(0, nullptr);
    auto& handler = osg::SceneFileHandler::the();
    Clock::time_point start = Clock::now();
    auto root = std::make_unique<osg::NodeRefPtr>(handler.read(input.c_str()));
    double read = since(start);
    if (root->isNull()) {
        std::fprintf(stderr, "scene_write_bench: %s\n", handler.getLastError().c_str());
        return 1;
    }
    std::printf("%s: read %.3f s\n", input.c_str(), read);
    struct Times {
        std::vector<double> check, format, flush, plain;
        std::uintmax_t bytes = 0;
    };
    std::vector<Times> times(outputs.size());
    osg::MeshCompression plain;
    osg::MeshCompressionScope scope(plain);
    try {
        for (int run = 0; run < runs; ++run)
            for (size_t o = 0; o < outputs.size(); ++o) {
                const osg::FormatEntry* format = osg::findFormat(outputs[o]);
                if (!format || !format->write) {
                    std::fprintf(stderr, "scene_write_bench: no writer for %s\n", outputs[o].c_str());
                    return 2;
                }
                Times& t = times[o];
                start = Clock::now();
                std::string defect = osg::findWriteDefect(*root);
                t.check.push_back(since(start));
                if (!defect.empty()) {
                    std::fprintf(stderr, "scene_write_bench: %s\n", defect.c_str());
                    return 1;
                }
                {
                    osg::WriteTarget target(outputs[o]);
                    start = Clock::now();
                    format->write(*root, target);
                    t.format.push_back(since(start));
                    start = Clock::now();
                    target.commit();
                    t.flush.push_back(since(start));
                }
                t.bytes = writtenBytes(outputs[o]);
                fs::path raw = outputs[o];
                raw.replace_extension(".raw");
                start = Clock::now();
                plainWrite(raw, t.bytes);
                t.plain.push_back(since(start));
                fs::remove(raw);
            }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scene_write_bench: %s\n", e.what());
        return 1;
    }
    for (size_t o = 0; o < outputs.size(); ++o) {
        const Times& t = times[o];
        double check = median(t.check), format = median(t.format), flush = median(t.flush), raw = median(t.plain);
        std::printf("%s: %.1f MB; check %.3f s, format and write %.3f s, flush %.3f s, in all %.3f s; "
                    "the same bytes written plainly and flushed %.3f s (write / plain %.2f)\n",
                    outputs[o].c_str(), double(t.bytes) / 1e6, check, format, flush, check + format + flush, raw,
                    (check + format + flush) / raw);
    }
    start = Clock::now();
    root.reset();
    std::printf("release %.3f s\n", since(start));
    return 0;
}
