#pragma once

#include "scenegraph/io/FileDescriptor.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <map>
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

    // Companions never replace a file that this write did not make: a name
    // that is taken beside the output, by the scene file or by another
    // companion of this write goes to the first free "stem_N.ext" instead.
    // A file already there with exactly the bytes this write would put
    // there is kept and referred to as it is.

    // Where the writer writes a companion it would like to call fileName (a
    // plain name, no folders). The name is held for it against the write's
    // other companions; its final name is settled once it is written.
    std::filesystem::path companion(const std::string& fileName);

    // The name the companion written at temp (from companion()) is to be
    // referred to by; call it once the companion is closed. A companion that
    // is never settled is settled by commit().
    std::string settleCompanion(const std::filesystem::path& temp);

    // A plain name safe to place beside the scene file.
    static std::string companionName(const std::string& fileName);

    // Puts the texture's image beside the scene file and returns the name to
    // refer to it by, or an empty string when the texture is neither embedded
    // nor a readable file that decodes as an image: a model's texture path can
    // name any file, and a conversion must not carry one that is not an image.
    // The same file or the same embedded bytes are written once, under the
    // name the first call gave them.
    std::string addImage(const TextureImage& texture, const std::string& preferredStem);

    // The texture's bytes when they decode as an image, else empty. A file is
    // read only when it is a regular file that mayCarryTexture() allows;
    // one that it does not is named in a warning.
    static std::vector<unsigned char> loadImageBytes(const TextureImage& texture,
                                                     const std::vector<std::filesystem::path>& extraRoots = {});
    // loadImageBytes() with the folders this target allows.
    std::vector<unsigned char> carriedImageBytes(const TextureImage& texture) const
    {
        return loadImageBytes(texture, _assetRoots);
    }

    // Folders besides each model's own that textures may be carried from.
    void allowAssetsFrom(std::vector<std::filesystem::path> folders) { _assetRoots = std::move(folders); }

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
        bool settled = false;
        bool reused = false;  // an identical file is there already; temp is gone
    };
    File reserve(const std::filesystem::path& final) const;
    bool isTaken(const std::string& name, const File* asking) const;
    struct Choice {
        std::string name;
        bool reuse = false;  // name is an existing file with the same bytes
    };
    // wanted when it is free, else the first variant that is; sameBytes
    // tells whether an existing regular file holds what the companion would.
    Choice chooseName(const std::string& wanted, const File* asking,
                      const std::function<bool(const std::filesystem::path&)>& sameBytes) const;
    void place(File& file);

    std::filesystem::path _finalPath;
    FileDescriptor _folderLock;
    std::vector<std::filesystem::path> _assetRoots;
    std::vector<File> _files;  // the scene file first
    std::map<std::string, std::string> _written;  // image path or bytes -> its name beside the file
    bool _committed = false;
};

}  // namespace osg
