/*
 * Tests the Navigator as camera arithmetic, with no window or drawing. Many tests get a camera
 * from framed(), move it with drag(), and judge the result by projecting world points through the
 * navigator's own matrices with toNdc() or toPixel(). Pixels have their origin at the top left
 * with y downwards, while normalised coordinates have y upwards, and the helpers convert between
 * the two. The navigator remembers held buttons and the pointer position between calls, so a
 * gesture has to be a press, then moves, then a release.
 */
#include "scenegraph/core/BoxVolume.h"
#include "scenegraph/manager/Navigator.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace osg;

namespace {

BoxVolume box(glm::vec3 min, glm::vec3 max)
{
    BoxVolume b;
    b.extendBy(min);
    b.extendBy(max);
    return b;
}

// The bits of i choose min or max per axis: bit 0 for x, bit 1 for y, bit 2 for z. For i = 5 the
// corner is (max x, min y, max z).
std::vector<glm::vec3> corners(const BoxVolume& b)
{
    std::vector<glm::vec3> out;
    for (int i = 0; i < 8; ++i)
        out.emplace_back((i & 1) ? b.max.x : b.min.x, (i & 2) ? b.max.y : b.min.y, (i & 4) ? b.max.z : b.min.z);
    return out;
}

// Normalised device coordinates of a world point.
glm::vec3 toNdc(const Navigator& nav, glm::vec3 p)
{
    // Dividing by w is the perspective step; a point in front of the eye is in view when x, y and
    // z all end up between -1 and 1.
    glm::vec4 clip = nav.getProjectionMatrix() * nav.getViewMatrix() * glm::vec4(p, 1.0f);
    return glm::vec3(clip) / clip.w;
}

// Window pixel (origin top left) of a world point.
glm::vec2 toPixel(const Navigator& nav, glm::vec3 p)
{
    glm::vec3 ndc = toNdc(nav, p);
    glm::vec2 size(nav.getViewport());
    // y is flipped because pixel rows count downwards. In a 400 by 300 viewport, (0, 0) maps to
    // (200, 150), and the top edge, y = 1, maps to row 0.
    return {(ndc.x + 1.0f) * 0.5f * size.x, (1.0f - ndc.y) * 0.5f * size.y};
}

// The world point under a pixel at the depth of the camera's centre.
glm::vec3 underPixelAtCentreDepth(const Navigator& nav, glm::vec2 pixel)
{
    const Camera& cam = nav.getCamera();
    glm::vec2 size(nav.getViewport());
    // The inverse of the mapping in toPixel(). Pixel (150, 120) in 640 by 480 gives x = 150 / 640
    // * 2 - 1 = -0.53125 and y = 1 - 120 / 480 * 2 = 0.5.
    glm::vec2 ndc(pixel.x / size.x * 2.0f - 1.0f, 1.0f - pixel.y / size.y * 2.0f);
    float halfHeight = cam.distance * std::tan(cam.fovY * 0.5f);
    float halfWidth = halfHeight * nav.getAspect();
    return cam.center + cam.getRight() * (ndc.x * halfWidth) + cam.getUp() * (ndc.y * halfHeight);
}

bool isFinite(const glm::mat4& m)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r]))
                return false;
    return true;
}

// The least a camera must meet to be usable: a near plane above 0 and a far plane beyond it, since
// a perspective projection divides by their difference, and matrices free of infinities and NaN.
void expectSaneCamera(const Navigator& nav)
{
    const Camera& cam = nav.getCamera();
    EXPECT_TRUE(std::isfinite(cam.distance));
    EXPECT_GT(cam.distance, 0.0f);
    EXPECT_GT(cam.nearPlane, 0.0f);
    EXPECT_GT(cam.farPlane, cam.nearPlane);
    EXPECT_TRUE(isFinite(nav.getViewMatrix()));
    EXPECT_TRUE(isFinite(nav.getProjectionMatrix()));
}

// The viewport is set before showAll() so that the framing uses the final aspect ratio.
// AResizeBeforeAnyNavigationFramesAgain covers the other order.
Navigator framed(const BoxVolume& bounds, int width, int height)
{
    Navigator nav;
    nav.setViewport(width, height);
    nav.setSceneBounds(bounds);
    nav.showAll();
    return nav;
}

