/*
 * Helpers for tests that build scene files by hand, load them and check the outcome. The byte,
 * text, image and base64 functions produce the input; readScene loads a file through the shared
 * scene file handler, and geometriesOf then collects what the loaded tree holds. runValidator
 * instead hands a file to an external script and reports its output and exit status.
 */
#include "GltfTestSupport.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Traversal.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "TestImages.h"

#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace gltftest {

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

namespace {

// A 4x4 image, three bytes a pixel. Only the first channel depends on the seed, and the cast wraps
// it at 256: seed 6 at i = 2 gives 266, stored as 10. Seeds 32 apart therefore give the same
// image.
std::vector<unsigned char> pixels(int seed)
{
    std::vector<unsigned char> rgb;
    for (int i = 0; i < 4 * 4; ++i) {
        rgb.push_back(static_cast<unsigned char>(seed * 40 + i * 13));
        rgb.push_back(static_cast<unsigned char>(255 - i * 9));
        rgb.push_back(static_cast<unsigned char>(i * 16));
    }
    return rgb;
}

// The BMP writer delivers its output in several calls, so each piece must go after those before
// it.
void append(void* context, void* data, int size)
{
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

}  // namespace

std::vector<unsigned char> makePng(int seed)
{
    std::vector<unsigned char> rgb = pixels(seed);
    return testsupport::encodePng(4, 4, 3, rgb.data());
}

std::vector<unsigned char> makeBmp(int seed)
{
    std::vector<unsigned char> bmp, rgb = pixels(seed);
    stbi_write_bmp_to_func(append, &bmp, 4, 4, 3, rgb.data());
    return bmp;
}

std::string base64(const std::vector<unsigned char>& bytes)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = unsigned(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            value |= unsigned(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            value |= bytes[i + 2];
        out += table[(value >> 18) & 63];
        out += table[(value >> 12) & 63];
        // A missing second or third byte counts as zero bits and its character becomes padding:
        // the single byte 0x4D gives "TQ==".
        out += i + 1 < bytes.size() ? table[(value >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[value & 63] : '=';
    }
    return out;
}

osg::NodeRefPtr readScene(const fs::path& file, std::string& error)
{
    osg::NodeRefPtr root(osg::SceneFileHandler::the().read(file.c_str(), nullptr));
    error = osg::SceneFileHandler::the().getLastError();
    return root;
}

ValidatorResult runValidator(const fs::path& file)
{
    ValidatorResult result;
    std::string command = "node '" GLTF_VALIDATOR_SCRIPT "' '" + file.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return result;
    std::array<char, 4096> chunk;
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get()))
        result.output.append(chunk.data(), n);
    // release() gives up ownership first, so the deleter does not close the pipe a second time;
    // closing by hand is what yields the exit status. A process ended by a signal reports -1, as
    // does a pipe that never opened.
    int status = ::pclose(pipe.release());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<osg::GeometryPtr> geometriesOf(const osg::NodePtr& root)
{
    std::vector<osg::GeometryPtr> out;
    osg::traverseWithMatrix(root, [&](const osg::NodePtr& node, const glm::mat4&) {
        // The cast gives null for a core of another type, and those nodes are skipped.
        osg::GeometryPtr geometry = osg::GeometryPtr::dcast(node->getCore());
        if (!geometry.isNull())
            out.push_back(geometry);
    });
    return out;
}

}  // namespace gltftest
