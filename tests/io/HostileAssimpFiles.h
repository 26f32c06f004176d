#pragma once

// Files made to break Assimp's importers, built in the test from
// assimp-testmodels (mutated the way a fuzzer would: cut short, bits flipped,
// counts inflated) or generated (deep nesting). Shared by the library tests
// and the GUI's Open tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hostile {

inline std::filesystem::path modelsFolder() { return ASSIMP_MODELS_DIR; }

struct Edit {
    std::size_t offset;
    std::uint32_t value;  // written little-endian over four bytes
};

// The model's bytes, cut to keep bytes (0: whole) and then edited.
inline std::string mutated(const char* model, std::size_t keep, std::vector<Edit> edits = {})
{
    std::ifstream in(modelsFolder() / model, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty())
        return bytes;
    if (keep)
        bytes.resize(std::min(keep, bytes.size()));
    for (const Edit& edit : edits)
        for (std::size_t k = 0; k < 4 && edit.offset + k < bytes.size(); ++k)
            bytes[edit.offset + k] = char((edit.value >> (8 * k)) & 0xFF);
    return bytes;
}

inline std::string deepCollada(int depth)
{
    std::string text = "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
                       "version=\"1.4.1\"><library_visual_scenes><visual_scene id=\"s\">";
    for (int i = 0; i < depth; ++i)
        text += "<node>";
    for (int i = 0; i < depth; ++i)
        text += "</node>";
    return text + "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/></scene>"
                  "</COLLADA>\n";
}

inline std::string deepDirectX(int depth)
{
    std::string text = "xof 0303txt 0032\n";
    for (int i = 0; i < depth; ++i)
        text += "Frame f {\n";
    text += "Mesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1;\n3;0,1,2;;\n}\n";
    for (int i = 0; i < depth; ++i)
        text += "}\n";
    return text;
}

inline std::string deepBvh(int depth)
{
    std::string text = "HIERARCHY\n";
    for (int i = 0; i < depth; ++i)
        text += std::string(i == 0 ? "ROOT" : "JOINT") + " j" + std::to_string(i) +
                "\n{\nOFFSET 0 0 1\nCHANNELS 3 Xrotation Yrotation Zrotation\n";
    text += "End Site\n{\nOFFSET 0 0 1\n}\n";
    for (int i = 0; i < depth; ++i)
        text += "}\n";
    text += "MOTION\nFrames: 1\nFrame Time: 0.1\n";
    for (int i = 0; i < depth; ++i)
        text += "0 0 0 ";
    return text + "\n";
}

// Honest triangles, many of them: "x y z" three times a line.
inline std::string manyRawTriangles(int count)
{
    std::string text;
    text.reserve(std::size_t(count) * 40);
    for (int i = 0; i < count; ++i) {
        std::string x = std::to_string(i % 1000), y = std::to_string(i / 1000);
        text += x + " " + y + " 0 " + x + " " + y + " 1 " + x + " " + y + " 2\n";
    }
    return text;
}

struct CrashingFile {
    const char* name;      // for test rows
    const char* fileName;  // the extension picks the importer
    std::string (*make)();
    const char* reason;    // after "Cannot read \"<file>\": "
};

// Mutants each of which crashes the importer of this Assimp (5.2.5) under
// the worker's default limits.
inline const std::vector<CrashingFile>& crashingFiles()
{
    static const std::vector<CrashingFile> files = {
        {"DirectXBinaryWithAnInflatedCount", "inflated.x",
         [] { return mutated("X/test_cube_binary.x", 0, {{1811, 0x7FFFFFFF}}); },
         "Assimp's DirectX importer crashed on this file (segmentation fault)."},
        {"Md5MeshCutShort", "cut.md5mesh", [] { return mutated("MD5/SimpleCube.md5mesh", 1236); },
         "Assimp's MD5 importer crashed on this file (segmentation fault)."},
        {"Md5MeshWithAnInflatedCount", "inflated.md5mesh",
         [] { return mutated("MD5/SimpleCube.md5mesh", 0, {{395, 0x00FFFFFF}}); },
         "Assimp's MD5 importer crashed on this file (abort)."},
        {"HalfLifeMdlCutShort", "cut.mdl", [] { return mutated("MDL/MDL (HL1)/duplicate_submodels.mdl", 246); },
         "Assimp's MDL importer crashed on this file (segmentation fault)."},
    };
    return files;
}

}  // namespace hostile
