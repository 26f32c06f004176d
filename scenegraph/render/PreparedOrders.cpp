/*
 * Collects the triangle meshes worth ordering, orders them on the calling thread while a second
 * thread runs the caller's work, then joins and stamps each order with its mesh's revision.
 */
#include "scenegraph/render/PreparedOrders.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Traversal.h"

#include <exception>
#include <thread>

namespace osg {

std::vector<PreparedOrder> prepareOrdersBeside(const NodePtr& root, const std::function<void()>& alongside)
{
    // The tree is walked before alongside starts, which may touch the nodes' volumes.
    std::vector<PreparedOrder> prepared;
    for (Geometry* geometry : distinctGeometries(root))
        if (geometry->getType() == PrimitiveType::Triangles && geometry->getPrimitiveCount() >= minTrianglesToOrder)
            prepared.push_back({Held<Geometry>(geometry), 0, {}});

    std::exception_ptr failure;
    std::thread other([&] {
        try {
            alongside();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Caught rather than let through, because destroying a std::thread that has not been joined
    // ends the program.
    std::exception_ptr ownFailure;
    try {
        for (PreparedOrder& entry : prepared)
            entry.order = orderForDrawing(entry.geometry.object->getIndices(), entry.geometry.object->getPositions());
    } catch (...) {
        ownFailure = std::current_exception();
    }
    other.join();
    if (failure)
        std::rethrow_exception(failure);
    if (ownFailure)
        std::rethrow_exception(ownFailure);
    // Read after the join: edits by alongside may move a revision on, and an order stamped earlier
    // would no longer match and be discarded by the renderer.
    for (PreparedOrder& entry : prepared)
        entry.revision = entry.geometry.object->getRevision();
    return prepared;
}

}  // namespace osg
