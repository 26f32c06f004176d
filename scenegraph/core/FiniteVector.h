#pragma once

#include <glm/glm.hpp>

#include <cmath>

namespace osg {

// Files carry NaN and infinity in coordinates (scanners mark missing
// samples so): bounds, draw order and writers must all pass over the same
// vectors, so they share one test of what counts as a finite one.
inline bool isFinite(const glm::vec2& v) { return std::isfinite(v.x) && std::isfinite(v.y); }
inline bool isFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool isFinite(const glm::vec4& v) { return isFinite(glm::vec3(v)) && std::isfinite(v.w); }

}  // namespace osg