void drag(Navigator& nav, UInt16 button, glm::ivec2 from, glm::ivec2 to, int steps = 1)
{
    nav.buttonPress(button, static_cast<Int16>(from.x), static_cast<Int16>(from.y));
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing keeps the integer steps accurate and lands the last one
        // exactly on the target. From (100, 100) to (180, 130) in 5 steps, the first stop is (116,
        // 106).
        glm::ivec2 p = from + (to - from) * i / steps;
        nav.moveTo(static_cast<Int16>(p.x), static_cast<Int16>(p.y));
    }
    nav.buttonRelease(button, static_cast<Int16>(to.x), static_cast<Int16>(to.y));
}

// The comparison is exact, so a camera that drifts by a single rounding step fails it.
void expectSameCamera(const Camera& a, const Camera& b)
{
    EXPECT_EQ(a.center, b.center);
    EXPECT_EQ(a.distance, b.distance);
    EXPECT_EQ(a.orientation, b.orientation);
    EXPECT_EQ(a.nearPlane, b.nearPlane);
    EXPECT_EQ(a.farPlane, b.farPlane);
}

}  // namespace

TEST(ShowAll, EveryCornerOfTheBoundsIsInView)
{
    const struct {
        const char* name;
        BoxVolume bounds;
    } scenes[] = {
        {"unit cube", box({-1, -1, -1}, {1, 1, 1})},
        {"tiny and off centre", box({1e-4f, 2e-4f, 0}, {3e-4f, 2.5e-4f, 1e-4f})},
        {"huge", box({-3e5f, 0, -1e5f}, {1e5f, 2e5f, 4e5f})},
        {"flat", box({0, 0, 5}, {10, 4, 5})},
        {"long and thin", box({-50, -0.5f, -0.5f}, {50, 0.5f, 0.5f})},
        {"far from the origin", box({1000, 1000, 1000}, {1001, 1002, 1003})},
    };
    // Aspect ratios of 1, 1.33, 0.33 and 8, so the horizontal and the vertical angle each get to
    // be the narrower one.
    const glm::ivec2 viewports[] = {{400, 400}, {800, 600}, {300, 900}, {1600, 200}};
    for (const auto& scene : scenes)
        for (glm::ivec2 viewport : viewports) {
            SCOPED_TRACE(std::string(scene.name) + " in " + std::to_string(viewport.x) + "x" +
                         std::to_string(viewport.y));
            Navigator nav = framed(scene.bounds, viewport.x, viewport.y);
            for (glm::vec3 corner : corners(scene.bounds)) {
                glm::vec3 ndc = toNdc(nav, corner);
                EXPECT_LE(std::abs(ndc.x), 1.0f);
                EXPECT_LE(std::abs(ndc.y), 1.0f);
                EXPECT_GT(ndc.z, -1.0f);
                EXPECT_LT(ndc.z, 1.0f);
            }
            // Framed, not lost in the distance: the bounding sphere fills the
            // narrower field of view.
            const Camera& cam = nav.getCamera();
            float radius = glm::length(scene.bounds.max - scene.bounds.min) * 0.5f;
            // Half the angle under which the bounding sphere is seen. If the eye were within the
            // sphere the ratio would pass 1 and asin would give NaN, which fails the check below.
            float seen = std::asin(radius / glm::distance(cam.getEye(), scene.bounds.getCenter()));
            // The horizontal half angle follows from the vertical one through the aspect ratio. In
            // 300 by 900 its tangent is a third of the vertical one, so the width limits the
            // framing; in 1600 by 200 the height does.
            float halfFov = std::min(cam.fovY * 0.5f, std::atan(std::tan(cam.fovY * 0.5f) * nav.getAspect()));
            EXPECT_NEAR(seen / halfFov, 1.0f, 0.02f);
            glm::vec3 centre = toNdc(nav, scene.bounds.getCenter());
            EXPECT_NEAR(centre.x, 0.0f, 1e-4f);
            EXPECT_NEAR(centre.y, 0.0f, 1e-4f);
        }
}

