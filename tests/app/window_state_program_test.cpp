// The window-state file with the real program under an X server of the
// test's own: what an exit writes, what the next start puts back, monitors
// that are gone, a minimised or maximised window at exit, files that are
// not usable, the page commands' texts and a save that is cut short.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Geometry {
    int x, y, width, height;
};

class WindowStateTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Monitors set with xrandr live only while the server does not
        // reset, which it does when its last client leaves.
        display_ = std::make_unique<OwnDisplay>(std::vector<std::string>{"-noreset"});
        ASSERT_TRUE(display_->ok()) << "Xvfb did not start: " << display_->error();
    }

    std::string state_dir() const { return home_->path() + "/config/com.telvar.app"; }
    std::string state_path() const { return state_dir() + "/.window-state.json"; }

    void write_state(const std::string& text) const {
        std::filesystem::create_directories(state_dir());
        std::ofstream(state_path()) << text;
    }
    json read_state() const {
        return json::parse(read_file(state_path()), nullptr, /*allow_exceptions=*/false);
    }

    // The program with the probe facility; returns its main window's id.
    std::string start_probe(std::map<std::string, std::optional<std::string>> env = {},
                            std::vector<std::string> wrapper = {}) {
        std::string program = shell_probe_program();
        std::vector<std::string> args;
        if (!wrapper.empty()) {
            args.assign(wrapper.begin() + 1, wrapper.end());
            args.push_back(program);
            program = wrapper.front();
        }
        program_ = start(program, args, std::move(env));
        if (!program_->wait_for_line("window-created main")) {
            ADD_FAILURE() << "no main window: " << program_->describe();
            return "";
        }
        return find_window(program_->pid());
    }

    std::optional<int> quit() {
        program_->send_signal(SIGHUP);
        return program_->wait_exit();
    }

    bool wait_geometry(const std::string& wid, Geometry g, std::chrono::milliseconds timeout = kWaitDeadline) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            // A probe that failed (the window is being made) is asked again;
            // describe() tells what the window has at the end.
            if (auto p = try_window_props(wid)) {
                if ((*p)["x"] == std::to_string(g.x) && (*p)["y"] == std::to_string(g.y) &&
                    (*p)["width"] == std::to_string(g.width) && (*p)["height"] == std::to_string(g.height))
                    return true;
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    std::string describe(const std::string& wid) const {
        std::string error;
        auto p = try_window_props(wid, &error);
        if (!p) return "(the window's properties could not be read: " + error + ")";
        return "x=" + (*p)["x"] + " y=" + (*p)["y"] + " " + (*p)["width"] + "x" + (*p)["height"] +
               " mapped=" + (*p)["mapped"];
    }

    // Waits until the probe has printed `line`, whenever it did.
    bool seen_line(const std::string& line, std::chrono::milliseconds timeout = kWaitDeadline) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& l : program_->lines())
                if (l == line) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            program_->read_line(100ms);
        }
    }

    // Moves and resizes the window as a user would, and waits until the
    // program has seen both.
    void place(const std::string& wid, Geometry g) {
        x11({"move", wid, std::to_string(g.x), std::to_string(g.y)});
        x11({"resize", wid, std::to_string(g.width), std::to_string(g.height)});
        ASSERT_TRUE(wait_geometry(wid, g)) << describe(wid);
        ASSERT_TRUE(seen_line("window-moved " + std::to_string(g.x) + " " + std::to_string(g.y)));
        ASSERT_TRUE(seen_line("window-resized " + std::to_string(g.width) + " " + std::to_string(g.height)));
    }

    void xrandr(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/xrandr");
        auto r = run_command(command(std::move(args)));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static std::string record(Geometry g, bool maximized = false, std::optional<int> prev_x = 0) {
        std::string text = "{\"main\": {\"width\": " + std::to_string(g.width) +
                           ", \"height\": " + std::to_string(g.height) + ", \"x\": " + std::to_string(g.x) +
                           ", \"y\": " + std::to_string(g.y);
        if (prev_x) text += ", \"prev_x\": " + std::to_string(*prev_x);
        return text + ", \"prev_y\": 0, \"maximized\": " + (maximized ? "true" : "false") +
               ", \"visible\": true, \"decorated\": false, \"fullscreen\": false}}";
    }

    std::unique_ptr<ChildProcess> program_;
};

