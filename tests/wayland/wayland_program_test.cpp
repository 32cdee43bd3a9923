// The program natively on Wayland, under a headless mutter of the test's own
// (xdg-activation with focus-stealing prevention, and the user's key
// bindings through its RemoteDesktop interface): it loads and names its desktop entry
// as app_id, a close minimises it while no tray host runs and hides it once
// one does, a later start brings it back and hands its activation token on,
// maximising keeps the normal size and no position is made up; and under
// weston's headless backend at scale 2 (HiDPI). What the program asks of the
// compositor is read from its WAYLAND_DEBUG protocol log.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSocket = "telvar-wayland-0";
const std::string kWatcher = TELVAR_SNI_WATCHER;
const std::string kKeyboard = TELVAR_REMOTE_KEYBOARD;
// X keysyms of the compositor's close binding.
constexpr const char* kAlt = "0xffe9";
constexpr const char* kF4 = "0xffc1";
constexpr const char* kShift = "0xffe1";

bool is_load(const json& r) { return r.value("type", "") == "load"; }

// Counts the requests of a WAYLAND_DEBUG log, lines such as
//   [1234.567]  -> xdg_toplevel@32.set_app_id("com.telvar.app")
// made on an object of `interface` and beginning with `request` (the
// request's name and as much of its arguments as matters).
std::size_t count_requests(const std::string& log, const std::string& interface, const std::string& request) {
    std::size_t count = 0;
    const std::string head = "-> " + interface + "@";
    for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        std::size_t i = at + head.size();
        while (i < log.size() && std::isdigit(static_cast<unsigned char>(log[i]))) ++i;
        if (i < log.size() && log[i] == '.' && log.compare(i + 1, request.size(), request) == 0) ++count;
    }
    return count;
}

