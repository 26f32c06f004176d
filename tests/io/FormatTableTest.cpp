/*
 * Checks what happens around a model file before and after its contents are parsed: choosing a
 * format by file name, refusing headers that declare more than the file can hold, wording Assimp's
 * errors and finding textures on disk. Most tests loop over a local table of inputs and expected
 * results, and name the failing row in the message. Tests that call Assimp or its helpers are
 * compiled only when SCENE_WITH_ASSIMP is set; the others allow for both builds.
 */
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "scenegraph/io/TexturePath.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#include "scenegraph/io/assimp/DeclaredSizeCheck.h"

#include <assimp/Importer.hpp>
#endif

#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace osg;
namespace fs = std::filesystem;

TEST(FormatTable, OneRowPerExtension)
{
    std::vector<std::string_view> seen;
    for (const FormatEntry& entry : formatTable()) {
        // Each row is compared with the rows before it, so a repeated extension is reported at its
        // second appearance.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), entry.extension), 0) << entry.extension;
        seen.push_back(entry.extension);
        EXPECT_FALSE(entry.description.empty()) << entry.extension;
    }
}

TEST(FormatTable, ExtensionsMatchWithoutRegardToCaseAndLongestFirst)
{
    // x.mesh.xml must give mesh.xml although xml is a format of its own, as scene.xml shows. A
    // name that is nothing but an extension, .obj, matches no format.
    const struct {
        const char* name;
        const char* extension;  // null: no entry
        bool throughAssimp;     // no entry in a build without Assimp
    } cases[] = {
        {"MODEL.OBJ", "obj", false},         {"Scene.DAE", "dae", false},    {"a/b.Fbx", "fbx", true},
        {"x.mesh.xml", "mesh.xml", true},    {"scene.xml", "xml", true},     {"scene.xyz", nullptr, false},
        {"noextension", nullptr, false},     {"archive.IFCZIP", "ifczip", true}, {".obj", nullptr, false},
    };
    for (const auto& c : cases) {
        const FormatEntry* entry = findFormat(c.name);
        std::string_view found = entry ? entry->extension : std::string_view("(none)");
        // The null test comes first, so a null extension never becomes a string_view. For a/b.Fbx
        // the expected text is fbx with Assimp and (none) without it. SCENE_WITH_ASSIMP stands in
        // an ordinary expression here, so it must be defined as a number in both builds.
        EXPECT_EQ(found, c.extension && (SCENE_WITH_ASSIMP || !c.throughAssimp) ? c.extension : "(none)") << c.name;
    }
}

// Built without Assimp, the table holds our own readers and writers alone;
// COLLADA, which Assimp reads, is still written.
TEST(FormatTable, WithoutAssimpOnlyOurOwnFormatsAreListed)
{
    // Skipping at run time, rather than with the preprocessor, keeps this test compiling in both
    // builds.
    if (SCENE_WITH_ASSIMP)
        GTEST_SKIP() << "built with Assimp";
    std::vector<std::string_view> extensions;
    for (const FormatEntry& entry : formatTable())
        extensions.push_back(entry.extension);
    // Comparing whole vectors fixes the order of the rows as well as their number; a new format of
    // our own has to be added here in its alphabetical place.
    EXPECT_EQ(extensions, (std::vector<std::string_view>{"3mf", "dae", "glb", "gltf", "obj", "off", "ply", "stl"}));
    const FormatEntry* collada = findFormat("scene.dae");
    // Stops the test here if there is no entry, since the next lines dereference it.
    ASSERT_NE(collada, nullptr);
    EXPECT_EQ(collada->read, nullptr);
    EXPECT_NE(collada->write, nullptr);
}

#if SCENE_WITH_ASSIMP
TEST(FormatTable, EveryExtensionAssimpImportsHasAReader)
{
    Assimp::Importer importer;
    std::string list;
    importer.GetExtensionList(list);  // "*.3d;*.3ds;..."
    std::istringstream items(list);
    std::string item;
    size_t count = 0;
    while (std::getline(items, item, ';')) {
        ASSERT_EQ(item.rfind("*.", 0), 0u) << item;
        std::string extension = item.substr(2);
        const FormatEntry* entry = findFormat("model." + extension);
        ASSERT_NE(entry, nullptr) << extension;
        // Finding some entry is not enough: an extension of two parts could be answered by the row
        // for its last part alone, so the row must carry the full extension.
        EXPECT_EQ(entry->extension, extension);
        EXPECT_NE(entry->read, nullptr) << extension;
        ++count;
    }
    // Without this, an empty or badly split list would pass, as the loop would have nothing to
    // check.
    EXPECT_GT(count, 60u);
}

