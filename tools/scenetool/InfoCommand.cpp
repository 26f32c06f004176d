/*
 * Registers the "info" subcommand, which reads a scene, computes its statistics and prints them as
 * text or as one JSON object. Parsing only stores the runner; the read happens when the caller
 * invokes it. Warnings go to standard error, so standard output carries nothing but the result,
 * and a failed read or a strict refusal returns before anything is printed there.
 */
#include "Commands.h"
#include "KeepUntilExit.h"

#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace scenetool {

namespace {

nlohmann::json toJson(const osg::SceneStatistics& stats)
{
    auto vector = [](const glm::vec3& v) { return nlohmann::json::array({v.x, v.y, v.z}); };
    // Stays null for an empty scene, so the "bbox" key is present either way; otherwise it becomes
    // an object such as {"min":[0.0,0.0,0.0],"max":[1.0,2.0,3.0]}.
    nlohmann::json bbox = nullptr;
    if (!stats.bounds.isEmpty())
        bbox = {{"min", vector(stats.bounds.min)}, {"max", vector(stats.bounds.max)}};
    // nlohmann::json keeps its keys sorted, so the output starts with "bbox" whatever the order
    // here.
    return {{"nodes", stats.nodes},         {"meshes", stats.meshes},
            {"vertices", stats.vertices},   {"triangles", stats.triangles},
            {"lines", stats.lines},         {"points", stats.points},
            {"materials", stats.materials}, {"textures", stats.textures},
            {"bbox", bbox}};
}

// Prints the same figures as toJson, so a statistic added to one belongs in the other too.
void printText(const osg::SceneStatistics& stats)
{
    std::cout << "nodes: " << stats.nodes << '\n'
              << "meshes: " << stats.meshes << '\n'
              << "vertices: " << stats.vertices << '\n'
              << "triangles: " << stats.triangles << '\n'
              << "lines: " << stats.lines << '\n'
              << "points: " << stats.points << '\n'
              << "materials: " << stats.materials << '\n'
              << "textures: " << stats.textures << '\n';
    if (stats.bounds.isEmpty()) {
        std::cout << "bounding box: empty\n";
        return;
    }
    const auto& b = stats.bounds;
    std::cout << "bounding box: min (" << b.min.x << ", " << b.min.y << ", " << b.min.z << ") max ("
              << b.max.x << ", " << b.max.y << ", " << b.max.z << ")\n";
}

}  // namespace

void addInfoCommand(CLI::App& app, CommandRunner& run)
{
    struct Options {
        std::string input;
        bool json = false;
        bool strict = false;
        bool normals = false;
    };
    // Shared, so that the values CLI11 fills in while parsing are still there when the runner is
    // called.
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("info", "Count what IN holds and give its bounding box.");
    command->add_option("IN", options->input, "scene file to read")->required();
    command->add_flag("--json", options->json, "print one JSON object");
    command->add_flag("--strict", options->strict, "fail when the read gave any warning");
    command->add_flag("--normals", options->normals,
                      "make the normals the file lacks, as opening it in the viewer does (the counts do not change)");
    command->callback([&run, options] {
        run = [options] {
            auto& handler = osg::SceneFileHandler::the();
            // Counts and bounds do not depend on normals, so the graph
            // operations that make them run only when asked for: timing a
            // whole read as the viewer does it.
            osg::NodeRefPtr root(options->normals ? handler.read(options->input.c_str())
                                                  : handler.read(options->input.c_str(), nullptr));
            // Kept in a local because it is used twice: printed now, and put into the JSON object
            // further down.
            std::vector<std::string> warnings = handler.getLastWarnings();
            bool warned = reportWarnings(warnings);
            if (root.isNull())
                return reportFailure(handler.getLastError());
            if (warned && options->strict)
                return reportFailure("\"" + options->input + "\" gave warnings and --strict forbids them");
            osg::SceneStatistics stats = osg::computeSceneStatistics(root);
            if (options->json) {
                nlohmann::json out = toJson(stats);
                out["warnings"] = warnings;
                std::cout << out.dump() << '\n';
            } else {
                printText(stats);
            }
            // Flushed before good() is asked, because buffered text can fail as late as its actual
            // writing, for instance on a full disk.
            std::cout.flush();
            keepUntilExit(std::move(root));
            return std::cout.good() ? 0 : reportFailure("cannot write to standard output");
        };
    });
}

}  // namespace scenetool
