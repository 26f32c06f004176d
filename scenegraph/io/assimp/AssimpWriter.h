#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <string>
#include <unordered_map>

namespace osg {

class WriteTarget;

// What an exporter needs done to a scene before it is handed over, so that
// it neither loses data nor stops the program on an input it mishandles.
struct AssimpExportRules {
    const char* exporterId;       // Assimp's format id, e.g. "stlb"
    const char* formatName;       // for messages: "STL"
    bool trianglesOnly = false;   // drop lines and points the format cannot hold
    bool sameAttributesEverywhere = false;  // every mesh with the same vertex attributes
    unsigned maxVerticesPerMesh = 0;        // 0: no limit
    // Node transforms applied to the vertices, one node per mesh instance,
    // for exporters that lose or mangle the hierarchy's matrices.
    bool bakeTransforms = false;
    // The exporter opens its output itself instead of through the IO
    // system (3MF's zip writer): it is given the temporary path directly.
    bool writesPathItself = false;
    // The exporter writes names between double quotes and cannot escape them.
    bool noQuotesInNames = false;
};

// Converts the scene to an aiScene (materials, texture images placed beside
// the output through the target) and writes it with Assimp's exporter, in a
// worker process (AssimpWorkerClient.h): the exporter crashes on some scenes.
// The scene file goes to target.mainPath(). Throws std::system_error for the
// system's failures, UnsupportedSceneError for the exporter's and
// AssimpWorkerError when the worker fails.
void writeWithAssimp(const NodePtr& root, WriteTarget& target, const AssimpExportRules& rules);

// The same in this process, where every companion the exporter opens
// (material files, buffers) becomes one of the target's companions: for the
// exporter sweep and for measuring what the worker costs.
void writeWithAssimpInProcess(const NodePtr& root, WriteTarget& target, const AssimpExportRules& rules);

// Puts each distinct texture image of the scene's materials beside the output
// once, however many materials use it, and gives each material the name to
// refer to it by (empty when its texture is not an image that can be carried).
std::unordered_map<const Material*, std::string> placeTextureImages(const NodePtr& root, WriteTarget& target);

// The worker's half of writeWithAssimp: the scene's texture paths are the
// names placeTextureImages gave, and the scene file called fileName is
// written to the open descriptor fd; the exporter may open nothing else.
void exportWithAssimp(const NodePtr& root, const AssimpExportRules& rules, int fd, const std::string& fileName);

}  // namespace osg