class WaylandProgramTest : public ProgramTest {
protected:
    // The compositor of the test, serving kSocket in the test's runtime
    // directory; whether it takes remote input (mutter's RemoteDesktop).
    virtual std::vector<std::string> compositor() const {
        return {"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1920x1080",
                std::string("--wayland-display=") + kSocket};
    }
    virtual bool remote_input() const { return true; }

    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::vector<std::string> argv = compositor();
        if (!std::filesystem::exists(argv.front())) GTEST_SKIP() << "needs " << argv.front() << " (tools/test installs it)";
        ASSERT_TRUE(bus_->ok());
        runtime_ = home_->path() + "/wayland-runtime";
        std::filesystem::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
        SpawnOptions options = command(argv);
        options.env = {{"XDG_RUNTIME_DIR", runtime_},
                       {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                       {"HOME", home_->path()},
                       {"XDG_CONFIG_HOME", home_->path() + "/config"},
                       {"GSETTINGS_BACKEND", "memory"},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"XDG_SESSION_TYPE", std::nullopt}};
        compositor_ = std::make_unique<ChildProcess>(options);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(runtime_ + "/" + kSocket) && compositor_->running() &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(compositor_->running()) << "the compositor ended: " << compositor_->stderr_text();
        ASSERT_TRUE(std::filesystem::exists(runtime_ + "/" + kSocket)) << compositor_->stderr_text();
        if (!remote_input()) return;
        // The RemoteDesktop interface answers once the compositor is up; the
        // keyboard it gives the seat is there before any program starts.
        const auto ready = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < ready &&
               run_tool({"/usr/bin/gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop",
                         "--object-path", "/org/gnome/Mutter/RemoteDesktop"})
                       .status != 0)
            std::this_thread::sleep_for(100ms);
        SpawnOptions keyboard = command({"/usr/bin/python3", kKeyboard, std::string(kAlt) + "+" + kF4, kShift});
        keyboard.env = program_env();
        keyboard_ = std::make_unique<ChildProcess>(keyboard);
        ASSERT_TRUE(keyboard_->wait_for_line("ready", 20s)) << keyboard_->stderr_text();
    }

    void TearDown() override {
        // Programs first, then the compositor they draw on.
        for (auto* child : {&program_, &second_, &watcher_, &other_, &keyboard_})
            if (*child && (*child)->running()) {
                (*child)->send_signal(SIGKILL);
                (*child)->wait_exit(5s);
            }
        if (compositor_ && compositor_->running()) {
            compositor_->send_signal(SIGTERM);
            if (!compositor_->wait_exit(10s)) {
                compositor_->send_signal(SIGKILL);
                compositor_->wait_exit(5s);
            }
        }
    }

    // The program's environment on the compositor: native Wayland, no X.
    std::map<std::string, std::optional<std::string>> wayland_env(
        std::map<std::string, std::optional<std::string>> extra = {}) const {
        std::map<std::string, std::optional<std::string>> env{
            {"GDK_BACKEND", "wayland"},          {"WAYLAND_DISPLAY", kSocket},
            {"XDG_RUNTIME_DIR", runtime_},       {"DISPLAY", std::nullopt},
            {"WAYLAND_DEBUG", "1"},              {"XDG_ACTIVATION_TOKEN", std::nullopt},
            {"DESKTOP_STARTUP_ID", std::nullopt}};
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    }

    // Starts the first instance with its standard error (the protocol log,
    // megabytes of it) going to a file, and waits for its page.
    void start_first(const std::string& program = telvar_program()) {
        set_root("/presence.html");
        log_path_ = home_->path() + "/program.log";
        program_ = start("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\"", program, log_path_}, wayland_env());
        ASSERT_FALSE(wait_report(is_load, 60s).is_null()) << "the page never loaded: " << tail();
    }

    std::string log() const { return read_file(log_path_); }

    // Waits until the program's protocol log holds `count` such requests.
    bool wait_log(const std::string& interface, const std::string& request, std::size_t count = 1,
                  std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (count_requests(log(), interface, request) >= count) return true;
            if (std::chrono::steady_clock::now() > end || !program_->running()) return false;
            program_->read_line(200ms);
        }
    }

    // The end of the program's log, for failure messages.
    std::string tail() const {
        const std::string text = log();
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    // A later start with this environment; returns its exit status.
    std::optional<int> later_start(std::map<std::string, std::optional<std::string>> extra = {},
                                   std::vector<std::string> args = {}) {
        extra.try_emplace("WAYLAND_DEBUG", std::nullopt);
        second_ = start(telvar_program(), std::move(args), wayland_env(std::move(extra)));
        return second_->wait_exit(20s);
    }

    // Alt+F4 as the user types it: the compositor's close binding, which
    // sends the active window xdg_toplevel.close. The keys come through a
    // RemoteDesktop session that lives as long as the test.
    void press_close() { press(SIGUSR1); }
    // A Shift key press in the active window.
    void press_shift() { press(SIGUSR2); }
    void press(int chord) {
        keyboard_->send_signal(chord);
        ASSERT_TRUE(keyboard_->wait_for_line("pressed ", 20s)) << keyboard_->stderr_text();
    }

    // Waits until the probe build has printed `line` `count` times in all.
    bool wait_line(const std::string& line, std::size_t count = 1, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t seen = 0;
            for (const auto& l : program_->lines())
                if (l == line) ++seen;
            if (seen >= count) return true;
            if (std::chrono::steady_clock::now() > end || !program_->running()) return false;
            program_->read_line(100ms);
        }
    }

    // Another application's window that takes the focus (it is started
    // once, then made active again) and, on a key press in it, asks for an
    // activation token as a launcher would.
    std::string other_window_token() {
        if (!other_) {
            SpawnOptions options = command({TELVAR_WAYLAND_PROBE});
            options.env = wayland_env({{"WAYLAND_DEBUG", std::nullopt}});
            other_ = std::make_unique<ChildProcess>(options);
        }
        if (!other_->wait_for_line("enter", 20s)) return "";
        press_shift();
        auto token = other_->wait_for_line("token ", 20s);
        if (!token) return "";
        return token->substr(6);
    }

    std::string runtime_;
    std::string log_path_;
    std::unique_ptr<ChildProcess> compositor_;
    std::unique_ptr<ChildProcess> program_;
    std::unique_ptr<ChildProcess> second_;
    std::unique_ptr<ChildProcess> watcher_;
    std::unique_ptr<ChildProcess> other_;
    std::unique_ptr<ChildProcess> keyboard_;
};

