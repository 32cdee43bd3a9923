// Where a saved window goes on the monitors connected now: the rectangle
// lands on the first monitor it touches, is cut to that monitor's work area
// and moved inside it; off every monitor only the size is fitted.
#include <gtest/gtest.h>

#include "desktop/window_state.hpp"

namespace {

using telvar::desktop::fit_to_monitors;
using telvar::shell::Rect;

struct PlacementCase {
    const char* name;
    std::int64_t x, y, width, height;
    std::vector<Rect> monitors;
    std::vector<Rect> work_areas;
    bool placed;
    int want_x, want_y, want_width, want_height;
};

const std::vector<Rect> kOne = {{0, 0, 1920, 1080}};
const std::vector<Rect> kOneWork = {{0, 27, 1920, 1053}};  // a top panel
// A 1280 x 720 laptop screen left of a 2560 x 1440 one.
const std::vector<Rect> kTwo = {{0, 0, 1280, 720}, {1280, 0, 2560, 1440}};

TEST(WindowPlacement, FitsTheSavedRectangleToTodaysMonitors) {
    const PlacementCase cases[] = {
        {"fits as it is", 100, 100, 1280, 800, kOne, kOneWork, true, 100, 100, 1280, 800},
        {"under the panel", 100, 0, 1280, 800, kOne, kOneWork, true, 100, 27, 1280, 800},
        {"larger than the monitor", 0, 0, 32767, 32767, kOne, kOneWork, true, 0, 27, 1920, 1053},
        {"hanging over the right edge", 1500, 500, 800, 600, kOne, kOneWork, true, 1120, 480, 800, 600},
        {"the larger monitor's size on the small one", 10, 10, 2560, 1440, kTwo, kTwo, true, 0, 0, 1280, 720},
        {"on the second monitor", 2000, 100, 1280, 800, kTwo, kTwo, true, 2000, 100, 1280, 800},
        {"a monitor that is gone: size only", 5000, 3000, 3000, 2000, kTwo, kTwo, false, 0, 0, 1280, 720},
        {"no work areas known: the monitor's area", 0, 0, 4000, 4000, kOne, {}, true, 0, 0, 1920, 1080},
        {"negative coordinates of a left monitor", -1000, 50, 900, 700, {{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}},
         {{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}}, true, -1000, 50, 900, 700},
        {"no monitor at all", 10, 10, 900, 700, {}, {}, false, 0, 0, 900, 700},
    };
    for (const auto& c : cases) {
        const auto placed = fit_to_monitors(c.x, c.y, c.width, c.height, c.monitors, c.work_areas);
        EXPECT_EQ(placed.position.has_value(), c.placed) << c.name;
        if (placed.position && c.placed) {
            EXPECT_EQ(placed.position->x, c.want_x) << c.name;
            EXPECT_EQ(placed.position->y, c.want_y) << c.name;
        }
        EXPECT_EQ(placed.size.width, c.want_width) << c.name;
        EXPECT_EQ(placed.size.height, c.want_height) << c.name;
    }
}

}  // namespace
