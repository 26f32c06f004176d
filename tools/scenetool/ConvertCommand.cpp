#include "Commands.h"

#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/GraphOp.h"
#include "scenegraph/io/SceneFileHandler.h"

#include <memory>

namespace scenetool {

void addConvertCommand(CLI::App& app, CommandRunner& run)
{
    struct Options {
        std::string input, output;
        bool strict = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("convert", "Write IN again as OUT; OUT's extension picks the format.");
    command->add_option("IN", options->input, "scene file to read")->required();
    command->add_option("OUT", options->output, "scene file to write")->required();
    command->add_flag("--strict", options->strict,
                      "fail when anything is dropped or approximated (every warning is an error)");
    command->callback([&run, options] {
        run = [options] {
            auto& handler = osg::SceneFileHandler::the();
            // Normals the output cannot hold are not worth making.
            osg::GraphOpSeq noOperations;
            osg::GraphOpSeq* operations = handler.writesVertexNormals(options->output.c_str())
                                              ? osg::SceneFileHandler::_defaultgraphOpSeq
                                              : &noOperations;
            osg::NodeRefPtr root(handler.read(options->input.c_str(), operations));
            bool warned = reportWarnings(handler.getLastWarnings());
            if (root.isNull())
                return reportFailure(handler.getLastError());
            if (warned && options->strict)
                return reportFailure("\"" + options->input + "\" was not converted: --strict forbids warnings");
            // Strict writes are refused before the new file takes the old one's place.
            handler.setWarningsFailWrites(options->strict);
            bool written = handler.write(root, options->output.c_str());
            reportWarnings(handler.getLastWarnings());
            if (!written)
                return reportFailure(handler.getLastError());
            return 0;
        };
    });
}

}  // namespace scenetool