TEST_F(WaylandProgramTest, LoadsNativelyWithTheDesktopEntryAsAppIdAndNoCriticals) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    EXPECT_TRUE(wait_log("xdg_toplevel", "set_app_id(\"com.telvar.app\")")) << tail();
    EXPECT_EQ(count_requests(log(), "xdg_toplevel", "set_app_id("), count_requests(log(), "xdg_toplevel", "set_app_id(\"com.telvar.app\")"))
        << "another app_id was set";
    // No tray host on the bus: the tray's old XEmbed path must not be tried.
    std::this_thread::sleep_for(3s);
    program_->read_line(100ms);
    const std::string text = log();
    const auto critical = text.find("CRITICAL");
    EXPECT_EQ(critical, std::string::npos) << text.substr(critical == std::string::npos ? 0 : critical, 300);
    EXPECT_TRUE(program_->running());
}

TEST_F(WaylandProgramTest, CloseMinimisesWithoutATrayHostHidesWithOneAndALaterStartBringsItBack) {
    ASSERT_NO_FATAL_FAILURE(start_first(shell_probe_program()));
    ASSERT_TRUE(wait_line("window-active 1")) << "the window never became active: " << tail();
    ASSERT_EQ(count_requests(log(), "xdg_surface", "get_toplevel("), 1u);

    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_TRUE(wait_log("xdg_toplevel", "set_minimized()")) << "no tray host: minimised, not hidden";
    EXPECT_EQ(count_requests(log(), "xdg_toplevel", "destroy()"), 0u);

    // The user starts it again from another application's launcher.
    std::string token = other_window_token();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(later_start({{"XDG_ACTIVATION_TOKEN", token}}), 0) << second_->stderr_text();
    EXPECT_TRUE(wait_log("xdg_activation_v1", "activate(\"" + token + "\"")) << tail();

    // A tray host appears: closing hides the window again.
    SpawnOptions watcher = command({"/usr/bin/python3", kWatcher, "serve"});
    watcher.env = program_env();
    watcher_ = std::make_unique<ChildProcess>(watcher);
    ASSERT_TRUE(watcher_->wait_for_line("ready", 20s)) << watcher_->stderr_text();
    ASSERT_TRUE(watcher_->wait_for_line("registered ", 20s)) << "the tray item never registered: " << tail();
    ASSERT_TRUE(wait_line("window-active 1", 2)) << "not active again: " << tail();
    ASSERT_NO_FATAL_FAILURE(press_close());
    EXPECT_TRUE(wait_log("xdg_toplevel", "destroy()")) << "with a tray host the window hides";

    token = other_window_token();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(later_start({{"XDG_ACTIVATION_TOKEN", token}}), 0) << second_->stderr_text();
    EXPECT_TRUE(wait_log("xdg_surface", "get_toplevel(", 2)) << "the hidden window was not mapped again: " << tail();
    EXPECT_TRUE(wait_line("window-active 1", 3)) << "the window came back inactive: " << tail();
    EXPECT_EQ(count_reports("load"), 1) << "the running page was loaded again";
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(log().find("CRITICAL"), std::string::npos) << tail();
}

