#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
    int status = -1;  // the exit status; -1 when the program did not start or exit
    std::string out, err;
};

// Runs program with the arguments, no shell between, with the extra
// environment settings ("NAME=value") before the test's own. What it prints
// goes through files in folder, so a program that prints much never waits.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& folder, const std::vector<std::string>& settings = {});

}  // namespace testsupport
