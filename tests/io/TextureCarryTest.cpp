/*
 * Writes small textured scenes with the scene file handler, reads them back and checks what became
 * of the images. texturedQuads builds the scenes around an image that source copies into the
 * test's scratch folder, and texturesOf gathers the textures of a scene that came back. The last
 * test starts instead from OBJ and MTL text and checks the warnings of the read. The handler is
 * one shared object that keeps the last error and warnings, so each test asks for them before its
 * next read or write.
 */
#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Init.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/image/ImageDecoding.h"
#include "scenegraph/io/SceneFileHandler.h"

#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace osg;
namespace fs = std::filesystem;

namespace {

// Quads side by side, each with a material of its own that samples texture.
NodePtr texturedQuads(const std::string& texture, int count)
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());
    // Quad i covers x from 2i to 2i + 1, so quad 1 spans 2 to 3 and neighbours do not touch.
    for (int i = 0; i < count; ++i) {
        MaterialPtr material = Material::create();
        material->name = "painted" + std::to_string(i);
        material->diffuse = glm::vec4(1.0f);
        // Only the path is set, not the bytes, so whoever needs the picture has to fetch it from
        // that file.
        material->diffuseTexture.path = texture;
        GeometryPtr quad = Geometry::create();
        float x = float(2 * i);
        quad->editPositions() = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}};
        quad->editNormals().assign(4, glm::vec3(0, 0, 1));
        quad->editTexCoords() = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        quad->editIndices() = {0, 1, 2, 0, 2, 3};
        quad->setMaterial(material);
        NodePtr node = Node::create();
        node->setCore(quad);
        root->addChild(node);
    }
    return root.release();
}

// Gives one entry for each material that has a texture, so two materials with the same image give
// two. The pointers lead into the materials, so the scene has to outlive the result.
std::vector<const TextureImage*> texturesOf(const NodePtr& root)
{
    std::vector<const TextureImage*> textures;
    std::set<const Material*> seen;
    traverseWithMatrix(root, [&](const NodePtr& node, const glm::mat4&) {
        GeometryPtr geometry = GeometryPtr::dcast(node->getCore());
        if (geometry.isNull() || geometry->getMaterial().isNull())
            return;
        const Material* material = geometry->getMaterial().getCPtr();
        // The insertion comes first and tells whether the material is new, so one used by several
        // geometries is listed once.
        if (seen.insert(material).second && !material->diffuseTexture.isEmpty())
            textures.push_back(&material->diffuseTexture);
    });
    return textures;
}

// The pixel at the top left of the 2x2 checker, red.
bool topLeftIsRed(const RgbaImage& image)
{
    // The size is tested before the pixels are read. The limits on red, green and blue leave room
    // for the slight colour shifts of lossy JPEG.
    return image.width == 2 && image.height == 2 && image.pixels[0] > 200 && image.pixels[1] < 50 &&
           image.pixels[2] < 50;
}

struct Writer {
    const char* extension;
    bool pngOrJpegOnly;  // the format holds no other image format
};
const Writer writers[] = {{"obj", false}, {"ply", false}, {"gltf", true}, {"glb", true}};

const char* const imageExtensions[] = {"png", "jpg", "tif", "rgb", "dds", "tga", "bmp", "psd", "gif", "hdr", "exr"};

class TextureCarry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { osgInit(0, nullptr); }
    // Named after the running test, so the tests of this suite do not share a folder.
    iotest::ScratchFolder folder{::testing::UnitTest::GetInstance()->current_test_info()->name()};

    // Returns the path of a copy under the scratch folder, apart from the out folder that the
    // tests wipe. It may be asked for the same image again, which is why the copy overwrites.
    fs::path source(const std::string& extension)
    {
        fs::create_directories(folder / "source");
        fs::path file = folder / "source" / ("checker." + extension);
        fs::copy_file(fs::path(TEST_FIXTURES_DIR) / "images" / ("checker." + extension), file,
                      fs::copy_options::overwrite_existing);
        return file;
    }
};

}  // namespace

