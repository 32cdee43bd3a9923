// The program natively on Wayland, under a headless mutter of the test's own
// (xdg-activation with focus-stealing prevention, and real keyboard input
// through its RemoteDesktop interface): it loads and names its desktop entry
// as app_id, a close minimises it while no tray host runs and hides it once
// one does, a later start brings it back and hands its activation token on,
// maximising keeps the normal size and no position is made up. What the
// program asks of the compositor is read from its WAYLAND_DEBUG protocol log.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSocket = "telvar-wayland-0";
const std::string kWatcher = TELVAR_SNI_WATCHER;

bool is_load(const json& r) { return r.value("type", "") == "load"; }

// Counts the protocol requests of the log that match `pattern`.
std::size_t count_requests(const std::string& log, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
}

class WaylandProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!std::filesystem::exists("/usr/bin/mutter")) GTEST_SKIP() << "needs mutter (tools/test installs it)";
        ASSERT_TRUE(bus_->ok());
        runtime_ = home_->path() + "/wayland-runtime";
        std::filesystem::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
        SpawnOptions options = command({"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                        "1920x1080", std::string("--wayland-display=") + kSocket});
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
        ASSERT_TRUE(compositor_->running()) << "mutter ended: " << compositor_->stderr_text();
        ASSERT_TRUE(std::filesystem::exists(runtime_ + "/" + kSocket)) << compositor_->stderr_text();
        // The RemoteDesktop interface answers once the compositor is up.
        const auto ready = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < ready &&
               run_tool({"/usr/bin/gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop",
                         "--object-path", "/org/gnome/Mutter/RemoteDesktop"})
                       .status != 0)
            std::this_thread::sleep_for(100ms);
    }

    void TearDown() override {
        // Programs first, then the compositor they draw on.
        for (auto* child : {&program_, &second_, &watcher_, &other_})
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

    // Starts the first instance on presence.html and waits for its page.
    void start_first(const std::string& program = telvar_program()) {
        set_root("/presence.html");
        program_ = start(program, {}, wayland_env());
        ASSERT_FALSE(wait_report(is_load, 60s).is_null()) << "the page never loaded: " << tail(program_);
    }

    // Waits until the program's protocol log matches `pattern` `count` times.
    bool wait_log(const std::string& pattern, std::size_t count = 1, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (count_requests(program_->stderr_text(), pattern) >= count) return true;
            program_->read_line(100ms);
        } while (std::chrono::steady_clock::now() < end && program_->running());
        return count_requests(program_->stderr_text(), pattern) >= count;
    }

    // The end of a child's standard error, for failure messages.
    static std::string tail(const std::unique_ptr<ChildProcess>& child) {
        const std::string& err = child->stderr_text();
        return err.size() > 4000 ? err.substr(err.size() - 4000) : err;
    }

    // A later start with this environment; returns its exit status.
    std::optional<int> later_start(std::map<std::string, std::optional<std::string>> extra = {},
                                   std::vector<std::string> args = {}) {
        second_ = start(telvar_program(), std::move(args), wayland_env(std::move(extra)));
        return second_->wait_exit(20s);
    }

    // A key press and release as the user's keyboard makes them, through
    // the compositor's RemoteDesktop interface; the keys are X keysyms,
    // held in order and released in reverse.
    void press(const std::vector<unsigned>& keysyms) {
        if (session_.empty()) {
            auto created = run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop",
                                     "--object-path", "/org/gnome/Mutter/RemoteDesktop", "--method",
                                     "org.gnome.Mutter.RemoteDesktop.CreateSession"});
            ASSERT_EQ(created.status, 0) << created.err;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(created.out, m, std::regex("'(/[^']+)'"))) << created.out;
            session_ = m[1];
            auto started = session_call("Start", {});
            ASSERT_EQ(started.status, 0) << started.err;
        }
        for (unsigned k : keysyms)
            ASSERT_EQ(session_call("NotifyKeyboardKeysym", {std::to_string(k), "true"}).status, 0);
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            ASSERT_EQ(session_call("NotifyKeyboardKeysym", {std::to_string(*it), "false"}).status, 0);
    }
    CommandResult session_call(const std::string& method, std::vector<std::string> args) const {
        std::vector<std::string> argv{"/usr/bin/gdbus", "call",    "--session",
                                      "--dest",         "org.gnome.Mutter.RemoteDesktop",
                                      "--object-path",  session_,  "--method",
                                      "org.gnome.Mutter.RemoteDesktop.Session." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(argv);
    }

    // Another application's window that takes the keyboard focus and asks
    // for an activation token with the serial of that focus.
    std::string other_window_token() {
        SpawnOptions options = command({TELVAR_WAYLAND_PROBE});
        options.env = wayland_env({{"WAYLAND_DEBUG", std::nullopt}});
        other_ = std::make_unique<ChildProcess>(options);
        auto token = other_->wait_for_line("token ", 20s);
        if (!token) return "";
        return token->substr(6);
    }

    std::string runtime_;
    std::unique_ptr<ChildProcess> compositor_;
    std::unique_ptr<ChildProcess> program_;
    std::unique_ptr<ChildProcess> second_;
    std::unique_ptr<ChildProcess> watcher_;
    std::unique_ptr<ChildProcess> other_;
    std::string session_;
};