TEST_F(WindowStateTest, FirstExitWritesMainWithItsSizeAndPosition) {
    ASSERT_FALSE(std::filesystem::exists(state_path()));
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->describe();
    EXPECT_TRUE(wait_geometry(wid, {0, 0, 1280, 800})) << "built-in size: " << describe(wid);
    x11({"move", wid, "150", "90"});
    ASSERT_TRUE(wait_geometry(wid, {150, 90, 1280, 800})) << describe(wid);
    EXPECT_EQ(quit(), 0);

    const std::string text = read_file(state_path());
    EXPECT_EQ(text.rfind("{\n  \"main\": {\n    \"width\": 1280,\n    \"height\": 800,\n    \"x\": 150,\n", 0), 0u)
        << text;
    auto state = read_state();
    ASSERT_TRUE(state.is_object()) << text;
    EXPECT_EQ(state.size(), 1u);
    const json& main = state["main"];
    EXPECT_EQ(main["y"], 90);
    EXPECT_EQ(main["maximized"], false);
    EXPECT_EQ(main["visible"], true);
    EXPECT_EQ(main["decorated"], false);
    EXPECT_EQ(main["fullscreen"], false);
    // The file is replaced through a temporary file that is gone afterwards.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(state_dir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{".window-state.json"});
}

TEST_F(WindowStateTest, MovedThenMaximisedComesBackThereAndMaximised) {
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->describe();
    place(wid, {200, 120, 1000, 700});
    program_->send_signal(SIGUSR2);  // maximise
    ASSERT_TRUE(wait_geometry(wid, {0, 0, 1920, 1080})) << "maximised: " << describe(wid);
    EXPECT_EQ(quit(), 0);

    auto state = read_state();
    ASSERT_TRUE(state.is_object()) << read_file(state_path());
    const json& main = state["main"];
    EXPECT_EQ(main["maximized"], true);
    EXPECT_EQ(main["prev_x"], 200);
    EXPECT_EQ(main["prev_y"], 120);
    EXPECT_EQ(main["x"], 0);
    EXPECT_EQ(main["y"], 0);
    EXPECT_EQ(main["width"], 1000) << "a maximised window keeps the size it had before";
    EXPECT_EQ(main["height"], 700);

    const std::string again = start_probe();
    ASSERT_FALSE(again.empty()) << program_->describe();
    EXPECT_TRUE(wait_geometry(again, {0, 0, 1920, 1080})) << "restored maximised: " << describe(again);
    // Unmaximised, it goes back to where and how large it was before.
    program_->send_signal(unmaximize_signal());
    EXPECT_TRUE(wait_geometry(again, {200, 120, 1000, 700})) << describe(again);
    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(read_state()["main"]["maximized"], false);
}

TEST_F(WindowStateTest, AMaximiseWhoseGeometryArrivesBeforeItsStateKeepsTheNormalSize) {
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    place(wid, {200, 120, 1000, 700});
    x11({"late-maximize", wid, "1920", "1080"});
    ASSERT_TRUE(seen_line("window-resized 1920 1080")) << describe(wid);
    ASSERT_TRUE(seen_line("window-state maximized=1")) << "the state never followed";
    EXPECT_EQ(quit(), 0);

    const json main = read_state()["main"];
    EXPECT_EQ(main["maximized"], true) << main.dump();
    EXPECT_EQ(main["width"], 1000) << "the maximised size became the normal size: " << main.dump();
    EXPECT_EQ(main["height"], 700) << main.dump();
    EXPECT_EQ(main["prev_x"], 200) << main.dump();
    EXPECT_EQ(main["prev_y"], 120) << main.dump();
}

