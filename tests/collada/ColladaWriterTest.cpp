/*
 * Tests the COLLADA writer by saving small scenes through SceneFileHandler and examining the files
 * it leaves. HierarchyScene builds the scene that three of the tests share, and structuralFaults
 * checks a written file's ids, references, counts and indices without the library's own reader.
 * The faults come back as a list that tests compare with an empty one, so that a failure prints
 * what is wrong. Where Assimp is built in, one test also reads the file back and compares it with
 * the scene; the others count elements or compare the handler's warnings, taken right after the
 * write they belong to.
 */
#include "scenegraph/core/Material.h"
#include "scenegraph/core/SceneStatistics.h"
#include "scenegraph/core/Transform.h"
#include "scenegraph/io/SceneFileHandler.h"
#include "MeshTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <charconv>
#include <set>

namespace {

using osg::PrimitiveType;

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Counts the places where a word begins after white space or at the start, so runs of separators
// make no difference: "1 2", two line breaks and "3" give 3, and an empty text gives 0.
size_t wordCount(const char* text)
{
    size_t count = 0;
    bool inWord = false;
    for (const char* p = text; *p; ++p) {
        bool space = *p == ' ' || *p == '\n' || *p == '\t' || *p == '\r';
        count += !space && !inWord;
        inWord = !space;
    }
    return count;
}

// What the COLLADA 1.4.1 schema and its reference rules ask of what we
// write, as far as readers depend on it: the root and its version, the
// asset first and the scene last, unique ids, every "#id" naming an
// element, arrays as long as they say, accessors within their arrays,
// primitives as many as they count with indices inside their sources.
std::vector<std::string> structuralFaults(const std::filesystem::path& file)
{
    std::vector<std::string> faults;
    pugi::xml_document document;
    // Without a parsed document the other checks have nothing to look at, so this fault is
    // returned alone.
    if (!document.load_file(file.c_str()))
        return {"not well-formed XML"};
    pugi::xml_node root = document.document_element();
    if (std::string(root.name()) != "COLLADA" || std::string(root.attribute("version").value()) != "1.4.1" ||
        std::string(root.attribute("xmlns").value()) != "http://www.collada.org/2005/11/COLLADASchema")
        faults.push_back("the root is not a COLLADA 1.4.1 element");
    if (std::string(root.first_child().name()) != "asset" || std::string(root.last_child().name()) != "scene")
        faults.push_back("the asset does not come first and the scene last");
    // Filled before the reference checks, which look names up here. When an id is used twice the
    // map keeps the first node and the second is reported.
    std::map<std::string, pugi::xml_node> ids;
    for (pugi::xpath_node found : document.select_nodes("//*[@id]"))
        if (!ids.emplace(found.node().attribute("id").value(), found.node()).second)
            faults.push_back(std::string("the id ") + found.node().attribute("id").value() + " is used twice");
    // Every attribute with one of these names has to point inside the document; an empty value or
    // a path to another file is a fault as well.
    for (const char* attribute : {"url", "source", "target"})
        for (pugi::xpath_node found : document.select_nodes((std::string("//*[@") + attribute + "]").c_str())) {
            std::string reference = found.node().attribute(attribute).value();
            if (reference.empty() || reference[0] != '#' || !ids.count(reference.substr(1)))
                faults.push_back(std::string(found.node().name()) + " refers to " + reference + ", which is not there");
        }
    std::map<std::string, size_t> accessorCounts;  // source id to accessor count
    // Three numbers must agree: the words in the array, its declared count, and the accessor's
    // count times its stride. Four positions, for instance, are 12 words read by an accessor of
    // count 4 and stride 3, with one param for each of the three components.
    for (pugi::xpath_node found : document.select_nodes("//source[float_array]")) {
        pugi::xml_node array = found.node().child("float_array");
        pugi::xml_node accessor = found.node().child("technique_common").child("accessor");
        size_t declared = array.attribute("count").as_ullong();
        if (wordCount(array.child_value()) != declared)
            faults.push_back(std::string("the array ") + array.attribute("id").value() + " does not hold its count");
        size_t stride = accessor.attribute("stride").as_ullong();
        if (accessor.attribute("count").as_ullong() * stride != declared ||
            static_cast<size_t>(std::distance(accessor.children("param").begin(), accessor.children("param").end())) != stride)
            faults.push_back(std::string("the accessor of ") + found.node().attribute("id").value() + " does not fit its array");
        accessorCounts[found.node().attribute("id").value()] = accessor.attribute("count").as_ullong();
    }
    // Runs after the sources, because the limit for the indices comes from accessorCounts.
    for (const char* element : {"triangles", "lines", "polylist"}) {
        // Indices expected per primitive. A polylist is taken to hold single points, so its p must
        // have as many words as its vcount; one with real polygons would be reported.
        size_t corners = std::string(element) == "triangles" ? 3 : std::string(element) == "lines" ? 2 : 1;
        for (pugi::xpath_node found : document.select_nodes((std::string("//") + element).c_str())) {
            pugi::xml_node primitives = found.node();
            size_t count = primitives.attribute("count").as_ullong();
            if (corners == 1 && wordCount(primitives.child_value("vcount")) != count)
                faults.push_back("a polylist's vcount does not hold its count");
            std::string values = primitives.child_value("p");
            // One index per corner, which all inputs of the element share: two triangles need 2 *
            // 3 = 6 words.
            if (wordCount(values.c_str()) != count * corners)
                faults.push_back(std::string("a <") + element + "> does not hold the indices its count needs");
            // The positions are found in two steps: the element's first input names a vertices
            // element, and that element's POSITION input names the source whose accessor gives the
            // number of vertices. The leading # is cut off each time, since the maps are keyed by
            // bare ids.
            std::string vertices = std::string(primitives.child("input").attribute("source").value()).substr(1);
            std::string positions =
                std::string(ids[vertices].find_child_by_attribute("input", "semantic", "POSITION").attribute("source").value())
                    .substr(1);
            // With 4 positions the indices 0 to 3 pass and 4 does not. A source that was not
            // recorded above gives 0, so that every index is reported.
            size_t limit = accessorCounts[positions];
            const char* p = values.c_str();
            const char* end = p + values.size();
            while (p < end) {
                // from_chars does not skip white space itself. Only spaces are passed over here,
                // so a line break between indices, or a space after the last one, is reported too.
                while (p < end && *p == ' ')
                    ++p;
                size_t index = 0;
                auto [stop, error] = std::from_chars(p, end, index);
                if (error != std::errc() || index >= limit) {
                    faults.push_back(std::string("a <") + element + "> has an index beyond its vertices");
                    // A word that cannot be parsed would leave p where it is, so the loop has to
                    // end here; each element reports its first bad index only.
                    break;
                }
                p = stop;
            }
        }
    }
    return faults;
}

// Returns the first node of that name in the order of the traversal, or null. The walk runs on
// after a match, and the test on found keeps later ones from replacing it. Its callers are in the
// Assimp test, so without Assimp it is unused.
[[maybe_unused]] const osg::Node* findNamed(const osg::NodePtr& root, const std::string& name)
{
    const osg::Node* found = nullptr;
    osg::traverseWithMatrix(root, [&](const osg::NodePtr& node, const glm::mat4&) {
        if (!found && node->getName() == name)
            found = node.getCPtr();
    });
    return found;
}

// An arm that moves a hand that turns, holding a coloured, textured quad;
// a plain red triangle shown twice; a polyline and a few points.
struct HierarchyScene {
    osg::NodeRefPtr root;
    glm::mat4 handToWorld;

