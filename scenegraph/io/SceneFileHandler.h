#pragma once

#include "scenegraph/core/FieldContainerPtr.h"
#include "scenegraph/io/MeshCompression.h"

#include <filesystem>
#include <string>
#include <vector>

namespace osg {

class GraphOpSeq;

// Reads and writes scene files by name; the format follows from the name's
// extension. Every failure leaves its reason for getLastError().
class SceneFileHandler {
public:
    using ProgressCB = void (*)(UInt32 percent);

    static SceneFileHandler& the();

    // The scene's root, which nothing holds yet, or the null node.
    NodePtr read(const Char8* fileName, GraphOpSeq* graphOpSeq = _defaultgraphOpSeq);
    // True only when the whole scene is in place under fileName. compress
    // asks for the mesh compression set below, meshopt when none is set.
    bool write(const NodePtr& node, const Char8* fileName, bool compress = false);

    // How later writes compress meshes, for the formats that can (glTF);
    // asking another format for compression fails the write.
    void setMeshCompression(const MeshCompression& compression) { _meshCompression = compression; }
    const MeshCompression& getMeshCompression() const { return _meshCompression; }

    // The callback hears the progress of every later read. With useThread it
    // is called from a thread of the handler's own while the read goes on,
    // otherwise from the reading thread.
    void setReadProgressCB(ProgressCB callback, bool useThread = true);
    ProgressCB getReadProgressCB() const { return _progressCB; }

    // Why the last read or write on this thread failed; empty after a success.
    const std::string& getLastError() const;
    // What the last read or write on this thread dropped or approximated,
    // one sentence each; a success may carry warnings.
    const std::vector<std::string>& getLastWarnings() const;

    // Whether writing fileName's format keeps vertex normals; a converter
    // reads without generating them when it does not.
    bool writesVertexNormals(const Char8* fileName) const;

    // When set, a write that gives any warning fails and leaves the old
    // file in place.
    void setWarningsFailWrites(bool fail) { _warningsFailWrites = fail; }

    // Folders besides a model's own from which writes may carry its texture
    // files (copy them beside the output or embed them).
    void setAssetRoots(std::vector<std::string> folders) { _assetRoots.assign(folders.begin(), folders.end()); }

    std::vector<std::string> getReadableExtensions() const;
    std::vector<std::string> getWritableExtensions() const;

    // Makes normals where a file has none; triangulation is done by the readers.
    static GraphOpSeq* _defaultgraphOpSeq;

private:
    SceneFileHandler() = default;

    ProgressCB _progressCB = nullptr;
    bool _progressUseThread = false;
    bool _warningsFailWrites = false;
    MeshCompression _meshCompression;
    std::vector<std::filesystem::path> _assetRoots;
};

}  // namespace osg
