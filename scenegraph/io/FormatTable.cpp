#include "scenegraph/io/FormatTable.h"
#include "scenegraph/io/Text.h"

#include "scenegraph/io/assimp/AssimpReader.h"
#include "scenegraph/io/assimp/AssimpWriter.h"
#include "scenegraph/io/collada/ColladaFormat.h"
#include "scenegraph/io/gltf/GltfFormat.h"
#include "scenegraph/io/obj/ObjReader.h"
#include "scenegraph/io/obj/ObjWriter.h"
#include "scenegraph/io/off/OffFormat.h"
#include "scenegraph/io/ply/PlyFormat.h"
#include "scenegraph/io/stl/StlFormat.h"
#include "scenegraph/io/threemf/ThreeMfFormat.h"

#include <algorithm>
#include <cctype>

namespace osg {

namespace {

// One row per extension. Adding a format is a reader/writer pair in a file
// of its own and one row here.
constexpr FormatEntry formats[] = {
    {"", "", nullptr, nullptr},
    // Through Assimp: every extension it imports, and the exporters that
    // survive the round-trip sweep (tools/assimp-sweep).
    {"3d", "Unreal mesh", readWithAssimp, nullptr},
    {"3ds", "Autodesk 3DS", readWithAssimp, nullptr},
    {"3mf", "3D Manufacturing Format", readThreeMf, writeThreeMf, false},
    {"ac", "AC3D", readWithAssimp, nullptr},
    {"ac3d", "AC3D", readWithAssimp, nullptr},
    {"acc", "AC3D", readWithAssimp, nullptr},
    {"amf", "Additive Manufacturing Format", readWithAssimp, nullptr},
    {"ase", "3ds Max ASE", readWithAssimp, nullptr},
    {"ask", "3ds Max ASE", readWithAssimp, nullptr},
    {"assbin", "Assimp binary", readWithAssimp, writeThroughAssimp<assimpexport::assbin>},
    {"b3d", "BlitzBasic 3D", readWithAssimp, nullptr},
    {"blend", "Blender", readWithAssimp, nullptr},
    {"bsp", "Quake III BSP", readWithAssimp, nullptr},
    {"bvh", "Biovision motion capture", readWithAssimp, nullptr},
    {"cob", "TrueSpace object", readWithAssimp, nullptr},
    {"csm", "CharacterStudio motion", readWithAssimp, nullptr},
    {"dae", "COLLADA", readWithAssimp, writeCollada},
    {"dxf", "AutoCAD DXF", readWithAssimp, nullptr},
    {"enff", "Neutral File Format (extended)", readWithAssimp, nullptr},
    {"fbx", "Autodesk FBX", readWithAssimp, writeThroughAssimp<assimpexport::fbxAsciiBaked>},
    {"glb", "glTF 2.0 binary", readGltf, writeGlb, true, true},
    {"gltf", "glTF 2.0", readGltf, writeGltf, true, true},
    {"hmp", "3D GameStudio heightmap", readWithAssimp, nullptr},
    {"ifc", "Industry Foundation Classes", readWithAssimp, nullptr},
    {"ifczip", "Industry Foundation Classes, zipped", readWithAssimp, nullptr},
    {"iqm", "Inter-Quake Model", readWithAssimp, nullptr},
    {"irr", "Irrlicht scene", readWithAssimp, nullptr},
    {"irrmesh", "Irrlicht mesh", readWithAssimp, nullptr},
    {"lwo", "LightWave object", readWithAssimp, nullptr},
    {"lws", "LightWave scene", readWithAssimp, nullptr},
    {"lxo", "Modo object", readWithAssimp, nullptr},
    {"md2", "Quake II mesh", readWithAssimp, nullptr},
    {"md3", "Quake III mesh", readWithAssimp, nullptr},
    {"md5anim", "Doom 3 animation", readWithAssimp, nullptr},
    {"md5camera", "Doom 3 camera", readWithAssimp, nullptr},
    {"md5mesh", "Doom 3 mesh", readWithAssimp, nullptr},
    {"mdc", "Return to Castle Wolfenstein mesh", readWithAssimp, nullptr},
    {"mdl", "Quake / 3D GameStudio / Half-Life model", readWithAssimp, nullptr},
    {"mesh", "Ogre mesh", readWithAssimp, nullptr},
    {"mesh.xml", "Ogre XML mesh", readWithAssimp, nullptr},
    {"mot", "LightWave motion", readWithAssimp, nullptr},
    {"ms3d", "Milkshape 3D", readWithAssimp, nullptr},
    {"ndo", "Nendo mesh", readWithAssimp, nullptr},
    {"nff", "Neutral File Format", readWithAssimp, nullptr},
    {"obj", "Wavefront OBJ", readObj, writeObjFile},
    {"off", "Object File Format", readOff, writeOff},
    {"ogex", "Open Game Engine Exchange", readWithAssimp, nullptr},
    {"pk3", "Quake III BSP archive", readWithAssimp, nullptr},
    {"ply", "Stanford PLY", readPly, writePly},
    {"pmx", "MikuMikuDance model", readWithAssimp, nullptr},
    {"prj", "Autodesk 3DS project", readWithAssimp, nullptr},
    {"q3o", "Quick3D object", readWithAssimp, nullptr},
    {"q3s", "Quick3D scene", readWithAssimp, nullptr},
    {"raw", "Raw triangles", readWithAssimp, nullptr},
    {"scn", "TrueSpace scene", readWithAssimp, nullptr},
    {"sib", "Silo", readWithAssimp, nullptr},
    {"smd", "Valve SMD", readWithAssimp, nullptr},
    {"step", "STEP (IFC)", readWithAssimp, nullptr},
    {"stl", "Stereolithography", readStl, writeStl, false},
    {"stp", "STEP (IFC)", readWithAssimp, nullptr},
    {"ter", "Terragen terrain", readWithAssimp, nullptr},
    {"uc", "Unreal mesh script", readWithAssimp, nullptr},
    {"vta", "Valve SMD vertex animation", readWithAssimp, nullptr},
    {"x", "DirectX", readWithAssimp, nullptr},
    {"x3d", "X3D", readWithAssimp, nullptr},
    {"x3db", "X3D binary", readWithAssimp, nullptr},
    {"xgl", "XGL", readWithAssimp, nullptr},
    {"xml", "Irrlicht or COLLADA XML", readWithAssimp, nullptr},
    {"zae", "COLLADA archive", readWithAssimp, nullptr},
    {"zgl", "XGL, zipped", readWithAssimp, nullptr},
};

}  // namespace

std::span<const FormatEntry> formatTable()
{
    auto begin = std::begin(formats), end = std::end(formats);
    if (begin != end && begin->extension.empty())
        ++begin;
    return {begin, end};
}

std::string lowerCaseExtension(const std::filesystem::path& fileName)
{
    return lowerCase(fileName.extension().string());
}

const FormatEntry* findFormat(const std::filesystem::path& fileName)
{
    // The longest matching suffix wins, so "x.mesh.xml" finds "mesh.xml" before "xml".
    std::string name = lowerCase(fileName.filename().string());
    const FormatEntry* best = nullptr;
    for (const FormatEntry& entry : formatTable()) {
        size_t length = entry.extension.size() + 1;
        if (name.size() <= length || name[name.size() - length] != '.' ||
            name.compare(name.size() - entry.extension.size(), std::string::npos, entry.extension) != 0)
            continue;
        if (!best || entry.extension.size() > best->extension.size())
            best = &entry;
    }
    return best;
}

}  // namespace osg