TEST(ShowAll, KeepsTheViewDirectionOfATurnedCamera)
{
    BoxVolume bounds = box({-1, -2, -3}, {3, 2, 1});
    Navigator nav = framed(bounds, 640, 480);
    drag(nav, Navigator::Left, {320, 240}, {420, 200});
    glm::vec3 direction = nav.getCamera().getViewDirection();
    nav.showAll();
    EXPECT_NEAR(glm::distance(nav.getCamera().getViewDirection(), direction), 0.0f, 1e-5f);
    for (glm::vec3 corner : corners(bounds)) {
        glm::vec3 ndc = toNdc(nav, corner);
        EXPECT_LE(std::abs(ndc.x), 1.0f);
        EXPECT_LE(std::abs(ndc.y), 1.0f);
    }
}

TEST(ShowAll, AResizeBeforeAnyNavigationFramesAgain)
{
    // The viewer frames the scene before it learns the window's size.
    BoxVolume bounds = box({-10, -1, -1}, {10, 1, 1});
    Navigator nav;
    nav.setSceneBounds(bounds);
    nav.showAll();
    // In a window of 200 by 800 the width is the tight side, and the box is 20 units long in x, so
    // this shape puts the new framing to the test.
    nav.setViewport(200, 800);
    for (glm::vec3 corner : corners(bounds))
        EXPECT_LE(std::abs(toNdc(nav, corner).x), 1.0f);

    // Once the user has moved the camera, a resize leaves it where it is.
    drag(nav, Navigator::Middle, {100, 400}, {150, 400});
    Camera moved = nav.getCamera();
    nav.setViewport(800, 800);
    EXPECT_EQ(nav.getCamera().center, moved.center);
    EXPECT_EQ(nav.getCamera().distance, moved.distance);
}

TEST(ShowAll, AnEmptyOrDegenerateSceneGivesASaneCamera)
{
    // The last two strain float arithmetic. Near 1e9 floats are 64 apart, so a small eye offset
    // along x would be rounded away, and a box from -3e38 to 3e38 is 6e38 wide, beyond the largest
    // float, about 3.4e38.
    const struct {
        const char* name;
        BoxVolume bounds;
    } scenes[] = {
        {"empty", BoxVolume()},
        {"one point at the origin", box({0, 0, 0}, {0, 0, 0})},
        {"one point far away", box({1e9f, 0, 0}, {1e9f, 0, 0})},
        {"near the float range", box({-3e38f, -3e38f, -3e38f}, {3e38f, 3e38f, 3e38f})},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        // A viewport of 0 by 0 has no aspect ratio; a plain division of its sides would give NaN.
        for (glm::ivec2 viewport : {glm::ivec2(0, 0), glm::ivec2(640, 480)}) {
            Navigator nav = framed(scene.bounds, viewport.x, viewport.y);
            expectSaneCamera(nav);
            // The eye never coincides with what it looks at.
            EXPECT_GT(glm::distance(nav.getCamera().getEye(), nav.getCamera().center), 0.0f);
        }
    }
}

TEST(Trackball, TurnsAboutTheCentreWithoutMovingIt)
{
    BoxVolume bounds = box({2, 3, 4}, {4, 5, 8});
    Navigator nav = framed(bounds, 400, 300);
    Camera before = nav.getCamera();
    drag(nav, Navigator::Left, {100, 100}, {180, 130}, 5);
    const Camera& after = nav.getCamera();
    EXPECT_EQ(after.center, before.center);
    EXPECT_FLOAT_EQ(after.distance, before.distance);
    // q and -q are the same rotation, hence the absolute value. A dot product of 0.9999 is a turn
    // of about 1.6 degrees, so the drag must turn the camera by more than that.
    EXPECT_LT(std::abs(glm::dot(after.orientation, before.orientation)), 0.9999f) << "the camera did not turn";
    glm::vec3 centre = toNdc(nav, bounds.getCenter());
    EXPECT_NEAR(centre.x, 0.0f, 1e-4f);
    EXPECT_NEAR(centre.y, 0.0f, 1e-4f);
    EXPECT_NEAR(glm::distance(after.getEye(), after.center), before.distance, 1e-4f);
}

