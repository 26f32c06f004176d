#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <filesystem>
#include <string>

namespace osg {

class ReadProgress;
class ReadSource;

// Reads any format Assimp imports into a scene whose root nothing holds yet:
// one node per Assimp node (a Transform core where its matrix is not the
// identity), and one Geometry per mesh and primitive type, triangulated, with
// the file's own vertices (no welding, no generated normals). Throws
// FileFormatError with the importer's reason in a user's words.
//
// The read runs in a worker process (AssimpWorkerClient.h), because Assimp's
// importers crash on damaged files; a crash or a limit reached throws
// AssimpWorkerError. Public so that the native readers can be compared
// against it.
NodePtr readWithAssimp(const std::filesystem::path& file, ReadProgress& progress);
// The format table's entry: Assimp's worker opens the source's file by its
// path, so a source with no file behind it (bytes in memory) is refused.
NodePtr readWithAssimp(ReadSource& source, ReadProgress& progress);

// The same read in this process: the worker's own half, and the path the
// benchmark measures the worker against.
NodePtr readWithAssimpInProcess(const std::filesystem::path& file, ReadProgress& progress);

// An Assimp error string as a clause that reads well inside a sentence:
// without the importer's "OBJ: " prefix, the first letter in lower case and
// no closing period.
std::string assimpReasonInUsersWords(const std::string& assimpError);

}  // namespace osg
