#pragma once

#include "scenegraph/core/FieldContainerPtr.h"

#include <memory>
#include <string>
#include <vector>

namespace osg {

// A step applied to every scene after it is read.
class GraphOp {
public:
    virtual ~GraphOp() = default;
    virtual std::string getName() const = 0;
    virtual void traverse(const NodePtr& root) = 0;
};

class GraphOpSeq {
public:
    void addGraphOp(std::unique_ptr<GraphOp> op) { _ops.push_back(std::move(op)); }
    const std::vector<std::unique_ptr<GraphOp>>& getGraphOps() const { return _ops; }
    void run(const NodePtr& root);

private:
    std::vector<std::unique_ptr<GraphOp>> _ops;
};

// Gives smooth, area-weighted normals to triangle geometry that has none.
// One pass over the indices: linear in the mesh size.
class GenerateNormalsGraphOp : public GraphOp {
public:
    std::string getName() const override { return "GenerateNormals"; }
    void traverse(const NodePtr& root) override;
};

}  // namespace osg
