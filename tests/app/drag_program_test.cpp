// Moving the frameless window by its drag region with real pointer events
// (xdotool) on an X server of the test's own: a held press moves it, and a
// quick click (press and release before the page's call arrives, as a
// touchpad tap sends them) must leave it where it is instead of gluing it
// to the pointer.
#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DragProgramTest : public OwnDisplayProgramTest {
protected:
    void SetUp() override {
        OwnDisplayProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        set_root("/drag.html");
        program_ = start(telvar_program());
        wid_ = find_window(program_->pid());
        ASSERT_FALSE(wid_.empty()) << program_->stderr_text();
        ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "load"; }).is_null())
            << program_->stderr_text();
    }

    void pointer(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_tool(std::move(argv));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    long prop(const std::string& key) const { return window_number(wid_, key).value_or(-1); }
    bool drag_asked(int presses) const {
        return !wait_report([&](const json& r) { return r.value("type", "") == "drag-asked" && r["presses"] == presses; })
                    .is_null();
    }

    std::unique_ptr<ChildProcess> program_;
    std::string wid_;
};

TEST_F(DragProgramTest, AQuickClickLeavesTheWindowAndAHeldPressMovesIt) {
    const long x = prop("x"), y = prop("y");
    ASSERT_FALSE(HasFailure());
    const std::string inside_x = std::to_string(x + 300), inside_y = std::to_string(y + 200);

    // Press and release at once: the call arrives with the button up.
    pointer({"mousemove", "--sync", inside_x, inside_y});
    pointer({"click", "1"});
    ASSERT_TRUE(drag_asked(1)) << program_->stderr_text();
    pointer({"mousemove", "--sync", std::to_string(x + 700), std::to_string(y + 500)});
    EXPECT_FALSE(wait_window_prop(wid_, "x", std::to_string(x + 400), 1500ms))
        << "the window followed a pointer with no button held";
    EXPECT_EQ(prop("x"), x);
    EXPECT_EQ(prop("y"), y);

    // A real drag: the button stays down while the pointer moves.
    pointer({"mousemove", "--sync", inside_x, inside_y});
    pointer({"mousedown", "1"});
    ASSERT_TRUE(drag_asked(2)) << program_->stderr_text();
    pointer({"mousemove", "--sync", std::to_string(x + 400), std::to_string(y + 250)});
    EXPECT_TRUE(wait_window_prop(wid_, "x", std::to_string(x + 100))) << "x " << prop("x");
    EXPECT_EQ(prop("y"), y + 50);
    pointer({"mouseup", "1"});
    // Released: the window stays where the drag left it.
    pointer({"mousemove", "--sync", std::to_string(x + 800), std::to_string(y + 600)});
    EXPECT_FALSE(wait_window_prop(wid_, "x", std::to_string(x + 500), 1500ms));
    EXPECT_EQ(prop("x"), x + 100);
    EXPECT_TRUE(program_->running());
}

}  // namespace
}  // namespace telvar::test