TEST_F(WindowStateTest, APositionOffEveryMonitorRestoresTheSizeOnly) {
    struct Case {
        const char* name;
        bool split;  // the screen's one output shows only the left half
        Geometry saved;
        Geometry expected;
    };
    // Xvfb has one output. Split, the left monitor keeps it and the right
    // one has none; GDK, like the desktop, counts only monitors with an
    // output, so the right half is a monitor that is gone.
    const std::vector<Case> cases = {
        {"on the whole screen", false, {1000, 100, 900, 600}, {1000, 100, 900, 600}},
        // Moved back so that all of it is on the screen.
        {"hanging over the screen's right edge", false, {1200, 100, 900, 600}, {1020, 100, 900, 600}},
        {"on the right half, which is gone", true, {1200, 100, 900, 600}, {0, 0, 900, 600}},
        {"a corner on the left half: moved onto it", true, {900, 100, 900, 600}, {60, 100, 900, 600}},
        {"wholly left of every monitor", false, {-1000, 100, 900, 600}, {0, 0, 900, 600}},
        {"just right of the left monitor's last column", true, {960, 100, 900, 600}, {0, 0, 900, 600}},
        {"just below the screen", false, {100, 1080, 900, 600}, {0, 0, 900, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.split) {
            xrandr({"--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
            xrandr({"--setmonitor", "right", "960/254x1080/286+960+0", "none"});
        }
        write_state(record(c.saved));
        const std::string wid = start_probe();
        ASSERT_FALSE(wid.empty()) << program_->describe();
        EXPECT_TRUE(wait_geometry(wid, c.expected)) << describe(wid);
        program_->send_signal(SIGKILL);
        program_->wait_exit();
        if (c.split) {
            xrandr({"--delmonitor", "right"});
            xrandr({"--delmonitor", "left"});
        }
    }
}

// The file is outside input too: sizes and positions as large as its
// fields hold leave a window on the screen that is shown and answers.
TEST_F(WindowStateTest, HugeNumbersInTheFileLeaveAUsableWindow) {
    write_state(R"({"main": {"width": 4294967295, "height": 4294967295, "x": 2147483647, "y": -2147483648,
        "prev_x": -2147483648, "prev_y": 2147483647, "maximized": false, "visible": true, "decorated": false,
        "fullscreen": false}})");
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->describe();
    ASSERT_TRUE(wait_window_prop(wid, "mapped", "1")) << describe(wid);
    const auto width = window_number(wid, "width");
    ASSERT_TRUE(width) << program_->describe();
    EXPECT_GT(*width, 0) << describe(wid);
    EXPECT_LE(*width, 1 << 24) << describe(wid);
    EXPECT_TRUE(program_->running()) << program_->describe();
    EXPECT_EQ(quit(), 0) << program_->describe();
}

TEST_F(WindowStateTest, MinimisedAtExitKeepsTheEarlierGeometry) {
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->describe();
    place(wid, {300, 200, 1000, 700});
    program_->send_signal(SIGWINCH);  // minimise
    ASSERT_TRUE(wait_window_prop(wid, "mapped", "0")) << describe(wid);
    // Moved and resized while minimised: none of it is the window's state.
    x11({"move", wid, "10", "10"});
    x11({"resize", wid, "850", "650"});
    ASSERT_TRUE(wait_geometry(wid, {10, 10, 850, 650})) << describe(wid);
    ASSERT_TRUE(seen_line("window-moved 10 10"));
    ASSERT_TRUE(seen_line("window-resized 850 650"));
    EXPECT_EQ(quit(), 0);
    const json main = read_state()["main"];
    EXPECT_EQ(main["x"], 300) << main.dump();
    EXPECT_EQ(main["y"], 200);
    EXPECT_EQ(main["width"], 1000);
    EXPECT_EQ(main["height"], 700);
}

TEST_F(WindowStateTest, UnusableRecordsAreTreatedAsAbsentAndReplaced) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the default record", R"({"main": {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
            "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})"},
        {"a record without prev_x", record({400, 300, 900, 600}, false, std::nullopt)},
        {"not JSON", "{\"main\": {\"width\": 900,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_state(c.text);
        const std::string wid = start_probe();
        ASSERT_FALSE(wid.empty()) << program_->describe();
        // The built-in size and the window system's position.
        EXPECT_TRUE(wait_geometry(wid, {0, 0, 1280, 800})) << describe(wid);
        EXPECT_EQ(quit(), 0);
        const json main = read_state()["main"];
        EXPECT_EQ(main["width"], 1280) << read_file(state_path());
        EXPECT_EQ(main["height"], 800);
        EXPECT_EQ(main["prev_x"], 0);
    }
}

TEST_F(WindowStateTest, PageCommandsAndTheirErrorTexts) {
    const json calls = json::array({
        {"plugin:window-state|filename", json::object()},
        {"plugin:window-state|restore_state", {{"label", "other"}, {"flags", 63}}},
        {"plugin:window-state|restore_state", {{"label", "main"}, {"flags", 64}}},
        {"plugin:window-state|save_window_state", {{"flags", 64}}},
        {"plugin:window-state|save_window_state", {{"flags", -1}}},
        {"plugin:window-state|save_window_state", {{"flags", 63}}},
        {"plugin:window-state|restore_state", {{"label", "main"}, {"flags", 63}}},
    });
    set_root(scenario_url(own_origin(), {{"tag", "ws"}, {"calls", calls.dump()}}));
    program_ = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "calls-done"; });
    ASSERT_FALSE(done.is_null()) << program_->stderr_text();
    auto results = reports_of("call", "ws");
    ASSERT_EQ(results.size(), calls.size());
    auto error = [&](std::size_t i) { return results[i].value("error", std::string("(resolved)")); };
    EXPECT_EQ(results[0]["value"], ".window-state.json");
    EXPECT_EQ(error(1), "Couldn't find window with label: other");
    EXPECT_EQ(error(2), "Invalid state flags bits: 64");
    EXPECT_EQ(error(3), "Invalid state flags bits: 64");
    EXPECT_EQ(error(4), "Invalid state flags bits: -1");
    EXPECT_EQ(error(5), "(resolved)");
    EXPECT_EQ(error(6), "(resolved)");
    // Saved on request while the program runs.
    auto state = read_state();
    ASSERT_TRUE(state.is_object()) << read_file(state_path());
    EXPECT_EQ(state["main"]["width"], 1280);
    EXPECT_TRUE(program_->running());
}

