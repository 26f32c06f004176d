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
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("convert", "Write IN again as OUT; OUT's extension picks the format.");
    command->add_option("IN", options->input, "scene file to read")->required();
    command->add_option("OUT", options->output, "scene file to write")->required();
    command->callback([&run, options] {
        run = [options] {
            auto& handler = osg::SceneFileHandler::the();
            // Normals the output cannot hold are not worth making.
            osg::GraphOpSeq noOperations;
            osg::GraphOpSeq* operations = handler.writesVertexNormals(options->output.c_str())
                                              ? osg::SceneFileHandler::_defaultgraphOpSeq
                                              : &noOperations;
            osg::NodeRefPtr root(handler.read(options->input.c_str(), operations));
            if (root.isNull())
                return reportFailure(handler.getLastError());
            if (!handler.write(root, options->output.c_str()))
                return reportFailure(handler.getLastError());
            return 0;
        };
    });
}

}  // namespace scenetool
