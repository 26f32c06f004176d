#pragma once

#include "scenegraph/core/Group.h"

#include <glm/glm.hpp>

namespace osg {

// A group whose children sit in the frame given by its matrix.
class Transform : public Group {
public:
    static constexpr BitVector MatrixFieldMask = BitVector(1) << 0;

    static TransformPtr create();

    const glm::mat4& getMatrix() const { return _matrix; }
    void setMatrix(const glm::mat4& matrix);

    bool getLocalMatrix(glm::mat4& matrix) const override;

private:
    Transform() { addKind(containerKindOf<Transform>); }
    glm::mat4 _matrix{1.0f};
};

}  // namespace osg