TEST_F(WindowStateTest, AProgramKilledWhileSavingLeavesThePreviousFile) {
    // Many remembered windows make a file of about a MiB; the kernel ends
    // the program (SIGXFSZ) when its exit save has written half of it.
    json many = json::object();
    for (int i = 0; i < 4000; ++i) many["window-" + std::to_string(i)] = json::parse(record({i, i, 900, 600}))["main"];
    many["main"] = json::parse(record({500, 300, 900, 600}))["main"];
    const std::string text = many.dump(2);
    write_state(text);
    const std::string before = read_file(state_path());
    ASSERT_GT(before.size(), 500000u);
    const std::string wid =
        start_probe({}, {"/usr/bin/prlimit", "--fsize=" + std::to_string(before.size() / 2), "--"});
    ASSERT_FALSE(wid.empty()) << program_->describe();
    ASSERT_TRUE(wait_geometry(wid, {500, 300, 900, 600})) << describe(wid);
    x11({"move", wid, "10", "20"});
    ASSERT_TRUE(wait_geometry(wid, {10, 20, 900, 600})) << describe(wid);
    EXPECT_EQ(quit(), 128 + SIGXFSZ) << program_->stderr_text();
    const std::string after = read_file(state_path());
    EXPECT_TRUE(after == before) << "the file holds " << after.size() << " bytes instead of " << before.size();
}

}  // namespace
}  // namespace telvar::test

