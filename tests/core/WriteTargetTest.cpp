#include "scenegraph/core/Material.h"
#include "scenegraph/io/OutputFile.h"
#include "scenegraph/io/WriteTarget.h"


#include "TempFolder.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <memory>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

using namespace osg;
namespace fs = std::filesystem;

namespace {

class WriteTargetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = std::make_unique<testsupport::TempFolder>("write-target");
        folder = scratch->path();
    }

    static void writeFile(const fs::path& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string readFile(const fs::path& path) { return testsupport::readFileBytes(path); }
    static std::vector<unsigned char> tinyPng()
    {
        const unsigned char pixels[4 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
        return testsupport::encodePng(2, 2, 4, pixels);
    }
    size_t entriesInFolder() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    std::unique_ptr<testsupport::TempFolder> scratch;
    fs::path folder;
};

}  // namespace

TEST_F(WriteTargetTest, NothingAppearsUntilCommitAndEverythingThen)
{
    fs::path scene = folder / "scene.obj";
    {
        WriteTarget target(scene);
        OutputFile main(target.mainPath());
        main.write("o scene\n");
        main.close();
        OutputFile companion(target.companion("scene.mtl"));
        companion.write("newmtl a\n");
        companion.close();
        EXPECT_FALSE(fs::exists(scene));
        EXPECT_FALSE(fs::exists(folder / "scene.mtl"));
        target.commit();
    }
    EXPECT_EQ(readFile(scene), "o scene\n");
    EXPECT_EQ(readFile(folder / "scene.mtl"), "newmtl a\n");
    EXPECT_EQ(entriesInFolder(), 2u);
}

TEST_F(WriteTargetTest, AbandonedWriteLeavesTheOldFileAndNoTemporaries)
{
    fs::path scene = folder / "scene.obj";
    writeFile(scene, "old contents");
    {
        WriteTarget target(scene);
        OutputFile main(target.mainPath());
        main.write("half of the new");
        OutputFile companion(target.companion("scene.mtl"));
        companion.write("x");
        // Leaving without commit, as a writer that throws does.
    }
    EXPECT_EQ(readFile(scene), "old contents");
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(WriteTargetTest, OutputFileReportsTheSystemsReason)
{
    try {
        OutputFile file(folder / "missing-folder" / "scene.obj");
        FAIL() << "opening in a missing folder succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    OutputFile full(FileDescriptor(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    full.write("some bytes that the device will refuse");
    EXPECT_THROW(full.close(), std::system_error);
}

TEST_F(WriteTargetTest, OnlyImagesAreCopiedBesideTheScene)
{
    writeFile(folder / "secret.key", "-----BEGIN PRIVATE KEY-----\nabc\n");
    std::vector<unsigned char> png = tinyPng();
    {
        std::ofstream out(folder / "wood.png", std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    fs::create_directories(folder / "other");
    fs::copy_file(folder / "wood.png", folder / "other" / "wood.png");
    fs::create_directories(folder / "out");
    WriteTarget target(folder / "out" / "scene.obj");

    struct Case {
        const char* what;
        TextureImage texture;
        std::string expectedName;
    };
    TextureImage embedded;
    embedded.data.assign(png.begin(), png.end());
    TextureImage notAnImage;
    notAnImage.data = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    const Case cases[] = {
        {"a file that is an image", TextureImage{(folder / "wood.png").string(), {}, ""}, "wood.png"},
        {"the same file again is written once", TextureImage{(folder / "wood.png").string(), {}, ""}, "wood.png"},
        {"another file of the same name gets a new one", TextureImage{(folder / "other" / "wood.png").string(), {}, ""},
         "wood_1.png"},
        {"embedded image bytes", embedded, "diffuse.png"},
        {"a key file named as a texture", TextureImage{(folder / "secret.key").string(), {}, ""}, ""},
        {"a password file", TextureImage{"/etc/passwd", {}, ""}, ""},
        {"a missing file", TextureImage{(folder / "missing.png").string(), {}, ""}, ""},
        {"embedded bytes that are no image", notAnImage, ""},
        {"a folder", TextureImage{folder.string(), {}, ""}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(target.addImage(c.texture, "diffuse"), c.expectedName) << c.what;

    OutputFile main(target.mainPath());
    main.write("o scene\n");
    main.close();
    target.commit();
    EXPECT_EQ(readFile(folder / "out" / "wood.png").size(), png.size());
    EXPECT_TRUE(fs::exists(folder / "out" / "diffuse.png"));
    EXPECT_FALSE(fs::exists(folder / "out" / "secret.key"));
    EXPECT_FALSE(fs::exists(folder / "out" / "passwd"));
}

TEST_F(WriteTargetTest, CompanionNamesCannotLeaveTheFolder)
{
    WriteTarget target(folder / "scene.gltf");
    fs::path temp = target.companion("../../escape.bin");
    EXPECT_EQ(temp.parent_path(), folder);
}
