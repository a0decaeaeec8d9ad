// Where a window partly off its monitor's work area is put back.
#include <gtest/gtest.h>

#include "window/visibility.h"

namespace tarnlex::window {
namespace {

TEST(EnsureVisible, PositionInsideTheArea) {
    const platform::Rect area{0, 0, 1920, 1040};
    const platform::Rect second{1920, 0, 1280, 1024};
    struct Case {
        platform::Rect area;
        int x, y, w, h;
        std::pair<int, int> want;
    };
    const Case cases[] = {
        {area, 100, 100, 800, 600, {100, 100}},        // inside: unchanged
        {area, 1170, 100, 800, 600, {1120, 100}},      // 50 px past the right edge moves back 50
        {area, -30, -10, 800, 600, {0, 0}},            // before the left and top edges
        {area, 500, 600, 800, 600, {500, 440}},        // below the bottom edge
        {area, 300, 0, 2500, 600, {0, 0}},             // wider than the area: its left edge
        {second, 1800, 50, 800, 600, {1920, 50}},      // a second monitor's origin
        {second, 2600, 500, 800, 600, {2400, 424}},
    };
    for (const auto& c : cases) EXPECT_EQ(position_inside(c.area, c.x, c.y, c.w, c.h), c.want) << c.x << "," << c.y;
}

}  // namespace
}  // namespace tarnlex::window