    // The path is only stored in the material here; the file is not opened, so a test may put
    // bytes in it that are no image.
    explicit HierarchyScene(const std::filesystem::path& texture)
    {
        root = osg::NodeRefPtr(osg::Node::create());
        root->setCore(osg::GroupBase::create());
        root->setName("root");
        auto transformNode = [](const std::string& name, const glm::mat4& matrix) {
            osg::NodePtr node = osg::Node::create();
            osg::TransformPtr transform = osg::Transform::create();
            transform->setMatrix(matrix);
            node->setCore(transform);
            node->setName(name);
            return node;
        };
        glm::mat4 armMatrix = glm::translate(glm::mat4(1.0f), glm::vec3(5, 0, 0));
        glm::mat4 handMatrix = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 0, 1));
        // The parent's matrix stands on the left: a point is turned by the hand first and then
        // moved by the arm. The quad's corner (1, 0, 0) turns to (0, 1, 0) and lands at (5, 1, 0).
        handToWorld = armMatrix * handMatrix;
        osg::NodePtr arm = transformNode("arm", armMatrix);
        osg::NodePtr hand = transformNode("hand", handMatrix);
        root->addChild(arm);
        arm->addChild(hand);

        osg::GeometryPtr quad = osg::Geometry::create();
        quad->editPositions() = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        quad->editNormals().assign(4, glm::vec3(0, 0, 1));
        // Each corner has its own colour and texture coordinates, so that corners mixed up on the
        // way show in the comparison.
        quad->editColors() = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
        quad->editTexCoords() = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        quad->editIndices() = {0, 1, 2, 0, 2, 3};
        osg::MaterialPtr textured = osg::Material::create();
        textured->name = "checker";
        // White, because a texture together with another colour makes the writer warn, and the
        // round trip expects no warnings.
        textured->diffuse = glm::vec4(1.0f);
        textured->diffuseTexture.path = texture.string();
        quad->setMaterial(textured);
        osg::NodePtr quadNode = osg::Node::create();
        quadNode->setName("quad");
        quadNode->setCore(quad);
        hand->addChild(quadNode);

