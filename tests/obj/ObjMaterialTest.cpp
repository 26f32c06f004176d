/*
 * Follows materials from the text of an MTL file to the Material on each geometry of a loaded OBJ
 * scene. Apart from the table of colours, which hands MTL text straight to parseMtl, the tests
 * read a whole model and ask materialsOf for the materials, in the order of the placed geometries.
 * The models share three vertices from triangle, so a model's own text adds little more than its
 * mtllib, usemtl and face statements.
 */
#include "ObjTestSupport.h"
#include "ReadThrough.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/obj/MtlReader.h"

#include <gtest/gtest.h>

using namespace osg;
using namespace objtest;
namespace fs = std::filesystem;

namespace {

const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

NodeRefPtr readFile(const fs::path& file)
{
    ReadProgress progress(nullptr, false);
    return testsupport::readThrough(readObj, file, progress);
}

// The pointers are borrowed from the geometries, so the caller must hold the root while it uses
// them. A geometry without a material gives a null entry instead of being left out, which keeps
// entries and geometries in step.
std::vector<const Material*> materialsOf(const NodePtr& root)
{
    std::vector<const Material*> out;
    for (const PlacedGeometry& placed : geometriesOf(root))
        out.push_back(placed.geometry->getMaterial().getCPtr());
    return out;
}

TEST(ObjMaterial, TexturePathsAreRelativeToTheMaterialFile)
{
    TempFolder folder;
    fs::path texture = folder.write("materials/textures/wood grain.png", "not decoded by the reader");
    // The name follows options that take numbers or a word, and holds a blank itself, so it can be
    // cut neither at the first nor at the last blank.
    folder.write("materials/Shop.mtl",
                 "newmtl wood\nKd 1 1 1\n"
                 "map_Kd -s 1 1 1 -o 0.5 0.5 -clamp on textures\\Wood Grain.PNG  \r\n");
    // Backslashes, a case mismatch and trailing blanks in the reference to the material file too.
    fs::path model = folder.write("model.obj", "mtllib materials\\shop.mtl \n" + triangle + "usemtl wood\nf 1 2 3\n");
    NodeRefPtr root = readFile(model);
    auto materials = materialsOf(root);
    ASSERT_EQ(materials.size(), 1u);
    ASSERT_NE(materials[0], nullptr);
    EXPECT_EQ(materials[0]->name, "wood");
    EXPECT_EQ(fs::path(materials[0]->diffuseTexture.path), fs::absolute(texture).lexically_normal());
}

TEST(ObjMaterial, PathsThroughTheParentFolder)
{
    TempFolder folder;
    fs::path texture = folder.write("textures/t.png", "not decoded by the reader");
    // The reference starts from the folder of m.mtl: shared/../textures/t.png has to collapse to
    // textures/t.png, hence the normalized path in the comparison.
    folder.write("shared/m.mtl", "newmtl a\nmap_Kd ..\\textures\\t.png\n");
    fs::path model = folder.write("models/model.obj", "mtllib ../shared/m.mtl\n" + triangle + "usemtl a\nf 1 2 3\n");
    NodeRefPtr root = readFile(model);
    auto materials = materialsOf(root);
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(fs::path(materials[0]->diffuseTexture.path), fs::absolute(texture).lexically_normal());
}

TEST(ObjMaterial, MissingTextureKeepsTheReferenceAsWritten)
{
    TempFolder folder;
    folder.write("m.mtl", "newmtl a\nmap_Kd -bm 0.5 missing\\tex.png\n");
    fs::path model = folder.write("model.obj", "mtllib m.mtl\n" + triangle + "usemtl a\nf 1 2 3\n");
    NodeRefPtr root = readFile(model);
    auto materials = materialsOf(root);
    ASSERT_EQ(materials.size(), 1u);
    // With no such file to resolve to, the option is still removed, but the backslash stays and no
    // folder is put in front.
    EXPECT_EQ(materials[0]->diffuseTexture.path, "missing\\tex.png");
}

TEST(ObjMaterial, ColoursAndFactors)
{
    // A row expects defaults for the terms it leaves out or garbles: diffuse 0.8 grey, the other
    // colours black, shininess 0, opacity 1. Tr counts the other way round from d, so Tr 0.25
    // gives 1 - 0.25 = 0.75. Opacity stays in its own field; the alpha of diffuse remains 1 even
    // with d 0.5.
    const struct {
        const char* name;
        const char* mtl;
        glm::vec4 diffuse;
        glm::vec3 ambient, specular, emissive;
        float shininess, opacity;
    } cases[] = {
        {"all terms", "Kd 0.1 0.2 0.3\nKa 0.4 0.5 0.6\nKs 0.7 0.8 0.9\nKe 1 0.5 0\nNs 64\nd 0.5\nillum 2\n",
         {0.1f, 0.2f, 0.3f, 1.0f}, {0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f}, {1.0f, 0.5f, 0.0f}, 64.0f, 0.5f},
        {"grey from one number, exponent beyond 128", "Kd 0.25\nNs 900\n", {0.25f, 0.25f, 0.25f, 1.0f}, {}, {}, {},
         128.0f, 1.0f},
        {"Tr alone", "Tr 0.25\n", {0.8f, 0.8f, 0.8f, 1.0f}, {}, {}, {}, 0.0f, 0.75f},
        {"d wins over Tr", "d 0.4\nTr 0.9\n", {0.8f, 0.8f, 0.8f, 1.0f}, {}, {}, {}, 0.0f, 0.4f},
        {"keywords in other case, values that are not numbers",
         "KD 0.5 0.5 0.5\nks nan 1 1\nNs abc\nd -halo 0.3\n", {0.5f, 0.5f, 0.5f, 1.0f}, {}, {}, {}, 0.0f, 0.3f},
    };
    for (const auto& c : cases) {
        auto materials = parseMtl(std::string("newmtl m\n") + c.mtl, {});
        ASSERT_EQ(materials.size(), 1u) << c.name;
        const Material& m = *materials[0].get();
        EXPECT_EQ(m.diffuse, c.diffuse) << c.name;
        EXPECT_EQ(m.ambient, c.ambient) << c.name;
        EXPECT_EQ(m.specular, c.specular) << c.name;
        EXPECT_EQ(m.emissive, c.emissive) << c.name;
        EXPECT_EQ(m.shininess, c.shininess) << c.name;
        EXPECT_EQ(m.opacity, c.opacity) << c.name;
    }
}

TEST(ObjMaterial, NamesWithSpacesAndSeveralFiles)
{
    TempFolder folder;
    folder.write("first.mtl", "newmtl Hard Shiny Plastic \nKd 1 0 0\n");
    folder.write("second.mtl", "newmtl other\nKd 0 1 0\n");
    // One mtllib line names both files. Blanks inside a material name belong to it, while those at
    // its end are dropped on both sides; otherwise usemtl would not find the newmtl entry.
    fs::path model = folder.write("model.obj", "mtllib first.mtl second.mtl\n" + triangle +
                                                   "usemtl Hard Shiny Plastic   \nf 1 2 3\nusemtl other\nf 1 2 3\n");
    NodeRefPtr root = readFile(model);
    auto materials = materialsOf(root);
    ASSERT_EQ(materials.size(), 2u);
    EXPECT_EQ(materials[0]->name, "Hard Shiny Plastic");
    EXPECT_EQ(materials[0]->diffuse, glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(materials[1]->diffuse, glm::vec4(0, 1, 0, 1));
}

TEST(ObjMaterial, FileNameWithASpace)
{
    TempFolder folder;
    folder.write("my materials.mtl", "newmtl a\nKd 0 0 1\n");
    // The same statement could mean two files, "my" and "materials.mtl"; the name with the blank
    // must be tried as a whole too.
    fs::path model = folder.write("model.obj", "mtllib my materials.mtl\n" + triangle + "usemtl a\nf 1 2 3\n");
    NodeRefPtr root = readFile(model);
    auto materials = materialsOf(root);
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0]->diffuse, glm::vec4(0, 0, 1, 1));
}

TEST(ObjMaterial, UndefinedOrMissingMaterialsKeepTheirNames)
{
    TempFolder folder;
    // A missing material file does not stop the reading. The face still gets a Material, with the
    // name from usemtl and the colour of a newly created one.
    fs::path model = folder.write("model.obj", "mtllib nowhere.mtl\n" + triangle + "usemtl ghost\nf 1 2 3\n");
    NodeRefPtr root = readFile(model);
    auto materials = materialsOf(root);
    ASSERT_EQ(materials.size(), 1u);
    ASSERT_NE(materials[0], nullptr);
    EXPECT_EQ(materials[0]->name, "ghost");
    EXPECT_EQ(materials[0]->diffuse, MaterialRefPtr(Material::create())->diffuse);
}

TEST(ObjMaterial, WithoutUsemtlThereIsNoMaterial)
{
    NodeRefPtr root = readText(triangle + "f 1 2 3\n");
    auto materials = materialsOf(root);
    ASSERT_EQ(materials.size(), 1u);
    // No usemtl means a null material, not an unnamed default one.
    EXPECT_EQ(materials[0], nullptr);
}

}  // namespace
