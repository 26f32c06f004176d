/*
 * Turns MTL text into a list of materials, one for each newmtl statement. parseMtl walks the
 * logical lines, takes the first word as the keyword and writes the rest into the material opened
 * last; lines before the first newmtl have no target and are dropped. The reading helpers take
 * their Cursor by value, so they cannot disturb the caller's place in the line. readMtlFile maps a
 * file, passes its text and folder to parseMtl, and turns the read errors it catches into an empty
 * list.
 */
#include "scenegraph/io/obj/MtlReader.h"

#include "scenegraph/core/Material.h"
#include "scenegraph/io/TexturePath.h"
#include "scenegraph/io/MappedFile.h"
#include "scenegraph/io/Warnings.h"
#include "scenegraph/io/obj/ObjText.h"

#include <algorithm>
#include <array>

namespace osg {

namespace {

using namespace objtext;

// Setting bit 0x20 folds ASCII letters to lower case: 'K' (0x4B) becomes 'k' (0x6B), so "map_kd"
// matches "map_Kd". The sizes are compared first because std::equal reads as many characters of b
// as a holds.
bool sameWord(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

bool isNumber(std::string_view token)
{
    float ignored = 0.0f;
    return parseFloat(token, ignored) == NumberStatus::Ok;
}

// Up to three numbers; one number stands for a grey. Returns false when the
// statement gives none (or a spectral curve, which this reader does not use).
bool readColour(Cursor cursor, glm::vec3& colour)
{
    std::array<float, 3> values{};
    int count = 0;
    while (count < 3) {
        std::string_view token = cursor.token();
        if (token.empty() || parseFloat(token, values[count]) != NumberStatus::Ok)
            break;
        ++count;
    }
    if (count == 0)
        return false;
    // Two numbers are treated like one: "Kd 0.2 0.5" stops with count at 2 and gives the grey 0.2.
    colour = count == 3 ? glm::vec3(values[0], values[1], values[2]) : glm::vec3(values[0]);
    return true;
}

bool readNumber(Cursor cursor, float& value)
{
    std::string_view token = cursor.token();
    // "d -halo 0.5": the factor follows the option.
    if (sameWord(token, "-halo"))
        token = cursor.token();
    return !token.empty() && parseFloat(token, value) == NumberStatus::Ok;
}

// The file name of a texture statement, after its options ("-s 1 1 1",
// "-clamp on", ...). File names may hold spaces, so the name is the rest of
// the line once the options are consumed.
std::string_view textureFileName(Cursor cursor)
{
    struct Option {
        std::string_view name;
        int minArgs, maxArgs;
    };
    // An option takes minArgs words whatever they are, and further ones up to maxArgs only while
    // they are numbers.
    static constexpr Option options[] = {
        {"-blendu", 1, 1}, {"-blendv", 1, 1},  {"-bm", 1, 1},   {"-boost", 1, 1}, {"-cc", 1, 1},
        {"-clamp", 1, 1},  {"-imfchan", 1, 1}, {"-mm", 1, 2},   {"-o", 1, 3},     {"-s", 1, 3},
        {"-t", 1, 3},      {"-texres", 1, 1},  {"-type", 1, 1},
    };
    for (;;) {
        Cursor peek = cursor;
        std::string_view token = peek.token();
        const Option* option = nullptr;
        for (const Option& candidate : options)
            if (sameWord(token, candidate.name))
                option = &candidate;
        if (!option)
            break;
        // For "-s 1 1 wood.png" the two numbers are taken, then "wood.png" fails isNumber at arg 2
        // and stays in the line as the start of the name. Each word is read through argPeek, so a
        // refused one is not consumed.
        for (int arg = 0; arg < option->maxArgs; ++arg) {
            Cursor argPeek = peek;
            std::string_view value = argPeek.token();
            if (value.empty() || (arg >= option->minArgs && !isNumber(value)))
                break;
            peek = argPeek;
        }
        cursor = peek;
    }
    std::string_view name = cursor.rest();
    // The size check keeps a lone quote from counting as both ends, and size() - 2 from wrapping.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = trimmed(name.substr(1, name.size() - 2));
    return name;
}

}  // namespace

std::vector<MaterialRefPtr> parseMtl(std::string_view text, const std::filesystem::path& folder)
{
    std::vector<MaterialRefPtr> materials;
    // Points at the material last added to the list, which holds the reference; growing the vector
    // moves references, not materials.
    Material* current = nullptr;
    bool opacityFromD = false;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        UInt64 joined = 0;
        const char* lineEnd = logicalLineEnd(p, end, joined);
        Cursor cursor(p, lineEnd);
        p = lineEnd < end ? lineEnd + 1 : end;
        std::string_view keyword = cursor.token();
        if (keyword.empty() || keyword[0] == '#')
            continue;
        if (sameWord(keyword, "newmtl")) {
            MaterialRefPtr material(Material::create());
            material->name = std::string(cursor.rest());
            current = material.get().getCPtr();
            materials.push_back(std::move(material));
            // Without this reset, a d in one material would silence Tr in the next.
            opacityFromD = false;
            continue;
        }
        if (!current)
            continue;
        glm::vec3 colour;
        float value = 0.0f;
        if (sameWord(keyword, "Kd")) {
            if (readColour(cursor, colour))
                current->diffuse = glm::vec4(colour, current->diffuse.a);
        } else if (sameWord(keyword, "Ka")) {
            if (readColour(cursor, colour))
                current->ambient = colour;
        } else if (sameWord(keyword, "Ks")) {
            if (readColour(cursor, colour))
                current->specular = colour;
        } else if (sameWord(keyword, "Ke")) {
            if (readColour(cursor, colour))
                current->emissive = colour;
        } else if (sameWord(keyword, "Ns")) {
            // MTL allows 0 to 1000; the material's exponent stops at 128.
            if (readNumber(cursor, value))
                current->shininess = std::clamp(value, 0.0f, 128.0f);
        } else if (sameWord(keyword, "d")) {
            if (readNumber(cursor, value)) {
                current->opacity = std::clamp(value, 0.0f, 1.0f);
                // "d 0.3" followed by "Tr 0.3" leaves the opacity at 0.3. In the other order Tr
                // first sets 0.7, which d then overwrites.
                opacityFromD = true;
            }
        } else if (sameWord(keyword, "Tr")) {
            // Some exporters write Tr with d's meaning; when both are given d decides.
            if (!opacityFromD && readNumber(cursor, value))
                current->opacity = 1.0f - std::clamp(value, 0.0f, 1.0f);
        } else if (sameWord(keyword, "Pr")) {
            if (readNumber(cursor, value))
                current->roughness = std::clamp(value, 0.0f, 1.0f);
        } else if (sameWord(keyword, "Pm")) {
            if (readNumber(cursor, value))
                current->metallic = std::clamp(value, 0.0f, 1.0f);
        } else if (sameWord(keyword, "map_Kd")) {
            std::string reference(textureFileName(cursor));
            if (reference.empty())
                continue;
            std::filesystem::path found = resolveTexturePath(reference, folder);
            // A second map_Kd in the same material starts from a fresh TextureImage, so the last
            // one wins.
            current->diffuseTexture = TextureImage{};
            current->diffuseTexture.path = found.empty() ? reference : found.string();
        }
    }
    return materials;
}

std::vector<MaterialRefPtr> readMtlFile(const std::filesystem::path& file)
{
    try {
        MappedFile mapped(file);
        return parseMtl(mapped.text(), file.parent_path());
    } catch (const std::system_error&) {
        // std::system_error derives from std::runtime_error, so its handler has to stand first;
        // otherwise these errors would reach the handler below and add a warning.
        return {};
    } catch (const std::runtime_error& e) {
        // A FIFO or a device under a material file's name is not waited on.
        addWarning("material file \"" + file.string() + "\" was not read: " + e.what());
        return {};
    }
}

}  // namespace osg