namespace telvar::test {
namespace {

// The session ends the program from outside: each of these runs the exit
// path as the tray's quit item does (exit hooks, the state written, status 0).
TEST_F(WindowStateTest, SignalsOfTheSessionSaveTheStateAndEndWithStatusZero) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(state_path());
        const std::string wid = start_probe();
        ASSERT_FALSE(wid.empty()) << program_->stderr_text();
        ASSERT_NO_FATAL_FAILURE(place(wid, {250, 140, 900, 650}));
        program_->send_signal(signal);
        EXPECT_TRUE(program_->wait_for_line("exit-hooks-ran", 15s)) << program_->stderr_text();
        EXPECT_EQ(program_->wait_exit(15s), 0) << program_->stderr_text();
        const json main = read_state()["main"];
        EXPECT_EQ(main.value("x", -1), 250) << main.dump();
        EXPECT_EQ(main.value("y", -1), 140);
        EXPECT_EQ(main.value("width", 0), 900);
        EXPECT_EQ(main.value("height", 0), 650);
        // The single-instance name is free again: a new start is the
        // running instance, not a hand-off.
        auto next = start(shell_probe_program());
        EXPECT_TRUE(next->wait_for_line("window-created main", 20s)) << next->stderr_text();
        next->send_signal(SIGTERM);
        EXPECT_EQ(next->wait_exit(15s), 0) << next->stderr_text();
    }
}

// The X server goes away (the session ended, the server crashed): GTK
// would end the process at once with status 1; the program runs its exit
// path and keeps the geometry its window last had.
TEST_F(WindowStateTest, ALostDisplaySavesTheStateAndEndsWithStatusZero) {
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    ASSERT_NO_FATAL_FAILURE(place(wid, {310, 170, 1000, 700}));
    display_.reset();
    EXPECT_TRUE(program_->wait_for_line("exit-hooks-ran", 20s)) << program_->stderr_text();
    EXPECT_EQ(program_->wait_exit(20s), 0) << program_->stderr_text();
    const json main = read_state()["main"];
    EXPECT_EQ(main.value("x", -1), 310) << main.dump();
    EXPECT_EQ(main.value("y", -1), 170);
    EXPECT_EQ(main.value("width", 0), 1000);
    EXPECT_EQ(main.value("height", 0), 700);
}

// The moves and resizes that a restore itself causes are not the user's:
// they leave prev_x and prev_y as the file had them.
TEST_F(WindowStateTest, TheRestoresOwnMovesLeaveThePreviousPosition) {
    write_state(R"({"main": {"width": 1000, "height": 700, "x": 300, "y": 200, "prev_x": 7, "prev_y": 8,
        "maximized": false, "visible": true, "decorated": false, "fullscreen": false}})");
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    ASSERT_TRUE(wait_geometry(wid, {300, 200, 1000, 700})) << describe(wid);
    ASSERT_TRUE(seen_line("window-moved 300 200")) << "the restore's move never reached the facilities";
    EXPECT_EQ(quit(), 0);
    const json main = read_state()["main"];
    EXPECT_EQ(main["x"], 300) << main.dump();
    EXPECT_EQ(main["prev_x"], 7);
    EXPECT_EQ(main["prev_y"], 8);

    // A real move afterwards is recorded as one.
    const std::string again = start_probe();
    ASSERT_FALSE(again.empty()) << program_->stderr_text();
    ASSERT_TRUE(wait_geometry(again, {300, 200, 1000, 700})) << describe(again);
    ASSERT_NO_FATAL_FAILURE(place(again, {420, 260, 1000, 700}));
    EXPECT_EQ(quit(), 0);
    const json moved = read_state()["main"];
    EXPECT_EQ(moved["x"], 420) << moved.dump();
    EXPECT_EQ(moved["prev_x"], 300);
    EXPECT_EQ(moved["prev_y"], 200);
}