TEST(DeclaredSizeCheck, RefusesCountsTheFileCannotHold)
{
    // The size is given separately from the head, so a row can claim a length without holding that
    // many bytes. The binary PLY pair marks the exact limit: 10 vertices of three 4-byte floats
    // need 120 bytes, so 119 is refused and 120 accepted, with the header's own length left out. A
    // count too big for 64 bits must be refused, not wrapped round to a small one.
    const struct {
        const char* what;
        std::string head;
        unsigned long long fileSize;
        bool refused;
    } cases[] = {
        {"honest OFF", "OFF\n8 6 0\n", 300, false},
        {"OFF claiming billions", "OFF\n353535235358 6 0\n", 309, true},
        {"OFF counts on the keyword line", "OFF 100000 1 0\n", 5000, true},
        {"COFF with comments", "# c\nCOFF\n# more\n4 1 0\n", 200, false},
        {"OFF faces beyond the size", "OFF\n3 999999 0\n", 1000, true},
        {"nOFF dimension", "nOFF\n4\n1000 1 0\n", 4000, true},
        {"count overflowing 64 bits", "OFF\n99999999999999999999999 1 0\n", 100, true},
        {"not an OFF file", "solid cube\n", 100, false},
        {"word merely ending in OFF", "TAKEOFF 99999999 1\n", 100, false},
        {"honest ASCII PLY", "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float z\nend_header\n", 200, false},
        {"ASCII PLY claiming billions", "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\nend_header\n", 500, true},
        {"binary PLY short by one vertex", "ply\nformat binary_little_endian 1.0\nelement vertex 10\nproperty float x\nproperty float y\nproperty float z\nend_header\n", 119, true},
        {"binary PLY just large enough", "ply\nformat binary_little_endian 1.0\nelement vertex 10\nproperty float x\nproperty float y\nproperty float z\nend_header\n", 120, false},
        {"binary PLY list faces", "ply\nformat binary_big_endian 1.0\nelement face 100\nproperty list uchar int vertex_indices\nend_header\n", 99, true},
        {"honest ASE", "*3DSMAX_ASCIIEXPORT 200\n*MESH {\n*MESH_NUMVERTEX 2\n*MESH_NUMFACES 1\n", 400, false},
        {"ASE claiming billions", "*3DSMAX_ASCIIEXPORT 200\n*MESH {\n*MESH_NUMVERTEX 3000000000\n", 400, true},
        {"ASE texture vertices", "*3DSMAX_ASCIIEXPORT 200\n*MESH_NUMTVERTEX 100\n", 799, true},
        {"honest text DirectX", "xof 0303txt 0032\nMesh m {\n 3;\n 0;0;0;,\n 1;0;0;,\n 0;1;0;;\n 1;\n 3;0,1,2;;\n}\n", 80, false},
        {"DirectX vertices beyond the size", "xof 0303txt 0032\nMesh m {\n 3000000000;\n 0;0;0;;\n}\n", 60, true},
        {"DirectX faces beyond the size", "xof 0303txt 0032\nMesh m {\n 3;\n 0;0;0;,\n 1;0;0;,\n 0;1;0;;\n 3000000000;\n 3;0,1,2;;\n}\n", 90, true},
        {"DirectX template with a GUID", "xof 0303txt 0032\ntemplate Mesh {\n <3D82AB44-62DA-11cf-AB39-0020AF71E433>\n DWORD nVertices;\n}\n", 100, false},
        {"DirectX normals with a comment", "xof 0303txt 0032\nMeshNormals { // count next\n 99999;\n}\n", 100, true},
        {"binary DirectX is not text", "xof 0303bin 0032 Mesh { 3000000000;", 60, false},
    };
    // An empty result means no objection. Only refusal is compared, so the wording of the reason
    // can change freely.
    for (const auto& c : cases)
        EXPECT_EQ(!findImpossibleDeclaredSize(c.head, c.fileSize).empty(), c.refused) << c.what;
}

TEST(AssimpReasons, ReadWellInsideASentence)
{
    // The rows show the rules: a leading format name with its colon goes, the first letter becomes
    // small, and a closing full stop or line break is dropped. FBX-Tokenize has no colon after it,
    // so that message stays as it is, capitals included. An empty message still yields a phrase.
    const struct {
        const char* assimp;
        const char* ours;
    } cases[] = {
        {"OBJ: Invalid face index.", "invalid face index"},
        {"PLY-Export: Something broke\n", "something broke"},
        {"No suitable reader found for the file format of file \"x.glb\".", "no importer recognises its contents"},
        {"Could not open referenced file \"Box0.bin\"", "could not open referenced file \"Box0.bin\""},
        {"FBX-Tokenize (offset 0x23) block offset is out of range", "FBX-Tokenize (offset 0x23) block offset is out of range"},
        {"", "no reason was given"},
        {"3DS: Chunk is too large", "chunk is too large"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(assimpReasonInUsersWords(c.assimp), c.ours) << c.assimp;
}
#endif

TEST(TexturePaths, ResolveTheWaysModelsWriteThem)
{
    iotest::ScratchFolder folder("texture-paths");
    fs::create_directories(folder / "Maps");
    // One byte is enough, because the resolver is asked for a path and not for an image.
    iotest::writeFile(folder / "Maps" / "Wood.PNG", "x");
    iotest::writeFile(folder / "beside.jpg", "x");
    const fs::path wood = folder / "Maps" / "Wood.PNG";
    // Paths compare by their spelling, so maps/wood.png must come back as it is written on disk,
    // and ./Maps/../beside.jpg with the detour removed. A foreign absolute path is matched by its
    // tail: Maps\Wood.png under C: is found in the folder, and beside.jpg by its file name alone.
    // Maps exists but is a directory, so it counts as not found.
    const struct {
        const char* reference;
        fs::path expected;  // empty: not found
    } cases[] = {
        {"Maps/Wood.PNG", wood},
        {"Maps\\Wood.PNG", wood},
        {"  Maps/Wood.PNG  \r", wood},
        {"maps/wood.png", wood},
        {"C:\\Users\\artist\\Maps\\Wood.png", wood},
        {"D:\\elsewhere\\beside.jpg", folder / "beside.jpg"},
        {"./Maps/../beside.jpg", folder / "beside.jpg"},
        {"\"beside.jpg\"", folder / "beside.jpg"},
        {"missing.png", {}},
        {"Maps", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveTexturePath(c.reference, folder.path()), c.expected) << c.reference;
    // The texture's own path must resolve without help from the model's folder.
    EXPECT_EQ(resolveTexturePath(wood.string(), "/nonexistent"), wood);
}