TEST(Trackball, TheNearSideOfTheSceneFollowsThePointer)
{
    const struct {
        const char* name;
        glm::ivec2 delta;
    } drags[] = {{"right", {60, 0}}, {"left", {-60, 0}}, {"up", {0, -60}}, {"down", {0, 60}}};
    for (const auto& d : drags) {
        SCOPED_TRACE(d.name);
        Navigator nav = framed(box({-1, -1, -1}, {1, 1, 1}), 400, 400);
        // A point between the centre and the eye, seen at the centre of the view.
        glm::vec3 front = nav.getCamera().center - nav.getCamera().getViewDirection() * 0.8f;
        glm::vec2 start = toPixel(nav, front);
        drag(nav, Navigator::Left, {200, 200}, glm::ivec2(200, 200) + d.delta);
        glm::vec2 moved = toPixel(nav, front) - start;
        EXPECT_GT(glm::dot(moved, glm::vec2(d.delta)), 0.0f);
        // Turning does not slide sideways.
        float across = std::abs(moved.x * d.delta.y - moved.y * d.delta.x) / glm::length(glm::vec2(d.delta));
        // The value is the part of the movement at right angles to the drag: for a drag of (60, 0)
        // it works out as the size of moved.y, in pixels.
        EXPECT_LT(across, 0.5f);
    }
}

TEST(Pan, ThePointUnderThePointerFollowsIt)
{
    const glm::ivec2 viewports[] = {{640, 480}, {300, 700}};
    for (glm::ivec2 viewport : viewports) {
        Navigator nav = framed(box({-5, -5, -5}, {5, 5, 5}), viewport.x, viewport.y);
        drag(nav, Navigator::Left, {10, 10}, {40, 70});  // pan in a turned view as well
        Camera before = nav.getCamera();
        glm::vec2 from(150, 120), to(210, 80);
        glm::vec3 grabbed = underPixelAtCentreDepth(nav, from);
        // Checks that the two helpers are inverses here before the pan is judged with them.
        ASSERT_NEAR(glm::distance(toPixel(nav, grabbed), from), 0.0f, 0.01f);
        // With four steps, errors that add up between moves would show. The stops are (165, 110),
        // (180, 100), (195, 90) and (210, 80).
        drag(nav, Navigator::Middle, glm::ivec2(from), glm::ivec2(to), 4);
        EXPECT_NEAR(glm::distance(toPixel(nav, grabbed), to), 0.0f, 0.05f);
        EXPECT_EQ(nav.getCamera().orientation, before.orientation);
        EXPECT_EQ(nav.getCamera().distance, before.distance);
    }
}

TEST(Dolly, UpComesCloserDownGoesAwayAndOnlyTheDistanceChanges)
{
    Navigator nav = framed(box({-1, -1, -1}, {1, 1, 1}), 400, 300);
    Camera start = nav.getCamera();
    glm::vec3 towardEye = glm::normalize(start.getEye() - start.center);

    drag(nav, Navigator::Right, {200, 200}, {200, 150});
    Camera closer = nav.getCamera();
    EXPECT_LT(closer.distance, start.distance);
    EXPECT_EQ(closer.center, start.center);
    EXPECT_EQ(closer.orientation, start.orientation);
    EXPECT_NEAR(glm::distance(glm::normalize(closer.getEye() - closer.center), towardEye), 0.0f, 1e-5f);

    drag(nav, Navigator::Right, {200, 150}, {200, 250});
    EXPECT_GT(nav.getCamera().distance, closer.distance);
    EXPECT_EQ(nav.getCamera().center, start.center);

    // Sideways motion does not dolly.
    Camera beforeSideways = nav.getCamera();
    drag(nav, Navigator::Right, {100, 250}, {300, 250});
    EXPECT_EQ(nav.getCamera().distance, beforeSideways.distance);
}

TEST(Dolly, HoweverFarTheDragTheCameraStaysUsable)
{
    for (int direction : {-1, 1}) {
        Navigator nav = framed(box({-1, -1, -1}, {1, 1, 1}), 400, 300);
        // The pointer goes to 30150 or -29850, both within 16 bits. Fifty such drags add up to 1.5
        // million pixels, so whatever change the navigator makes per pixel is pushed to its
        // extreme.
        for (int i = 0; i < 50; ++i)
            drag(nav, Navigator::Right, {200, 150}, {200, 150 + direction * 30000});
        expectSaneCamera(nav);
    }
}

