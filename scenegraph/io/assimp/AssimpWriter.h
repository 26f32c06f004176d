#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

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
};

// Converts the scene to an aiScene (materials, texture images placed beside
// the output through the target) and writes it with Assimp's exporter. The
// scene file goes to target.mainPath(); every companion the exporter opens
// (material files, buffers) becomes one of the target's companions. Throws
// std::system_error for the system's failures and UnsupportedSceneError
// for the exporter's.
void writeWithAssimp(const NodePtr& root, WriteTarget& target, const AssimpExportRules& rules);

}  // namespace osg

namespace osg {

// Assimp's exporters by id. Several ids share an extension (stl/stlb,
// ply/plyb, obj/objnomtl, fbx/fbxa, gltf/gltf2), so the format table names
// the one it uses for each extension explicitly.
namespace assimpexport {
inline constexpr AssimpExportRules obj{"obj", "OBJ"};
inline constexpr AssimpExportRules objNoMtl{"objnomtl", "OBJ"};
// The ASCII PLY exporter writes the first mesh's vertex layout for all.
inline constexpr AssimpExportRules plyAscii{"ply", "PLY", false, true};
inline constexpr AssimpExportRules plyBinary{"plyb", "PLY", false, true};
inline constexpr AssimpExportRules stlAscii{"stl", "STL", true};
inline constexpr AssimpExportRules stlBinary{"stlb", "STL", true};
inline constexpr AssimpExportRules directX{"x", "DirectX"};
inline constexpr AssimpExportRules assbin{"assbin", "Assimp binary"};
inline constexpr AssimpExportRules collada{"collada", "COLLADA"};
// The 3DS exporter asserts on meshes whose vertices do not fit 16-bit indices.
inline constexpr AssimpExportRules threeDs{"3ds", "3DS", true, false, 65535};
inline constexpr AssimpExportRules threeMf{"3mf", "3MF", true};
inline constexpr AssimpExportRules fbxBinary{"fbx", "FBX"};
inline constexpr AssimpExportRules fbxAscii{"fbxa", "FBX"};
inline constexpr AssimpExportRules gltf2{"gltf2", "glTF"};
inline constexpr AssimpExportRules glb2{"glb2", "glTF"};
inline constexpr AssimpExportRules x3d{"x3d", "X3D"};
}  // namespace assimpexport

// Every exporter considered, with the extension it writes, for the
// round-trip sweep that decides which of them the format table offers.
struct AssimpExportCandidate {
    const char* extension;
    const AssimpExportRules* rules;
};
inline constexpr AssimpExportCandidate assimpExportCandidates[] = {
    {"obj", &assimpexport::obj},         {"obj", &assimpexport::objNoMtl},
    {"ply", &assimpexport::plyAscii},    {"ply", &assimpexport::plyBinary},
    {"stl", &assimpexport::stlAscii},    {"stl", &assimpexport::stlBinary},
    {"x", &assimpexport::directX},       {"assbin", &assimpexport::assbin},
    {"dae", &assimpexport::collada},     {"3ds", &assimpexport::threeDs},
    {"3mf", &assimpexport::threeMf},     {"fbx", &assimpexport::fbxBinary},
    {"fbx", &assimpexport::fbxAscii},    {"gltf", &assimpexport::gltf2},
    {"glb", &assimpexport::glb2},        {"x3d", &assimpexport::x3d},
};

// A WriteFunction for the format table.
template <const AssimpExportRules& Rules>
void writeThroughAssimp(const NodePtr& root, WriteTarget& target)
{
    writeWithAssimp(root, target, Rules);
}

}  // namespace osg
