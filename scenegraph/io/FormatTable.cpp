/*
 * Finds the reader and writer for a file by its name. The rows of allFormats are fixed at compile
 * time, but which of them are offered depends on the build: functions that Assimp would supply are
 * null without it, and formatTable() keeps only rows with at least one function. findFormat()
 * searches that filtered list, so null means the build handles the name in neither direction,
 * while a found entry may still have a null read or write that the caller must check. The list
 * does not change after the first call of formatTable().
 */
#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/Text.h"

#include "scenegraph/io/collada/ColladaFormat.h"
#include "scenegraph/io/gltf/GltfFormat.h"
#include "scenegraph/io/obj/ObjReader.h"
#include "scenegraph/io/obj/ObjWriter.h"
#include "scenegraph/io/off/OffFormat.h"
#include "scenegraph/io/ply/PlyFormat.h"
#include "scenegraph/io/stl/StlFormat.h"
#include "scenegraph/io/threemf/ThreeMfFormat.h"
#if SCENE_WITH_ASSIMP
#include "scenegraph/io/assimp/AssimpReader.h"
#include "scenegraph/io/assimp/AssimpWriter.h"
#endif

#include <algorithm>
#include <iterator>
#include <vector>
#include <cctype>

namespace osg {

namespace {

// Without Assimp its rows stay out of the table, and COLLADA is written only.
#if SCENE_WITH_ASSIMP
constexpr ReadFunction throughAssimp = readWithAssimp;
// A WriteFunction takes only the root and the target, so the export format is fixed as a template
// argument, giving each format a function of its own.
constexpr WriteFunction assbinThroughAssimp = writeThroughAssimp<assimpexport::assbin>;
constexpr WriteFunction fbxThroughAssimp = writeThroughAssimp<assimpexport::fbxAsciiBaked>;
#else
// Null stands in for the functions, so that the rows below compile unchanged in both builds. A row
// such as "3ds" then has neither function and is filtered out.
constexpr ReadFunction throughAssimp = nullptr;
constexpr WriteFunction assbinThroughAssimp = nullptr;
constexpr WriteFunction fbxThroughAssimp = nullptr;
#endif

// One row per extension. Adding a format is a reader/writer pair in a file
// of its own and one row here.
constexpr FormatEntry allFormats[] = {
    // Through Assimp: every extension it imports, and the exporters that
    // survive the round-trip sweep (tools/assimp-sweep).
    {"3d", "Unreal mesh", throughAssimp, nullptr},
    {"3ds", "Autodesk 3DS", throughAssimp, nullptr},
    {"3mf", "3D Manufacturing Format", readThreeMf, writeThreeMf, false},
    {"ac", "AC3D", throughAssimp, nullptr},
    {"ac3d", "AC3D", throughAssimp, nullptr},
    {"acc", "AC3D", throughAssimp, nullptr},
    {"amf", "Additive Manufacturing Format", throughAssimp, nullptr},
    {"ase", "3ds Max ASE", throughAssimp, nullptr},
    {"ask", "3ds Max ASE", throughAssimp, nullptr},
    {"assbin", "Assimp binary", throughAssimp, assbinThroughAssimp},
    {"b3d", "BlitzBasic 3D", throughAssimp, nullptr},
    {"blend", "Blender", throughAssimp, nullptr},
    {"bsp", "Quake III BSP", throughAssimp, nullptr},
    {"bvh", "Biovision motion capture", throughAssimp, nullptr},
    {"cob", "TrueSpace object", throughAssimp, nullptr},
    {"csm", "CharacterStudio motion", throughAssimp, nullptr},
    {"dae", "COLLADA", throughAssimp, writeCollada},
    {"dxf", "AutoCAD DXF", throughAssimp, nullptr},
    {"enff", "Neutral File Format (extended)", throughAssimp, nullptr},
    {"fbx", "Autodesk FBX", throughAssimp, fbxThroughAssimp},
    {"glb", "glTF 2.0 binary", readGltf, writeGlb, true, true},
    {"gltf", "glTF 2.0", readGltf, writeGltf, true, true},
    {"hmp", "3D GameStudio heightmap", throughAssimp, nullptr},
    {"ifc", "Industry Foundation Classes", throughAssimp, nullptr},
    {"ifczip", "Industry Foundation Classes, zipped", throughAssimp, nullptr},
    {"iqm", "Inter-Quake Model", throughAssimp, nullptr},
    {"irr", "Irrlicht scene", throughAssimp, nullptr},
    {"irrmesh", "Irrlicht mesh", throughAssimp, nullptr},
    {"lwo", "LightWave object", throughAssimp, nullptr},
    {"lws", "LightWave scene", throughAssimp, nullptr},
    {"lxo", "Modo object", throughAssimp, nullptr},
    {"md2", "Quake II mesh", throughAssimp, nullptr},
    {"md3", "Quake III mesh", throughAssimp, nullptr},
    {"md5anim", "Doom 3 animation", throughAssimp, nullptr},
    {"md5camera", "Doom 3 camera", throughAssimp, nullptr},
    {"md5mesh", "Doom 3 mesh", throughAssimp, nullptr},
    {"mdc", "Return to Castle Wolfenstein mesh", throughAssimp, nullptr},
    {"mdl", "Quake / 3D GameStudio / Half-Life model", throughAssimp, nullptr},
    {"mesh", "Ogre mesh", throughAssimp, nullptr},
    {"mesh.xml", "Ogre XML mesh", throughAssimp, nullptr},
    {"mot", "LightWave motion", throughAssimp, nullptr},
    {"ms3d", "Milkshape 3D", throughAssimp, nullptr},
    {"ndo", "Nendo mesh", throughAssimp, nullptr},
    {"nff", "Neutral File Format", throughAssimp, nullptr},
    {"obj", "Wavefront OBJ", readObj, writeObjFile},
    {"off", "Object File Format", readOff, writeOff},
    {"ogex", "Open Game Engine Exchange", throughAssimp, nullptr},
    {"pk3", "Quake III BSP archive", throughAssimp, nullptr},
    {"ply", "Stanford PLY", readPly, writePly},
    {"pmx", "MikuMikuDance model", throughAssimp, nullptr},
    {"prj", "Autodesk 3DS project", throughAssimp, nullptr},
    {"q3o", "Quick3D object", throughAssimp, nullptr},
    {"q3s", "Quick3D scene", throughAssimp, nullptr},
    {"raw", "Raw triangles", throughAssimp, nullptr},
    {"scn", "TrueSpace scene", throughAssimp, nullptr},
    {"sib", "Silo", throughAssimp, nullptr},
    {"smd", "Valve SMD", throughAssimp, nullptr},
    {"step", "STEP (IFC)", throughAssimp, nullptr},
    {"stl", "Stereolithography", readStl, writeStl, false},
    {"stp", "STEP (IFC)", throughAssimp, nullptr},
    {"ter", "Terragen terrain", throughAssimp, nullptr},
    {"uc", "Unreal mesh script", throughAssimp, nullptr},
    {"vta", "Valve SMD vertex animation", throughAssimp, nullptr},
    {"x", "DirectX", throughAssimp, nullptr},
    {"x3d", "X3D", throughAssimp, nullptr},
    {"x3db", "X3D binary", throughAssimp, nullptr},
    {"xgl", "XGL", throughAssimp, nullptr},
    {"xml", "Irrlicht or COLLADA XML", throughAssimp, nullptr},
    {"zae", "COLLADA archive", throughAssimp, nullptr},
    {"zgl", "XGL, zipped", throughAssimp, nullptr},
};

}  // namespace

// Filtered when first asked, not at compile time: under the sanitizers GCC
// does not take a function's address as a constant it may compare.
std::span<const FormatEntry> formatTable()
{
    // The language runs this initializer once, even when several threads make the first call
    // together. The vector is not modified afterwards, so spans of it and pointers to its entries
    // stay valid until the program's static objects are destroyed.
    static const std::vector<FormatEntry> handled = [] {
        std::vector<FormatEntry> rows;
        // The order of allFormats is kept. Without Assimp eight rows remain: 3mf, dae, glb, gltf,
        // obj, off, ply and stl.
        std::ranges::copy_if(allFormats, std::back_inserter(rows),
                             [](const FormatEntry& entry) { return entry.read || entry.write; });
        return rows;
    }();
    return handled;
}

// Only the part from the last dot counts, so "x.mesh.xml" gives ".xml" here although findFormat()
// matches "mesh.xml". The dot is kept, whereas FormatEntry::extension has none, so the two cannot
// be compared directly.
std::string lowerCaseExtension(const std::filesystem::path& fileName)
{
    return lowerCase(fileName.extension().string());
}

// The entry belongs to the static table and must not be freed. Only the last component of the path
// is searched, so a dot in a directory's name cannot match.
const FormatEntry* findFormat(const std::filesystem::path& fileName)
{
    // The longest matching suffix wins, so "x.mesh.xml" finds "mesh.xml" before "xml".
    std::string name = lowerCase(fileName.filename().string());
    const FormatEntry* best = nullptr;
    for (const FormatEntry& entry : formatTable()) {
        // The extension and the dot before it.
        size_t length = entry.extension.size() + 1;
        // The size test comes first because the subtractions after it would wrap around for a
        // shorter name. It also asks for at least one character before the dot: "a.obj" has 5
        // characters against a length of 4, so the dot is looked for at index 1 and "obj" at index
        // 2, while a file named just ".obj" is passed over. The test for the dot keeps "a.xobj"
        // from matching "obj".
        if (name.size() <= length || name[name.size() - length] != '.' ||
            name.compare(name.size() - entry.extension.size(), std::string::npos, entry.extension) != 0)
            continue;
        // Two different extensions of equal length cannot both end the same name, so the order of
        // the rows does not affect the result. If an extension were listed twice, the first row
        // would win.
        if (!best || entry.extension.size() > best->extension.size())
            best = &entry;
    }
    // Still null when no row matched: for a name without a dot, or for "a.fbx" in a build without
    // Assimp.
    return best;
}

}  // namespace osg
