#pragma once

// The names a 3MF package is built from, shared by its reader and writer.
namespace osg::threemf {

inline constexpr const char* coreNamespace = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
inline constexpr const char* materialsNamespace = "http://schemas.microsoft.com/3dmanufacturing/material/2015/02";
inline constexpr const char* modelRelationship = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";
inline constexpr const char* textureRelationship = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dtexture";
inline constexpr const char* modelContentType = "application/vnd.ms-package.3dmanufacturing-3dmodel+xml";
inline constexpr const char* relationshipsContentType = "application/vnd.openxmlformats-package.relationships+xml";
inline constexpr const char* modelPart = "3D/3dmodel.model";

}  // namespace osg::threemf