        osg::GeometryPtr triangle = osg::Geometry::create();
        // Has neither indices nor normals, so the scene also covers geometry that gives positions
        // alone.
        triangle->editPositions() = {{0, 0, -1}, {1, 0, -1}, {0, 1, -1}};
        osg::MaterialPtr red = osg::Material::create();
        red->name = "red";
        red->diffuse = glm::vec4(1, 0, 0, 1);
        red->specular = glm::vec3(0.5f);
        red->shininess = 20.0f;
        triangle->setMaterial(red);
        // Both rounds set the same geometry object as the core of a new node, which is what makes
        // it shared. The transform is the core of the node above, as a node is given one core.
        for (float y : {10.0f, 20.0f}) {
            osg::NodePtr moved = transformNode("triangle at " + std::to_string(int(y)),
                                               glm::translate(glm::mat4(1.0f), glm::vec3(0, y, 0)));
            osg::NodePtr shown = osg::Node::create();
            shown->setCore(triangle);
            moved->addChild(shown);
            root->addChild(moved);
        }

        osg::GeometryPtr lines = osg::Geometry::create();
        lines->setType(PrimitiveType::Lines);
        lines->editPositions() = {{0, 0, 3}, {1, 0, 3}, {1, 1, 3}};
        // Two separate segments, 0 to 1 and 1 to 2, which meet in the middle point.
        lines->editIndices() = {0, 1, 1, 2};
        osg::GeometryPtr points = osg::Geometry::create();
        points->setType(PrimitiveType::Points);
        points->editPositions() = {{-3, 0, 0}, {-4, 0, 0}};
        for (const osg::GeometryPtr& g : {lines, points}) {
            osg::NodePtr node = osg::Node::create();
            node->setCore(g);
            root->addChild(node);
        }
    }
};

// Built from a pointer and a length, so zero bytes inside the image do not cut the string short.
std::string pngBytes() { return {reinterpret_cast<const char*>(meshtest::tinyPng().data()), meshtest::tinyPng().size()}; }

}  // namespace

