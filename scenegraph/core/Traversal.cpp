#include "scenegraph/core/Traversal.h"

#include "scenegraph/core/Node.h"
#include "scenegraph/core/NodeCore.h"

#include <vector>

namespace osg {

void traverseWithMatrix(const NodePtr& root,
                        const std::function<void(const NodePtr&, const glm::mat4&)>& visit)
{
    if (root.isNull())
        return;
    // One entry per level of the current path, not per waiting node, so a wide
    // scene costs nothing extra; matrices are kept only where a level has its own.
    struct Level {
        NodePtr node;
        UInt32 nextChild;
        size_t matrix;  // index into matrices of the frame the children sit in
        bool ownsMatrix;
    };
    std::vector<glm::mat4> matrices{glm::mat4(1.0f)};
    std::vector<Level> path;
    auto enter = [&](const NodePtr& node, size_t parentMatrix) {
        glm::mat4 local(1.0f);
        NodeCorePtr core = node->getCore();
        bool ownsMatrix = !core.isNull() && core->getLocalMatrix(local);
        if (ownsMatrix)
            matrices.push_back(matrices[parentMatrix] * local);
        size_t matrix = ownsMatrix ? matrices.size() - 1 : parentMatrix;
        visit(node, matrices[matrix]);
        path.push_back({node, 0, matrix, ownsMatrix});
    };
    enter(root, 0);
    while (!path.empty()) {
        Level& level = path.back();
        if (level.nextChild >= level.node->getNChildren()) {
            if (level.ownsMatrix)
                matrices.pop_back();
            path.pop_back();
            continue;
        }
        NodePtr child = level.node->getChild(level.nextChild++);
        enter(child, level.matrix);
    }
}

}  // namespace osg
