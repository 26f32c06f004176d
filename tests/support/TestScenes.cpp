/*
 * Builds a small fixed scene of three triangles: an indexed quad under a translation and a
 * separate unindexed triangle, each with its own named material. Each branch is put together
 * completely before it is attached to the root, which is then handed to the caller.
 */
#include "TestScenes.h"

#include "scenegraph/core/Geometry.h"
#include "scenegraph/core/Group.h"
#include "scenegraph/core/Material.h"
#include "scenegraph/core/Node.h"
#include "scenegraph/core/RefPtr.h"
#include "scenegraph/core/Transform.h"

#include <glm/gtc/matrix_transform.hpp>

namespace testsupport {

using namespace osg;

NodePtr quadAndTriangle()
{
    NodeRefPtr root(Node::create());
    root->setCore(GroupBase::create());

    MaterialRefPtr painted(Material::create());
    painted->name = "painted";
    painted->diffuse = glm::vec4(0.9f, 0.1f, 0.1f, 1.0f);
    RefPtr<GeometryPtr> quad(Geometry::create());
    quad->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad->editNormals().assign(4, glm::vec3(0, 0, 1));
    // Both triangles run counter-clockwise seen from +z, which agrees with the normals; they share
    // corners 0 and 2 along the diagonal.
    quad->editIndices() = {0, 1, 2, 0, 2, 3};
    quad->setMaterial(painted);
    NodeRefPtr quadNode(Node::create());
    quadNode->setCore(quad.get());

    RefPtr<TransformPtr> move(Transform::create());
    // The quad lands at x 3 to 4, clear of the triangle's 0 to 1.
    move->setMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(3, 0, 0)));
    NodeRefPtr moved(Node::create());
    moved->setCore(move.get());
    moved->addChild(quadNode);
    root->addChild(moved);

    MaterialRefPtr plain(Material::create());
    plain->name = "plain";
    plain->diffuse = glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
    RefPtr<GeometryPtr> triangle(Geometry::create());
    triangle->editPositions() = {{0, 0, -1}, {1, 0, -1}, {0, 1, -1}};
    triangle->editNormals().assign(3, glm::vec3(0, 0, 1));
    triangle->setMaterial(plain);
    NodeRefPtr triangleNode(Node::create());
    triangleNode->setCore(triangle.get());
    root->addChild(triangleNode);
    return root.release();
}

}  // namespace testsupport