#if SCENE_WITH_ASSIMP
TEST(ColladaWriter, AssimpReadsBackHierarchyColoursAndTextures)
{
    // Two folders, so that an image found beside the written file can only have been put there by
    // the writer.
    meshtest::TempFolder source, output;
    HierarchyScene scene(source.write("checker.png", pngBytes()));
    std::filesystem::path file = output / "scene.dae";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str())) << osg::SceneFileHandler::the().getLastError();
    EXPECT_EQ(osg::SceneFileHandler::the().getLastWarnings(), std::vector<std::string>{});
    EXPECT_EQ(structuralFaults(file), std::vector<std::string>{});
    // The image is beside the file and named relative to it.
    std::string text = meshtest::readBytes(file);
    EXPECT_NE(text.find("<init_from>checker.png</init_from>"), std::string::npos);
    EXPECT_EQ(meshtest::readBytes(output / "checker.png"), pngBytes());

    osg::NodeRefPtr read(osg::SceneFileHandler::the().read(file.c_str()));
    ASSERT_FALSE(read.isNull()) << osg::SceneFileHandler::the().getLastError();
    // The transforms stay on their nodes, not baked into the vertices.
    const osg::Node* hand = findNamed(read, "hand");
    ASSERT_NE(hand, nullptr);
    ASSERT_NE(findNamed(read, "arm"), nullptr);
    EXPECT_EQ(hand->getParent().getCPtr(), findNamed(read, "arm"));
    glm::mat4 toWorld = hand->getToWorld();
    // Compared within a tolerance, as the numbers have been through text and back.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(toWorld[c][r], scene.handToWorld[c][r], 1e-5f) << c << "," << r;

    osg::SceneStatistics before = osg::computeSceneStatistics(scene.root), after = osg::computeSceneStatistics(read);
    meshtest::expectSameBounds(after.bounds, before.bounds);
    EXPECT_EQ(after.lines, before.lines);
    EXPECT_EQ(after.points, before.points);
    // Repeats the colours and corners of HierarchyScene in the same order; a change to the quad
    // there has to be made here too.
    const glm::vec4 quadColors[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
    const glm::vec3 quadCorners[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("quad corner " + std::to_string(i));
        // Vertices are looked up by their place in the world, so the test does not depend on the
        // order in which they are read. Corner 2, (1, 1, 0), turns to (-1, 1, 0) and is looked for
        // at (4, 1, 0).
        glm::vec3 world(scene.handToWorld * glm::vec4(quadCorners[i], 1.0f));
        meshtest::FoundVertex v = meshtest::findVertex(read, world, PrimitiveType::Triangles);
        // Ends the test when nothing lies at that place, before the geometry of a wrong vertex is
        // compared.
        ASSERT_LT(v.distance, 1e-5f);
        EXPECT_EQ(v.geometry->getColors()[v.index], quadColors[i]);
        EXPECT_EQ(v.geometry->getTexCoords()[v.index], (std::vector<glm::vec2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}[i]));
        osg::MaterialPtr material = v.geometry->getMaterial();
        ASSERT_FALSE(material.isNull());
        // The file names the image relative to itself, and reading must turn that into the full
        // path of the copy.
        EXPECT_EQ(material->diffuseTexture.path, (output / "checker.png").string());
    }
    // The first corner of the triangle's second showing: (0, 0, -1) moved up by 20.
    meshtest::FoundVertex red = meshtest::findVertex(read, {0, 20, -1}, PrimitiveType::Triangles);
    ASSERT_LT(red.distance, 1e-5f);
    EXPECT_EQ(red.geometry->getMaterial()->diffuse, glm::vec4(1, 0, 0, 1));
    EXPECT_NEAR(red.geometry->getMaterial()->shininess, 20.0f, 1e-4f);
}
#endif

