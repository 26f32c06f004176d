#pragma once

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/Transform.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cstddef>

namespace testsupport {

// The triangle every shape places: (0,0,0), (1,0,0), (0,1,0).
inline osg::GeometryPtr makeUnitTriangle()
{
    osg::GeometryPtr geometry = osg::Geometry::create();
    geometry->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    return geometry;
}

inline osg::NodePtr nodeWithCore(const osg::NodeCorePtr& core)
{
    osg::NodePtr node = osg::Node::create();
    node->setCore(core);
    return node;
}

enum class LinkOrder { TopDown, BottomUp };

// depth nodes that all share one transform (a step of +1 along x), each the
// only child of the one before, ending in a node with the triangle: the
// triangle lands at x = depth. The root is returned unheld.
inline osg::NodePtr makeChain(std::size_t depth, const osg::TransformPtr& step,
                              const osg::GeometryPtr& leaf, LinkOrder order)
{
    if (order == LinkOrder::TopDown) {
        osg::NodePtr root = nodeWithCore(step);
        osg::NodePtr last = root;
        for (std::size_t i = 1; i < depth; ++i) {
            osg::NodePtr next = nodeWithCore(step);
            last->addChild(next);
            last = next;
        }
        last->addChild(nodeWithCore(leaf));
        return root;
    }
    osg::NodePtr top = nodeWithCore(leaf);
    for (std::size_t i = 0; i < depth; ++i) {
        osg::NodePtr parent = nodeWithCore(step);
        parent->addChild(top);
        top = parent;
    }
    return top;
}

inline osg::TransformPtr makeStepAlongX()
{
    osg::TransformPtr step = osg::Transform::create();
    step->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)));
    return step;
}

// A group with count children that all share one geometry.
inline osg::NodePtr makeFlat(std::size_t count, const osg::GeometryPtr& shared)
{
    osg::NodePtr root = nodeWithCore(osg::Group::create());
    for (std::size_t i = 0; i < count; ++i)
        root->addChild(nodeWithCore(shared));
    return root;
}

}  // namespace testsupport
