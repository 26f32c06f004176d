#include "Commands.h"
#include "RenderCommand.h"

#include "scenegraph/core/Init.h"

#include <iostream>

namespace {

// "convert, info, formats, render": the verbs as the user types them.
std::string commandList(const CLI::App& app)
{
    std::string list;
    for (const CLI::App* command : app.get_subcommands({}))
        list += (list.empty() ? "" : ", ") + command->get_name();
    return list;
}

// CLI11 says "A subcommand is required" both when no verb was given and when
// the first word is not one; the user needs to know which, and what the verbs are.
std::string usageError(const CLI::App& app, int argc, char** argv, const CLI::ParseError& e)
{
    std::string hint = "; the commands are " + commandList(app) + " (see scenetool --help).";
    if (argc < 2)
        return "no command given" + hint;
    std::string first = argv[1];
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({}))
        known = known || command->check_name(first);
    if (!first.empty() && first[0] != '-' && !known)
        return "unknown command \"" + first + "\"" + hint;
    return e.what();
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Reads, inspects and converts 3D scene files.", "scenetool"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "scenetool " SCENETOOL_VERSION);
    scenetool::CommandRunner run;
    scenetool::addConvertCommand(app, run);
    scenetool::addInfoCommand(app, run);
    scenetool::addFormatsCommand(app, run);
    scenetool::addRenderCommand(app, run);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11's own report spans lines; ours stays on one.
        return scenetool::reportFailure(usageError(app, argc, argv, e));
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
