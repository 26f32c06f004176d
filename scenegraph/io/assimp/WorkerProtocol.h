#pragma once

#include "scenegraph/core/Types.h"

// What the Assimp worker program (tools/assimp-worker) and its caller
// (AssimpWorkerClient) agree on.
//
// The caller starts it as
//   assimp-worker read  MEMORY CPU STACK FILE
//   assimp-worker write MEMORY CPU STACK FILENAME EXPORTER FORMAT FLAGS MAXVERTICES
// (and, for the tests, as "assimp-worker sandbox-check FOLDER"),
// with MEMORY and STACK in bytes and CPU in seconds. On a read the worker
// writes the scene stream (SceneStream.h) to sceneFd; on a write it reads the
// scene stream from sceneFd and writes the scene file to outputFd. Messages go
// to replyFd as frames: u8 type, u32 payload length, payload.
namespace osg::assimpworker {

inline constexpr int replyFd = 1;
inline constexpr int sceneFd = 3;
inline constexpr int outputFd = 4;

enum class Message : UInt8 {
    Progress = 1,   // u32 percent
    Warning,        // text
    Failure,        // u8 FailureKind, i32 errno (System only), text
    SceneReady,     // u64 size of the scene stream in sceneFd
    Written,        // nothing: the scene file is complete
    StackOverflow,  // nothing: sent just before the worker dies of it
    OutOfMemory,    // u64 the address space it had: sent just before it exits with exitOutOfMemory
};

enum class FailureKind : UInt8 {
    FileFormat = 1,      // FileFormatError
    UnsupportedFeature,  // UnsupportedFeatureError
    UnsupportedScene,    // UnsupportedSceneError
    System,              // std::system_error
    Other,
};

// Export rule flags, one bit per bool of AssimpExportRules.
enum ExportFlag : UInt32 {
    TrianglesOnly = 1,
    SameAttributesEverywhere = 2,
    BakeTransforms = 4,
    NoQuotesInNames = 8,
};

inline constexpr int exitOutOfMemory = 3;
inline constexpr int exitUsage = 2;
inline constexpr int exitNoSandbox = 4;
inline constexpr UInt32 maxMessageBytes = 1 << 20;
inline constexpr size_t frameHeaderBytes = 5;

}  // namespace osg::assimpworker
