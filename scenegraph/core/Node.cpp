#include "scenegraph/core/Node.h"

#include "scenegraph/core/NodeCore.h"

#include <algorithm>
#include <stdexcept>

namespace osg {

NodePtr Node::create() { return NodePtr::fromObject(new Node); }

Node::~Node()
{
    if (_core) {
        auto& parents = _core->_parents;
        parents.erase(std::remove(parents.begin(), parents.end(), this), parents.end());
        _core->subRef();
    }
    // Children are released one by one; deep trees are rare in scene files,
    // and each release frees a whole subtree nobody else holds.
    for (Node* child : _children) {
        child->_parent = nullptr;
        child->subRef();
    }
}

NodeCorePtr Node::getCore() const { return NodeCorePtr::fromObject(_core); }

void Node::setCore(const NodeCorePtr& core)
{
    NodeCore* next = core.getCPtr();
    if (next == _core)
        return;
    if (next) {
        next->addRef();
        next->_parents.push_back(this);
    }
    if (_core) {
        auto& parents = _core->_parents;
        parents.erase(std::remove(parents.begin(), parents.end(), this), parents.end());
        _core->subRef();
    }
    _core = next;
    invalidateVolume();
}

NodePtr Node::getParent() const { return NodePtr::fromObject(_parent); }

NodePtr Node::getChild(UInt32 index) const
{
    return index < _children.size() ? NodePtr::fromObject(_children[index]) : NodePtr();
}

void Node::addChild(const NodePtr& child) { insertChild(getNChildren(), child); }

void Node::insertChild(UInt32 index, const NodePtr& child)
{
    Node* node = child.getCPtr();
    if (!node)
        return;
    for (const Node* up = this; up; up = up->_parent)
        if (up == node)
            throw std::invalid_argument("a node cannot become a child of itself or of its descendants");
    // Hold the child before leaving the old parent, which may be the last holder.
    node->addRef();
    node->detachFromParent();
    index = std::min<UInt32>(index, getNChildren());
    _children.insert(_children.begin() + index, node);
    node->_parent = this;
    invalidateVolume();
}

void Node::subChild(const NodePtr& child)
{
    Int32 index = findChild(child);
    if (index >= 0)
        subChild(static_cast<UInt32>(index));
}

void Node::subChild(UInt32 index)
{
    if (index >= _children.size())
        return;
    Node* node = _children[index];
    _children.erase(_children.begin() + index);
    node->_parent = nullptr;
    invalidateVolume();
    node->subRef();
}

Int32 Node::findChild(const NodePtr& child) const
{
    auto it = std::find(_children.begin(), _children.end(), child.getCPtr());
    return it == _children.end() ? -1 : static_cast<Int32>(it - _children.begin());
}

void Node::detachFromParent()
{
    if (!_parent)
        return;
    Node* parent = _parent;
    auto& siblings = parent->_children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    _parent = nullptr;
    parent->invalidateVolume();
    subRef();
}

void Node::setName(std::string name) { _name = std::move(name); }

const BoxVolume& Node::getVolume() const
{
    if (_volumeValid)
        return _volume;
    BoxVolume local;
    if (_core)
        _core->adjustVolume(local);
    for (const Node* child : _children)
        local.extendBy(child->getVolume());
    glm::mat4 matrix(1.0f);
    _volume = (_core && _core->getLocalMatrix(matrix)) ? local.transformed(matrix) : local;
    _volumeValid = true;
    return _volume;
}

void Node::invalidateVolume()
{
    noteSceneChange();
    // Stops at the first node already invalid: its ancestors were invalidated with it.
    for (Node* node = this; node && node->_volumeValid; node = node->_parent)
        node->_volumeValid = false;
}

glm::mat4 Node::getToWorld() const
{
    glm::mat4 result(1.0f);
    for (const Node* node = this; node; node = node->_parent) {
        glm::mat4 local(1.0f);
        if (node->_core && node->_core->getLocalMatrix(local))
            result = local * result;
    }
    return result;
}

void Node::changed(BitVector whichField, UInt32)
{
    if (whichField & (CoreFieldMask | ChildrenFieldMask | VolumeFieldMask))
        invalidateVolume();
}

}  // namespace osg
