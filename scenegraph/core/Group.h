#pragma once

#include "scenegraph/core/NodeCore.h"

namespace osg {

// A core that only gathers its node's children.
class GroupBase : public NodeCore {
public:
    static GroupPtr create();

protected:
    GroupBase() = default;
};

class Group : public GroupBase {
protected:
    friend class GroupBase;
    Group() { addKind(containerKindOf<Group>); }
};

}  // namespace osg
