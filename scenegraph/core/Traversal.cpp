#include "scenegraph/core/Traversal.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/core/NodeCore.h"

#include <utility>
#include <vector>

namespace osg {

void traverseWithMatrix(const NodePtr& root,
                        const std::function<void(const NodePtr&, const glm::mat4&)>& visit)
{
    if (root.isNull())
        return;
    std::vector<std::pair<NodePtr, glm::mat4>> stack;
    stack.emplace_back(root, glm::mat4(1.0f));
    while (!stack.empty()) {
        auto [node, parentToWorld] = stack.back();
        stack.pop_back();
        glm::mat4 toWorld = parentToWorld;
        glm::mat4 local(1.0f);
        NodeCorePtr core = node->getCore();
        if (!core.isNull() && core->getLocalMatrix(local))
            toWorld = parentToWorld * local;
        visit(node, toWorld);
        // Pushed in reverse so children are visited in their order.
        for (UInt32 i = node->getNChildren(); i-- > 0;)
            stack.emplace_back(node->getChild(i), toWorld);
    }
}

}  // namespace osg