// A geometry shown by two nodes is one geometry, instanced twice.
TEST(ColladaWriter, AGeometryShownTwiceIsWrittenOnce)
{
    meshtest::TempFolder folder;
    HierarchyScene scene(folder.write("checker.png", pngBytes()));
    std::filesystem::path file = folder / "twice.dae";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()));
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(file.c_str()));
    // Quad, triangle, polyline and points make four geometries; the triangle's second showing
    // makes the fifth instance.
    EXPECT_EQ(document.select_nodes("//library_geometries/geometry").size(), 4u);
    EXPECT_EQ(document.select_nodes("//instance_geometry").size(), 5u);
    // A set keeps equal references once, so a size of 1 means that both nodes name the same
    // geometry. It would be 0 if the names matched no node, which fails as well.
    std::set<std::string> urls;
    for (pugi::xpath_node n : document.select_nodes("//node[starts-with(@name, 'triangle at')]//instance_geometry"))
        urls.insert(n.node().attribute("url").value());
    EXPECT_EQ(urls.size(), 1u);
}

TEST(ColladaWriter, WarnsOfWhatItLeavesOut)
{
    meshtest::TempFolder folder;
    // Each case is made to cause one warning: the first has a readable image under a colour other
    // than white, the second a white colour with bytes that are no image.
    const struct {
        const char* name;
        std::string texture;  // bytes of the texture file
        glm::vec4 diffuse;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a texture under a colour", pngBytes(), {0.2f, 0.4f, 0.6f, 1},
         {"COLLADA gives a material either a diffuse colour or a texture: the colour of material \"checker\" was left "
          "out for its texture"}},
        {"a texture that is no image", "not an image", {1, 1, 1, 1},
         {"the texture of material \"checker\" is not an image that can be read, so it was left out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the loop below changes the quad's material.
        HierarchyScene scene(folder.write("checker.png", c.texture));
        for (const meshtest::Placed& p : meshtest::geometriesOf(scene.root))
            if (p.node->getName() == "quad")
                p.geometry->getMaterial()->diffuse = c.diffuse;
        std::filesystem::path file = folder / "warned.dae";
        ASSERT_TRUE(osg::SceneFileHandler::the().write(scene.root, file.c_str()));
        // The whole list is compared, so a further or repeated warning fails the test just as a
        // missing one does.
        EXPECT_EQ(osg::SceneFileHandler::the().getLastWarnings(), c.warnings);
        // Leaving something out must not leave a reference to it behind.
        EXPECT_EQ(structuralFaults(file), std::vector<std::string>{});
    }
}

// Trees deeper than any stack are written without recursion and stay valid.
TEST(ColladaWriter, DeepTreesAreWrittenWhole)
{
    meshtest::TempFolder folder;
    osg::NodeRefPtr root(osg::Node::create());
    root->setCore(osg::GroupBase::create());
    osg::NodePtr at = root.get();
    for (int i = 0; i < 30000; ++i) {
        osg::NodePtr child = osg::Node::create();
        child->setCore(osg::GroupBase::create());
        at->addChild(child);
        at = child;
    }
    osg::GeometryPtr triangle = osg::Geometry::create();
    triangle->editPositions() = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // Takes the place of the group set in the loop, so the triangle sits at the very bottom and
    // the writer has to get there to write it.
    at->setCore(triangle);
    std::filesystem::path file = folder / "deep.dae";
    ASSERT_TRUE(osg::SceneFileHandler::the().write(root, file.c_str())) << osg::SceneFileHandler::the().getLastError();
    std::string text = meshtest::readBytes(file);
    // The root and its 30000 descendants. Opening and closing tags are counted apart, so a tree
    // cut off on the way down or not closed on the way up is noticed.
    EXPECT_EQ(occurrences(text, "<node "), 30001u);
    EXPECT_EQ(occurrences(text, "</node>"), 30001u);
    // 20 MiB leave about 699 bytes per node. Indenting by even one character per level would take
    // some 450 million characters for the opening tags alone, so the size must not grow with the
    // square of the depth.
    EXPECT_LT(text.size(), size_t(20) << 20);
}