TEST_F(WaylandProgramTest, ALaterStartRaisesTheWindowWithItsActivationToken) {
    ASSERT_NO_FATAL_FAILURE(start_first(shell_probe_program()));
    ASSERT_TRUE(wait_line("window-active 1")) << tail();
    // Another window becomes the active one; the launcher's token comes from it.
    const std::string token = other_window_token();
    ASSERT_FALSE(token.empty()) << other_->stderr_text();
    ASSERT_TRUE(wait_line("window-active 0")) << "the other window did not take over: " << tail();

    EXPECT_EQ(later_start({{"XDG_ACTIVATION_TOKEN", token}}, {"telvar://chat/7"}), 0) << second_->stderr_text();
    EXPECT_TRUE(wait_log("xdg_activation_v1", "activate(\"" + token + "\""))
        << "the token was not used: " << tail();
    EXPECT_TRUE(wait_line("window-active 1", 2)) << "the window was not raised: " << tail();
    EXPECT_TRUE(other_->wait_for_line("deactivated", 20s)) << "the other window stayed active";
    EXPECT_TRUE(program_->running());
}

TEST_F(WaylandProgramTest, MaximisingKeepsTheNormalSizeAndNoPositionIsMadeUp) {
    // Positions saved in an X11 session of the same user.
    const std::string dir = home_->path() + "/config/com.telvar.app";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/.window-state.json")
        << R"({"main": {"width": 1000, "height": 700, "x": 310, "y": 220, "prev_x": 40, "prev_y": 30,
             "maximized": false, "visible": true, "decorated": false, "fullscreen": false}})";
    ASSERT_NO_FATAL_FAILURE(start_first(shell_probe_program()));
    ASSERT_TRUE(program_->wait_for_line("window-resized 1000 700", 20s)) << tail();
    program_->send_signal(SIGUSR2);  // maximise
    ASSERT_TRUE(wait_log("xdg_toplevel", "set_maximized()")) << tail();
    ASSERT_TRUE(wait_line("window-state maximized=1")) << "never maximised: " << tail();
    program_->send_signal(SIGHUP);
    ASSERT_EQ(program_->wait_exit(20s), 0) << tail();

    const json state = json::parse(read_file(dir + "/.window-state.json"), nullptr, false);
    ASSERT_TRUE(state.is_object()) << read_file(dir + "/.window-state.json");
    const json& main = state["main"];
    EXPECT_EQ(main["maximized"], true) << main.dump();
    EXPECT_EQ(main["width"], 1000) << "the maximised size became the normal size: " << main.dump();
    EXPECT_EQ(main["height"], 700) << main.dump();
    EXPECT_EQ(main["x"], 310) << "Wayland tells no positions; the saved ones stay: " << main.dump();
    EXPECT_EQ(main["y"], 220) << main.dump();
    EXPECT_EQ(main["prev_x"], 40) << main.dump();
    EXPECT_EQ(main["prev_y"], 30) << main.dump();
    EXPECT_EQ(log().find("CRITICAL"), std::string::npos) << tail();
}

// weston's headless backend at scale 2: HiDPI, but no seat (GTK prints
// criticals of its own about that) and no xdg-activation.
class WestonProgramTest : public WaylandProgramTest {
protected:
    std::vector<std::string> compositor() const override {
        return {"/usr/bin/weston", "--backend=headless-backend.so", "--scale=2", "--idle-time=0",
                std::string("--socket=") + kSocket};
    }
    bool remote_input() const override { return false; }
};

TEST_F(WestonProgramTest, LoadsAtScaleTwoWithTheDesktopEntryAsAppId) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    EXPECT_TRUE(wait_log("xdg_toplevel", "set_app_id(\"com.telvar.app\")")) << tail();
    EXPECT_TRUE(wait_log("wl_surface", "set_buffer_scale(2)")) << "not drawn at the output's scale: " << tail();
    EXPECT_TRUE(program_->running()) << tail();
    // GTK asks a seatless display for its keyboard when its key bindings
    // are set up: that critical is GTK's own; any other is ours.
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("CRITICAL") == std::string::npos) continue;
        EXPECT_NE(line.find("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed"), std::string::npos)
            << line;
    }
}

}  // namespace
}  // namespace telvar::test