namespace osg {

// Assimp's exporters by id. Several ids share an extension (stl/stlb,
// ply/plyb, obj/objnomtl, fbx/fbxa, gltf/gltf2), so the format table names
// the one it uses for each extension explicitly.
namespace assimpexport {
inline constexpr AssimpExportRules obj{.exporterId = "obj", .formatName = "OBJ"};
inline constexpr AssimpExportRules objNoMtl{.exporterId = "objnomtl", .formatName = "OBJ"};
// The ASCII PLY exporter writes the first mesh's vertex layout for all.
inline constexpr AssimpExportRules plyAscii{.exporterId = "ply", .formatName = "PLY", .sameAttributesEverywhere = true};
inline constexpr AssimpExportRules plyBinary{.exporterId = "plyb", .formatName = "PLY", .sameAttributesEverywhere = true};
inline constexpr AssimpExportRules stlAscii{.exporterId = "stl", .formatName = "STL", .trianglesOnly = true};
inline constexpr AssimpExportRules stlBinary{.exporterId = "stlb", .formatName = "STL", .trianglesOnly = true};
inline constexpr AssimpExportRules directX{.exporterId = "x", .formatName = "DirectX"};
inline constexpr AssimpExportRules assbin{.exporterId = "assbin", .formatName = "Assimp binary"};
inline constexpr AssimpExportRules collada{.exporterId = "collada", .formatName = "COLLADA"};
inline constexpr AssimpExportRules colladaBaked{.exporterId = "collada", .formatName = "COLLADA", .bakeTransforms = true};
// The 3DS exporter asserts on meshes whose vertices do not fit 16-bit indices.
inline constexpr AssimpExportRules threeDs{.exporterId = "3ds", .formatName = "3DS", .trianglesOnly = true, .maxVerticesPerMesh = 65535};
inline constexpr AssimpExportRules threeDsBaked{.exporterId = "3ds", .formatName = "3DS", .trianglesOnly = true, .maxVerticesPerMesh = 65535, .bakeTransforms = true};
inline constexpr AssimpExportRules threeMf{.exporterId = "3mf", .formatName = "3MF", .trianglesOnly = true, .writesPathItself = true};
inline constexpr AssimpExportRules threeMfBaked{.exporterId = "3mf", .formatName = "3MF", .trianglesOnly = true, .bakeTransforms = true, .writesPathItself = true};
// Binary FBX from this exporter cannot be read back, even by Assimp; ASCII
// FBX can, but its node matrices come back wrong, so they are baked in.
inline constexpr AssimpExportRules fbxBinary{.exporterId = "fbx", .formatName = "FBX"};
inline constexpr AssimpExportRules fbxAscii{.exporterId = "fbxa", .formatName = "FBX"};
inline constexpr AssimpExportRules fbxAsciiBaked{
    .exporterId = "fbxa", .formatName = "FBX", .bakeTransforms = true, .noQuotesInNames = true};
inline constexpr AssimpExportRules gltf2{.exporterId = "gltf2", .formatName = "glTF"};
inline constexpr AssimpExportRules glb2{.exporterId = "glb2", .formatName = "glTF"};
inline constexpr AssimpExportRules x3d{.exporterId = "x3d", .formatName = "X3D"};
}  // namespace assimpexport

// Every exporter considered, with the extension it writes, for the
// round-trip sweep (tools/assimp-sweep) that decides which of them the
// format table offers. Over the 338 readable assimp-testmodels files, with
// this Assimp: assbin and baked ASCII FBX kept everything on every model;
// binary PLY wrote files that crashed Assimp's own PLY reader for 27 (the
// native reader refuses 23 of them); binary FBX could not be read back at
// all; unbaked ASCII FBX moved nodes on 73; DirectX dropped the materials of
// 300; COLLADA lost primitives or bounds on 17 and diffuse colours beside
// textures on 45; 3DS moved geometry on about 250 even when baked; 3MF
// opens its file itself, bypassing atomic writes, and drops materials; X3D
// could not be read back from 69. The glTF exporters passed as well (given
// two-component texture coordinates, as this writer gives them), but glTF
// has a writer of its own.
struct AssimpExportCandidate {
    const char* extension;
    const AssimpExportRules* rules;
};
inline constexpr AssimpExportCandidate assimpExportCandidates[] = {
    {"obj", &assimpexport::obj},         {"obj", &assimpexport::objNoMtl},
    {"ply", &assimpexport::plyAscii},    {"ply", &assimpexport::plyBinary},
    {"stl", &assimpexport::stlAscii},    {"stl", &assimpexport::stlBinary},
    {"x", &assimpexport::directX},       {"assbin", &assimpexport::assbin},
    {"dae", &assimpexport::collada},     {"dae", &assimpexport::colladaBaked},
    {"3ds", &assimpexport::threeDs},     {"3ds", &assimpexport::threeDsBaked},
    {"3mf", &assimpexport::threeMf},     {"3mf", &assimpexport::threeMfBaked},
    {"fbx", &assimpexport::fbxBinary},   {"fbx", &assimpexport::fbxAscii},
    {"fbx", &assimpexport::fbxAsciiBaked}, {"gltf", &assimpexport::gltf2},
    {"glb", &assimpexport::glb2},        {"x3d", &assimpexport::x3d},
};

// A WriteFunction for the format table.
template <const AssimpExportRules& Rules>
void writeThroughAssimp(const NodePtr& root, WriteTarget& target)
{
    writeWithAssimp(root, target, Rules);
}

}  // namespace osg