// Every image format the library reads reaches the output and comes back
// as the same picture; formats limited to PNG and JPEG get a PNG.
TEST_F(TextureCarry, EveryImageFormatIsCarriedByEveryWriter)
{
    for (const char* imageExtension : imageExtensions) {
        NodeRefPtr scene(texturedQuads(source(imageExtension).string(), 1));
        for (const Writer& writer : writers) {
            SCOPED_TRACE(std::string(imageExtension) + " through ." + writer.extension);
            fs::path out = folder / "out";
            // Emptied for each writer, so that a file left by the previous one cannot stand in for
            // an image this one failed to write.
            fs::remove_all(out);
            fs::create_directories(out);
            fs::path file = out / (std::string("scene.") + writer.extension);
            ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
            NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
            ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
            EXPECT_EQ(SceneFileHandler::the().getLastWarnings(), std::vector<std::string>{});
            std::vector<const TextureImage*> textures = texturesOf(back);
            ASSERT_EQ(textures.size(), 1u);
            std::optional<ImageInfo> info = probeTexture(*textures[0]);
            ASSERT_TRUE(info) << "the texture is lost";
            // The source is probed for its format because the extension need not match the
            // format's name, as with .jpg and "jpeg".
            std::string sourceFormat = probeImageFile(source(imageExtension))->format;
            if (writer.pngOrJpegOnly)
                EXPECT_TRUE(info->format == "png" || info->format == "jpeg") << info->format;
            else
                EXPECT_EQ(info->format, sourceFormat);
            std::optional<RgbaImage> image = decodeTexture(*textures[0], 16);
            ASSERT_TRUE(image);
            EXPECT_TRUE(topLeftIsRed(*image));
        }
    }
}

// However many materials use an image, the output holds it once, and the
// statistics count images, not uses.
TEST_F(TextureCarry, AnImageSharedByMaterialsIsWrittenOnce)
{
    NodeRefPtr scene(texturedQuads(source("png").string(), 3));
    EXPECT_EQ(computeSceneStatistics(scene).textures, 1u);
    const char* extensions[] = {"obj", "gltf", "glb",
#if SCENE_WITH_ASSIMP
                                "fbx", "assbin",
#endif
    };
    for (const char* extension : extensions) {
        SCOPED_TRACE(extension);
        fs::path out = folder / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        fs::path file = out / (std::string("scene.") + extension);
        ASSERT_TRUE(SceneFileHandler::the().write(scene, file.c_str())) << SceneFileHandler::the().getLastError();
        size_t images = 0;
        // Counts the files in the folder that can be probed as an image. A .glb keeps the picture
        // inside itself, so none is expected beside it.
        for (const auto& entry : fs::directory_iterator(out))
            images += probeImageFile(entry.path()).has_value();
        EXPECT_EQ(images, std::string(extension) == "glb" ? 0u : 1u);
        NodeRefPtr back(SceneFileHandler::the().read(file.c_str()));
        ASSERT_FALSE(back.isNull()) << SceneFileHandler::the().getLastError();
        SceneStatistics stats = computeSceneStatistics(back);
        // Sharing the image must not merge the materials: three go in and three come back.
        EXPECT_EQ(stats.materials, 3u);
        EXPECT_EQ(stats.textures, 1u);
    }
}

// A texture that cannot be drawn or carried is named with its material.
TEST_F(TextureCarry, UnusableTexturesAreNamedInWarnings)
{
    iotest::writeFile(folder / "notes.png", "these are notes, not pixels");
    // One triangle with a texture coordinate at each corner, using the material that each case's
    // MTL text defines.
    const std::string quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nusemtl desk\nf 1/1 2/2 3/3\n";
    const struct {
        const char* name;
        std::string mtl;
        std::vector<std::string> warnings;
    } cases[] = {
        {"missing file", "newmtl desk\nmap_Kd wood.dds\n", {"texture \"wood.dds\" of material \"desk\" is missing"}},
        {"text under an image's name", "newmtl desk\nmap_Kd notes.png\n",
         {"texture \"" + (folder / "notes.png").string() +
          "\" of material \"desk\" is not an image that can be read, so it is not shown"}},
        {"an image that reads", "newmtl desk\nmap_Kd checker.rgb\n", {}},
    };
    // Placed beside the model, because the MTL text names it without a folder.
    fs::copy_file(fs::path(TEST_FIXTURES_DIR) / "images" / "checker.rgb", folder / "checker.rgb");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        iotest::writeFile(folder / "model.mtl", c.mtl);
        iotest::writeFile(folder / "model.obj", "mtllib model.mtl\n" + quad);
        // A bad texture costs a warning, not the scene, so the read has to succeed in all three
        // cases.
        NodeRefPtr root(SceneFileHandler::the().read((folder / "model.obj").c_str()));
        ASSERT_FALSE(root.isNull()) << SceneFileHandler::the().getLastError();
        EXPECT_EQ(SceneFileHandler::the().getLastWarnings(), c.warnings);
    }
}
