#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace scenetool {

// What the chosen subcommand does; returns the exit status.
using CommandRunner = std::function<int()>;

void addConvertCommand(CLI::App& app, CommandRunner& run);
void addInfoCommand(CLI::App& app, CommandRunner& run);
void addFormatsCommand(CLI::App& app, CommandRunner& run);

// Prints one line on stderr and gives the failure status.
int reportFailure(const std::string& message);

}  // namespace scenetool
