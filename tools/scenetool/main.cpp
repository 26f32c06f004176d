#include "Commands.h"
#include "RenderCommand.h"

#include "scenegraph/core/Init.h"

#include <iostream>

int main(int argc, char** argv)
{
    CLI::App app{"Reads, inspects and converts 3D scene files.", "scenetool"};
    app.require_subcommand(1);
    scenetool::CommandRunner run;
    scenetool::addConvertCommand(app, run);
    scenetool::addInfoCommand(app, run);
    scenetool::addFormatsCommand(app, run);
    scenetool::addRenderCommand(app, run);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11's own report spans lines; ours stays on one.
        return scenetool::reportFailure(e.what());
    }
    osg::osgInit(0, nullptr);
    return run ? run() : scenetool::reportFailure("no command given");
}

namespace scenetool {

int reportFailure(const std::string& message)
{
    std::cerr << "scenetool: " << message << '\n';
    return 1;
}

bool reportWarnings(const std::vector<std::string>& warnings)
{
    for (const std::string& warning : warnings)
        std::cerr << "scenetool: warning: " << warning << '\n';
    return !warnings.empty();
}

}  // namespace scenetool
