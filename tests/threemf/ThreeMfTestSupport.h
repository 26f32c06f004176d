/*
 * Builds 3MF packages as byte strings in memory and feeds them to the reader, so a test needs no
 * files on disk. Model XML goes to the one-string package, which adds the two fixed parts and
 * hands all three to the map form for zipping; readBytes then parses the result.
 */
#pragma once

// 3MF packages made in memory for the reader tests.
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/io/ReadProgress.h"
#include "scenegraph/io/threemf/ThreeMfFormat.h"
#include "scenegraph/io/threemf/ZipArchive.h"

#include <map>
#include <span>
#include <string>

namespace threemftest {

inline const std::string defaultTypes =
    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>";
// The target names the part that package stores as 3D/3dmodel.model, so the two must change
// together.
inline const std::string defaultRels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Target=\"/3D/3dmodel.model\" Id=\"r0\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";

inline std::string package(const std::map<std::string, std::string>& entries)
{
    osg::ZipWriter zip;
    // The map yields names in sorted order, so 3D/3dmodel.model goes in before
    // [Content_Types].xml.
    for (const auto& [name, bytes] : entries)
        zip.add(name, bytes);
    std::vector<char> archive = zip.finish();
    return std::string(archive.begin(), archive.end());
}

inline std::string package(const std::string& modelText)
{
    return package({{"[Content_Types].xml", defaultTypes}, {"_rels/.rels", defaultRels}, {"3D/3dmodel.model", modelText}});
}

inline osg::NodeRefPtr readBytes(const std::string& bytes)
{
    osg::ReadProgress progress(nullptr, false);
    return osg::NodeRefPtr(osg::readThreeMfFromMemory(std::span<const char>(bytes.data(), bytes.size()), progress));
}

}  // namespace threemftest
