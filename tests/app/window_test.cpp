// The main window of the real program under Xvfb: its look, its minimum
// size, closing to hide, coming back, and how the process ends.
#include <csignal>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;

bool is_load(const nlohmann::json& r) { return r.value("type", "") == "load"; }

class WindowTest : public ProgramTest {};

TEST_F(WindowTest, FramelessTitledAndSizedOnTheServicePage) {
    auto program = start(telvar_program());
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    auto page = wait_report(is_load);
    ASSERT_FALSE(page.is_null()) << "the service page never loaded: " << program->stderr_text();
    EXPECT_TRUE(page["hasApi"].get<bool>());
    EXPECT_EQ(page["overlays"], 0);

    auto props = window_props(wid);
    EXPECT_EQ(props["title"], "TELVAR");
    EXPECT_EQ(props["decorations"], "off");
    EXPECT_EQ(props["width"], "1280");
    EXPECT_EQ(props["height"], "800");
    EXPECT_EQ(props["min"], "800x600");
    EXPECT_EQ(props["mapped"], "1");
    EXPECT_EQ(page["innerWidth"], 1280);
    EXPECT_EQ(page["innerHeight"], 800);
}

TEST_F(WindowTest, CannotBeMadeSmallerThanTheMinimum) {
    auto program = start(telvar_program());
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    ASSERT_FALSE(wait_report(is_load).is_null());
    x11({"resize", wid, "400", "300"});
    // Let the request take effect first: the page may see the small size
    // for a moment before the window is put back.
    wait_report([](const nlohmann::json& r) { return r.value("type", "") == "resize" && r["innerWidth"] < 800; }, 3s);
    // Whatever the X server was asked for, the window and the page's
    // viewport end up no smaller than the minimum.
    nlohmann::json last;
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    for (;;) {
        // Beacons may arrive out of order: the latest report is the one
        // the page made last.
        for (const auto& r : reports())
            if (last.is_null() || r.value("t", std::int64_t{0}) >= last.value("t", std::int64_t{0})) last = r;
        const auto width = window_number(wid, "width"), height = window_number(wid, "height");
        const bool settled = width && height && *width >= 800 && *height >= 600 && !last.is_null() &&
                             last.value("innerWidth", 0) >= 800 && last.value("innerHeight", 0) >= 600;
        if (settled || HasFailure() || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(last.value("innerWidth", 0), 800) << last.dump();
    EXPECT_GE(last.value("innerHeight", 0), 600) << last.dump();
    EXPECT_GE(window_number(wid, "width").value_or(0), 800);
    EXPECT_GE(window_number(wid, "height").value_or(0), 600);
}

TEST_F(WindowTest, CloseHidesAndShowBringsBackTheSamePage) {
    auto program = start(shell_probe_program());
    const std::string wid = find_window(program->pid());
    ASSERT_FALSE(wid.empty()) << program->stderr_text();
    ASSERT_FALSE(wait_report(is_load).is_null());

    x11({"delete", wid});
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "0")) << "a close request must hide the window";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program->running());

    program->send_signal(SIGUSR1);  // show_main_window
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1"));
    // Shown again, showing again while visible: still the same document.
    program->send_signal(SIGUSR1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window_props(wid)["mapped"], "1");
    EXPECT_EQ(count_reports("load"), 1);
    EXPECT_TRUE(program->running());
}

TEST_F(WindowTest, ExitRequestRunsTheExitHooksThenEndsWithStatusZero) {
    auto program = start(shell_probe_program());
    ASSERT_TRUE(program->wait_for_line("window-created main")) << program->stderr_text();
    program->send_signal(task_exit_signal());  // an exit request made from a task-pool thread
    EXPECT_TRUE(program->wait_for_line("exit-hooks-ran"));
    EXPECT_EQ(program->wait_exit(), 0);
}

TEST_F(WindowTest, WithoutADisplayStartUpFailsWith101) {
    auto program = start(telvar_program(), {}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(program->wait_exit(), 101);
    EXPECT_NE(program->stderr_text().find("Failed to initialize gtk backend!"), std::string::npos)
        << program->stderr_text();
}

}  // namespace
}  // namespace telvar::test

namespace telvar::test {
namespace {

// What fails a program test on standard error, line by line.
TEST(ProgramStderr, CriticalsAndTheProgramsOwnWarningsAreFaults) {
    const struct {
        const char* line;
        bool fault;
    } cases[] = {
        {"(telvar:42): GLib-GObject-CRITICAL **: 13:35:47.775: g_object_unref: assertion 'G_IS_OBJECT (object)' failed",
         true},
        {"(telvar:42): Gdk-CRITICAL **: 10:00:00.000: gdk_window_thaw_toplevel_updates: assertion failed", true},
        {"(telvar:42): Gtk-CRITICAL **: 10:00:00.000: gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed", true},
        {"(WebKitWebProcess:2): GLib-CRITICAL **: 10:00:00.000: g_source_remove: assertion failed", true},
        {"** (telvar:42): WARNING **: 10:00:00.000: something of ours", true},
        {"** (shell_probe:42): WARNING **: 10:00:00.000: something of ours", true},
        {"** (WebKitWebProcess:2): WARNING **: 13:29:02.942: Can't connect to a11y bus: Could not connect", false},
        {"** (process:2): WARNING **: 13:54:30.975: Failed to connect to bus: Could not connect", false},
        {"** (telvar:42): WARNING **: 13:55:02.541: Disabled hardware acceleration because GTK failed to initialize "
         "GL: GL support disabled via GDK_DEBUG.",
         false},
        {"(telvar:42): Gtk-WARNING **: 10:00:00.000: a warning of GTK's", false},
        {"telvar: the pages run without WebKit's sandbox: bwrap cannot run", false},
        {"a page said CRITICAL in its console", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stderr_faults(std::string("before\n") + c.line + "\nafter\n").size(), c.fault ? 1u : 0u) << c.line;
}

}  // namespace
}  // namespace telvar::test