// Without a file the record is made as the window is shown: a save that
// leaves `visible` out keeps what the first start recorded.
TEST_F(WindowStateTest, TheFirstStartRecordsTheWindowAsShown) {
    set_root(scenario_url(own_origin(), {{"tag", "s"},
                                         {"calls", json::array({{"plugin:window-state|save_window_state",
                                                                 {{"flags", 1}}}})
                                                       .dump()}}));
    program_ = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "calls-done"; }, 30s);
    ASSERT_FALSE(done.is_null()) << program_->stderr_text() << reports().dump();
    const json main = read_state()["main"];
    EXPECT_EQ(main.value("visible", false), true) << main.dump();
    EXPECT_EQ(main.value("width", 0), 1280);
    EXPECT_EQ(main.value("height", 0), 800);
}

// Dotfile managers keep the file as a link, and a user may have made it
// private: both stay as they were after the program's save.
TEST_F(WindowStateTest, ALinkedPrivateFileStaysALinkAndPrivate) {
    const std::string kept = home_->path() + "/dotfiles/window-state.json";
    std::filesystem::create_directories(home_->path() + "/dotfiles");
    std::filesystem::create_directories(state_dir());
    { std::ofstream(kept) << record({200, 100, 900, 600}); }
    std::filesystem::permissions(kept, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(kept, state_path());
    const std::string wid = start_probe();
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    ASSERT_TRUE(wait_geometry(wid, {200, 100, 900, 600})) << describe(wid);
    ASSERT_NO_FATAL_FAILURE(place(wid, {240, 130, 900, 600}));
    EXPECT_EQ(quit(), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(state_path()));
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const json main = json::parse(read_file(kept), nullptr, false)["main"];
    EXPECT_EQ(main.value("x", -1), 240) << main.dump();
}

// A 1280 x 720 screen at scale 2 is 640 x 360 logical pixels: smaller than
// the window's minimum and than the size saved on a larger monitor. The
// window fits the screen and can still be used.
class SmallScreenTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        display_ = std::make_unique<OwnDisplay>(std::vector<std::string>{"-screen", "0", "1280x720x24"});
        ASSERT_TRUE(display_->ok()) << "Xvfb did not start: " << display_->error();
    }
};

TEST_F(SmallScreenTest, TheWindowFitsAScreenSmallerThanItsMinimum) {
    const std::string dir = home_->path() + "/config/com.telvar.app";
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "a size saved on a larger monitor" : "the built-in size");
        std::filesystem::create_directories(dir);
        if (saved)
            std::ofstream(dir + "/.window-state.json")
                << R"({"main": {"width": 3000, "height": 2000, "x": 100, "y": 50, "prev_x": 0, "prev_y": 0,
                      "maximized": false, "visible": true, "decorated": false, "fullscreen": false}})";
        else
            std::filesystem::remove(dir + "/.window-state.json");
        auto program = start(shell_probe_program(), {}, {{"GDK_SCALE", "2"}});
        ASSERT_TRUE(program->wait_for_line("window-created main", 20s)) << program->stderr_text();
        const std::string wid = find_window(program->pid());
        ASSERT_FALSE(wid.empty());
        ASSERT_TRUE(wait_window_prop(wid, "mapped", "1"));
        // Settled: the same geometry twice in a row.
        std::map<std::string, std::string> props, last;
        const auto end = std::chrono::steady_clock::now() + 10s;
        do {
            last = props;
            std::this_thread::sleep_for(200ms);
            props = window_props(wid);
        } while (props != last && std::chrono::steady_clock::now() < end);
        EXPECT_LE(std::stoi(props["width"]), 1280) << props["width"] << "x" << props["height"];
        EXPECT_LE(std::stoi(props["height"]), 720) << props["width"] << "x" << props["height"];
        EXPECT_GE(std::stoi(props["x"]), 0);
        EXPECT_GE(std::stoi(props["y"]), 0);
        EXPECT_LE(std::stoi(props["x"]) + std::stoi(props["width"]), 1280);
        EXPECT_LE(std::stoi(props["y"]) + std::stoi(props["height"]), 720);
        program->send_signal(SIGTERM);
        EXPECT_EQ(program->wait_exit(15s), 0) << program->stderr_text();
    }
}

}  // namespace
}  // namespace telvar::test