TEST(Dolly, InsideTheSceneTheClipPlanesStayInFrontOfTheEye)
{
    Navigator nav = framed(box({-1, -1, -1}, {1, 1, 1}), 400, 300);
    drag(nav, Navigator::Right, {200, 300}, {200, 0});
    const Camera& cam = nav.getCamera();
    // With the eye still outside, the case this test is about would not arise. The sphere's radius
    // is the square root of 3, about 1.73, so a distance under 1 is well inside it.
    ASSERT_LT(cam.distance, 1.0f) << "the eye should be inside the scene's sphere";
    expectSaneCamera(nav);
    // The far side of the scene is still before the far plane.
    glm::vec3 farSide = cam.center + cam.getViewDirection() * 1.7f;
    // The point, 1.7 beyond the centre, is just within that sphere.
    EXPECT_LT(toNdc(nav, farSide).z, 1.0f);
}

TEST(Navigation, PressesWithoutMotionChangeNothing)
{
    for (UInt16 button : {UInt16(0), UInt16(1), UInt16(2), UInt16(3), UInt16(7)}) {
        SCOPED_TRACE(button);
        Navigator nav = framed(box({-1, -2, -3}, {1, 2, 3}), 640, 480);
        Camera before = nav.getCamera();
        nav.buttonPress(button, 100, 100);
        nav.moveTo(100, 100);
        nav.buttonRelease(button, 300, 50);  // a release carries no motion
        expectSameCamera(nav.getCamera(), before);
        // Motion with no button held is only tracking.
        nav.moveTo(500, 400);
        nav.moveTo(20, 30);
        expectSameCamera(nav.getCamera(), before);
    }
}

TEST(Navigation, UnknownButtonsDoNotNavigate)
{
    Navigator nav = framed(box({-1, -1, -1}, {1, 1, 1}), 640, 480);
    Camera before = nav.getCamera();
    drag(nav, 3, {100, 100}, {300, 200});
    drag(nav, 0xFFFF, {100, 100}, {300, 200});
    expectSameCamera(nav.getCamera(), before);
    EXPECT_FALSE(nav.isDragging());
}

TEST(Navigation, TheLastButtonPressedLeadsUntilReleased)
{
    Navigator nav = framed(box({-1, -1, -1}, {1, 1, 1}), 640, 480);
    Camera start = nav.getCamera();
    nav.buttonPress(Navigator::Left, 100, 100);
    // Two buttons are held from here on. The later one, Right, leads, so moving down by 60 changes
    // the distance and not the orientation.
    nav.buttonPress(Navigator::Right, 100, 100);
    nav.moveTo(100, 160);
    EXPECT_EQ(nav.getCamera().orientation, start.orientation);
    EXPECT_GT(nav.getCamera().distance, start.distance);
    nav.buttonRelease(Navigator::Right, 100, 160);
    EXPECT_TRUE(nav.isDragging());
    // Left leads again once Right is up, so the sideways move that follows turns the camera and
    // must leave this distance exactly as it is.
    float distance = nav.getCamera().distance;
    nav.moveTo(160, 160);
    EXPECT_EQ(nav.getCamera().distance, distance);
    EXPECT_NE(nav.getCamera().orientation, start.orientation);
    nav.buttonRelease(Navigator::Left, 160, 160);
    EXPECT_FALSE(nav.isDragging());
}

TEST(Navigation, NegativeCoordinatesOutsideTheWindowStillNavigate)
{
    // Pointers dragged past the window's top left give negative positions.
    Navigator nav = framed(box({-1, -1, -1}, {1, 1, 1}), 640, 480);
    Camera before = nav.getCamera();
    // Pointer positions are signed 16-bit values; read as unsigned, -200 would become 65336.
    drag(nav, Navigator::Middle, {10, 10}, {-200, -100});
    expectSaneCamera(nav);
    EXPECT_NE(nav.getCamera().center, before.center);
}
