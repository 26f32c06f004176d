/*
 * Creates group and transform cores, both starting without a hold.
 */
#include "scenegraph/core/Group.h"

#include "scenegraph/core/Transform.h"

namespace osg {

GroupPtr GroupBase::create() { return GroupPtr::fromObject(new Group); }

TransformPtr Transform::create() { return TransformPtr::fromObject(new Transform); }

void Transform::setMatrix(const glm::mat4& matrix)
{
    _matrix = matrix;
    invalidateParentVolumes();
}

bool Transform::getLocalMatrix(glm::mat4& matrix) const
{
    matrix = _matrix;
    // True makes Node::computeVolume transform the bounds, even by an identity matrix.
    return true;
}

}  // namespace osg
