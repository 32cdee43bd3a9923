// The main window's keys in the real program on an X server of the test's
// own, pressed with xdotool: reload, zoom (kept across a restart), closing
// to hide and quitting through the normal exit path.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;


class KeysProgramTest : public OwnDisplayProgramTest {
protected:
    std::string zoom_file() const { return home_->path() + "/config/com.telvar.app/zoom.json"; }

    // Starts the program and waits for its page's first load.
    void start_program(std::map<std::string, std::optional<std::string>> env = {}) {
        const int loads = count_reports("load");
        program_ = start(telvar_program(), {}, std::move(env));
        wid_ = find_window(program_->pid());
        ASSERT_FALSE(wid_.empty()) << program_->stderr_text();
        ASSERT_FALSE(wait_report([&](const json&) { return count_reports("load") > loads; }).is_null())
            << "the page never loaded: " << program_->stderr_text();
    }

    // Real key presses (XTEST) into the window, which is given the keyboard
    // first: with no window manager nothing else would.
    void press(const std::vector<std::string>& keys) const {
        std::vector<std::string> argv{"/usr/bin/xdotool", "windowfocus", "--sync", wid_};
        for (const auto& key : keys) argv.insert(argv.end(), {"key", "--clearmodifiers", key});
        auto r = run_tool(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Waits until the page's latest report (beacons may arrive out of
    // order: the one it made last) has a viewport width `width` wide.
    bool wait_width(int width) const { return wait_width_in(width, width); }
    // 1280 logical pixels of window at `level`, as WebKit rounds them.
    bool wait_zoomed(double level) const {
        const double width = 1280 / level;
        return wait_width_in(static_cast<int>(std::floor(width)), static_cast<int>(std::ceil(width)));
    }
    bool wait_width_in(int low, int high) const {
        const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
        do {
            json latest;
            for (const auto& r : reports())
                if (latest.is_null() || r["t"].get<std::int64_t>() >= latest["t"].get<std::int64_t>()) latest = r;
            const int width = latest.is_null() ? 0 : latest.value("innerWidth", 0);
            if (width >= low && width <= high) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    std::unique_ptr<ChildProcess> program_;
    std::string wid_;
};

TEST_F(KeysProgramTest, CtrlRAndF5ReloadThePage) {
    start_program();
    press({"ctrl+r"});
    EXPECT_FALSE(wait_report([this](const json&) { return count_reports("load") >= 2; }).is_null())
        << "Ctrl+R did not reload";
    press({"F5"});
    EXPECT_FALSE(wait_report([this](const json&) { return count_reports("load") >= 3; }).is_null())
        << "F5 did not reload";
    EXPECT_TRUE(program_->running());
}

TEST_F(KeysProgramTest, ZoomKeysAndCtrlScrollStepTheLevelWhichTheNextStartKeeps) {
    start_program();
    press({"ctrl+plus"});
    ASSERT_TRUE(wait_zoomed(1.1)) << "Ctrl+plus should zoom to 110 %: " << reports().dump();
    press({"ctrl+minus", "ctrl+minus"});
    ASSERT_TRUE(wait_zoomed(0.9)) << "twice Ctrl+minus should zoom to 90 %";
    press({"ctrl+0"});
    ASSERT_TRUE(wait_zoomed(1.0)) << "Ctrl+0 should reset to 100 %";
    // Ctrl with the wheel turned up (button 4) once zooms in one step.
    auto r = run_tool({"/usr/bin/xdotool", "mousemove", "--window", wid_, "640", "400", "keydown", "ctrl", "click",
                       "4", "keyup", "ctrl"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_zoomed(1.1)) << "Ctrl+scroll up should zoom to 110 %";
    press({"ctrl+equal"});
    ASSERT_TRUE(wait_zoomed(1.25)) << "Ctrl+= (plus without Shift) should zoom to 125 %";

    // Ctrl+Q ends the program through the exit path: status 0, exit hooks
    // (the window state is written by one of them).
    press({"ctrl+q"});
    EXPECT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
    EXPECT_TRUE(std::filesystem::exists(home_->path() + "/config/com.telvar.app/.window-state.json"));
    EXPECT_EQ(json::parse(read_file(zoom_file()), nullptr, false), json({{"level", 1.25}}));

    start_program();
    EXPECT_TRUE(wait_zoomed(1.25)) << "the zoom level was not kept: " << reports().dump();
}

TEST_F(KeysProgramTest, AnUnusableZoomFileStartsAtOneHundredPercent) {
    const std::vector<std::string> files = {"{\"level\": \"big\"}", "not json", "[1.5]", "{\"level\": 1e308}"};
    for (const auto& text : files) {
        SCOPED_TRACE(text);
        std::filesystem::create_directories(home_->path() + "/config/com.telvar.app");
        std::ofstream(zoom_file()) << text;
        start_program();
        // 1e308 is clamped to the largest step, 300 %.
        if (text.find("1e308") != std::string::npos)
            EXPECT_TRUE(wait_zoomed(3.0)) << reports().dump();
        else
            EXPECT_TRUE(wait_width(1280)) << reports().dump();
        press({"ctrl+q"});
        EXPECT_EQ(program_->wait_exit(), 0);
    }
}

TEST_F(KeysProgramTest, CtrlWHidesTheWindowAndTheProgramRunsOn) {
    start_program();
    press({"ctrl+w"});
    EXPECT_TRUE(wait_window_prop(wid_, "mapped", "0")) << "Ctrl+W should hide the window";
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(count_reports("load"), 1);
}

// A Russian layout active and the US one second, as setxkbmap sets them on
// the test's own X server: Ctrl with the keys of R, minus and Q still
// reloads, zooms and quits. The keys are sent to the window as X events
// (fake input through XTEST would put the first layout back), which GTK
// reads only as core events.
TEST_F(KeysProgramTest, TheKeysWorkWhileALayoutWithoutLatinLettersIsActive) {
    start_program({{"GDK_CORE_DEVICE_EVENTS", "1"}});
    // While the program runs: an X server without clients resets its keymap.
    auto layout = run_tool({"/usr/bin/setxkbmap", "-layout", "ru,us"});
    ASSERT_EQ(layout.status, 0) << layout.err;
    auto query = run_tool({"/usr/bin/setxkbmap", "-query"});
    ASSERT_NE(query.out.find("ru,us"), std::string::npos) << query.out;
    auto ctrl_key = [&](const char* keysym) {
        auto r = run_tool({TELVAR_X11_PROBE, "ctrl-key", wid_, keysym});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    ctrl_key("Cyrillic_ka");  // the key of R
    EXPECT_FALSE(wait_report([this](const json&) { return count_reports("load") >= 2; }).is_null())
        << "Ctrl with the key of R did not reload";
    ctrl_key("minus");
    EXPECT_TRUE(wait_zoomed(0.9)) << "the zoom keys, the same on both layouts";
    ctrl_key("Cyrillic_shorti");  // the key of Q
    EXPECT_EQ(program_->wait_exit(20s), 0) << "Ctrl with the key of Q did not quit: " << program_->stderr_text();
}

}  // namespace
}  // namespace telvar::test
