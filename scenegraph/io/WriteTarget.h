#pragma once

#include "scenegraph/io/FileDescriptor.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace osg {

struct TextureImage;

class TemporaryCleanup;

// The files one write produces: the scene file itself and any companions
// (material files, buffers, images) beside it. Everything is written under
// temporary names in the destination folder and renamed into place only by
// commit(), so a failed write leaves existing files as they were.
//
// Temporary names are unpredictable and are to be created with
// createExclusively() (OutputFile does), so nobody who can write to the
// folder can plant a link or a FIFO there beforehand. While a target lives
// it holds an advisory lock on the destination folder: writes into one
// folder from several processes take turns, so a scene file and its
// companions always come from the same write.
class WriteTarget {
public:
    // Throws std::system_error when the folder cannot be opened.
    explicit WriteTarget(std::filesystem::path finalPath);
    ~WriteTarget();  // removes whatever was not committed
    WriteTarget(const WriteTarget&) = delete;
    WriteTarget& operator=(const WriteTarget&) = delete;

    const std::filesystem::path& finalPath() const { return _finalPath; }
    std::filesystem::path folder() const { return _finalPath.parent_path(); }

    // Where the writer creates the scene file.
    const std::filesystem::path& mainPath() const { return _files.front().temp; }

    // Where the writer writes a companion that will be called fileName
    // (a plain name, no folders) beside the scene file.
    std::filesystem::path companion(const std::string& fileName);

    // The name a companion called fileName ends up with beside the scene file,
    // for writers that refer to it from inside the scene file.
    static std::string companionName(const std::string& fileName);

    // Puts the texture's image beside the scene file and returns the name to
    // refer to it by, or an empty string when the texture is neither embedded
    // nor a readable file that decodes as an image: a model's texture path can
    // name any file, and a conversion must not carry one that is not an image.
    std::string addImage(const TextureImage& texture, const std::string& preferredStem);

    // The texture's bytes when they decode as an image, else empty.
    static std::vector<unsigned char> loadImageBytes(const TextureImage& texture);

    // Flushes every file to disk, gives it the permission bits (and, for
    // root, the owner) of the file it replaces, renames companions first and
    // the scene file last, then flushes the folder. Throws std::system_error,
    // or std::runtime_error when a temporary is not the file this write made.
    void commit();

private:
    struct File {
        std::filesystem::path temp;
        std::filesystem::path final;
        std::shared_ptr<TemporaryCleanup> cleanup;
    };
    File reserve(const std::filesystem::path& final) const;

    std::filesystem::path _finalPath;
    FileDescriptor _folderLock;
    std::vector<File> _files;  // the scene file first
    std::vector<std::string> _imageNames;
    bool _committed = false;
};

}  // namespace osg
