#pragma once

#include "scenegraph/core/Types.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace osg {

// Every read and write through Assimp runs in a worker program of ours
// (assimp-worker, installed beside the program), because Assimp's importers
// crash, overflow their stack or exhaust memory on damaged files: there it can
// end only the worker. These are the limits it runs under.
struct AssimpWorkerLimits {
    UInt64 memoryBytes;                // address space
    std::chrono::milliseconds time;    // wall clock; processor time the same, in whole seconds
    UInt64 stackBytes;                 // for Assimp's recursive parsers
};

// 4 GiB or half the machine's memory, whichever is smaller; 60 s; 1 GiB of
// stack. SCENE_ASSIMP_WORKER_MEMORY_MB, SCENE_ASSIMP_WORKER_SECONDS and
// SCENE_ASSIMP_WORKER_STACK_MB override them (tests lower them).
AssimpWorkerLimits defaultAssimpWorkerLimits();

// The limits of the reads and writes that start from now on; tests lower them.
AssimpWorkerLimits assimpWorkerLimits();
void setAssimpWorkerLimits(const AssimpWorkerLimits& limits);

// SCENE_ASSIMP_WORKER when set, otherwise assimp-worker beside this program.
std::filesystem::path assimpWorkerPath();

// The worker crashed, reached a limit, sent something malformed or could not
// be started; the message says so in a user's words ("Assimp's MD3 importer
// crashed on this file (segmentation fault)").
class AssimpWorkerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The short name of the importer Assimp uses for file, for messages ("MD3").
std::string assimpImporterName(const std::filesystem::path& file);

}  // namespace osg
