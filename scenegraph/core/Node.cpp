#include "scenegraph/core/Node.h"

#include "scenegraph/core/NodeCore.h"
#include "scenegraph/core/Parallel.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace osg {

namespace {

// Children measured by one task of a parallel loop.
constexpr size_t childrenPerPiece = 4096;

}  // namespace

NodePtr Node::create() { return NodePtr::fromObject(new Node); }

Node::~Node()
{
    leaveCore();
    // A subtree nobody else holds is freed one node at a time, so however
    // deep the tree is, the call stack stays flat. The nodes waiting to be
    // freed are linked through their parent fields, which nothing reads
    // once their last hold is gone: freeing allocates nothing, so it cannot
    // fail when memory has run out.
    Node* pending = nullptr;
    auto releaseChildren = [&pending](Node& node) {
        for (Node* child : node._children) {
            child->_parent = nullptr;
            if (child->dropHold()) {
                child->_parent = pending;
                pending = child;
            }
        }
        node._children.clear();
    };
    releaseChildren(*this);
    while (pending) {
        Node* node = pending;
        pending = node->_parent;
        node->_parent = nullptr;
        releaseChildren(*node);
        delete node;
    }
}

void Node::leaveCore()
{
    if (!_core)
        return;
    auto& parents = _core->_parents;
    Node* last = parents.back();
    parents[_coreParentIndex] = last;
    last->_coreParentIndex = _coreParentIndex;
    parents.pop_back();
    NodeCore* core = std::exchange(_core, nullptr);
    core->subRef();
}

NodeCorePtr Node::getCore() const { return NodeCorePtr::fromObject(_core); }

void Node::setCore(const NodeCorePtr& core)
{
    NodeCore* next = core.getCPtr();
    if (next == _core)
        return;
    if (next) {
        next->_parents.reserveOneMore();
        next->_parents.push_back(this);
        next->addRef();
    }
    leaveCore();
    if (next) {
        _core = next;
        _coreParentIndex = static_cast<UInt32>(next->_parents.size() - 1);
    }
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
    // Only a node with children of its own can be an ancestor of this one, so
    // the walk to the root is left for the rare case of moving a subtree.
    bool closesCycle = node == this;
    if (!closesCycle && !node->_children.empty())
        for (const Node* up = _parent; up && !closesCycle; up = up->_parent)
            closesCycle = up == node;
    if (closesCycle)
        throw std::invalid_argument("a node cannot become a child of itself or of its descendants");
    // Room first, so a failed allocation leaves both parents as they were.
    _children.reserveOneMore();
    // Hold the child before leaving the old parent, which may be the last holder.
    node->addRef();
    node->detachFromParent();
    _children.insert(index, node);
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
    _children.erase(index);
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
    parent->_children.remove(this);
    _parent = nullptr;
    parent->invalidateVolume();
    subRef();
}

const std::string& Node::getName() const
{
    static const std::string none;
    return _name ? *_name : none;
}

void Node::setName(std::string name)
{
    if (name.empty())
        _name.reset();
    else if (_name)
        *_name = std::move(name);
    else
        _name = std::make_unique<std::string>(std::move(name));
}

const BoxVolume& Node::getVolume() const
{
    if (_volumeValid)
        return _volume;
    // Children first, from a list instead of the call stack. A node stays on
    // the list until every child below it is valid; an invalid node's
    // ancestors are all invalid, so valid subtrees are never entered.
    std::vector<const Node*> pending{this};
    while (!pending.empty()) {
        const Node* node = pending.back();
        // The subtrees of a node of many children are apart from one
        // another, so they are measured on every core.
        if (size_t count = node->_children.size(); count >= 2 * childrenPerPiece) {
            parallelFor((count + childrenPerPiece - 1) / childrenPerPiece, workerCount(), [node, count](size_t piece) {
                for (size_t c = piece * childrenPerPiece, end = std::min(count, c + childrenPerPiece); c < end; ++c)
                    node->_children[static_cast<UInt32>(c)]->getVolume();
            });
            pending.pop_back();
            node->computeVolume();
            continue;
        }
        bool childrenReady = true;
        for (const Node* child : node->_children)
            if (!child->_volumeValid) {
                pending.push_back(child);
                childrenReady = false;
            }
        if (!childrenReady)
            continue;
        pending.pop_back();
        node->computeVolume();
    }
    return _volume;
}

void Node::computeVolume() const
{
    BoxVolume local;
    if (_core)
        _core->adjustVolume(local);
    for (const Node* child : _children)
        local.extendBy(child->_volume);
    glm::mat4 matrix(1.0f);
    _volume = (_core && _core->getLocalMatrix(matrix)) ? local.transformed(matrix) : local;
    _volumeValid = true;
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
