#include "scenegraph/io/gltf/GltfTrs.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

namespace osg::gltf {

glm::mat4 composeTrs(const Trs& trs)
{
    glm::mat4 m = glm::translate(glm::mat4(1.0f), trs.translation) * glm::mat4_cast(trs.rotation);
    return glm::scale(m, trs.scale);
}

std::optional<Trs> decomposeTrs(const glm::mat4& matrix)
{
    // Rounding in single precision leaves matrices a few thousandths of a
    // degree off square; anything further is a real shear.
    constexpr double tolerance = 1e-4;
    // A plain move, the commonest transform by far, is its own translation.
    if (glm::mat3(matrix) == glm::mat3(1.0f) && matrix[0][3] == 0.0f && matrix[1][3] == 0.0f &&
        matrix[2][3] == 0.0f && matrix[3][3] == 1.0f && std::isfinite(matrix[3][0] + matrix[3][1] + matrix[3][2])) {
        Trs trs;
        trs.translation = glm::vec3(matrix[3]);
        return trs;
    }
    if (std::abs(matrix[0][3]) > tolerance || std::abs(matrix[1][3]) > tolerance ||
        std::abs(matrix[2][3]) > tolerance || std::abs(matrix[3][3] - 1.0f) > tolerance)
        return std::nullopt;
    Trs trs;
    trs.translation = glm::vec3(matrix[3]);
    glm::dvec3 columns[3] = {glm::dvec3(matrix[0]), glm::dvec3(matrix[1]), glm::dvec3(matrix[2])};
    double scale[3];
    for (int i = 0; i < 3; ++i) {
        scale[i] = glm::length(columns[i]);
        if (!(scale[i] > 1e-12) || !std::isfinite(scale[i]))
            return std::nullopt;
        columns[i] /= scale[i];
    }
    // A mirror is a negative scale along one axis.
    if (glm::dot(glm::cross(columns[0], columns[1]), columns[2]) < 0.0) {
        scale[0] = -scale[0];
        columns[0] = -columns[0];
    }
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (std::abs(glm::dot(columns[i], columns[j])) > tolerance)
                return std::nullopt;
    // Gram-Schmidt takes out what rounding left, so the rotation is exact.
    glm::dvec3 x = glm::normalize(columns[0]);
    glm::dvec3 y = glm::normalize(columns[1] - glm::dot(columns[1], x) * x);
    glm::dvec3 z = glm::cross(x, y);
    trs.rotation = glm::normalize(glm::quat(glm::mat3(glm::vec3(x), glm::vec3(y), glm::vec3(z))));
    trs.scale = glm::vec3(float(scale[0]), float(scale[1]), float(scale[2]));
    // The parts must give the matrix back, relative to its own size.
    glm::mat4 back = composeTrs(trs);
    float size = 1.0f;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r)
            size = std::max(size, std::abs(matrix[c][r]));
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r)
            if (std::abs(back[c][r] - matrix[c][r]) > float(tolerance) * size * 10.0f)
                return std::nullopt;
    return trs;
}

}  // namespace osg::gltf
