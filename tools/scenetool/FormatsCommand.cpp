/*
 * Registers the "formats" subcommand, whose runner prints two lines on standard output, one for
 * the extensions the scene file handler can read and one for those it can write.
 */
#include "Commands.h"

#include "scenegraph/io/SceneFileHandler.h"

#include <iostream>

namespace scenetool {

void addFormatsCommand(CLI::App& app, CommandRunner& run)
{
    CLI::App* command = app.add_subcommand("formats", "List the extensions that can be read and written.");
    command->callback([&run] {
        // Captures nothing: the command takes no options, so no shared Options object is needed.
        run = [] {
            auto& handler = osg::SceneFileHandler::the();
            auto print = [](const char* title, const std::vector<std::string>& extensions) {
                std::cout << title << ":";
                for (const std::string& extension : extensions)
                    std::cout << " " << extension;
                std::cout << '\n';
            };
            print("readable", handler.getReadableExtensions());
            print("writable", handler.getWritableExtensions());
            return std::cout.good() ? 0 : reportFailure("cannot write to standard output");
        };
    });
}

}  // namespace scenetool
