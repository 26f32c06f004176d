#pragma once

#include "TempFolder.h"

#include "scenegraph/core/FieldContainerPtr.h"
#include "scenegraph/core/RefPtr.h"

#include <filesystem>
#include <string>
#include <vector>

namespace gltftest {

// A folder of its own for each test, removed afterwards.
using TempFolder = testsupport::TempFolder;

std::vector<unsigned char> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);
void writeText(const std::filesystem::path& path, const std::string& text);

// A small RGB image encoded as PNG (or BMP), different for each seed.
std::vector<unsigned char> makePng(int seed);
std::vector<unsigned char> makeBmp(int seed);

std::string base64(const std::vector<unsigned char>& bytes);

// Raw little-endian bytes of values, for building buffers by hand.
template <class T>
void appendValues(std::vector<unsigned char>& out, std::initializer_list<T> values)
{
    for (T v : values) {
        auto* p = reinterpret_cast<const unsigned char*>(&v);
        out.insert(out.end(), p, p + sizeof(T));
    }
}

// Reads through the scene file handler without post-processing; on failure
// the test sees the handler's message.
osg::NodeRefPtr readScene(const std::filesystem::path& file, std::string& error);

// The geometries of a scene in the order a walk meets them.
std::vector<osg::GeometryPtr> geometriesOf(const osg::NodePtr& root);

// What `node validate.mjs file` prints, and its exit status.
struct ValidatorResult {
    int status = -1;
    std::string output;
};
ValidatorResult runValidator(const std::filesystem::path& file);

}  // namespace gltftest
