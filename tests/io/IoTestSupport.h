#pragma once

#include "TempFolder.h"

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace iotest {

using ScratchFolder = testsupport::TempFolder;

std::vector<unsigned char> tinyPng();
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Runs work in a child process that may map at most addressSpaceBytes more
// than this process has mapped, and returns what it printed, or a
// description of how it ended when it did not exit 0.
std::string inLimitedChild(size_t addressSpaceBytes, const std::function<std::string()>& work);

}  // namespace iotest
