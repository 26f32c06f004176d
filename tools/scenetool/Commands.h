#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace scenetool {

// What the chosen subcommand does; returns the exit status.
using CommandRunner = std::function<int()>;

void addConvertCommand(CLI::App& app, CommandRunner& run);
void addInfoCommand(CLI::App& app, CommandRunner& run);
void addFormatsCommand(CLI::App& app, CommandRunner& run);

// Prints one line on stderr and gives the failure status.
int reportFailure(const std::string& message);

// Prints each warning of the last read or write on stderr as
// "scenetool: warning: ..."; true when there was any.
bool reportWarnings(const std::vector<std::string>& warnings);

}  // namespace scenetool