TEST_F(WaylandProgramTest, LoadsNativelyWithTheDesktopEntryAsAppIdAndNoCriticals) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    EXPECT_TRUE(wait_log(R"(xdg_toplevel@\d+\.set_app_id\("com\.telvar\.app"\))")) << tail(program_);
    EXPECT_EQ(count_requests(program_->stderr_text(), R"(set_app_id\("(?!com\.telvar\.app")[^"]*"\))"), 0u);
    // No tray host on the bus: the tray's old XEmbed path must not be tried.
    std::this_thread::sleep_for(3s);
    program_->read_line(100ms);
    EXPECT_EQ(program_->stderr_text().find("CRITICAL"), std::string::npos) << tail(program_);
    EXPECT_EQ(program_->stderr_text().find("WARNING"), std::string::npos) << tail(program_);
    EXPECT_TRUE(program_->running());
}

TEST_F(WaylandProgramTest, CloseMinimisesWithoutATrayHostHidesWithOneAndALaterStartBringsItBack) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(wait_report([](const json& r) { return r.value("hasFocus", false); }, 20s).is_object())
        << "the window never had the focus: " << reports().dump();
    const std::string toplevels = R"(-> xdg_surface@\d+\.get_toplevel\()";
    ASSERT_EQ(count_requests(program_->stderr_text(), toplevels), 1u);

    // Ctrl+W, the program's close key, as the user types it.
    ASSERT_NO_FATAL_FAILURE(press({0xffe3, 0x77}));
    EXPECT_TRUE(wait_log(R"(xdg_toplevel@\d+\.set_minimized\(\))")) << "no tray host: minimised, not hidden";
    EXPECT_EQ(count_requests(program_->stderr_text(), R"(-> xdg_toplevel@\d+\.destroy\(\))"), 0u);

    EXPECT_EQ(later_start(), 0) << second_->stderr_text();
    EXPECT_TRUE(wait_log(R"(-> xdg_activation_v1@\d+\.activate\()")) << tail(program_);

    // A tray host appears: closing hides the window again.
    SpawnOptions watcher = command({"/usr/bin/python3", kWatcher, "serve"});
    watcher.env = program_env();
    watcher_ = std::make_unique<ChildProcess>(watcher);
    ASSERT_TRUE(watcher_->wait_for_line("ready", 20s)) << watcher_->stderr_text();
    ASSERT_TRUE(watcher_->wait_for_line("registered ", 20s)) << "the tray item never registered: " << tail(program_);
    const std::size_t before = next_report_seq();
    ASSERT_TRUE(wait_report([](const json& r) { return r.value("hasFocus", false); }, 20s).is_object());
    ASSERT_NO_FATAL_FAILURE(press({0xffe3, 0x77}));
    EXPECT_TRUE(wait_log(R"(-> xdg_toplevel@\d+\.destroy\(\))")) << "with a tray host the window hides";

    EXPECT_EQ(later_start(), 0) << second_->stderr_text();
    EXPECT_TRUE(wait_log(toplevels, 2)) << "the hidden window was not mapped again: " << tail(program_);
    EXPECT_TRUE(wait_page_focused(before, 20s)) << reports().dump();
    EXPECT_EQ(count_reports("load"), 1) << "the running page was loaded again";
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(program_->stderr_text().find("CRITICAL"), std::string::npos) << tail(program_);
}

TEST_F(WaylandProgramTest, ALaterStartRaisesTheWindowWithItsActivationToken) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(wait_report([](const json& r) { return r.value("hasFocus", false); }, 20s).is_object());
    // Another window takes the focus; the launcher's token comes from it.
    const std::string token = other_window_token();
    ASSERT_FALSE(token.empty()) << other_->stderr_text();
    ASSERT_TRUE(wait_page_unfocused(20s)) << reports().dump();
    const std::size_t before = next_report_seq();

    EXPECT_EQ(later_start({{"XDG_ACTIVATION_TOKEN", token}}, {"telvar://chat/7"}), 0) << second_->stderr_text();
    EXPECT_TRUE(wait_log(R"(-> xdg_activation_v1@\d+\.activate\(")" + std::regex_replace(token, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\""))
        << "the token was not used: " << tail(program_);
    EXPECT_TRUE(wait_page_focused(before, 20s)) << "the window did not take the focus: " << reports().dump();
    EXPECT_TRUE(other_->wait_for_line("leave", 20s)) << "the other window kept the focus";
    EXPECT_TRUE(program_->running());
}

TEST_F(WaylandProgramTest, MaximisingKeepsTheNormalSizeAndNoPositionIsMadeUp) {
    // Positions saved in an X11 session of the same user.
    const std::string dir = home_->path() + "/config/com.telvar.app";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/.window-state.json")
        << R"({"main": {"width": 1000, "height": 700, "x": 310, "y": 220, "prev_x": 40, "prev_y": 30,
             "maximized": false, "visible": true, "decorated": false, "fullscreen": false}})";
    set_root("/presence.html");
    program_ = start(shell_probe_program(), {}, wayland_env());
    ASSERT_FALSE(wait_report(is_load, 60s).is_null()) << tail(program_);
    ASSERT_TRUE(program_->wait_for_line("window-resized 1000 700", 20s)) << tail(program_);
    program_->send_signal(SIGUSR2);  // maximise
    ASSERT_TRUE(wait_log(R"(-> xdg_toplevel@\d+\.set_maximized\(\))")) << tail(program_);
    ASSERT_TRUE(program_->wait_for_line("window-resized 1920", 20s)) << "never maximised: " << tail(program_);
    program_->send_signal(SIGHUP);
    ASSERT_EQ(program_->wait_exit(20s), 0) << tail(program_);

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
    EXPECT_EQ(program_->stderr_text().find("CRITICAL"), std::string::npos) << tail(program_);
}

}  // namespace
}  // namespace telvar::test
