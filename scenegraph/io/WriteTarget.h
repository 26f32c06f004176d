#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace osg {

struct TextureImage;

// The files one write produces: the scene file itself and any companions
// (material files, buffers, images) beside it. Everything is written under
// temporary names in the destination folder and renamed into place only by
// commit(), so a failed write leaves existing files as they were.
class WriteTarget {
public:
    explicit WriteTarget(std::filesystem::path finalPath);
    ~WriteTarget();  // removes whatever was not committed
    WriteTarget(const WriteTarget&) = delete;
    WriteTarget& operator=(const WriteTarget&) = delete;

    const std::filesystem::path& finalPath() const { return _finalPath; }
    std::filesystem::path folder() const { return _finalPath.parent_path(); }

    // Where the writer writes the scene file.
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

    // Companions first, the scene file last; throws std::system_error.
    void commit();

private:
    struct File {
        std::filesystem::path temp;
        std::filesystem::path final;
    };
    std::filesystem::path tempNameFor(const std::filesystem::path& final) const;

    std::filesystem::path _finalPath;
    std::vector<File> _files;  // the scene file first
    std::vector<std::string> _imageNames;
    bool _committed = false;
};

}  // namespace osg
